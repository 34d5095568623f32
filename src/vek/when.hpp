#pragma once
// Times and periods in people's words: what `vek schedule` reads.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::when {

// "90s", "5m", "1h30m", "2d" (units d h m s, each once, in that order) or plain seconds.
Result<int64_t> parse_duration(std::string_view text);

// When an alarm is due, as epoch seconds:
//   @1797000000                epoch seconds (1797000000 alone too, from 1000000000 on)
//   +90, +90s, +5m, +1h30m     from now
//   2026-12-24T18:00[:SS]      local time; with Z or +01:00 / -05:30, that offset
//   18:00                      the next time the local clock shows it
// A local time that a daylight-saving change skips or repeats is refused, and so is a bare
// number below 1000000000 (before 2001: more likely a time of day written without its colon)
// and a time before the year 1 or after the year 9999. The error (`invalid_input`) says which part was not
// understood.
Result<int64_t> parse_when(std::string_view text, int64_t now);

// How far in the past an alarm's time may be and still be taken (it fires at once): a script's
// time computed a moment late.
inline constexpr int64_t kPastGraceSecs = 60;

// The time of a new alarm as parse_when gave it, refused when it is more than kPastGraceSecs
// in the past unless `allow_past`; the error names the time and how long ago it was.
Result<int64_t> refuse_past(int64_t epoch, int64_t now, bool allow_past);

// What parse_when accepts, for error messages.
inline constexpr std::string_view kWhenForms =
    "+N or +1h30m (units s m h d) from now, HH:MM (the next time the clock shows it), "
    "YYYY-MM-DDTHH:MM[:SS] (local, or with Z or +HH:MM), or @N epoch seconds";

// "2h 5m", "45s", "3d 4h": a span of seconds in two units at most.
std::string human_span(int64_t secs);

}  // namespace kiv::when
