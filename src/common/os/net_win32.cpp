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

Error sock_error(int err) {
  Error e;
  e.kind = err == WSAEWOULDBLOCK ? ErrorKind::would_block
           : err == WSAETIMEDOUT ? ErrorKind::timed_out
                                 : ErrorKind::other;
  e.message = win32::system_text(static_cast<DWORD>(err));
  e.code = err;
  return e;
}

Error last_error() { return sock_error(WSAGetLastError()); }

SOCKET raw(const Socket& s) { return static_cast<SOCKET>(s.native()); }

// A new TCP socket that no child process inherits.
Result<Socket> new_tcp_socket() {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  return Socket(static_cast<intptr_t>(s));
}

}  // namespace

void Socket::close() {
  if (handle_ != -1) {
    closesocket(static_cast<SOCKET>(handle_));
    handle_ = -1;
  }
}

Result<size_t> Socket::read_some(void* buf, size_t n) {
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

Result<size_t> Socket::write_some(const void* buf, size_t n) {
  const int r = send(static_cast<SOCKET>(handle_), static_cast<const char*>(buf),
                     static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r == SOCKET_ERROR) return std::unexpected(last_error());
  return static_cast<size_t>(r);
}

Result<> Socket::set_nonblocking(bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(static_cast<SOCKET>(handle_), FIONBIO, &mode) != 0)
    return std::unexpected(sock_error(WSAGetLastError()));
  return {};
}

void Socket::reset_on_close(bool on) {
  linger l{static_cast<u_short>(on ? 1 : 0), 0};
  setsockopt(static_cast<SOCKET>(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l),
             sizeof l);
}

Result<> Socket::shutdown_write() {
  if (shutdown(static_cast<SOCKET>(handle_), SD_SEND) == SOCKET_ERROR)
    return std::unexpected(sock_error(WSAGetLastError()));
  return {};
}

Result<Socket> listen_loopback() {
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

Result<uint16_t> local_port(const Socket& sock) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(raw(sock), reinterpret_cast<sockaddr*>(&addr), &len) == SOCKET_ERROR)
    return std::unexpected(last_error());
  return ntohs(addr.sin_port);
}

Result<Socket> accept_connection(const Socket& listener) {
  SOCKET s = accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  Socket out(static_cast<intptr_t>(s));
  out.set_nonblocking(false);  // accepted sockets inherit the listener's mode
  return out;
}

Result<Socket> connect_tcp(const std::string& ipv4, uint16_t port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
    return std::unexpected(Error{ErrorKind::invalid_data, "invalid IPv4 address"});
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
    if (r == 0) return std::unexpected(Error{ErrorKind::timed_out, "connection timed out"});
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
  out.assign(static_cast<unsigned char*>(sid),
             static_cast<unsigned char*>(sid) + GetLengthSid(sid));
  return true;
}

// Whether process `pid` runs as this process's user; none when that cannot be learned of this
// process itself. Another user's process is closed to us: not this user.
std::optional<bool> runs_as_this_user(DWORD pid) {
  if (pid == GetCurrentProcessId()) return true;
  std::vector<unsigned char> mine, theirs;
  if (!process_user(GetCurrentProcess(), mine)) return std::nullopt;
  HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (other == nullptr) return false;
  const bool known = process_user(other, theirs);
  CloseHandle(other);
  return known && mine == theirs;
}

// The IPv4 TCP table of the given class (rows with their owning process); none when the system
// will not give it.
std::optional<std::vector<unsigned char>> tcp_table(TCP_TABLE_CLASS kind) {
  ULONG size = 0;
  std::vector<unsigned char> table;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    rc =
        GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET, kind, 0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  return table;
}

// A connection that a process still holds: established, or closed for sending only.
bool held_state(DWORD state) {
  return state == MIB_TCP_STATE_ESTAB || state == MIB_TCP_STATE_FIN_WAIT1 ||
         state == MIB_TCP_STATE_FIN_WAIT2 || state == MIB_TCP_STATE_LISTEN;
}

// The owning process of the first row that `match` accepts: none when no row does, 0 when the
// table names no owner. A row its process has let go of (TIME_WAIT and the like) names pid 0
// on every system: it is given as `kClosedRow`. When a held row names no owner the table never
// will (Wine's), and no table is read again: reading it costs milliseconds there.
constexpr DWORD kClosedRow = 0xFFFFFFFF;
template <typename Match>
std::optional<std::optional<DWORD>> owner_in_table(TCP_TABLE_CLASS kind, Match match) {
  static std::atomic<bool> table_names_no_owner{false};
  if (table_names_no_owner.load()) return std::optional<DWORD>(0);
  auto table = tcp_table(kind);
  if (!table) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i)
    if (match(rows->table[i])) {
      if (!held_state(rows->table[i].dwState)) return std::optional<DWORD>(kClosedRow);
      if (rows->table[i].dwOwningPid == 0) table_names_no_owner.store(true);
      return std::optional<DWORD>(rows->table[i].dwOwningPid);
    }
  return std::optional<DWORD>();
}

}  // namespace

ListenerOwner listener_owner(uint16_t port, uint32_t pid) {
  const auto found =
      owner_in_table(TCP_TABLE_OWNER_PID_LISTENER, [&](const MIB_TCPROW_OWNER_PID& r) {
        return static_cast<u_short>(r.dwLocalPort) == htons(port) &&
               (r.dwLocalAddr == htonl(INADDR_LOOPBACK) || r.dwLocalAddr == htonl(INADDR_ANY));
      });
  if (!found) return ListenerOwner::unknown;
  if (!*found || **found == kClosedRow) return ListenerOwner::someone_else;  // nobody listens
  if (**found == 0) return ListenerOwner::unknown;
  if (**found != pid) return ListenerOwner::someone_else;
  const auto same = runs_as_this_user(pid);
  if (!same) return ListenerOwner::unknown;
  return *same ? ListenerOwner::that_process : ListenerOwner::someone_else;
}

PeerOwner peer_owner(const Socket& conn) {
  sockaddr_in local{}, peer{};
  int len = sizeof local;
  if (getsockname(raw(conn), reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR)
    return PeerOwner::unknown;
  len = sizeof peer;
  if (getpeername(raw(conn), reinterpret_cast<sockaddr*>(&peer), &len) == SOCKET_ERROR)
    return PeerOwner::unknown;
  // The peer's row: its local end is our peer address, its remote end our local one.
  const auto found =
      owner_in_table(TCP_TABLE_OWNER_PID_CONNECTIONS, [&](const MIB_TCPROW_OWNER_PID& r) {
        return r.dwLocalAddr == peer.sin_addr.s_addr &&
               static_cast<u_short>(r.dwLocalPort) == peer.sin_port &&
               r.dwRemoteAddr == local.sin_addr.s_addr &&
               static_cast<u_short>(r.dwRemotePort) == local.sin_port;
      });
  if (found && *found && **found == kClosedRow) return PeerOwner::closed;
  if (!found || !*found || **found == 0) return PeerOwner::unknown;
  const auto same = runs_as_this_user(**found);
  if (!same) return PeerOwner::unknown;
  return *same ? PeerOwner::same_user : PeerOwner::other_user;
}

}  // namespace kiv::os
