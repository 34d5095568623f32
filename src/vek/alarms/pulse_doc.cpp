// The pulse file as a JSON document: its elements, reading it, and the one way it is changed.
#include "vek/alarms/pulse_doc.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/json_read.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/alarms/pulse_doc.hpp"

namespace kiv::new_alarm {

namespace doc {

json calendar_json(const when::Calendar& rule) {
  json out = json::object();
  out[rule.unit == when::Unit::weeks    ? "weeks"
      : rule.unit == when::Unit::months ? "months"
                                        : "days"] = rule.n;
  out["at"] = when::clock_text(rule.at);
  if (rule.days) {
    json on = json::array();
    for (unsigned d = 0; d < 7; ++d)
      if (rule.days & (1u << d)) on.push_back(when::weekday_name(d));
    out["on"] = std::move(on);
  }
  if (rule.mdays) {
    json days = json::array();
    for (unsigned d = 1; d <= 31; ++d)
      if (rule.mdays & (1u << d)) days.push_back(d);
    if (rule.mdays & when::kLastDayOfMonth) days.push_back("last");
    out["month_days"] = std::move(days);
  }
  if (!rule.zone.empty()) out["zone"] = rule.zone;
  return out;
}

std::optional<when::Calendar> calendar_of(const json& el) {
  if (!el.is_object()) return std::nullopt;
  when::Calendar rule;
  // At most a century, as `vek schedule` takes it.
  static constexpr std::tuple<const char*, when::Unit, int64_t> kUnits[] = {
      {"days", when::Unit::days, 36600},
      {"weeks", when::Unit::weeks, 5300},
      {"months", when::Unit::months, 1200}};
  auto count = el.end();
  int64_t most = 0;
  for (const auto& [key, unit, longest] : kUnits)
    if (auto found = el.find(key); found != el.end()) {
      if (count != el.end()) return std::nullopt;  // two units: no rule this version knows
      count = found;
      rule.unit = unit;
      most = longest;
    }
  auto at = el.find("at"), on = el.find("on"), month_days = el.find("month_days"),
       zone = el.find("zone");
  if (count == el.end() || !count->is_number_integer() || count->get<int64_t>() < 1 ||
      count->get<int64_t>() > most || at == el.end() || !at->is_string())
    return std::nullopt;
  rule.n = count->get<int64_t>();
  auto clock = when::parse_clock_text(at->get<std::string>());
  if (!clock) return std::nullopt;
  rule.at = *clock;
  if (on != el.end()) {
    if (!on->is_array() || rule.unit == when::Unit::months) return std::nullopt;
    for (const auto& d : *on) {
      auto bits = d.is_string() ? when::parse_weekdays(d.get<std::string>()) : Result<unsigned>();
      if (!d.is_string() || !bits) return std::nullopt;
      rule.days |= *bits;
    }
  }
  if (month_days != el.end()) {
    if (!month_days->is_array() || rule.unit != when::Unit::months) return std::nullopt;
    for (const auto& d : *month_days) {
      if (d.is_string() && d.get<std::string>() == "last")
        rule.mdays |= when::kLastDayOfMonth;
      else if (d.is_number_integer() && d.get<int64_t>() >= 1 && d.get<int64_t>() <= 31)
        rule.mdays |= 1u << d.get<int64_t>();
      else
        return std::nullopt;
    }
  }
  // A monthly rule names its days: without them it has no day to come back on.
  if (rule.unit == when::Unit::months && rule.mdays == 0) return std::nullopt;
  if (zone != el.end()) {
    if (!zone->is_string() || !when::keepable_zone(zone->get<std::string>())) return std::nullopt;
    rule.zone = zone->get<std::string>();
  }
  return rule;
}

bool valid_alarm_id(std::string_view id) {
  return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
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
  // A repeat this version cannot follow (a newer version's rule, a hand edit gone wrong) is not
  // an alarm it can fire: taken as a one-shot, the series would end at its first ring. The
  // element stays in the file as it is, for a version that reads it.
  if (auto r = el.find("repeat"); r != el.end() && !a.every) {
    a.calendar = calendar_of(*r);
    if (!a.calendar) return std::nullopt;
  }
  if (auto id = el.find("id");
      id != el.end() && id->is_string() && valid_alarm_id(id->get<std::string>()))
    a.id = id->get<std::string>();
  if (auto r = el.find("rang"); r != el.end() && r->is_object()) {
    auto epoch = r->find("epoch"), at = r->find("at");
    const auto fits = [&](const json& v) {
      return v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t{INT64_MAX});
    };
    if (epoch != r->end() && at != r->end() && fits(*epoch) && fits(*at))
      a.rang = Rang{epoch->get<int64_t>(), at->get<int64_t>()};
  }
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

void put_alarm(json& el, const Alarm& alarm) {
  if (!el.is_object()) el = json::object();
  // Only what differs from what the element says is written: a key an older version spelled
  // its own way, or one this version does not know, stays as it is.
  const std::optional<Alarm> was = as_alarm(el);
  if (!was || was->epoch != alarm.epoch) el["epoch"] = alarm.epoch;
  if (!was || was->message != alarm.message) {
    el["message"] = alarm.message;
    if (el.contains("purpose")) el["purpose"] = alarm.message;
  }
  if (!was || was->id != alarm.id) {
    if (alarm.id.empty())
      el.erase("id");
    else
      el["id"] = alarm.id;
  }
  if (!was || was->every != alarm.every) {
    if (alarm.every)
      el["every"] = *alarm.every;
    else
      el.erase("every");
  }
  if (!was || was->calendar != alarm.calendar) {
    if (alarm.calendar)
      el["repeat"] = calendar_json(*alarm.calendar);
    else
      el.erase("repeat");
  }
  if (!was || was->rang != alarm.rang) {
    if (alarm.rang)
      el["rang"] = {{"epoch", alarm.rang->epoch}, {"at", alarm.rang->at}};
    else
      el.erase("rang");
  }
  if (!was || was->firing != alarm.firing) {
    if (alarm.firing)
      el["firing"] = {{"fired", alarm.firing->fired}, {"after", alarm.firing->after}};
    else
      el.erase("firing");
  }
}

json element_of(const Alarm& alarm) {
  // "purpose" repeats the text for the readers of older versions.
  json el = {{"epoch", alarm.epoch}, {"message", alarm.message}, {"purpose", alarm.message}};
  put_alarm(el, alarm);
  return el;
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
    if (ids[k] != alarm_id(alarms[k])) {
      Alarm pinned = alarms[k];
      pinned.id = ids[k];
      put_alarm(el, pinned);
    }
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
                           const std::function<Result<bool>(json&)>& edit, Temporaries temporaries,
                           std::optional<Seen>* seen) {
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

}  // namespace kiv::new_alarm
