#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/os/command_line.hpp"
#include "common/os/env.hpp"
#include "common/os/process.hpp"
#include "common/win_spawn.hpp"
#include "common/os/win32_util.hpp"
#include "support/child.hpp"

namespace kiv::testing {

struct Child::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  std::mutex m;
  std::condition_variable cv;
  std::string out, err;
  std::optional<int> code;
  std::thread out_reader, err_reader, waiter;

  void pump(HANDLE h, std::string& into) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> g(m);
      into.append(buf, n);
      cv.notify_all();
    }
    CloseHandle(h);
  }

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, pred);
  }
};

Child::Child(const ChildOptions& o) : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0)) std::abort();
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr);

  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [k, v] : os::environment())
    if (!o.env.contains(k)) env.emplace_back(k, v);
  for (auto& [k, v] : o.env)
    if (v) env.emplace_back(k, *v);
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
  if (!CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(cmd.data()), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, block.data(),
                      o.cwd ? cwd.c_str() : nullptr, &si, &pi))
    std::abort();
  AssignProcessToJobObject(impl_->job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(in);
  impl_->process = pi.hProcess;
  impl_->pid = pi.dwProcessId;
  Impl* impl = impl_.get();
  impl->out_reader = std::thread([impl, out_r] { impl->pump(out_r, impl->out); });
  impl->err_reader = std::thread([impl, err_r] { impl->pump(err_r, impl->err); });
  impl->waiter = std::thread([impl] {
    WaitForSingleObject(impl->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(impl->process, &code);
    impl->out_reader.join();
    impl->err_reader.join();
    std::lock_guard<std::mutex> g(impl->m);
    impl->code = static_cast<int>(code);
    impl->cv.notify_all();
  });
}

Child::~Child() {
  kill();
  impl_->waiter.join();
  CloseHandle(impl_->process);
  CloseHandle(impl_->job);
}

bool Child::wait_stdout(const std::string& text, std::chrono::milliseconds limit) {
  return impl_->wait([&] { return impl_->out.find(text) != std::string::npos; }, limit);
}

bool Child::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
  return impl_->wait([&] { return impl_->err.find(text) != std::string::npos; }, limit);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  impl_->wait([&] { return impl_->code.has_value(); }, limit);
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->code;
}

std::string Child::out() {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->out;
}

std::string Child::err() {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->err;
}

void Child::kill() {
  std::lock_guard<std::mutex> g(impl_->m);
  if (!impl_->code) TerminateJobObject(impl_->job, 137);
}

void Child::signal(int) {}

int Child::pid() const { return static_cast<int>(impl_->pid); }

ChildResult run_child(const ChildOptions& options, std::chrono::milliseconds limit) {
  Child c(options);
  ChildResult r;
  r.code = c.wait_exit(limit);
  if (!r.code) c.kill();
  c.wait_exit(std::chrono::seconds(5));
  r.out = c.out();
  r.err = c.err();
  return r;
}

std::filesystem::path vek_exe() {
  return os::current_exe().value().parent_path() / win_spawn::kVekExeName;
}

}  // namespace kiv::testing
