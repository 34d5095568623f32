#pragma once
// The trace switch, the coloured status printers and the wall-clock stamp.

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::trace {

inline constexpr std::string_view kCheck = "\u2713";  // ✓
inline constexpr std::string_view kCross = "\u2716";  // ✖

// True while KIV_TRACE is set to something other than "" or "0"; read at every call.
bool trace_enabled();

// Cyan status line on standard error: ESC[36m, symbol, space, message, ESC[0m, line feed
// (without the colour sequences when NO_COLOR is set and not empty).
void print_status(std::string_view symbol, std::string_view message);

// Red warning line on standard error: ESC[31m, "⚠", space, message, ESC[0m, line feed.
void print_warning(std::string_view message);

// A debug line (a line feed is added), written only while tracing is on.
void debug(std::string_view line);

// An always-written plain line on standard error (a line feed is added).
void plain(std::string_view line);

// A problem that repeats (every turn, every interval) is told once: `first_telling` is true
// when `line` is not what was last told under `key`, and records it; otherwise it counts one
// more time. `telling_ended` forgets the key and says how often its last problem came up (0
// when none was recorded). Shared by the process under a lock: loops of several agents may run
// in one process. (Not thread_local: MinGW frees a thread's emulated TLS before it runs the
// destructors of its thread_local objects.)
bool first_telling(std::string_view key, const std::string& line);
uint64_t telling_ended(std::string_view key);

// "PST" at -8 h, "PDT" at -7 h, "PT" at any other offset from UTC.
std::string_view zone_label(long utc_offset_secs);

// Local time as "%Y-%m-%d %H:%M:%S", a space and the zone label.
std::string wall_clock_stamp();

// An epoch second as local "%Y-%m-%dT%H:%M:%S%:z"; an epoch the platform cannot convert is
// shown as "@<epoch>" so that it never stops the caller.
std::string local_datetime(int64_t epoch_secs);

}  // namespace kiv::trace
