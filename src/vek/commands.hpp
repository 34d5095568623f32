#pragma once
// The commands around the agent: times in people's words, and the alarms, agents and stop
// commands. Each prints its own output and returns the exit code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::cli {

// Exit code of a command line that cannot be used (EX_USAGE).
inline constexpr int kUsageError = 64;

// "90s", "5m", "1h30m", "2d" (units d h m s, each once, in that order) or plain seconds.
Result<int64_t> parse_duration(std::string_view text);

// When an alarm is due, as epoch seconds:
//   1797000000                 epoch seconds
//   +90, +90s, +5m, +1h30m     from now
//   2026-12-24T18:00[:SS]      local time; with Z or +01:00 / -05:30, that offset
//   18:00                      the next time the local clock shows it
// A local time that a daylight-saving change skips or repeats is refused.
Result<int64_t> parse_when(std::string_view text, int64_t now);

// What parse_when accepts, for error messages.
inline constexpr std::string_view kWhenForms =
    "epoch seconds, +N or +1h30m (units s m h d), YYYY-MM-DDTHH:MM[:SS] with an optional Z or "
    "+HH:MM, or HH:MM";

// "2h 5m", "45s", "3d 4h": a span of seconds in two units at most.
std::string human_span(int64_t secs);

int list_alarms(const std::string& id, bool json);
int cancel(const std::string& id, std::optional<std::string> match);
int list_agents(bool json);
int stop(const std::string& id, uint64_t wait_secs);

}  // namespace kiv::cli
