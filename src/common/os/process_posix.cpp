#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/os/utf.hpp"

extern char** environ;

namespace kiv::os {
namespace {

// Reads /proc/<pid>/stat: the name in parentheses, the state and the parent id.
struct StatLine {
  std::string comm;
  char state = '?';
  uint32_t ppid = 0;
};

std::optional<StatLine> read_stat(const std::string& pid_text) {
  std::ifstream in("/proc/" + pid_text + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The name may itself hold spaces and parentheses; it ends at the last ')'.
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine out;
  out.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  long long ppid = 0;
  if (!(rest >> out.state >> ppid) || ppid < 0 || ppid > UINT32_MAX) return std::nullopt;
  out.ppid = static_cast<uint32_t>(ppid);
  return out;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// While a handoff child runs, a stop signal sent to this process is meant for the pair: it is
// passed on to the child, whose end then ends this process too.
std::atomic<pid_t> g_forward_to{0};
std::atomic<int> g_pending_signal{0};
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};

void forward_signal(int sig) {
  const pid_t child = g_forward_to.load();
  if (child > 0)
    ::kill(child, sig);
  else
    g_pending_signal.store(sig);  // arrived before the child existed
}

// File actions shared by both spawners: nothing but the standard streams reaches the child.
void close_the_rest(posix_spawn_file_actions_t* fa) {
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
}

}  // namespace

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

bool process_alive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A process that has ended but not been reaped still answers; it is not alive.
  if (auto st = read_stat(std::to_string(pid)); st && st->state == 'Z') return false;
  return true;
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = read_stat(name);
    if (!st) continue;  // the process ended while we looked
    ProcessEntry entry;
    entry.pid = static_cast<uint32_t>(std::stoul(name));
    entry.parent_pid = st->ppid;
    entry.exe_name = os::lossy_utf8(st->comm);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

std::optional<std::vector<ProcessEntry>> process_ancestry(uint32_t pid, size_t most) {
  std::vector<ProcessEntry> out;
  for (uint32_t at = pid; at != 0 && out.size() < most;) {
    if (std::any_of(out.begin(), out.end(), [&](const ProcessEntry& e) { return e.pid == at; }))
      break;  // a loop of parents
    auto st = read_stat(std::to_string(at));
    if (!st) break;  // ended while we looked
    out.push_back({at, st->ppid, os::lossy_utf8(st->comm)});
    at = st->ppid;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = ::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const std::string all(path);
  for (size_t start = 0;;) {
    const size_t colon = all.find(':', start);
    const std::string dir = all.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && dir.front() == '/') {  // never "" or "." (the current folder)
      const std::filesystem::path candidate = os::utf8_path(dir) / os::utf8_path(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<CapturedRun> run_capture(const std::string& program,
                                       const std::vector<std::string>& args) {
  const auto exe = find_program(program);
  if (!exe) return std::nullopt;
  const std::string exe_text = exe->string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  close_the_rest(&fa);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // In a process group of its own, so that the kill on a timeout reaches what it started too
  // (git runs helpers: ssh, credential programs, hooks).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // And with the default action for a closed pipe, which the agent itself ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe_text.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  CapturedRun run;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + kCaptureTimeout;
  bool killed = false;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      ::kill(-pid, SIGKILL);  // a program that does not finish in time is not waited for
      killed = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  run.exit_code = wait_child(pid);
  if (killed) return std::nullopt;
  return run;
}

namespace {

// Closes the descriptors first..last; one by one up to a bound where the kernel has no
// close_range (before Linux 5.9). Async-signal-safe.
void close_span(int first, unsigned last) {
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = static_cast<unsigned>(first); fd <= last && fd < 65536; ++fd)
    ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up but `a` and `b` (either may be -1). Async-signal-safe.
void close_all_but(int a, int b) {
  if (a > b) std::swap(a, b);
  int from = 3;
  for (int keep : {a, b}) {
    if (keep < from) continue;
    if (keep > from) close_span(from, static_cast<unsigned>(keep - 1));
    from = keep + 1;
  }
  close_span(from, ~0u);
}

// fork and exec, for what posix_spawn cannot do: the parent-death signal and one more inherited
// descriptor. Between fork and exec only async-signal-safe calls are made. An exec that fails
// is reported through a close-on-exec pipe, so that the caller tells "cannot start" from a
// child's own exit code.
int fork_exec(const char* exe, char* const* argv, char* const* envp, int pass_down, pid_t* out) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) {
    int err = 0;
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) err = errno;
#endif
    // The parent died before the signal was armed: nobody waits for this child.
    if (err == 0 && ::getppid() != parent) err = ESRCH;
    if (err == 0 && pass_down >= 0 && ::fcntl(pass_down, F_SETFD, 0) != 0) err = errno;
    if (err == 0) {
      // The report pipe stays open until exec closes it; every other descriptor but the one
      // passed down goes now.
      close_all_but(report[1], pass_down);
      ::signal(SIGPIPE, SIG_DFL);  // ignored here; the new program starts with the default
      ::execve(exe, argv, envp);
      err = errno;
    }
    while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *out = pid;
  return 0;
}

}  // namespace

Result<int> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env, std::optional<intptr_t> pass_down) {
  const std::string exe_text = exe.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!env.empty()) {
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  struct sigaction before[std::size(kForwarded)]{};
  g_pending_signal.store(0);
  for (size_t i = 0; i < std::size(kForwarded); ++i)
    ::sigaction(kForwarded[i], &forward, &before[i]);
  auto restore = [&] {
    g_forward_to.store(0);
    for (size_t i = 0; i < std::size(kForwarded); ++i)
      ::sigaction(kForwarded[i], &before[i], nullptr);
  };

  pid_t pid = 0;
  const int rc = fork_exec(exe_text.c_str(), argv.data(), child_env,
                           pass_down ? static_cast<int>(*pass_down) : -1, &pid);
  if (rc != 0) {
    restore();
    if (const int sig = g_pending_signal.exchange(0)) ::raise(sig);  // to its own handler
    return std::unexpected("cannot start " + exe_text + ": " + ::strerror(rc) +
                           " (err=" + std::to_string(rc) + ")");
  }
  g_forward_to.store(pid);
  if (const int sig = g_pending_signal.exchange(0)) ::kill(pid, sig);
  const int code = wait_child(pid);
  restore();
  if (code < 0) return std::unexpected(std::string("waitpid failed: ") + ::strerror(errno));
  return code;
}

}  // namespace kiv::os
