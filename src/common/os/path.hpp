#pragma once
// Paths as text. A path's native form is bytes on POSIX and UTF-16 on Windows, while every
// text of kiv is UTF-8; path_posix.cpp and path_win32.cpp convert between the two.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::os {

// A path as UTF-8; none when a part of it is not valid Unicode.
std::optional<std::string> path_utf8(const std::filesystem::path& p);

// A path as UTF-8 with U+FFFD in place of parts that are not valid Unicode.
std::string path_lossy(const std::filesystem::path& p);

// A path from UTF-8 text; the only way kiv makes one from text (see common/path_text.hpp).
std::filesystem::path utf8_path(std::string_view utf8);

}  // namespace kiv::os
