#pragma once
// The home a test runs in, worked out as the program's entry points do, and the agent steps
// tests drive in-process with it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/spool.hpp"
#include "common/vekery.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::testing {

// The home of the test's environment (KIV_HOME), made and checked as `vek` does for a command
// that writes; throws (failing the test) when it cannot be.
std::filesystem::path test_home();

// The paths of agent `id` in test_home().
vekery::AgentPaths agent_at(std::string_view id);

// What an agent's start-up does with alarms that fell due while none ran: fires those of the
// cache into the agent's spool (opened for the call, when one is due) and settles them.
std::optional<new_alarm::ModTime> drain(std::vector<new_alarm::Alarm>& cache, std::string_view id,
                                        std::optional<uint64_t> folder = {});

// What a delivery of agent `id` (its perch in `vekery`) takes, as the loop takes it: the rows
// of `which` collected, then marked delivered in one transaction (an error, and nothing
// marked, when the mark fails); their texts with the sender marker.
Result<std::vector<std::string>> take_delivery(std::string_view id,
                                               const std::filesystem::path& vekery,
                                               spool::Selection which = spool::Selection::pending);

// The largest row id a spool holds (0 when empty), as an older version's firing recorded it
// before storing; throws when it cannot be read.
int64_t largest_row_id(db::Database& spool);

// Writes a pulse file holding exactly these alarms (no lock taken: for setting a test up).
void write_alarms(const std::filesystem::path& path, const std::vector<new_alarm::Alarm>& alarms);

}  // namespace kiv::testing
