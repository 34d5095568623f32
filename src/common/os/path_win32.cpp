// Paths as text where a path's native form is UTF-16.

#include "common/os/path.hpp"
#include "common/os/utf.hpp"

namespace kiv::os {
namespace {

std::u16string_view native16(const std::filesystem::path& p) {
  const auto& w = p.native();
  return std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size());
}

}  // namespace

std::optional<std::string> path_utf8(const std::filesystem::path& p) {
  const std::u16string_view u = native16(p);
  if (!valid_utf16(u)) return std::nullopt;  // an unpaired surrogate has no UTF-8 form
  return from_utf16(u);
}

std::string path_lossy(const std::filesystem::path& p) { return from_utf16(native16(p)); }

std::filesystem::path utf8_path(std::string_view utf8) {
  const std::u16string u = to_utf16(utf8);
  return std::filesystem::path(std::wstring(u.begin(), u.end()));
}

}  // namespace kiv::os
