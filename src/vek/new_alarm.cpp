// The pulse file: one JSON array of alarms per agent, replaced whole through a temporary file.
#include "vek/new_alarm.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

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

}  // namespace

int64_t now_secs() { return epoch_now_secs(); }

fs::path pulse_path(std::string_view id) {
  return vekery::pulses_dir() / text::utf8_path(std::string(id) + ".json");
}

void schedule_alarm(std::string_view id, int64_t epoch, std::string_view message) {
  const fs::path path = pulse_path(id);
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

ModTime read_mod_time(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

std::pair<std::vector<Alarm>, ModTime> load_alarms(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {{}, std::nullopt};
  const ModTime mtime = read_mod_time(path);
  auto content = os::read_file(path);
  if (!content) return {{}, mtime};
  json doc = json::parse(*content, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {{}, mtime};
  std::vector<Alarm> alarms;
  for (const auto& el : doc) {
    if (!el.is_object()) continue;
    auto e = el.find("epoch");
    auto m = el.find("message");
    if (e == el.end() || m == el.end() || !m->is_string()) continue;
    if (e->is_number_unsigned()) {
      if (e->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
    } else if (!e->is_number_integer()) {
      continue;
    }
    alarms.push_back(Alarm{e->get<int64_t>(), m->get<std::string>()});
  }
  return {std::move(alarms), mtime};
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
