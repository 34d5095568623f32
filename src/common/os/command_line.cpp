#include "common/os/command_line.hpp"

#include <algorithm>

#include "common/os/path.hpp"
#include "common/os/utf.hpp"

namespace kiv::os {
namespace {

// Appends one argument in double quotes with the escapes Windows programs expect: backslashes
// are literal unless they precede a quote (then doubled) or the closing quote (doubled too).
void append_quoted(std::u16string& out, std::u16string_view arg) {
  out += u'"';
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
}

}  // namespace

std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args) {
  std::u16string out;
  // The program name is split by its own rule: everything up to the next quote.
  out += u'"';
  out += os::to_utf16(os::path_lossy(exe));
  out += u'"';
  for (const auto& a : args) {
    out += u' ';
    append_quoted(out, os::to_utf16(a));
  }
  out += u'\0';
  return out;
}

std::vector<void*> handles_to_inherit(void* in, void* out, void* err) {
  void* const invalid = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  std::vector<void*> list;
  for (void* h : {in, out, err})
    if (h != nullptr && h != invalid && std::find(list.begin(), list.end(), h) == list.end())
      list.push_back(h);
  return list;
}

std::optional<std::u16string> build_env_block(
    const std::vector<std::pair<std::string, std::string>>& env) {
  if (env.empty()) return std::nullopt;
  std::u16string out;
  for (const auto& [k, v] : env) {
    out += os::to_utf16(k + "=" + v);
    out += u'\0';
  }
  out += u'\0';
  return out;
}

}  // namespace kiv::os
