#pragma once
// Alarms: the pulse file of an agent, scheduling, and firing due alarms into the spool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::new_alarm {

namespace fs = std::filesystem;

struct Alarm {
  int64_t epoch = 0;  // due when epoch <= now_secs()
  std::string message;
  bool operator==(const Alarm&) const = default;
};

using ModTime = std::optional<fs::file_time_type>;

// Whole seconds since 1970 from the system clock; fatal before 1970.
int64_t now_secs();

// <pulses>/<id>.json
fs::path pulse_path(std::string_view id);

// Appends an alarm to the agent's pulse file; every failure ends it silently.
void schedule_alarm(std::string_view id, int64_t epoch, std::string_view message);

// The alarms of a pulse file and its modification time (read before the content).
std::pair<std::vector<Alarm>, ModTime> load_alarms(const fs::path& path);

// Replaces the pulse file with exactly these alarms; failures are silent.
void write_alarms(const fs::path& path, const std::vector<Alarm>& alarms);

// The modification time, absent when the file is missing or the time cannot be read.
ModTime read_mod_time(const fs::path& path);

// The pulse file text: "[]" for none, else the two-space pretty form without a final newline.
std::optional<std::string> render_alarms(const std::vector<Alarm>& alarms);

// --- firing ---

// "TIMED PULSE (target={target}; fired={fired}): {message}"
std::string pulse_text(std::string_view target, std::string_view fired, std::string_view message);

// Fires every due alarm of the cache and rewrites the pulse file with the rest.
void drain_due_into_cache(std::vector<Alarm>& cache, std::string_view id, const fs::path& path);

// Fires the due alarms; returns those not due (in order) and how many fired.
std::pair<std::vector<Alarm>, size_t> fire_due_alarms(const std::vector<Alarm>& alarms,
                                                      std::string_view id);

// Stores one alarm's pulse text in the agent's own spool; failures are reported, not raised.
void fire_alarm(const Alarm& alarm, std::string_view id);

// The smallest epoch strictly after now, if any.
std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& alarms);

}  // namespace kiv::new_alarm
