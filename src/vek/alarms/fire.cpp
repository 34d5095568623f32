// Firing due alarms: each becomes a "TIMED PULSE" message in the agent's own spool.
#include <fmt/format.h>

#include <algorithm>

#include "common/os/files.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/alarms/pulse_doc.hpp"
#include "vek/alarms/pulse_text.hpp"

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

std::string occurrence_key(std::string_view alarm_id, int64_t epoch) {
  return fmt::format("{}@{}", alarm_id, epoch);
}

namespace {

// A firing problem that stays is told once, and again only after it changed; when a firing
// goes through, how often it failed is told.
std::string fire_key(std::string_view id) { return "fire:" + std::string(id); }

void tell_once(std::string_view id, const std::string& line, bool warning = false) {
  if (!trace::first_telling(fire_key(id), line)) return;
  if (warning)
    trace::print_warning(line);
  else
    trace::plain(line);
}

void all_well(std::string_view id) {
  if (const uint64_t times = trace::telling_ended(fire_key(id)))
    trace::plain(fmt::format("[FIRE-OK] {}: alarms fire again, after {} failed attempt{}", id,
                             times, times == 1 ? "" : "s"));
}

}  // namespace

void report_spool_error(std::string_view id, const Error& e) {
  tell_once(id, fmt::format("[FIRE-ERROR] spool write failed for {}: {}", id, describe(e)));
}

namespace {

// Tells why the pulse file could not be read or locked for a firing.
void report_file_error(std::string_view id, const Error& e) {
  if (e.kind == ErrorKind::locked)  // held by a writer: the next turn tries again
    trace::debug(fmt::format("[DRAIN-DEBUG] pulse file busy, firing later: {}", e.message));
  else if (e.kind == ErrorKind::invalid_data || e.kind == ErrorKind::not_own)
    tell_once(
        id,
        fmt::format("PULSE-UNREADABLE:{} {}; its alarms fire once it can be read", id, describe(e)),
        true);  // left exactly as it is
  else          // the lock file cannot be opened
    tell_once(id, fmt::format("[FIRE-ERROR] cannot fire alarms for {}: {}", id, describe(e)));
}

// Under the lock: removes one element per alarm of the batch, keeping everything else. Returns
// why it could not.
std::optional<Error> remove_batch(const fs::path& path, const std::vector<Alarm>& batch,
                                  std::optional<doc::Seen>& seen, FireOutcome& out) {
  std::vector<Alarm> left;
  auto r = doc::edit_locked(
      path, doc::Unreadable::refuse, 0,
      [&](doc::json& array) -> Result<bool> {
        std::vector<bool> removed(batch.size(), false);
        doc::json kept = doc::json::array();
        for (auto& el : array) {
          if (auto a = doc::as_alarm(el)) {
            bool matched = false;
            for (size_t i = 0; i < batch.size() && !matched; ++i)
              if (!removed[i] && batch[i] == *a) removed[i] = matched = true;
            if (matched && (a->every || a->calendar) && !el.contains(doc::kCancelled)) {
              // A repeating alarm comes back at its next occurrence after now, in this same
              // rewrite, under the same id.
              const int64_t now = now_secs();
              const auto next = a->every ? next_occurrence(a->epoch, *a->every, now)
                                         : when::next_on_calendar(*a->calendar, a->epoch, now);
              // The same element at its new time, so that what this version does not know of
              // it stays; its derived id is pinned, since the time it is derived from changes.
              // It keeps the ring, for a snooze that comes right after it.
              if (next) {
                Alarm again = *a;
                again.id = alarm_id(*a);
                again.epoch = *next;
                again.firing.reset();
                again.rang = Rang{a->epoch, now};
                doc::json el_again = el;
                doc::put_alarm(el_again, again);
                kept.push_back(std::move(el_again));
              }
            }
            if (matched) continue;
          }
          kept.push_back(std::move(el));
        }
        array = std::move(kept);
        left = doc::alarms_of(array);
        return true;
      },
      doc::Temporaries::leave, &seen);
  if (!r) return r.error();
  out.rewrote = true;
  out.stamp = r->stamp;
  out.alarms = std::move(left);
  return std::nullopt;
}

// Stores the texts of the batch: those of an older version's marked elements as it would have,
// the others once per occurrence key. Returns false when the spool refused them (told).
bool store(db::Database& spool, std::string_view id, const std::vector<Alarm>& legacy,
           const std::vector<spool::Occurrence>& due, const std::vector<std::string>& live,
           FireOutcome& out) {
  try {
    if (!legacy.empty()) {
      std::vector<spool::OnceMessage> texts;
      for (const auto& a : legacy)
        texts.push_back({pulse_text({trace::local_datetime(a.epoch), a.firing->fired, a.message}),
                         a.firing->after});
      auto stored = spool::spool_once(spool, id, texts, spool::kKindAlarm);
      if (!stored) {
        report_spool_error(id, stored.error());
        return false;
      }
      out.stored += *stored;
    }
    if (!due.empty()) {
      auto stored = spool::spool_occurrences(spool, id, due, live, spool::kKindAlarm);
      if (!stored) {
        report_spool_error(id, stored.error());
        return false;
      }
      out.stored += *stored;
    }
    return true;
  } catch (const Fatal&) {
    throw;  // a clock before 1970 stops the agent, as everywhere else
  } catch (const std::exception& e) {
    trace::plain(fmt::format("[FIRE-PANIC] {}: {}", id, e.what()));
  } catch (...) {
    trace::plain(fmt::format("[FIRE-PANIC] {}: an unknown exception", id));
  }
  return false;
}

}  // namespace

