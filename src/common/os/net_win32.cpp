#include <winsock2.h>
#include <ws2tcpip.h>
// after the socket headers
#include <iphlpapi.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "common/os/net.hpp"
#include "common/os/win32_util.hpp"

namespace kiv::os {
namespace {

void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

IoError sock_error(int err) {
  IoError e;
  e.kind = err == WSAEWOULDBLOCK ? IoError::Kind::would_block
           : err == WSAETIMEDOUT ? IoError::Kind::timed_out
                                 : IoError::Kind::other;
  e.text = win32::error_text(static_cast<DWORD>(err));
  return e;
}

IoError last_error() { return sock_error(WSAGetLastError()); }

SOCKET raw(const Socket& s) { return static_cast<SOCKET>(s.native()); }

// A new TCP socket that no child process inherits.
std::expected<Socket, IoError> new_tcp_socket() {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  return Socket(static_cast<intptr_t>(s));
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (handle_ != -1) {
    closesocket(static_cast<SOCKET>(handle_));
    handle_ = -1;
  }
}

std::expected<size_t, IoError> Socket::read_some(void* buf, size_t n) {
  const int r = recv(static_cast<SOCKET>(handle_), static_cast<char*>(buf),
                     static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r == SOCKET_ERROR) return std::unexpected(last_error());
  if (r == 0 && n > 0) {
    // Wine's recv reports a reset connection as an orderly end; its poll still flags the
    // error. A reset must never read as "the peer read everything and closed".
    WSAPOLLFD fd{static_cast<SOCKET>(handle_), POLLRDNORM, 0};
    if (WSAPoll(&fd, 1, 0) > 0 && (fd.revents & POLLERR) != 0)
      return std::unexpected(sock_error(WSAECONNRESET));
  }
  return static_cast<size_t>(r);
}

std::expected<size_t, IoError> Socket::write_some(const void* buf, size_t n) {
  const int r = send(static_cast<SOCKET>(handle_), static_cast<const char*>(buf),
                     static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r == SOCKET_ERROR) return std::unexpected(last_error());
  return static_cast<size_t>(r);
}

bool Socket::set_nonblocking(bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(static_cast<SOCKET>(handle_), FIONBIO, &mode) == 0;
}

void Socket::abort() {
  if (handle_ == -1) return;
  reset_on_close(true);
  close();
}

void Socket::reset_on_close(bool on) {
  linger l{static_cast<u_short>(on ? 1 : 0), 0};
  setsockopt(static_cast<SOCKET>(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l),
             sizeof l);
}

bool Socket::shutdown_write() {
  return shutdown(static_cast<SOCKET>(handle_), SD_SEND) != SOCKET_ERROR;
}

std::expected<Socket, IoError> listen_loopback() {
  auto sock = new_tcp_socket();
  if (!sock) return sock;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(raw(*sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR)
    return std::unexpected(last_error());
  if (listen(raw(*sock), SOMAXCONN) == SOCKET_ERROR) return std::unexpected(last_error());
  return sock;
}

std::expected<uint16_t, IoError> local_port(const Socket& sock) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(raw(sock), reinterpret_cast<sockaddr*>(&addr), &len) == SOCKET_ERROR)
    return std::unexpected(last_error());
  return ntohs(addr.sin_port);
}

std::expected<Socket, IoError> accept_connection(const Socket& listener) {
  SOCKET s = accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  Socket out(static_cast<intptr_t>(s));
  out.set_nonblocking(false);  // accepted sockets inherit the listener's mode
  return out;
}

std::expected<Socket, IoError> connect_tcp(const std::string& ipv4, uint16_t port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
    return std::unexpected(IoError{IoError::Kind::invalid_data, "invalid IPv4 address"});
  auto sock = new_tcp_socket();
  if (!sock) return sock;
  sock->set_nonblocking(true);
  if (connect(raw(*sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return std::unexpected(sock_error(err));
    // select reports a failed connect reliably (in the exception set); WSAPoll may not.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(raw(*sock), &writable);
    FD_SET(raw(*sock), &failed);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int r = select(0, nullptr, &writable, &failed, &tv);
    if (r == 0) return std::unexpected(IoError{IoError::Kind::timed_out, "connection timed out"});
    if (r == SOCKET_ERROR) return std::unexpected(last_error());
    if (FD_ISSET(raw(*sock), &failed)) {
      int so_error = 0;
      int len = sizeof so_error;
      getsockopt(raw(*sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
      return std::unexpected(sock_error(so_error != 0 ? so_error : WSAECONNREFUSED));
    }
  }
  sock->set_nonblocking(false);
  return sock;
}

std::vector<bool> wait_readable(std::span<const intptr_t> sockets, int timeout_ms) {
  ensure_winsock();
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (intptr_t s : sockets) fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s), POLLRDNORM, 0});
  std::vector<bool> ready(sockets.size(), false);
  const int r =
      WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? 0 : timeout_ms);
  if (r <= 0) return ready;
  for (size_t i = 0; i < fds.size(); ++i)
    ready[i] = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  return ready;
}

namespace {

// The user of a process's token, as a SID copied into `out`.
bool process_user(HANDLE process, std::vector<unsigned char>& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size);
  CloseHandle(token);
  if (!ok) return false;
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  out.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
  return true;
}

}  // namespace

