#pragma once
// Handing the agent over to another copy of the agent program.

#include <string>
#include <vector>

#include "common/win_spawn.hpp"

namespace kiv::poll {

// "poll", id, "listen", then "--psyche" or "--live" when set (psyche wins).
std::vector<std::string> handoff_args(const std::string& id, bool live, bool psyche);

// This process's environment without VEK_HANDOFF_CHILD and KIV_TRAMPOLINE_GUARD, followed by
// both set to "1".
win_spawn::EnvPairs handoff_env();

}  // namespace kiv::poll
