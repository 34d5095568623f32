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

#include "common/os/files.hpp"

namespace kiv::new_alarm {

namespace fs = std::filesystem;

struct Alarm {
  int64_t epoch = 0;  // due when epoch <= now_secs()
  std::string message;
  bool operator==(const Alarm&) const = default;
};

// What the loop compares to notice a changed pulse file: modification time, size and file
// identity (see os::FileStamp); absent when the file is missing or cannot be queried.
using ModTime = std::optional<os::FileStamp>;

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

// The file's stamp, absent when the file is missing or cannot be queried.
ModTime read_mod_time(const fs::path& path);

// <pulse path>.lock: every read-modify-write of a pulse file holds an exclusive lock on it.
fs::path lock_path_for(const fs::path& pulse_path);

// Under the pulse file's lock: re-reads the file, removes one element matching each fired
// alarm (epoch and message), keeps every other element as it stands, replaces the file and
// reads its stamp. Returns the alarms the file now holds and that stamp.
std::pair<std::vector<Alarm>, ModTime> remove_fired(const fs::path& path,
                                                    const std::vector<Alarm>& fired);

// The alarms of a pulse file's text (elements that are not alarms are skipped).
std::vector<Alarm> parse_alarms(std::string_view text);

// The pulse file text: "[]" for none, else the two-space pretty form without a final newline.
std::optional<std::string> render_alarms(const std::vector<Alarm>& alarms);

// --- firing ---

// "TIMED PULSE (target={target}; fired={fired}): {message}"
std::string pulse_text(std::string_view target, std::string_view fired, std::string_view message);

// Fires every due alarm of the cache, removes them from the pulse file and reloads the cache
// from what the file then holds. Returns the file's stamp when it rewrote the file.
std::optional<ModTime> drain_due_into_cache(std::vector<Alarm>& cache, std::string_view id,
                                            const fs::path& path);

// Fires the due alarms; returns those not due (in order) and how many fired.
std::pair<std::vector<Alarm>, size_t> fire_due_alarms(const std::vector<Alarm>& alarms,
                                                      std::string_view id,
                                                      std::vector<Alarm>* fired = nullptr);

// Stores one alarm's pulse text in the agent's own spool; failures are reported, not raised.
void fire_alarm(const Alarm& alarm, std::string_view id);

// The smallest epoch strictly after now, if any.
std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& alarms);

}  // namespace kiv::new_alarm
