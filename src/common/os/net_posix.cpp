#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/os/net.hpp"

namespace kiv::os {
namespace {

Error sys_error(int err) {
  Error e;
  e.kind = (err == EAGAIN || err == EWOULDBLOCK) ? ErrorKind::would_block
           : err == ETIMEDOUT                    ? ErrorKind::timed_out
                                                 : ErrorKind::other;
  e.message = ::strerror(err);
  e.code = err;
  return e;
}

int fd_of(const Socket& s) { return static_cast<int>(s.native()); }

}  // namespace

void Socket::close() {
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

Result<size_t> Socket::read_some(void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(static_cast<int>(handle_), buf, n, 0);
    if (r == 0 && n > 0) {
      // A peer that ended its side in order and then reset the connection (a sender that
      // gave up waiting) reads as an orderly end here; the pending error tells the reset. A
      // reset must never read as "the peer finished and closed".
      pollfd p{static_cast<int>(handle_), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0)
        return std::unexpected(sys_error(ECONNRESET));
    }
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(sys_error(errno));
  }
}

Result<size_t> Socket::write_some(const void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::send(static_cast<int>(handle_), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(sys_error(errno));
  }
}

Result<> Socket::set_nonblocking(bool on) {
  const int fd = static_cast<int>(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0)
    return std::unexpected(sys_error(errno));
  return {};
}

void Socket::reset_on_close(bool on) {
  const linger l{on ? 1 : 0, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

Result<> Socket::shutdown_write() {
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0) return std::unexpected(sys_error(errno));
  return {};
}

Result<Socket> listen_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error(errno));
  Socket sock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(sys_error(errno));
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(sys_error(errno));
  return sock;
}

Result<uint16_t> local_port(const Socket& sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(sys_error(errno));
  return ntohs(addr.sin_port);
}

Result<Socket> accept_connection(const Socket& listener) {
  for (;;) {
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) return std::unexpected(sys_error(errno));
  }
}

Result<Socket> connect_tcp(const std::string& ipv4, uint16_t port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1)
    return std::unexpected(Error{ErrorKind::invalid_data, "invalid IPv4 address"});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(sys_error(errno));
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(sys_error(errno));
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected(Error{ErrorKind::timed_out, "connection timed out"});
    if (r < 0) return std::unexpected(sys_error(errno));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return std::unexpected(sys_error(errno));
    if (err != 0) return std::unexpected(sys_error(err));
  }
  if (auto r = sock.set_nonblocking(false); !r) return std::unexpected(r.error());
  return sock;
}

#ifdef __linux__
namespace {

// One TCP socket as the kernel describes it (sock_diag), looked up by its own address and
// port and those of its other end (all in network order; a listener has no other end: 0).
// `none` with `absent` set when the kernel says there is no such socket; with it clear when
// the kernel could not be asked or did not answer.
struct DiagAnswer {
  std::optional<inet_diag_msg> msg;
  bool absent = false;
};

DiagAnswer ask_sock_diag(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  DiagAnswer answer;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return answer;
  timeval tv{0, 200000};  // the kernel answers at once; never wait long for it
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = sport;
  ask.req.id.idiag_dport = dport;
  ask.req.id.idiag_src[0] = src;
  ask.req.id.idiag_dst[0] = dst;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      for (size_t left = static_cast<size_t>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          answer.absent = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // the end
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (msg->id.idiag_sport == sport && msg->id.idiag_dport == dport) {
          answer.msg = *msg;
          break;
        }
      }
    }
  }
  ::close(nl);
  return answer;
}

}  // namespace
#endif

ListenerOwner listener_owner(uint16_t port, uint32_t pid) {
#ifdef __linux__
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return ListenerOwner::someone_else;
  // With no other end given, the kernel finds the socket listening on 127.0.0.1:<port>.
  const DiagAnswer found = ask_sock_diag(htonl(INADDR_LOOPBACK), htons(port), 0, 0);
  if (!found.msg) return found.absent ? ListenerOwner::someone_else : ListenerOwner::unknown;
  constexpr uint8_t kListen = 10;  // TCP_LISTEN
  if (found.msg->idiag_state != kListen || found.msg->idiag_uid != ::geteuid() ||
      found.msg->idiag_inode == 0)
    return ListenerOwner::someone_else;
  // The listener is that process's when one of its descriptors is that socket.
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr)  // gone, or another user's process
    return errno == ENOENT || errno == EACCES || errno == EPERM ? ListenerOwner::someone_else
                                                                : ListenerOwner::unknown;
  const std::string want = "socket:[" + std::to_string(found.msg->idiag_inode) + "]";
  ListenerOwner owner = ListenerOwner::someone_else;
  while (dirent* e = ::readdir(dir)) {
    char target[64];
    const ssize_t len = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
    if (len > 0 && std::string_view(target, static_cast<size_t>(len)) == want) {
      owner = ListenerOwner::that_process;
      break;
    }
  }
  ::closedir(dir);
  return owner;
#else
  (void)port;
  (void)pid;
  return ListenerOwner::unknown;
#endif
}

PeerOwner peer_owner(const Socket& conn) {
#ifdef __linux__
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(static_cast<int>(conn.native()), reinterpret_cast<sockaddr*>(&local), &len) !=
      0)
    return PeerOwner::unknown;
  len = sizeof peer;
  if (::getpeername(static_cast<int>(conn.native()), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return PeerOwner::unknown;
  // The peer's socket, seen from its side: its source is our peer address, its destination
  // our local one.
  const DiagAnswer found =
      ask_sock_diag(peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port);
  if (!found.msg) return PeerOwner::unknown;
  // Only a socket that a process still holds has an owner. Once its process closes it, the
  // kernel keeps the connection on its own (FIN_WAIT2, TIME_WAIT) and reports it with uid 0
  // and inode 0: that says nothing about who sent, and must not pass for root.
  constexpr uint8_t kEstablished = 1, kFinWait1 = 4, kFinWait2 = 5;  // TCP_* states
  const uint8_t state = found.msg->idiag_state;
  if (found.msg->idiag_inode == 0 ||
      (state != kEstablished && state != kFinWait1 && state != kFinWait2))
    return PeerOwner::closed;
  return found.msg->idiag_uid == ::geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
#else
  (void)conn;
  return PeerOwner::unknown;
#endif
}

}  // namespace kiv::os
