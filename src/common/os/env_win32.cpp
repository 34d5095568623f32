/*
 * Reads and changes the environment and splits the command line through the wide Windows calls,
 * converting between UTF-8 and UTF-16 at the border. A single lookup refuses malformed UTF-16,
 * while the listing and the arguments are converted without that check.
 */
#include "common/os/env.hpp"

// clang-format off
#include "common/os/win32_util.hpp"  // windows.h, which shellapi.h needs first
#include <shellapi.h>
// clang-format on

namespace kiv::os {
namespace {

// A high surrogate directly followed by a low one is skipped as a pair; any other surrogate fails.
// D83D DE00 passes, D83D at the end or DE00 alone does not.
bool valid_utf16(std::wstring_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      ++i;
    } else if (w[i] >= 0xD800 && w[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wname = win32::wide(name);
  // Cleared so that an ERROR_ENVVAR_NOT_FOUND left by an earlier call is not taken for this one's
  // answer.
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set and empty
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The sizing call counts the final NUL and the copying call does not: "abc" gives 4, then 3, and
  // the resize drops the NUL.
  value.resize(n);
  if (!valid_utf16(value)) return std::nullopt;
  return win32::narrow(value);
}

Result<> set_env(const std::string& name, const std::string& value) {
  if (SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str())) return {};
  const DWORD e = GetLastError();  // before anything else can change it
  return std::unexpected(Error(ErrorKind::io, "cannot set " + name + ": " + win32::error_text(e),
                               static_cast<int>(e)));
}

void unset_env(const std::string& name) {
  // A null value is what removes the variable.
  SetEnvironmentVariableW(win32::wide(name).c_str(), nullptr);
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    // Moves on before the entry is judged, so a skipped one cannot stall the loop. An empty entry
    // ends the block.
    p += entry.size() + 1;
    // Names such as "=C:" start with '='; the separator is the first '=' after that.
    const size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.emplace_back(win32::narrow(entry.substr(0, eq)), win32::narrow(entry.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &n);
  // When the split fails, argv is returned as it came, without conversion.
  if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wide_args[i]));
  // The array and its strings are one allocation, so a single LocalFree releases them, after the
  // copies are made.
  LocalFree(wide_args);
  return out;
}

}  // namespace kiv::os
