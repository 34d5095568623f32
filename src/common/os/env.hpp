#pragma once
// Environment variables.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::os {

// The value when the variable is set and holds valid UTF-8 (possibly empty); otherwise none.
std::optional<std::string> get_env(const std::string& name);

// Sets a variable for this process; false on failure.
bool set_env(const std::string& name, const std::string& value);

// Removes a variable from this process's environment.
void unset_env(const std::string& name);

// Every variable of this process, in the order the platform lists them. Entries that are
// not valid UTF-8 are converted lossily.
std::vector<std::pair<std::string, std::string>> environment();

}  // namespace kiv::os