Unsettled::Unsettled(os::FileLock lock, fs::path path, std::string id, std::vector<Alarm> batch,
                     std::vector<std::string> keys, std::unique_ptr<std::optional<doc::Seen>> seen,
                     std::optional<uint64_t> folder)
    : lock_(std::move(lock)),
      path_(std::move(path)),
      id_(std::move(id)),
      batch_(std::move(batch)),
      keys_(std::move(keys)),
      seen_(std::move(seen)),
      folder_(folder) {}
Unsettled::Unsettled(Unsettled&&) noexcept = default;
Unsettled& Unsettled::operator=(Unsettled&&) noexcept = default;
Unsettled::~Unsettled() = default;

bool Unsettled::settle(FireOutcome& out, db::Database* spool,
                       const std::vector<int64_t>& delivered) {
  if (!lock_) return false;
  if (!vekery::still_kept(path_.parent_path(), folder_)) {
    // Swapped since the firing: nothing is written into the folder found there. The alarms
    // stay in the agent's own file, their keys in the spool; the agent stops at its next turn.
    lock_.reset();
    return false;
  }
  std::optional<doc::Seen> none;
  if (const auto why = remove_batch(path_, batch_, seen_ ? *seen_ : none, out)) {
    // Still in the file, with their keys stored: a later firing removes them.
    lock_.reset();
    tell_once(id_, fmt::format("[FIRE-ERROR] cannot remove the fired alarms of {} from the pulse "
                               "file ({}); they are not fired again",
                               id_, describe(*why)));
    return false;
  }
  all_well(id_);
  // Forgotten before the lock goes, so that no scheduler meets a key whose alarm has gone.
  bool marked = false;
  if (spool != nullptr) {
    if (auto r = spool::forget_occurrences(*spool, keys_, delivered); !r)
      // The next firing forgets them; the caller marks the rows again.
      trace::debug(fmt::format("[DRAIN-DEBUG] keys of fired alarms kept: {}", describe(r.error())));
    else
      marked = true;
  }
  lock_.reset();
  return marked;
}

