#pragma once
// Paths are made from text only through `os::utf8_path`. On Windows a std::string turned into
// a path directly is read in the ANSI code page, so an id outside that code page would name
// another file (a `.stop` marker or a drop file that is never seen). Every source of the
// agent is compiled with this header first: `path / text` and `path += text` with a
// std::string or std::string_view do not compile anywhere in kiv, while names written as
// literals ("spool.db", ".stop") still do.

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

std::filesystem::path operator/(const std::filesystem::path&, const std::string&) = delete;
std::filesystem::path operator/(const std::filesystem::path&, std::string_view) = delete;
std::filesystem::path& operator+=(std::filesystem::path&, const std::string&) = delete;
std::filesystem::path& operator+=(std::filesystem::path&, std::string_view) = delete;

// A name written in the source.
inline std::filesystem::path operator/(const std::filesystem::path& folder, const char* name) {
  return folder / std::filesystem::path(name);
}

namespace path_text_check {
template <class T>
concept Joins = requires(std::filesystem::path p, T t) {
  p / t;
};
template <class T>
concept Appends = requires(std::filesystem::path p, T t) {
  p += t;
};
static_assert(!Joins<std::string> && !Joins<const std::string&> && !Joins<std::string_view>);
static_assert(!Appends<std::string> && !Appends<std::string_view>);
static_assert(Joins<const char*> && Joins<std::filesystem::path> && Appends<const char*>);
}  // namespace path_text_check

}  // namespace kiv
