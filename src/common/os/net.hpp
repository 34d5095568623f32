#pragma once
// Loopback TCP sockets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "common/error.hpp"

namespace kiv::os {

// A TCP socket; move-only, closed on destruction. Sockets are never inherited by children.
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return handle_ != -1; }
  intptr_t native() const { return handle_; }
  void close();

  // Reads up to `n` bytes; 0 means the peer closed in order (a peer that closed its side and
  // then reset the connection is an error, as any reset). Interrupted reads are retried. On a
  // non-blocking socket with nothing to read the error kind is `would_block`.
  Result<size_t> read_some(void* buf, size_t n);
  // Writes up to `n` bytes; interrupted writes are retried. Never raises SIGPIPE.
  Result<size_t> write_some(const void* buf, size_t n);
  Result<> set_nonblocking(bool on);
  // Tells the peer that nothing more will be written (it reads the end of the stream).
  Result<> shutdown_write();
  // Closes with a reset instead of an orderly end, so the peer learns that what it sent was
  // not (all) read.
  void abort() {
    if (handle_ == -1) return;
    reset_on_close(true);
    close();
  }
  // With `on`, every close of this socket, the one the system makes when the process dies
  // included, is a reset; off again, a close is an orderly end.
  void reset_on_close(bool on);

 private:
  intptr_t handle_ = -1;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
Result<Socket> listen_loopback();

// The port a socket is bound to.
Result<uint16_t> local_port(const Socket& sock);

// Accepts one waiting connection (blocking unless the listener is non-blocking).
Result<Socket> accept_connection(const Socket& listener);

// Who opened the other end of an accepted loopback connection, compared with this process's
// user. Linux asks the kernel for the peer socket's owner (sock_diag); Windows finds the
// connection's owning process in the TCP table and compares its token's user.
enum class PeerOwner {
  same_user,
  other_user,
  unknown,  // the system would not tell (Wine's TCP table carries no owning process)
  closed    // its process closed it before it was looked at: no one owns it any more, and who
            // sent cannot be known (refused everywhere)
};
PeerOwner peer_owner(const Socket& conn);

// Whose is the socket listening on 127.0.0.1:<port>: process `pid`'s, running as this process's
// user, or someone else's. Linux finds the listener's socket inode with sock_diag and looks for
// it among /proc/<pid>/fd (that one process's folder, not a scan of all); Windows finds the
// listener's owning process in the TCP table and compares its user with this one's.
enum class ListenerOwner {
  that_process,
  someone_else,
  unknown  // the system would not tell (Wine's TCP table names no owning process)
};
ListenerOwner listener_owner(uint16_t port, uint32_t pid);

// Whether a sender goes ahead when listener_owner cannot tell, and whether a listener reads a
// connection whose peer_owner is `unknown`: only where the system may never name the owner
// (Windows, for Wine's sake), so that delivery works there at all.
#ifdef _WIN32
inline constexpr bool kUnknownListenerTrusted = true;
inline constexpr bool kUnknownPeerAccepted = true;
#else
inline constexpr bool kUnknownListenerTrusted = false;
inline constexpr bool kUnknownPeerAccepted = false;
#endif

// Connects to an IPv4 address and port, giving up after `timeout_ms`.
Result<Socket> connect_tcp(const std::string& ipv4, uint16_t port, int timeout_ms);

}  // namespace kiv::os
