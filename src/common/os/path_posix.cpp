// Paths as text where a path's native form is bytes.

#include "common/os/path.hpp"
#include "common/os/utf.hpp"

namespace kiv::os {

std::optional<std::string> path_utf8(const std::filesystem::path& p) {
  if (!valid_utf8(p.native())) return std::nullopt;
  return p.native();
}

std::string path_lossy(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

}  // namespace kiv::os
