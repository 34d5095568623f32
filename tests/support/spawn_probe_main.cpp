// A stand-in for a started program: it writes down what it was given and ends with the code
// it is told to. Driven by its environment, so that it also serves as an installed agent:
//   KIV_PROBE_REPORT=<path>  writes <path>.args (each argument after the program name, then a
//                            NUL), <path>.env (the environment as NAME=VALUE entries, each
//                            followed by a NUL, in the order the system holds them), <path>.std
//                            (which standard handles it has) and, on Windows, <path>.cmdline
//                            (the command line it was started with). UTF-8 throughout.
//   KIV_PROBE_EXIT=<n>       the exit code, decimal or 0x hexadecimal; 0 without it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
// clang-format off
#include <windows.h>  // first: shellapi.h needs it
#include <shellapi.h>
// clang-format on
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* w, int n) {
  if (n == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring env_wide(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

void put(const std::wstring& path, const std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) std::exit(90);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void report(const std::wstring& base) {
  const wchar_t* line = GetCommandLineW();
  put(base + L".cmdline", utf8(line, static_cast<int>(wcslen(line))));
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line, &n);
  std::string args;
  for (int i = 1; argv != nullptr && i < n; ++i)
    args += utf8(argv[i], static_cast<int>(wcslen(argv[i]))) + std::string(1, '\0');
  put(base + L".args", args);
  std::string env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += wcslen(p) + 1)
    env += utf8(p, static_cast<int>(wcslen(p))) + std::string(1, '\0');
  if (block != nullptr) FreeEnvironmentStringsW(block);
  put(base + L".env", env);
  std::string std_handles;
  HANDLE seen[3];
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    seen[i] = GetStdHandle(ids[i]);
    const bool usable = seen[i] != nullptr && seen[i] != INVALID_HANDLE_VALUE &&
                        GetFileType(seen[i]) != FILE_TYPE_UNKNOWN;
    std_handles += usable ? "1" : "0";
  }
  put(base + L".std", std_handles);
}
#else
void put(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(90);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string slurp(const char* path) {
  std::string out;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

void report(const std::string& base, int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + std::string(1, '\0');
  put(base + ".args", args);
  put(base + ".env", slurp("/proc/self/environ"));
  std::string std_handles;
  for (int fd = 0; fd < 3; ++fd) std_handles += ::fcntl(fd, F_GETFD) != -1 ? "1" : "0";
  put(base + ".std", std_handles);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  const std::wstring base = env_wide(L"KIV_PROBE_REPORT");
  if (!base.empty()) report(base);
  const std::string code = utf8(env_wide(L"KIV_PROBE_EXIT").c_str(),
                                static_cast<int>(env_wide(L"KIV_PROBE_EXIT").size()));
  // ExitProcess keeps all 32 bits of the code.
  ExitProcess(static_cast<UINT>(std::strtoul(code.c_str(), nullptr, 0)));
#else
  if (const char* base = std::getenv("KIV_PROBE_REPORT")) report(base, argc, argv);
  const char* code = std::getenv("KIV_PROBE_EXIT");
  return code == nullptr ? 0 : static_cast<int>(std::strtoul(code, nullptr, 0));
#endif
}
