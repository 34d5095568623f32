#pragma once
// Handing the agent over to another copy of the agent program.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/win_spawn.hpp"

namespace kiv::poll {

// Respawning after a bubbling child: a child that ran less than kQuickBubble counts as quick;
// the pause before the next start doubles from the first to the last value; after
// kMaxQuickBubbles quick ones in a row the handoff fails.
inline constexpr std::chrono::milliseconds kQuickBubble{1000};
inline constexpr std::chrono::milliseconds kFirstRespawnPause{100};
inline constexpr std::chrono::milliseconds kLastRespawnPause{3200};
inline constexpr int kMaxQuickBubbles = 8;

// "poll", id, "listen", then "--psyche" or "--live" when set (psyche wins).
std::vector<std::string> handoff_args(const std::string& id, bool live, bool psyche);

// Names the perch lock handle a handoff child inherits (POSIX).
inline constexpr const char* kPerchLockVariable = "VEK_PERCH_LOCK_FD";

// This process's environment without VEK_HANDOFF_CHILD, KIV_TRAMPOLINE_GUARD and
// VEK_PERCH_LOCK_FD, followed, with `perch_lock`, by the last naming that handle, and then by
// the first two set to "1".
win_spawn::EnvPairs handoff_env(std::optional<intptr_t> perch_lock = std::nullopt);

}  // namespace kiv::poll
