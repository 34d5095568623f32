#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/os/console.hpp"

namespace kiv::os {
namespace {

std::mutex& stream_lock() {
  static std::mutex m;
  return m;
}

bool write_all(int fd, std::string_view text) {
  std::lock_guard<std::mutex> guard(stream_lock());
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

extern "C" void on_interrupt(int) {
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true, std::memory_order_seq_cst);
}

}  // namespace

ClosedStreams guard_standard_streams() {
  ClosedStreams closed;
  bool* flags[3] = {&closed.in, &closed.out, &closed.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *flags[fd] = true;
    const int null_fd = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);  // dup2 clears close-on-exec: a child gets it as its stream
      ::close(null_fd);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  return closed;
}

Result<std::string> read_stdin(size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;  // before anything else can change it
      return std::unexpected(Error(ErrorKind::io, ::strerror(e), e));
    }
    if (out.size() + static_cast<size_t>(n) > limit) return std::unexpected(stdin_too_long(limit));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool interactive() { return ::isatty(0) == 1 && ::isatty(2) == 1; }

std::optional<std::string> read_stdin_line(size_t limit) {
  std::string line;
  for (;;) {
    char c = 0;
    const auto n = ::read(0, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (line.size() < limit) line += c;
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

bool write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }

bool install_interrupt_handler(std::atomic<bool>* flag) {
  std::atomic<bool>* expected = nullptr;
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal ends the agent the same orderly way.
  ::sigaction(SIGHUP, &sa, nullptr);
  // A host that closes its end of the output pipe makes the next write fail, and the agent
  // end in order (unregistered, the unprinted message kept), instead of being killed unseen.
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace kiv::os
