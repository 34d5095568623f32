// Firing due alarms: each becomes a "TIMED PULSE" message in the agent's own spool.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/os/files.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/new_alarm.hpp"
#include "vek/pulse_doc.hpp"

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

namespace {

// The last firing problem told for each agent whose loop runs in this process: a problem that
// stays is told once, and again only after it changed or a firing went through. Shared by the
// process under a lock, not thread_local: MinGW frees a thread's emulated TLS before it runs
// the destructors of its thread_local objects, so a map left at thread exit crashed there.
struct Told {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> last;
};

Told& told() {
  static Told t;
  return t;
}

void tell_once(std::string_view id, const std::string& line, bool warning = false) {
  {
    Told& t = told();
    std::lock_guard lock(t.mutex);
    if (auto it = t.last.find(id); it != t.last.end() && it->second == line) return;
    t.last.insert_or_assign(std::string(id), line);
  }
  if (warning)
    trace::print_warning(line);
  else
    trace::plain(line);
}

void all_well(std::string_view id) {
  Told& t = told();
  std::lock_guard lock(t.mutex);
  if (auto it = t.last.find(id); it != t.last.end()) t.last.erase(it);
}

void report_spool_error(std::string_view id, const Error& e) {
  tell_once(id, fmt::format("[FIRE-ERROR] spool write failed for {}: {}", id, describe(e)));
}

// Under the lock: the marked elements of the file, or, when there are none, the due alarms
// just marked (and the file durably replaced). Empty when nothing is to be stored now.
struct Marked {
  std::vector<Alarm> batch;
  bool recovered = false;  // the batch was marked by an earlier attempt
  bool failed = false;     // the file could not be locked, read or marked (told)
};

Marked mark_due(const fs::path& path, std::string_view id, db::Database& spool, FireOutcome& out) {
  Marked m;
  auto r = doc::edit_pulse_file(
      path, kLoopLockWait, doc::Unreadable::refuse, 0, [&](doc::json& array) -> Result<bool> {
        for (const auto& el : array)
          if (auto a = doc::as_alarm(el); a && a->firing) m.batch.push_back(std::move(*a));
        if (!m.batch.empty()) {
          m.recovered = true;
          return false;
        }
        const int64_t now = now_secs();
        const auto alarms = doc::alarms_of(array);
        if (std::none_of(alarms.begin(), alarms.end(),
                         [&](const Alarm& a) { return a.epoch <= now; })) {
          out.alarms = alarms;
          return false;
        }
        auto after = spool::last_row_id(spool);
        if (!after) {
          report_spool_error(id, after.error());
          m.failed = true;
          return false;
        }
        const Firing firing{trace::local_datetime(now), *after};
        for (auto& el : array) {
          auto a = doc::as_alarm(el);
          if (!a || a->epoch > now) continue;
          el["firing"] = {{"fired", firing.fired}, {"after", firing.after}};
          a->firing = firing;
          m.batch.push_back(std::move(*a));
        }
        return true;
      });
  if (!r) {
    m.failed = true;
    if (r.error().kind == ErrorKind::locked)  // held by a writer: the next turn tries again
      trace::debug(
          fmt::format("[DRAIN-DEBUG] pulse file busy, firing later: {}", r.error().message));
    else if (r.error().kind == ErrorKind::invalid_data || r.error().kind == ErrorKind::not_own)
      tell_once(id,
                fmt::format("PULSE-UNREADABLE:{} {}; its alarms fire once it can be read", id,
                            describe(r.error())),
                true);  // left exactly as it is
    else  // the lock file cannot be opened, or the file cannot be replaced (a full disk, say)
      tell_once(id,
                fmt::format("[FIRE-ERROR] cannot mark alarms for {}: {}", id, describe(r.error())));
    m.batch.clear();
    return m;
  }
  if (r->changed) {
    out.rewrote = true;
    out.stamp = r->stamp;
  }
  return m;
}

// Under the lock: removes one marked element per alarm of the batch, keeping everything else.
bool remove_batch(const fs::path& path, const std::vector<Alarm>& batch, FireOutcome& out) {
  std::vector<Alarm> left;
  auto r = doc::edit_pulse_file(
      path, kLoopLockWait, doc::Unreadable::refuse, 0, [&](doc::json& array) -> Result<bool> {
        std::vector<bool> removed(batch.size(), false);
        doc::json kept = doc::json::array();
        for (auto& el : array) {
          if (auto a = doc::as_alarm(el); a && a->firing) {
            bool matched = false;
            for (size_t i = 0; i < batch.size() && !matched; ++i)
              if (!removed[i] && batch[i] == *a) removed[i] = matched = true;
            if (matched && (a->every || a->calendar) && !el.contains(doc::kCancelled)) {
              // A repeating alarm comes back at its next occurrence after now, in this same
              // rewrite, under the same id.
              const int64_t now = now_secs();
              const auto next = a->every ? next_occurrence(a->epoch, *a->every, now)
                                         : when::next_on_calendar(*a->calendar, a->epoch, now);
              if (next) {
                doc::json again = doc::json::object();
                again["epoch"] = *next;
                again["message"] = a->message;
                if (el.contains("purpose")) again["purpose"] = el["purpose"];
                again["id"] = alarm_id(*a);
                if (a->every) again["every"] = *a->every;
                if (a->calendar) again["repeat"] = el["repeat"];
                kept.push_back(std::move(again));
              }
            }
            if (matched) continue;
          }
          kept.push_back(std::move(el));
        }
        array = std::move(kept);
        left = doc::alarms_of(array);
        return true;
      });
  // On failure still marked: a later attempt finds the batch stored and removes it.
  if (!r) return false;
  out.rewrote = true;
  out.stamp = r->stamp;
  out.alarms = std::move(left);
  return true;
}

}  // namespace

