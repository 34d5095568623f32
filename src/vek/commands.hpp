#pragma once
// The commands around the agent: the alarms, agents and stop commands. Each prints its own
// output and returns the exit code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::cli {

// Exit code of a command line that cannot be used (EX_USAGE).
inline constexpr int kUsageError = 64;

int list_alarms(const std::string& id, bool json);
int cancel(const std::string& id, std::optional<std::string> match);
int list_agents(bool json);
int stop(const std::string& id, uint64_t wait_secs);

}  // namespace kiv::cli