Fired fire_due(const vekery::AgentPaths& at, db::Database& spool, std::optional<uint64_t> folder) {
  const fs::path& path = at.pulse;
  const std::string& id = at.id;
  Fired f;
  auto lock = doc::lock_pulse_file(path, kLoopLockWait);
  if (!lock) {
    report_file_error(id, lock.error());
    return f;
  }
  const int64_t now = now_secs();
  std::vector<Alarm> legacy;  // marked "firing" by an older version
  std::vector<Alarm> batch;
  std::vector<spool::Occurrence> due;
  std::vector<std::string> live;  // the occurrence key of every alarm of the file
  std::optional<doc::Seen> seen;  // what the settling starts from, unless the file changed
  auto r = doc::edit_locked(
      path, doc::Unreadable::refuse, 0,
      [&](doc::json& array) -> Result<bool> {
        auto alarms = doc::alarms_of(array);
        const auto ids = alarm_ids(alarms);
        std::string fired;
        for (size_t i = 0; i < alarms.size(); ++i) {
          const Alarm& a = alarms[i];
          live.push_back(occurrence_key(ids[i], a.epoch));
          if (a.firing) {
            legacy.push_back(a);
          } else if (a.epoch <= now) {
            if (fired.empty()) fired = trace::local_datetime(now);
            due.push_back(
                {live.back(), pulse_text({trace::local_datetime(a.epoch), fired, a.message})});
            batch.push_back(a);
          }
        }
        f.out.alarms = std::move(alarms);
        return false;  // nothing is written before the spool holds them
      },
      doc::Temporaries::leave, &seen);
  if (!r) {
    report_file_error(id, r.error());
    return f;
  }
  // After the read: what it read came from the agent's own folder only if that is still there.
  if (!vekery::still_kept(path.parent_path(), folder)) {
    f.out.alarms.reset();
    return f;
  }
  if (legacy.empty() && batch.empty()) {
    all_well(id);
    return f;
  }
  // One transaction stores them all: each alarm's lines are told once it has been.
  const bool stored = store(spool, id, legacy, due, live, f.out);
  if (trace::trace_enabled())
    for (const auto* part : {&batch, &legacy})
      for (const auto& a : *part) {
        trace::plain(fmt::format("[FIRE] epoch={} target={} message={}", a.epoch,
                                 trace::local_datetime(a.epoch), a.message));
        if (stored) trace::plain(fmt::format("[FIRE] spooled to {}", id));
      }
  if (!stored) return f;
  f.out.fired = legacy.size() + batch.size();
  // Only after rows went in: a firing repeated while the file cannot be rewritten stores
  // nothing, and the agent's own watch on the marker would wake it at once to try again.
  if (f.out.stored > 0) spool::touch_has_messages(at.has_messages);
  std::vector<std::string> keys;
  for (const auto& o : due) keys.push_back(o.key);
  batch.insert(batch.end(), legacy.begin(), legacy.end());
  f.unsettled.emplace(std::move(*lock), path, id, std::move(batch), std::move(keys),
                      std::make_unique<std::optional<doc::Seen>>(std::move(seen)), folder);
  return f;
}

std::optional<Fired> fire_due_in_cache(const std::vector<Alarm>& cache,
                                       const vekery::AgentPaths& at, db::Database& spool,
                                       std::optional<uint64_t> folder) {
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
  if (!has_due_alarm(cache)) return std::nullopt;
  return fire_due(at, spool, folder);
}

std::optional<ModTime> settle_into_cache(Fired& fired, std::vector<Alarm>& cache,
                                         db::Database* spool, std::vector<int64_t>* delivered) {
  if (fired.unsettled &&
      fired.unsettled->settle(fired.out, spool, delivered ? *delivered : std::vector<int64_t>{}) &&
      delivered != nullptr)
    delivered->clear();
  if (fired.out.alarms) cache = std::move(*fired.out.alarms);
  trace::debug(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", fired.out.fired, cache.size()));
  if (fired.out.rewrote) return fired.out.stamp;
  return std::nullopt;
}

std::optional<ModTime> drain_due_into_cache(std::vector<Alarm>& cache, const vekery::AgentPaths& at,
                                            db::Database& spool, std::optional<uint64_t> folder) {
  auto fired = fire_due_in_cache(cache, at, spool, folder);
  if (!fired) return std::nullopt;
  return settle_into_cache(*fired, cache, &spool);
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
