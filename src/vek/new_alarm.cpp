// The pulse file: one JSON array of alarms per agent, replaced whole through a temporary file.
#include "vek/new_alarm.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/os/files.hpp"
#include "common/text.hpp"
#include "common/vekery.hpp"

namespace kiv::new_alarm {
namespace {

using json = nlohmann::ordered_json;

fs::path temp_path_for(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path name = path.filename();
  auto name_text = text::path_utf8(name);
  if (name.empty() || !name_text) return dir / "new_alarm.json.tmp";
  return dir / text::utf8_path(*name_text + ".tmp");
}

// Writes the temporary file durably, then renames it over the pulse file and flushes that.
void replace_with(const fs::path& path, const std::string& text_out) {
  const fs::path tmp = temp_path_for(path);
  if (!os::write_file_synced(tmp, text_out)) return;
  if (!os::rename_replace(tmp, path)) return;
  os::flush_path(path);
}

// An element that is an alarm: an object with an integer "epoch" that fits 64 signed bits and
// a string "message".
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
  return Alarm{e->get<int64_t>(), m->get<std::string>()};
}

}  // namespace

int64_t now_secs() { return epoch_now_secs(); }

fs::path pulse_path(std::string_view id) {
  return vekery::pulses_dir() / text::utf8_path(std::string(id) + ".json");
}

fs::path lock_path_for(const fs::path& pulse_path) {
  fs::path p = pulse_path;
  p += ".lock";
  return p;
}

void schedule_alarm(std::string_view id, int64_t epoch, std::string_view message) {
  if (vekery::agent_id_problem(id)) return;
  const fs::path path = pulse_path(id);
  // Without the lock a concurrent writer could overwrite this alarm; if the lock cannot be
  // had at all, writing unlocked still beats dropping the alarm.
  auto lock = os::FileLock::acquire(lock_path_for(path));
  json doc = json::array();
  if (auto existing = os::read_file(path)) {
    json parsed = json::parse(*existing, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) doc = std::move(parsed);
  }
  json alarm = json::object();
  alarm["epoch"] = epoch;
  alarm["message"] = std::string(message);
  alarm["purpose"] = std::string(message);
  doc.push_back(std::move(alarm));
  std::string out;
  try {
    out = doc.dump(2);
  } catch (const json::exception&) {
    return;
  }
  replace_with(path, out);
}

ModTime read_mod_time(const fs::path& path) { return os::file_stamp(path); }

std::pair<std::vector<Alarm>, ModTime> load_alarms(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {{}, std::nullopt};
  const ModTime mtime = read_mod_time(path);
  auto content = os::read_file(path);
  if (!content) return {{}, mtime};
  return {parse_alarms(*content), mtime};
}

std::vector<Alarm> parse_alarms(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  std::vector<Alarm> alarms;
  for (const auto& el : doc)
    if (auto a = as_alarm(el)) alarms.push_back(std::move(*a));
  return alarms;
}

std::pair<std::vector<Alarm>, ModTime> remove_fired(const fs::path& path,
                                                    const std::vector<Alarm>& fired) {
  auto lock = os::FileLock::acquire(lock_path_for(path));
  const std::string original = os::read_file(path).value_or("");
  json doc = json::parse(original, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) doc = json::array();
  std::vector<bool> removed(fired.size(), false);
  json kept = json::array();
  std::vector<Alarm> alarms;
  for (auto& el : doc) {
    auto a = as_alarm(el);
    if (a) {
      bool matched = false;
      for (size_t i = 0; i < fired.size() && !matched; ++i)
        if (!removed[i] && fired[i] == *a) removed[i] = matched = true;
      if (matched) continue;
      alarms.push_back(std::move(*a));
    }
    kept.push_back(std::move(el));
  }
  std::string out = "[]";
  if (!kept.empty()) {
    try {
      out = kept.dump(2);
    } catch (const json::exception&) {
      return {parse_alarms(original), read_mod_time(path)};  // left as it was
    }
  }
  replace_with(path, out);
  return {std::move(alarms), read_mod_time(path)};  // read before the lock goes
}

std::optional<std::string> render_alarms(const std::vector<Alarm>& alarms) {
  if (alarms.empty()) return std::string("[]");
  json doc = json::array();
  for (const auto& a : alarms) {
    json obj = json::object();
    obj["epoch"] = a.epoch;
    obj["message"] = a.message;
    doc.push_back(std::move(obj));
  }
  try {
    return doc.dump(2);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void write_alarms(const fs::path& path, const std::vector<Alarm>& alarms) {
  replace_with(path, render_alarms(alarms).value_or("[]"));
}

}  // namespace kiv::new_alarm