FireOutcome fire_pulse_file(const fs::path& path, std::string_view id, db::Database& spool) {
  FireOutcome out;
  // A batch left marked by an earlier attempt is finished first; then what is due now.
  for (int round = 0; round < 2; ++round) {
    Marked m = mark_due(path, id, spool, out);
    if (m.batch.empty()) {
      if (!m.failed) all_well(id);
      return out;
    }
    std::vector<spool::OnceMessage> texts;
    for (const auto& a : m.batch) {
      const std::string target = trace::local_datetime(a.epoch);
      if (trace::trace_enabled())
        trace::plain(
            fmt::format("[FIRE] epoch={} target={} message={}", a.epoch, target, a.message));
      texts.push_back({pulse_text(target, a.firing->fired, a.message), a.firing->after});
    }
    try {
      auto stored = spool::spool_once(spool, id, texts, spool::kKindAlarm);
      if (!stored) {
        report_spool_error(id, stored.error());
        return out;
      }
      out.stored += *stored;
    } catch (const Fatal&) {
      throw;  // a clock before 1970 stops the agent, as everywhere else
    } catch (const std::exception& e) {
      trace::plain(fmt::format("[FIRE-PANIC] {}: {}", id, e.what()));
      return out;
    } catch (...) {
      trace::plain(fmt::format("[FIRE-PANIC] {}: an unknown exception", id));
      return out;
    }
    spool::touch_has_messages(id, vekery::agent_paths(vekery::home_path(), id).vekery);
    for (size_t i = 0; i < m.batch.size(); ++i)
      trace::debug(fmt::format("[FIRE] spooled to {}", id));
    if (!remove_batch(path, m.batch, out)) return out;
    all_well(id);
    if (!m.recovered) return out;
  }
  return out;
}

std::optional<ModTime> drain_due_into_cache(std::vector<Alarm>& cache, std::string_view id,
                                            const fs::path& path, db::Database* spool) {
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
  const bool due = std::any_of(cache.begin(), cache.end(),
                               [&](const Alarm& a) { return a.firing || a.epoch <= now; });
  FireOutcome r;
  if (due) {
    std::optional<db::Database> own;
    if (spool == nullptr) {
      auto conn = spool::open_spool(id, vekery::agent_paths(vekery::home_path(), id).vekery);
      if (!conn) {
        report_spool_error(id, conn.error());
        return std::nullopt;
      }
      own.emplace(std::move(*conn));
      spool = &*own;
    }
    r = fire_pulse_file(path, id, *spool);
    if (r.alarms) cache = std::move(*r.alarms);
  }
  trace::debug(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", r.stored, cache.size()));
  if (r.rewrote) return r.stamp;
  return std::nullopt;
}

std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& alarms) {
  const int64_t now = now_secs();
  std::optional<int64_t> best;
  for (const auto& a : alarms)
    if (!a.firing && a.epoch > now && (!best || a.epoch < *best)) best = a.epoch;
  return best;
}

bool has_due_alarm(const std::vector<Alarm>& alarms) {
  const int64_t now = now_secs();
  return std::any_of(alarms.begin(), alarms.end(),
                     [&](const Alarm& a) { return a.firing || a.epoch <= now; });
}

}  // namespace kiv::new_alarm
