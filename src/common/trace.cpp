/*
 * Writes diagnostic lines to standard error, formats clock times, and remembers which problems
 * were already reported. The printers build a whole line, coloured or not, and hand it to
 * os::write_stderr() in one call. Local times come from os::local_time(), with fixed or UTC text
 * when it gives no result. first_telling() and telling_ended() share one process-wide table under
 * its mutex.
 */
#include "common/trace.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/os/time.hpp"

namespace kiv::trace {
namespace {

// tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
std::string format_tm(const std::tm& tm, char date_time_sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, date_time_sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

bool trace_enabled() {
  const auto v = os::get_env("KIV_TRACE");
  // Besides an unset or empty value, only the exact text "0" means off; "false" or "00" switches
  // tracing on.
  return v && !v->empty() && *v != "0";
}

namespace {

// Colour on status lines unless NO_COLOR is set to anything (https://no-color.org).
bool colour() {
  // Decided at the first call and kept, so a later change to NO_COLOR has no effect on a running
  // process.
  static const bool on = [] {
    const auto v = os::get_env("NO_COLOR");
    return !v || v->empty();
  }();
  return on;
}

}  // namespace

void print_status(std::string_view symbol, std::string_view message) {
  os::write_stderr(colour() ? fmt::format("\x1b[36m{} {}\x1b[0m\n", symbol, message)
                            : fmt::format("{} {}\n", symbol, message));
}

void print_warning(std::string_view message) {
  os::write_stderr(colour() ? fmt::format("\x1b[31m\u26a0 {}\x1b[0m\n", message)
                            : fmt::format("\u26a0 {}\n", message));
}

void debug(std::string_view line) {
  if (trace_enabled()) plain(line);
}

void plain(std::string_view line) { os::write_stderr(fmt::format("{}\n", line)); }

std::string_view zone_label(long utc_offset_secs) {
  if (utc_offset_secs == -8 * 3600) return "PST";
  if (utc_offset_secs == -7 * 3600) return "PDT";
  return "PT";
}

std::string wall_clock_stamp() {
  const auto lt = os::local_time(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  if (!lt) return "1970-01-01 00:00:00 PT";
  return format_tm(lt->tm, ' ') + " " + std::string(zone_label(lt->utc_offset_secs));
}

namespace {

// The instant in UTC, as RFC 3339 writes it ("...Z"); "@N" outside the years 0 to 9999.
std::string utc_datetime(int64_t epoch_secs) {
  namespace chr = std::chrono;
  const chr::sys_seconds t{chr::seconds{epoch_secs}};
  // Rounds down, not towards zero: second -1 falls on day -1 and prints as 1969-12-31T23:59:59Z,
  // where truncation would leave a negative time of day.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{t - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return fmt::format("@{}", epoch_secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string local_datetime(int64_t epoch_secs) {
  const auto lt = os::local_time(epoch_secs);
  // RFC 3339 has four digits for the year and whole minutes for the offset: a local date
  // beyond them (the last hours of 9999 east of UTC) or a zone's offset in seconds (local mean
  // time before 1972, as -00:44:30) is written as the same instant in UTC instead.
  if (!lt || lt->tm.tm_year + 1900 < 0 || lt->tm.tm_year + 1900 > 9999 ||
      lt->utc_offset_secs % 60 != 0)
    return utc_datetime(epoch_secs);
  const long off = lt->utc_offset_secs;
  // The sign is written separately, so hours and minutes are taken from the magnitude: -12600
  // gives -03:30.
  const long abs_off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", format_tm(lt->tm, 'T'), off < 0 ? '-' : '+', abs_off / 3600,
                     (abs_off % 3600) / 60);
}

namespace {

struct Told {
  struct Problem {
    std::string line;
    uint64_t times = 0;
  };
  std::mutex mutex;
  // One entry per key, kept until telling_ended() removes it. std::less<> lets a string_view be
  // looked up without building a string.
  std::map<std::string, Problem, std::less<>> last;
};

Told& told() {
  static Told t;
  return t;
}

}  // namespace

// Only the latest line is kept under a key: A, A, B returns true, false, true, and the new line
// restarts the count, so telling_ended() then gives 1.
bool first_telling(std::string_view key, const std::string& line) {
  Told& t = told();
  std::lock_guard lock(t.mutex);
  auto it = t.last.find(key);
  if (it != t.last.end() && it->second.line == line) {
    ++it->second.times;
    return false;
  }
  t.last.insert_or_assign(std::string(key), Told::Problem{line, 1});
  return true;
}

uint64_t telling_ended(std::string_view key) {
  Told& t = told();
  std::lock_guard lock(t.mutex);
  auto it = t.last.find(key);
  if (it == t.last.end()) return 0;
  // Copied out before the erase, which destroys the entry.
  const uint64_t times = it->second.times;
  t.last.erase(it);
  return times;
}

}  // namespace kiv::trace
