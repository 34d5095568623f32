// The pulse file: one JSON array of alarms per agent, replaced whole through a temporary file.
#include "vek/alarms/new_alarm.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/os/utf.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/alarms/pulse_doc.hpp"

namespace kiv::new_alarm {

int64_t now_secs() { return epoch_now_secs(); }

fs::path lock_path_for(const fs::path& pulse_path) { return vekery::pulse_lock_path(pulse_path); }

Result<fs::path> move_aside(const fs::path& path) {
  const std::time_t t = static_cast<std::time_t>(now_secs());
  const std::string stem = os::path_lossy(path.filename()) +
                           fmt::format(".unreadable-{:%Y%m%dT%H%M%SZ}", fmt::gmtime(t));
  fs::path aside = path.parent_path() / os::utf8_path(stem);
  std::error_code ec;
  for (int n = 2; fs::symlink_status(aside, ec).type() != fs::file_type::not_found; ++n)
    aside = path.parent_path() / os::utf8_path(fmt::format("{}-{}", stem, n));
  if (auto r = os::rename_replace(path, aside); !r)
    return std::unexpected(
        Error(r.error().kind, "cannot move it aside: " + r.error().message, r.error().code));
  return aside;
}

namespace {

// Alarm ids: five of 32 letters and digits that are not mistaken for one another.
constexpr std::string_view kIdLetters = "23456789abcdefghijkmnpqrstuvwxyz";
constexpr size_t kIdLength = 5;

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string id_from(uint64_t bits) {
  std::string out;
  for (size_t i = 0; i < kIdLength; ++i, bits >>= 5) out += kIdLetters[bits & 31];
  return out;
}

// An id that none of the file's alarms has (their own or derived).
// The occurrence keys the agent's spool holds: those of alarms it stored and was killed before
// it removed them from the pulse file (it holds the pulse lock from storing to removing, so
// under that lock no other key is there).
Result<std::unordered_set<std::string>> fired_keys(const vekery::AgentPaths& at) {
  auto keys = spool::stored_occurrences(at.id, at.vekery);
  if (!keys)
    return std::unexpected(Error(
        keys.error().kind, "cannot tell which alarms are being fired: " + describe(keys.error()),
        keys.error().code));
  return keys;
}

// Whether the spool holds `key`; yes when it cannot be read (the careful answer).
bool key_stored(const vekery::AgentPaths& at, const std::string& key) {
  auto keys = fired_keys(at);
  return !keys || keys->contains(key);
}

// Whether the alarm is being fired: marked so by an older version, or stored in the spool.
bool being_fired(const Alarm& a, const std::unordered_set<std::string>& keys) {
  return a.firing || keys.contains(occurrence_key(alarm_id(a), a.epoch));
}

std::string fresh_alarm_id(const doc::json& array) {
  std::unordered_set<std::string> taken;
  for (const auto& a : doc::alarms_of(array)) taken.insert(alarm_id(a));
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  while (true) {
    std::string id = id_from(gen());
    if (!taken.contains(id)) return id;
  }
}

}  // namespace

std::string alarm_id(const Alarm& alarm) {
  if (!alarm.id.empty()) return alarm.id;
  // FNV-1a over what the element says of itself.
  const std::string content =
      fmt::format("{}\x1f{}\x1f{}\x1f{}", alarm.epoch, alarm.message, alarm.every.value_or(0),
                  alarm.calendar ? doc::calendar_json(*alarm.calendar).dump() : std::string());
  return id_from(fnv1a(content));
}

std::vector<std::string> alarm_ids(const std::vector<Alarm>& alarms) {
  // A set beside the list: a file may hold many thousands of alarms, and every edit asks.
  // Each base id remembers how far its count went, so that many alarms alike cost one step each.
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, int> next_count;
  for (const auto& a : alarms) {
    const std::string base = alarm_id(a);
    std::string id = base;
    int& k = next_count.try_emplace(base, 2).first->second;
    while (seen.contains(id)) id = id_from(fnv1a(base + "#" + std::to_string(k++)));
    seen.insert(id);
    ids.push_back(std::move(id));
  }
  return ids;
}

bool Which::operator()(const Alarm& a) const {
  if (alarm_id && new_alarm::alarm_id(a) != *alarm_id) return false;
  if (match && text::fold_case(a.message).find(text::fold_case(*match)) == std::string::npos)
    return false;
  return true;
}

Result<std::string> schedule_alarm_checked(const vekery::AgentPaths& at, int64_t epoch,
                                           std::string_view message, std::optional<int64_t> every,
                                           std::optional<when::Calendar> calendar) {
  if (every && *every < 1) return std::unexpected("the period must be at least one second");
  if (!os::valid_utf8(message)) return std::unexpected("the message is not valid UTF-8");
  vekery::ensure_folder(at.pulses, "Failed to create pulse directory");
  const fs::path& path = at.pulse;
  std::string new_id;
  // Under the lock: without it a concurrent writer could overwrite this alarm.
  auto r = doc::edit_pulse_file(
      // Room for the "firing" mark of every alarm: the agent's own rewrite must never take
      // the file past what a reader takes.
      path, kScheduleLockWait, doc::Unreadable::move_aside, doc::kFiringRoom,
      [&](doc::json& array) -> Result<bool> {
        // Its id is the one derived from its content, unless another alarm of the file has
        // that one (an alarm alike, say), or the spool still holds the occurrence key (id and
        // time) of an alarm alike that was fired (an agent killed between removing it and
        // forgetting its key), where the key would be taken for that firing: then one of its
        // own, kept in the element. Only an alarm due already can meet such a key.
        Alarm added;
        added.epoch = epoch;
        added.message = std::string(message);
        added.every = every;
        added.calendar = calendar;
        new_id = alarm_id(added);
        const auto existing = doc::alarms_of(array);
        const bool taken = std::any_of(existing.begin(), existing.end(),
                                       [&](const Alarm& a) { return alarm_id(a) == new_id; });
        if (taken || (epoch <= now_secs() && key_stored(at, occurrence_key(new_id, epoch)))) {
          new_id = fresh_alarm_id(array);
          added.id = new_id;
        }
        array.push_back(doc::element_of(added));
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return new_id;
}

std::optional<int64_t> next_occurrence(int64_t epoch, int64_t every, int64_t now) {
  if (every < 1) return std::nullopt;
  int64_t k = 1;
  if (now >= epoch) {
    // (now - epoch) / every + 1 periods, computed without overflow.
    const uint64_t gap = static_cast<uint64_t>(now) - static_cast<uint64_t>(epoch);
    k = static_cast<int64_t>(gap / static_cast<uint64_t>(every)) + 1;
  }
  int64_t step = 0, next = 0;
  if (__builtin_mul_overflow(k, every, &step) || __builtin_add_overflow(epoch, step, &next))
    return std::nullopt;
  return next;
}

namespace {

// No pulse file can exist yet: the pulses folder was never made (a fresh home, or one where
// only messages were sent). There is nothing to edit, and no lock to take.
bool no_pulse_folder(const vekery::AgentPaths& at) {
  return os::look_at(at.pulses).kind == os::EntryKind::missing;
}

}  // namespace

Result<std::vector<Alarm>> cancel_alarms(const vekery::AgentPaths& at, const Which& which) {
  if (no_pulse_folder(at)) return std::vector<Alarm>{};
  std::vector<Alarm> removed;
  bool found = false;
  auto r =
      doc::edit_pulse_file(at.pulse, kScheduleLockWait, doc::Unreadable::refuse, 0,
                           [&](doc::json& array) -> Result<bool> {
                             removed.clear();  // an edit that is tried again starts over
                             found = false;
                             auto keys = fired_keys(at);
                             if (!keys) return std::unexpected(keys.error());
                             doc::json kept = doc::json::array();
                             for (auto& el : array) {
                               auto a = doc::as_alarm(el);
                               // One alarm by its id: the first of two written alike by an older
                               // version.
                               if (a && which(*a) && !(which.alarm_id && found)) {
                                 found = true;
                                 if (!being_fired(*a, *keys)) {
                                   removed.push_back(std::move(*a));
                                   continue;
                                 }
                                 // Being fired right now: this occurrence is on its way to the
                                 // spool and stays. A repeating alarm's series ends here, though:
                                 // the firing adds no next occurrence for an element marked
                                 // cancelled, so the series counts as removed.
                                 if ((a->every || a->calendar) && !el.contains(doc::kCancelled)) {
                                   el[doc::kCancelled] = true;
                                   removed.push_back(std::move(*a));
                                 }
                               }
                               kept.push_back(std::move(el));
                             }
                             array = std::move(kept);
                             return !removed.empty();
                           });
  if (!r) return std::unexpected(r.error());
  if (which.alarm_id && found && removed.empty())
    return std::unexpected(Error(
        ErrorKind::invalid_input,
        fmt::format("alarm {} is being fired at this moment; it arrives once", *which.alarm_id)));
  return removed;
}

Result<Snoozed> snooze_alarm(const vekery::AgentPaths& at, std::string_view alarm, int64_t epoch) {
  if (no_pulse_folder(at))
    return std::unexpected(
        Error(ErrorKind::invalid_input, fmt::format("{} has no alarm {}", at.id, alarm)));
  Snoozed out;
  auto r = doc::edit_pulse_file(
      at.pulse, kScheduleLockWait, doc::Unreadable::refuse, doc::kFiringRoom,
      [&](doc::json& array) -> Result<bool> {
        out = Snoozed{std::string(alarm)};  // an edit that is tried again starts over
        auto keys = fired_keys(at);
        if (!keys) return std::unexpected(keys.error());
        for (auto& el : array) {
          auto a = doc::as_alarm(el);
          if (!a || alarm_id(*a) != alarm) continue;
          if (being_fired(*a, *keys))
            return std::unexpected(Error(
                ErrorKind::invalid_input,
                fmt::format("alarm {} is being fired at this moment; it arrives once", alarm)));
          a->id = std::string(alarm);  // kept once its time, and so a derived id, changes
          if (!a->every && !a->calendar) {
            a->epoch = epoch;
            doc::put_alarm(el, *a);
            return true;
          }
          // A series: one occurrence becomes an alarm of its own, a copy of the series' element
          // at the new time, without the rule and under an id of its own, so that what this
          // version does not know of it stays. Which occurrence: the one that rang, when that
          // was a moment ago (the person snoozes what they just heard), else the next one.
          const int64_t now = now_secs();
          const bool just_rang = a->rang && a->rang->at <= now + kSnoozeAfterRingSecs &&
                                 a->rang->at >= now - kSnoozeAfterRingSecs;
          out.id = fresh_alarm_id(array);
          out.rang = just_rang;
          out.occurrence = just_rang ? a->rang->epoch : a->epoch;
          doc::json single = el;
          Alarm once = *a;
          once.epoch = epoch;
          once.id = out.id;
          once.every.reset();
          once.calendar.reset();
          once.rang.reset();
          doc::put_alarm(single, once);
          // The ring is taken once: a second snooze of the series is of its next occurrence.
          a->rang.reset();
          if (!just_rang) {
            // The series goes on from the occurrence after the one moved, as it would have.
            const auto next = a->every ? next_occurrence(a->epoch, *a->every, a->epoch)
                                       : when::next_on_calendar(*a->calendar, a->epoch, a->epoch);
            if (!next) {
              el = single;  // the series ends with it
              return true;
            }
            a->epoch = *next;
          }
          out.series_next = a->epoch;
          doc::put_alarm(el, *a);
          array.push_back(single);
          return true;
        }
        return std::unexpected(
            Error(ErrorKind::invalid_input, fmt::format("{} has no alarm {}", at.id, alarm)));
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

ModTime read_mod_time(const fs::path& path) { return os::file_stamp(path); }

std::pair<std::vector<Alarm>, ModTime> load_alarms(const fs::path& path, std::string* problem) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {{}, std::nullopt};
  const ModTime mtime = read_mod_time(path);
  auto alarms = read_alarms(path);
  if (!alarms) {
    if (problem != nullptr) *problem = describe(alarms.error());
    return {{}, mtime};
  }
  return {std::move(*alarms), mtime};
}

Result<std::vector<Alarm>> read_alarms(const fs::path& path) {
  auto array = doc::read(path);
  if (!array) return std::unexpected(array.error());
  return doc::alarms_of(*array);
}

}  // namespace kiv::new_alarm
