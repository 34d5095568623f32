#pragma once
// Helpers shared by the Windows backends; included only by *_win32.cpp files.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/os/utf.hpp"

namespace kiv::os::win32 {

inline std::wstring wide(std::string_view utf8) {
  const std::u16string u = os::to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view w) {
  return os::from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// The system's text for an error number.
inline std::string system_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = n > 0 ? narrow(std::wstring_view(buf, n)) : "unknown error";
  if (buf != nullptr) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' '))
    msg.pop_back();
  return msg;
}

// The system's text for an error number, then " (os error N)".
inline std::string error_text(DWORD code) {
  return system_text(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kiv::os::win32
