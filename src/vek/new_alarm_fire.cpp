// Firing due alarms: each becomes a "TIMED PULSE" message in the agent's own spool.
#include <fmt/format.h>

#include <algorithm>

#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/new_alarm.hpp"

namespace kiv::new_alarm {
namespace {

// A message as a double-quoted string with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string pulse_text(std::string_view target, std::string_view fired, std::string_view message) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", target, fired, message);
}

void fire_alarm(const Alarm& alarm, std::string_view id) {
  const std::string fired = trace::local_datetime(now_secs());
  const std::string target = trace::local_datetime(alarm.epoch);
  if (trace::trace_enabled())
    trace::plain(
        fmt::format("[FIRE] epoch={} target={} message={}", alarm.epoch, target, alarm.message));
  const std::string body = pulse_text(target, fired, alarm.message);
  const auto base = vekery::vekery_dir();
  try {
    auto r = spool::spool_message(id, id, body, base);
    if (r) {
      trace::debug(fmt::format("[FIRE] spooled to {}", id));
    } else {
      trace::plain(
          fmt::format("[FIRE-ERROR] spool write failed for {}: {}", id, describe(r.error())));
    }
  } catch (const Fatal&) {
    throw;  // a clock before 1970 stops the agent, as everywhere else
  } catch (...) {
    trace::plain(fmt::format("[FIRE-PANIC] {}: Any {{ .. }}", id));
  }
}

std::pair<std::vector<Alarm>, size_t> fire_due_alarms(const std::vector<Alarm>& alarms,
                                                      std::string_view id,
                                                      std::vector<Alarm>* fired) {
  const int64_t now = now_secs();
  std::vector<Alarm> rest;
  size_t count = 0;
  for (const auto& a : alarms) {
    if (a.epoch > now) {
      rest.push_back(a);
    } else {
      fire_alarm(a, id);
      if (fired != nullptr) fired->push_back(a);
      ++count;
    }
  }
  return {std::move(rest), count};
}

std::optional<ModTime> drain_due_into_cache(std::vector<Alarm>& cache, std::string_view id,
                                            const fs::path& path) {
  trace::debug(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
  if (cache.empty()) {
    trace::debug("[DRAIN-DEBUG] cache empty, returning early");
    return std::nullopt;
  }
  const int64_t now = now_secs();
  if (trace::trace_enabled()) {
    std::string list = "[";
    for (size_t i = 0; i < cache.size(); ++i) {
      if (i > 0) list += ", ";
      list += fmt::format("({}, {})", cache[i].epoch, debug_quoted(cache[i].message));
    }
    list += "]";
    trace::plain(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, list));
  }
  std::vector<Alarm> fired;
  auto [rest, count] = fire_due_alarms(cache, id, &fired);
  trace::debug(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", count, rest.size()));
  if (count == 0) return std::nullopt;
  // Schedulers may have added alarms since the cache was loaded: take the fired ones out of
  // the file as it is now and carry on with everything else it holds.
  auto [alarms, stamp] = remove_fired(path, fired);
  cache = std::move(alarms);
  return stamp;
}

std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& alarms) {
  const int64_t now = now_secs();
  std::optional<int64_t> best;
  for (const auto& a : alarms)
    if (a.epoch > now && (!best || a.epoch < *best)) best = a.epoch;
  return best;
}

}  // namespace kiv::new_alarm
