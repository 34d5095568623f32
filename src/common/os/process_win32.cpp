#include "common/os/process.hpp"

// clang-format off
#include "common/os/win32_util.hpp"  // windows.h, which tlhelp32.h needs first
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "common/os/command_line.hpp"
#include "common/os/env.hpp"

namespace kiv::os {
namespace {

// The exit code of a process that has ended, all 32 bits of it: a child that died of an
// access violation (0xC0000005) reads as that value cast to int, and is passed on as such.
int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

// A handle to the NUL device, inheritable, for a child's unused streams.
HANDLE open_nul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts a child that inherits exactly `handles` (input, output, error order; nulls allowed).
// Returns the process information or the system error number.
struct Started {
  PROCESS_INFORMATION pi{};
  DWORD error = 0;
  std::string failure;
};

Started start_with_handles(std::u16string command_line, const std::optional<std::u16string>& env,
                           HANDLE in, HANDLE out, HANDLE err, DWORD extra_flags, bool breakaway) {
  Started r;
  std::vector<HANDLE> inherit = handles_to_inherit(in, out, err);
  const bool use_list = !inherit.empty();
  std::vector<unsigned char> buffer;
  auto* attrs = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(nullptr);
  if (use_list) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) {
      r.failure = "InitializeProcThreadAttributeList size probe failed";
      return r;
    }
    buffer.assign(size, 0);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      r.failure = "InitializeProcThreadAttributeList init failed";
      return r;
    }
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(attrs);
      r.failure = "UpdateProcThreadAttribute failed";
      return r;
    }
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = use_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = use_list ? attrs : nullptr;

  DWORD flags = extra_flags;
  if (use_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (env) flags |= CREATE_UNICODE_ENVIRONMENT;
  std::u16string env_copy = env.value_or(u"");
  auto create = [&](DWORD f) {
    // Without a list to restrict it, nothing is inherited at all.
    return CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command_line.data()), nullptr,
                          nullptr, use_list ? TRUE : FALSE, f, env ? env_copy.data() : nullptr,
                          nullptr, &si.StartupInfo, &r.pi);
  };
  BOOL ok = create(breakaway ? (flags | CREATE_BREAKAWAY_FROM_JOB) : flags);
  if (!ok && breakaway && GetLastError() == ERROR_ACCESS_DENIED) ok = create(flags);
  if (!ok) r.error = GetLastError();
  if (use_list) DeleteProcThreadAttributeList(attrs);
  if (!ok) r.failure = "CreateProcessW failed (err=" + std::to_string(r.error) + ")";
  return r;
}

}  // namespace

uint32_t current_pid() { return GetCurrentProcessId(); }

bool process_alive(uint32_t pid) {
  // A process that has ended can still be opened while anyone holds a handle to it (the host
  // that started it, say): alive means not yet signalled.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    std::wstring_view name(e.szExeFile, wcsnlen(e.szExeFile, MAX_PATH));
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, win32::narrow(name)});
    e.dwSize = sizeof e;
  }
  CloseHandle(snap);
  return out;
}

std::optional<std::vector<ProcessEntry>> process_ancestry(uint32_t, size_t) {
  return process_snapshot();
}

std::optional<std::filesystem::path> current_exe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const auto path = get_env("PATH");
  if (!path || name.empty() || name.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  for (size_t start = 0;;) {
    const size_t semi = path->find(';', start);
    const std::string dir = path->substr(start, semi == std::string::npos ? semi : semi - start);
    const std::filesystem::path folder(win32::wide(dir));
    // Only absolute entries: the current folder is never searched.
    if (!dir.empty() && folder.is_absolute()) {
      const std::filesystem::path candidate = folder / win32::wide(name + ".exe");
      const DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return candidate;
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return std::nullopt;
}

std::optional<CapturedRun> run_capture(const std::string& program,
                                       const std::vector<std::string>& args) {
  const auto exe = find_program(program);
  if (!exe) return std::nullopt;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return std::nullopt;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul_in = open_nul(GENERIC_READ);
  HANDLE nul_err = open_nul(GENERIC_WRITE);
  // A full path: CreateProcessW searches nothing, the current folder least of all.
  std::u16string cmd = build_command_line(*exe, args);
  Started s =
      start_with_handles(cmd, std::nullopt, nul_in, write_end, nul_err, CREATE_NO_WINDOW, false);
  CloseHandle(write_end);
  if (nul_in != INVALID_HANDLE_VALUE) CloseHandle(nul_in);
  if (nul_err != INVALID_HANDLE_VALUE) CloseHandle(nul_err);
  if (!s.failure.empty()) {
    CloseHandle(read_end);
    return std::nullopt;
  }
  CapturedRun run;
  char buf[4096];
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(kCaptureTimeout.count());
  bool killed = false;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;  // ended
    if (available == 0) {
      if (GetTickCount64() >= until) {
        TerminateProcess(s.pi.hProcess, 1);  // not waited for any longer
        killed = true;
        break;
      }
      Sleep(5);
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(read_end, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0)
      break;
    run.out.append(buf, n);
  }
  CloseHandle(read_end);
  WaitForSingleObject(s.pi.hProcess, INFINITE);
  run.exit_code = exit_code_of(s.pi.hProcess);
  CloseHandle(s.pi.hProcess);
  CloseHandle(s.pi.hThread);
  if (killed) return std::nullopt;
  return run;
}

Result<int> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env, std::optional<intptr_t>) {
  HANDLE std_handles[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE& h : std_handles) {
    if (h == INVALID_HANDLE_VALUE) h = nullptr;
    if (h != nullptr) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  // The child runs in a job that kills it when the last handle to the job closes: this
  // process's, closed by the system when it dies, however it dies. It starts suspended so
  // that it runs no instruction outside the job.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  Started s =
      start_with_handles(build_command_line(exe, args), build_env_block(env), std_handles[0],
                         std_handles[1], std_handles[2], CREATE_SUSPENDED, true);
  if (!s.failure.empty()) {
    if (job != nullptr) CloseHandle(job);
    return std::unexpected(s.failure);
  }
  if (job != nullptr && !AssignProcessToJobObject(job, s.pi.hProcess)) {
    CloseHandle(job);  // a system without nested jobs: the child runs as before
    job = nullptr;
  }
  ResumeThread(s.pi.hThread);
  WaitForSingleObject(s.pi.hProcess, INFINITE);
  const int code = exit_code_of(s.pi.hProcess);
  CloseHandle(s.pi.hProcess);
  CloseHandle(s.pi.hThread);
  if (job != nullptr) CloseHandle(job);
  return code;
}

}  // namespace kiv::os
