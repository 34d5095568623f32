#pragma once
// The process's command line and environment variables.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kiv::os {

// The value when the variable is set and holds valid UTF-8 (possibly empty); otherwise none.
std::optional<std::string> get_env(const std::string& name);

// Sets a variable for this process; false on failure.
Result<> set_env(const std::string& name, const std::string& value);

// Removes a variable from this process's environment.
void unset_env(const std::string& name);

// Every variable of this process, in the order the platform lists them, names and values as
// they are: on POSIX the bytes whatever their encoding, on Windows converted from UTF-16 (an
// unpaired surrogate becomes U+FFFD).
std::vector<std::pair<std::string, std::string>> environment();

// This process's arguments, program name first, as UTF-8. On Windows they come from the
// UTF-16 command line, since `argv` holds them in the ANSI code page there; elsewhere they are
// `argv` as it is.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace kiv::os
