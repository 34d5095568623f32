// The pulse file: one JSON array of alarms per agent, replaced whole through a temporary file.
#include "vek/new_alarm.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/json_read.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/os/utf.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/pulse_doc.hpp"

namespace kiv::new_alarm {

namespace doc {

json calendar_json(const when::Calendar& rule) {
  json out = json::object();
  out[rule.weeks ? "weeks" : "days"] = rule.n;
  out["at"] = when::clock_text(rule.at);
  if (rule.days) {
    json on = json::array();
    for (unsigned d = 0; d < 7; ++d)
      if (rule.days & (1u << d)) on.push_back(when::weekday_name(d));
    out["on"] = std::move(on);
  }
  return out;
}

std::optional<when::Calendar> calendar_of(const json& el) {
  if (!el.is_object()) return std::nullopt;
  when::Calendar rule;
  auto days = el.find("days"), weeks = el.find("weeks"), at = el.find("at"), on = el.find("on");
  auto count = days != el.end() ? days : weeks;
  rule.weeks = days == el.end();
  // At most a century, as `vek schedule` takes it.
  if (count == el.end() || !count->is_number_integer() || count->get<int64_t>() < 1 ||
      count->get<int64_t>() > (rule.weeks ? 5300 : 36600) || at == el.end() || !at->is_string())
    return std::nullopt;
  rule.n = count->get<int64_t>();
  auto clock = when::parse_clock_text(at->get<std::string>());
  if (!clock) return std::nullopt;
  rule.at = *clock;
  if (on != el.end()) {
    if (!on->is_array()) return std::nullopt;
    for (const auto& d : *on) {
      auto bits = d.is_string() ? when::parse_weekdays(d.get<std::string>()) : Result<unsigned>();
      if (!d.is_string() || !bits) return std::nullopt;
      rule.days |= *bits;
    }
  }
  return rule;
}

bool valid_alarm_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::optional<Alarm> as_alarm(const json& el) {
  if (!el.is_object()) return std::nullopt;
  auto e = el.find("epoch");
  auto m = el.find("message");
  if (e == el.end() || m == el.end() || !m->is_string()) return std::nullopt;
  if (e->is_number_unsigned()) {
    if (e->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  } else if (!e->is_number_integer()) {
    return std::nullopt;
  }
  Alarm a;
  a.epoch = e->get<int64_t>();
  a.message = m->get<std::string>();
  auto every = el.find("every");
  if (every != el.end() && every->is_number_integer() &&
      (!every->is_number_unsigned() || every->get<uint64_t>() <= uint64_t{INT64_MAX}) &&
      every->get<int64_t>() >= 1)
    a.every = every->get<int64_t>();
  if (auto r = el.find("repeat"); r != el.end() && !a.every) a.calendar = calendar_of(*r);
  if (auto id = el.find("id"); id != el.end() && id->is_string() &&
                               valid_alarm_id(id->get<std::string>()))
    a.id = id->get<std::string>();
  auto f = el.find("firing");
  if (f != el.end() && f->is_object()) {
    auto fired = f->find("fired");
    auto after = f->find("after");
    if (fired != f->end() && fired->is_string() && after != f->end() &&
        after->is_number_integer() &&
        (!after->is_number_unsigned() || after->get<uint64_t>() <= uint64_t{INT64_MAX}))
      a.firing = Firing{fired->get<std::string>(), after->get<int64_t>()};
  }
  return a;
}

std::vector<Alarm> alarms_of(const json& array) {
  std::vector<Alarm> alarms;
  for (const auto& el : array)
    if (auto a = as_alarm(el)) alarms.push_back(std::move(*a));
  return alarms;
}

std::optional<json> parse_array(std::string_view text) {
  // A depth limit keeps a hostile file from exhausting the stack, here and wherever the
  // document is rendered again.
  auto parsed = text::parse_json<json>(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

Result<json> read(const std::filesystem::path& path) {
  const std::string name = os::path_lossy(path);
  const os::Entry entry = os::look_at(path);
  if (entry.kind == os::EntryKind::missing) return json::array();
  if (entry.kind == os::EntryKind::own_folder)
    return std::unexpected(
        Error(ErrorKind::invalid_data, fmt::format("pulse file {} is not a regular file", name)));
  // A link (to another agent's pulse file, say) is never read through.
  if (entry.kind != os::EntryKind::own_file)
    return std::unexpected(
        Error(ErrorKind::not_own, fmt::format("pulse file {} {}", name, entry.why)));
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec && size > os::kMaxReadBytes)
    return std::unexpected(
        Error(ErrorKind::invalid_data,
              fmt::format("pulse file {} holds {} bytes, more than the {} MiB read", name, size,
                          os::kMaxReadBytes >> 20)));
  auto content = os::read_own_file(path);  // never through a link swapped in meanwhile
  if (!content) return std::unexpected(content.error());
  auto array = parse_array(*content);
  if (!array)
    return std::unexpected(Error(ErrorKind::invalid_data,
                                 fmt::format("pulse file {} is not a JSON array of alarms", name)));
  return std::move(*array);
}

std::optional<std::string> render(const json& array) {
  if (array.empty()) return std::string("[]");
  try {
    return array.dump(2);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Replaces the pulse file with `array`, unless the result would be larger than a reader takes
// (os::kMaxReadBytes): such a file would read as unreadable, and every alarm in it would be
// lost to the agent. The file then stays as it was.
Result<> replace_checked(const fs::path& path, const json& array, size_t limit, bool via_spare) {
  auto out = render(array);
  if (!out) return std::unexpected(std::string("the pulse file cannot be rendered"));
  if (out->size() > std::min(limit, os::kMaxReadBytes))
    return std::unexpected(fmt::format(
        "the pulse file would grow to {} bytes, more than its {} alarms may take (an agent "
        "reads at most {} MiB, and marks each alarm as it fires it); nothing changed",
        out->size(), array.size(), os::kMaxReadBytes >> 20));
  if (via_spare)
    return os::replace_file_via_spare(path, temp_path_for(path), spare_path_for(path), *out);
  return os::replace_file(path, temp_path_for(path), *out);
}

// Temporary twins of the pulse file left by writers that were killed before their rename
// ("<name>.tmp.<pid>-<n>-<t>"). Called under the pulse lock, which every writer holds while
// its temporary exists, and only those of a process that is gone are removed.
void remove_stale_temporaries(const fs::path& path) {
  const auto name = os::path_utf8(temp_path_for(path).filename());
  if (!name) return;
  const std::string prefix = *name + ".";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto entry = os::path_utf8(it->path().filename());
    if (!entry || !entry->starts_with(prefix)) continue;
    // Exactly "<pid>-<n>-<t>", digits only: another agent's pulse file may begin the same way
    // (an id "a.json.tmp.1-x" has the file "a.json.tmp.1-x.json").
    const std::string rest = entry->substr(prefix.size());
    const size_t dash = rest.find('-');
    const size_t dash2 = dash == std::string::npos ? dash : rest.find('-', dash + 1);
    const auto digits = [&](size_t from, size_t to) {
      return to > from && rest.find_first_not_of("0123456789", from) >= to;
    };
    if (dash == std::string::npos || dash2 == std::string::npos || dash > 10 || !digits(0, dash) ||
        !digits(dash + 1, dash2) || !digits(dash2 + 1, rest.size()))
      continue;
    const uint64_t pid = std::stoull(rest.substr(0, dash));
    if (pid == os::current_pid() || pid > UINT32_MAX ||
        os::process_alive(static_cast<uint32_t>(pid)))
      continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

fs::path temp_path_for(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path name = path.filename();
  auto name_text = os::path_utf8(name);
  if (name.empty() || !name_text) return dir / "new_alarm.json.tmp";
  return dir / os::utf8_path(*name_text + ".tmp");
}

fs::path spare_path_for(const fs::path& path) {
  fs::path spare = path;
  spare += ".spare";
  return spare;
}

namespace {

// Writes into each alarm element whose id is not its own or derived one (see alarm_ids) the id
// it is shown with.
void pin_ids(json& array) {
  const std::vector<Alarm> alarms = alarms_of(array);
  const std::vector<std::string> ids = alarm_ids(alarms);
  size_t k = 0;
  for (auto& el : array) {
    if (!as_alarm(el)) continue;
    if (ids[k] != alarm_id(alarms[k])) el["id"] = ids[k];
    ++k;
  }
}

}  // namespace

Result<os::FileLock> lock_pulse_file(const fs::path& path, std::chrono::milliseconds wait) {
  auto lock = os::FileLock::acquire_for(lock_path_for(path), wait);
  if (!lock)  // held all along (`locked`), or the lock file cannot be opened
    return std::unexpected(
        Error(lock.error().kind, "cannot lock the pulse file: " + describe(lock.error())));
  return lock;
}

Result<Edited> edit_pulse_file(const fs::path& path, std::chrono::milliseconds wait,
                               Unreadable unreadable, size_t room_per_alarm,
                               const std::function<Result<bool>(json&)>& edit) {
  auto lock = lock_pulse_file(path, wait);
  if (!lock) return std::unexpected(lock.error());
  return edit_locked(path, unreadable, room_per_alarm, edit);
}

Result<Edited> edit_locked(const fs::path& path, Unreadable unreadable, size_t room_per_alarm,
                           const std::function<Result<bool>(json&)>& edit,
                           Temporaries temporaries, std::optional<Seen>* seen) {
  Result<json> array = json::array();
  ModTime before;
  if (seen != nullptr && *seen && read_mod_time(path) == (*seen)->stamp) {
    array = std::move((*seen)->array);
  } else {
    if (seen != nullptr) before = read_mod_time(path);
    array = read(path);
  }
  if (seen != nullptr) seen->reset();
  if (!array) {
    if (unreadable == Unreadable::refuse) return std::unexpected(array.error());
    // Whatever it holds may still be someone's alarms: keep it, under a name no agent loads.
    auto aside = move_aside(path);
    if (!aside)
      return std::unexpected(
          Error(array.error().kind, describe(array.error()) + ", and " + aside.error().message));
    trace::plain(
        fmt::format("vek: {}; moved it to {}", describe(array.error()), os::path_lossy(*aside)));
    array = json::array();
  }
  pin_ids(*array);
  std::optional<json> unchanged;
  if (before) unchanged = *array;
  auto changed = edit(*array);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) {
    const ModTime after = read_mod_time(path);
    if (before && after == before) seen->emplace(Seen{std::move(*unchanged), *after});
    return Edited{false, after};
  }
  // Only a write lists the folder: a look costs no more in a folder of a thousand agents than
  // in one of a single agent.
  if (temporaries == Temporaries::remove_stale) remove_stale_temporaries(path);
  const size_t room = std::min(room_per_alarm * array->size(), os::kMaxReadBytes / 2);
  if (auto r = replace_checked(path, *array, os::kMaxReadBytes - room,
                               temporaries == Temporaries::leave);
      !r)
    return std::unexpected(Error(ErrorKind::io, r.error().message));
  return Edited{true, read_mod_time(path)};  // read before the lock goes
}

}  // namespace doc

int64_t now_secs() { return epoch_now_secs(); }

fs::path pulse_path(std::string_view id) {
  return vekery::agent_paths(vekery::home_path(), id).pulse;
}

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
Result<std::unordered_set<std::string>> fired_keys(std::string_view id) {
  auto keys = spool::stored_occurrences(id, vekery::agent_paths(vekery::home_dir(), id).vekery);
  if (!keys)
    return std::unexpected(Error(keys.error().kind,
                                 "cannot tell which alarms are being fired: " + describe(keys.error()),
                                 keys.error().code));
  return keys;
}

// Whether the spool holds `key`; yes when it cannot be read (the careful answer).
bool key_stored(std::string_view id, const std::string& key) {
  auto keys = fired_keys(id);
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
  const std::string content = fmt::format(
      "{}\x1f{}\x1f{}\x1f{}", alarm.epoch, alarm.message, alarm.every.value_or(0),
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

Result<std::string> schedule_alarm_checked(std::string_view id, int64_t epoch,
                                           std::string_view message, std::optional<int64_t> every,
                                           std::optional<when::Calendar> calendar) {
  if (every && *every < 1) return std::unexpected("the period must be at least one second");
  if (auto problem = vekery::agent_id_problem(id))
    return std::unexpected("invalid agent id: " + *problem);
  if (!os::valid_utf8(message)) return std::unexpected("the message is not valid UTF-8");
  const vekery::AgentPaths at = vekery::agent_paths(vekery::home_dir(), id);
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
        doc::json alarm = doc::json::object();
        alarm["epoch"] = epoch;
        alarm["message"] = std::string(message);
        alarm["purpose"] = std::string(message);
        if (taken || (epoch <= now_secs() && key_stored(id, occurrence_key(new_id, epoch)))) {
          new_id = fresh_alarm_id(array);
          alarm["id"] = new_id;
        }
        if (every) alarm["every"] = *every;
        if (calendar) alarm["repeat"] = doc::calendar_json(*calendar);
        array.push_back(std::move(alarm));
        return true;
      });
  if (!r) return std::unexpected(r.error());
  return new_id;
}

void schedule_alarm(std::string_view id, int64_t epoch, std::string_view message) {
  (void)schedule_alarm_checked(id, epoch, message);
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
bool no_pulse_folder(std::string_view id) {
  return os::look_at(pulse_path(id).parent_path()).kind == os::EntryKind::missing;
}

}  // namespace

Result<std::vector<Alarm>> cancel_alarms(std::string_view id, const Which& which) {
  if (auto problem = vekery::agent_id_problem(id))
    return std::unexpected("invalid agent id: " + *problem);
  if (no_pulse_folder(id)) return std::vector<Alarm>{};
  std::vector<Alarm> removed;
  bool found = false;
  auto r = doc::edit_pulse_file(
      pulse_path(id), kScheduleLockWait, doc::Unreadable::refuse, 0,
      [&](doc::json& array) -> Result<bool> {
        removed.clear();  // an edit that is tried again starts over
        found = false;
        auto keys = fired_keys(id);
        if (!keys) return std::unexpected(keys.error());
        doc::json kept = doc::json::array();
        for (auto& el : array) {
          auto a = doc::as_alarm(el);
          // One alarm by its id: the first of two written alike by an older version.
          if (a && which(*a) && !(which.alarm_id && found)) {
            found = true;
            if (!being_fired(*a, *keys)) {
              removed.push_back(std::move(*a));
              continue;
            }
            // Being fired right now: this occurrence is on its way to the spool and stays. A
            // repeating alarm's series ends here, though: the firing adds no next occurrence
            // for an element marked cancelled, so the series counts as removed.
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

Result<std::string> snooze_alarm(std::string_view id, std::string_view alarm, int64_t epoch) {
  if (auto problem = vekery::agent_id_problem(id))
    return std::unexpected("invalid agent id: " + *problem);
  if (no_pulse_folder(id))
    return std::unexpected(
        Error(ErrorKind::invalid_input, fmt::format("{} has no alarm {}", id, alarm)));
  std::string moved(alarm);
  auto r = doc::edit_pulse_file(
      pulse_path(id), kScheduleLockWait, doc::Unreadable::refuse, doc::kFiringRoom,
      [&](doc::json& array) -> Result<bool> {
        auto keys = fired_keys(id);
        if (!keys) return std::unexpected(keys.error());
        for (auto& el : array) {
          auto a = doc::as_alarm(el);
          if (!a || alarm_id(*a) != alarm) continue;
          if (being_fired(*a, *keys))
            return std::unexpected(Error(
                ErrorKind::invalid_input,
                fmt::format("alarm {} is being fired at this moment; it arrives once", alarm)));
          el["id"] = std::string(alarm);  // kept once its time, and so a derived id, changes
          if (!a->every && !a->calendar) {
            el["epoch"] = epoch;
            return true;
          }
          // A series: this occurrence becomes an alarm of its own, and the series goes on
          // from its next occurrence as it would have.
          const auto next = a->every ? next_occurrence(a->epoch, *a->every, a->epoch)
                                     : when::next_on_calendar(*a->calendar, a->epoch, a->epoch);
          doc::json single = doc::json::object();
          single["epoch"] = epoch;
          single["message"] = a->message;
          single["purpose"] = a->message;
          moved = fresh_alarm_id(array);
          single["id"] = moved;
          if (next)
            el["epoch"] = *next;
          else
            el = std::move(single);  // the series ends with it
          if (next) array.push_back(std::move(single));
          return true;
        }
        return std::unexpected(Error(ErrorKind::invalid_input,
                                     fmt::format("{} has no alarm {}", id, alarm)));
      });
  if (!r) return std::unexpected(r.error());
  return moved;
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

std::vector<Alarm> parse_alarms(std::string_view text) {
  auto array = doc::parse_array(text);
  if (!array) return {};
  return doc::alarms_of(*array);
}

std::optional<std::string> render_alarms(const std::vector<Alarm>& alarms) {
  doc::json array = doc::json::array();
  for (const auto& a : alarms) {
    doc::json obj = doc::json::object();
    obj["epoch"] = a.epoch;
    obj["message"] = a.message;
    if (!a.id.empty()) obj["id"] = a.id;
    if (a.every) obj["every"] = *a.every;
    if (a.calendar) obj["repeat"] = doc::calendar_json(*a.calendar);
    if (a.firing) obj["firing"] = {{"fired", a.firing->fired}, {"after", a.firing->after}};
    array.push_back(std::move(obj));
  }
  return doc::render(array);
}

void write_alarms(const fs::path& path, const std::vector<Alarm>& alarms) {
  (void)doc::edit_pulse_file(path, kScheduleLockWait, doc::Unreadable::move_aside, 0,
                             [&](doc::json& array) -> Result<bool> {
                               auto parsed = doc::parse_array(render_alarms(alarms).value_or("[]"));
                               if (!parsed) return std::unexpected(std::string("unrenderable"));
                               array = std::move(*parsed);
                               return true;
                             });
}

}  // namespace kiv::new_alarm
