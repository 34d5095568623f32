#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/os/env.hpp"
#include "common/os/process.hpp"
#include "common/win_spawn.hpp"
#include "support/child.hpp"
#include "support/child_state.hpp"

namespace kiv::testing {

struct Child::Impl : ChildState {
  pid_t pid = -1;
  std::thread reader, waiter;

  // Reads what `fd` (non-blocking) holds now into standard output or error; false once it is
  // at its end.
  bool take(int fd, bool is_out) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        append(is_out, buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Both pipes on one thread, and each piece of standard error taken in only after standard
  // output was read to its current end: everything the child printed before an error line is
  // then collected by the time that line is, so that a test that waits for a trace line and
  // then looks at the output sees all the child printed before it. (Two threads would let the
  // error line overtake the output.)
  void pump(int out_fd, int err_fd) {
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
      pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (out_open && fds[0].revents != 0) out_open = take(out_fd, true);
      if (!err_open || fds[1].revents == 0) continue;
      for (;;) {
        const ssize_t n = ::read(err_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err_open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
          break;
        }
        // What the child wrote on standard output before these bytes is in its pipe now.
        if (out_open) out_open = take(out_fd, true);
        append(false, buf, static_cast<size_t>(n));
      }
    }
    ::close(out_fd);
    ::close(err_fd);
  }
};

Child::Child(const ChildOptions& o) : impl_(std::make_unique<Impl>()) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  // Its own process group, so that a kill also reaches a handoff child it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env_text;
  for (auto& [k, v] : os::environment())
    if (!o.env.contains(k)) env_text.push_back(k + "=" + v);
  for (auto& [k, v] : o.env)
    if (v) env_text.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = o.exe.string();
  std::vector<std::string> args_copy = o.args;
  std::vector<char*> argv{exe.data()};
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&impl_->pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) std::abort();
  Impl* impl = impl_.get();
  for (const int fd : {out_pipe[0], err_pipe[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  impl->reader = std::thread(
      [impl, out_fd = out_pipe[0], err_fd = err_pipe[0]] { impl->pump(out_fd, err_fd); });
  impl->waiter = std::thread([impl] {
    int status = 0;
    while (::waitpid(impl->pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Collect the output the child wrote before its end.
    impl->reader.join();
    impl->finish(code);
  });
}

Child::~Child() {
  kill();
  impl_->waiter.join();
}

void Child::kill() {
  std::lock_guard<std::mutex> g(impl_->m);
  if (!impl_->code) ::kill(-impl_->pid, SIGKILL);
}

void Child::signal(int sig) { ::kill(impl_->pid, sig); }

ChildState& Child::state() { return *impl_; }

int Child::pid() const { return impl_->pid; }

}  // namespace kiv::testing
