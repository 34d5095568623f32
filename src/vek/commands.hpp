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
int cancel(const std::string& id, const new_alarm::Which& which, bool json);
// A new alarm (or, with no id, one a dry run would make): its time, its id and how it repeats,
// or its JSON object.
int print_alarm(const std::string& agent, const new_alarm::Alarm& alarm,
                const std::optional<std::string>& id, bool json);
int snooze(const std::string& id, const std::string& alarm, int64_t epoch);
int list_agents(bool json);
// The ids of the agents known to the home (a folder or a pulse file), one per line: what the
// shell completion scripts offer.
int print_agent_ids();
int stop(const std::string& id, uint64_t wait_secs);
// `vek idle` / `vek busy`: the host of agent `id` takes events now, or not until it is idle
// again. Set whether or not the agent runs, and kept across its restarts.
int set_host_busy(const std::string& id, bool busy);
int forget(const std::string& id, bool yes);

}  // namespace kiv::cli
