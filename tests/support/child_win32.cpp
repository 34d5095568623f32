/*
 * Runs a child on Windows with its output and error redirected into two pipes. One thread per pipe
 * appends what arrives to the shared ChildState, and a third waits for the process, joins both
 * readers and then publishes the exit code. The two pipes are read independently, so the order
 * between output and error is not kept.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/os/command_line.hpp"
#include "common/os/env.hpp"
#include "common/os/process.hpp"
#include "common/os/win32_util.hpp"
#include "common/win_spawn.hpp"
#include "support/child.hpp"
#include "support/child_state.hpp"

namespace kiv::testing {

struct Child::Impl : ChildState {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  std::thread out_reader, err_reader, waiter;

  // Ends when the read fails, which happens once every write handle of the pipe is closed; it owns
  // `h` and closes it.
  void pump(HANDLE h, bool is_out) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      append(is_out, buf, static_cast<size_t>(n));
    }
    CloseHandle(h);
  }
};

Child::Child(const ChildOptions& o) : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) std::abort();
  // `sa` makes both ends inheritable, but the child needs just the write ends.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);

  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [k, v] : os::environment())
    if (!o.env.contains(k)) env.emplace_back(k, v);
  for (auto& [k, v] : o.env)
    if (v) env.emplace_back(k, *v);
  // Two NULs form an empty environment block, used when the entries cannot be encoded.
  std::u16string block = os::build_env_block(env).value_or(std::u16string(2, u'\0'));
  std::u16string cmd = os::build_command_line(o.exe, o.args);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = o.cwd ? o.cwd->wstring() : std::wstring();
  // A job holds the child and whatever it starts, so that kill() ends them all.
  impl_->job = CreateJobObjectW(nullptr, nullptr);
  // Started suspended so that it joins the job before it runs; a process it started earlier would
  // be outside the job and survive kill().
  if (!CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(cmd.data()), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(),
                      o.cwd ? cwd.c_str() : nullptr, &si, &pi))
    std::abort();
  AssignProcessToJobObject(impl_->job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  // While this process held a write end, the readers would never see the end of the pipe and the
  // waiter's joins would hang.
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(in);
  impl_->process = pi.hProcess;
  impl_->pid = pi.dwProcessId;
  Impl* impl = impl_.get();
  impl->out_reader = std::thread([impl, out_r] { impl->pump(out_r, true); });
  impl->err_reader = std::thread([impl, err_r] { impl->pump(err_r, false); });
  impl->waiter = std::thread([impl] {
    WaitForSingleObject(impl->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(impl->process, &code);
    impl->out_reader.join();
    impl->err_reader.join();
    impl->finish(static_cast<int>(code));
  });
}

// The waiter uses the process handle, so it must be joined before the handles are closed.
Child::~Child() {
  kill();
  impl_->waiter.join();
  CloseHandle(impl_->process);
  CloseHandle(impl_->job);
}

void Child::kill() {
  std::lock_guard<std::mutex> g(impl_->m);
  // 137 is 128 + 9, the code the POSIX side reports for a child ended by SIGKILL.
  if (!impl_->code) TerminateJobObject(impl_->job, 137);
}

void Child::signal(int) {}

ChildState& Child::state() { return *impl_; }

int Child::pid() const { return static_cast<int>(impl_->pid); }

}  // namespace kiv::testing
