// Paths as text where a path's native form is UTF-16.

#include "common/text.hpp"

namespace kiv::text {
namespace {

std::u16string_view native16(const std::filesystem::path& p) {
  const auto& w = p.native();
  return std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size());
}

}  // namespace

std::optional<std::string> path_utf8(const std::filesystem::path& p) {
  const std::u16string_view u = native16(p);
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i] >= 0xD800 && u[i] <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
        u[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u[i] >= 0xD800 && u[i] <= 0xDFFF) {
      return std::nullopt;  // an unpaired surrogate has no UTF-8 form
    }
  }
  return from_utf16(u);
}

std::string path_lossy(const std::filesystem::path& p) { return from_utf16(native16(p)); }

std::filesystem::path utf8_path(std::string_view utf8) {
  const std::u16string u = to_utf16(utf8);
  return std::filesystem::path(std::wstring(u.begin(), u.end()));
}

}  // namespace kiv::text
