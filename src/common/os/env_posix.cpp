/*
 * Reads and changes the environment through the C library, taking names and values as bytes; only
 * the single lookup checks their encoding. Nothing here locks the process-wide table, so callers
 * must keep changes apart from lookups and listings on other threads.
 */
#include <errno.h>
#include <stdlib.h>

#include <cstring>

#include "common/os/env.hpp"
#include "common/os/utf.hpp"

extern char** environ;

namespace kiv::os {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate getenv's pointer.
  std::string value(v);
  if (!os::valid_utf8(value)) return std::nullopt;
  return value;
}

Result<> set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) == 0) return {};
  const int e = errno;  // before anything else can change it
  return std::unexpected(
      Error(ErrorKind::io, "cannot set " + name + ": " + std::string(::strerror(e)), e));
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // Entries without a name or a separator are skipped. The first '=' splits, so "A=b=c" gives
    // "A" and "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kiv::os