ListenerOwner listener_owner(uint16_t port, uint32_t pid) {
  static std::atomic<bool> table_names_no_owner{false};
  if (table_names_no_owner.load()) return ListenerOwner::unknown;
  ULONG size = 0;
  std::vector<unsigned char> table;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                             TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return ListenerOwner::unknown;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  std::optional<DWORD> owner;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& r = rows->table[i];
    if (static_cast<u_short>(r.dwLocalPort) == htons(port) &&
        (r.dwLocalAddr == htonl(INADDR_LOOPBACK) || r.dwLocalAddr == htonl(INADDR_ANY))) {
      owner = r.dwOwningPid;
      break;
    }
  }
  if (!owner) return ListenerOwner::someone_else;  // nobody listens there now
  if (*owner == 0) {
    table_names_no_owner.store(true);
    return ListenerOwner::unknown;
  }
  if (*owner != pid) return ListenerOwner::someone_else;
  if (pid == GetCurrentProcessId()) return ListenerOwner::that_process;
  std::vector<unsigned char> mine, theirs;
  if (!process_user(GetCurrentProcess(), mine)) return ListenerOwner::unknown;
  HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (other == nullptr) return ListenerOwner::someone_else;  // another user's process
  const bool known = process_user(other, theirs);
  CloseHandle(other);
  if (!known) return ListenerOwner::someone_else;
  return mine == theirs ? ListenerOwner::that_process : ListenerOwner::someone_else;
}

PeerOwner peer_owner(const Socket& conn) {
  // A TCP table that named no owner once (Wine's) never will; reading it costs milliseconds
  // there, so it is not read again.
  static std::atomic<bool> table_names_no_owner{false};
  if (table_names_no_owner.load()) return PeerOwner::unknown;
  sockaddr_in local{}, peer{};
  int len = sizeof local;
  if (getsockname(raw(conn), reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR)
    return PeerOwner::unknown;
  len = sizeof peer;
  if (getpeername(raw(conn), reinterpret_cast<sockaddr*>(&peer), &len) == SOCKET_ERROR)
    return PeerOwner::unknown;
  ULONG size = 0;
  std::vector<unsigned char> table;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                             TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return PeerOwner::unknown;
  // The peer's row: its local end is our peer address, its remote end our local one.
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  std::optional<DWORD> pid;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& r = rows->table[i];
    if (r.dwLocalAddr == peer.sin_addr.s_addr &&
        static_cast<u_short>(r.dwLocalPort) == peer.sin_port &&
        r.dwRemoteAddr == local.sin_addr.s_addr &&
        static_cast<u_short>(r.dwRemotePort) == local.sin_port) {
      pid = r.dwOwningPid;
      break;
    }
  }
  if (!pid) return PeerOwner::unknown;
  if (*pid == 0) {
    table_names_no_owner.store(true);
    return PeerOwner::unknown;
  }
  if (*pid == GetCurrentProcessId()) return PeerOwner::same_user;
  std::vector<unsigned char> mine, theirs;
  if (!process_user(GetCurrentProcess(), mine)) return PeerOwner::unknown;
  HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  if (other == nullptr) return PeerOwner::other_user;  // another user's process is closed to us
  const bool known = process_user(other, theirs);
  CloseHandle(other);
  if (!known) return PeerOwner::other_user;
  return mine == theirs ? PeerOwner::same_user : PeerOwner::other_user;
}

}  // namespace kiv::os
