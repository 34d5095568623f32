#pragma once
// The commands around the agent: the alarms, agents and stop commands. Each prints its own
// output and returns the exit code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vek/new_alarm.hpp"

namespace kiv::cli {

// Exit code of a command line that cannot be used (EX_USAGE).
inline constexpr int kUsageError = 64;

int list_alarms(const std::string& id, bool json);
int list_all_alarms(bool json);
int cancel(const std::string& id, const new_alarm::Which& which);
int snooze(const std::string& id, const std::string& alarm, int64_t epoch);
int list_agents(bool json);
int stop(const std::string& id, uint64_t wait_secs);
int forget(const std::string& id, bool yes);

}  // namespace kiv::cli
