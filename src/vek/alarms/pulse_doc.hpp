#pragma once
// The pulse file as a JSON document, shared by scheduling and firing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/os/files.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::new_alarm::doc {

using json = nlohmann::ordered_json;

// The key `vek cancel` sets on a repeating alarm that is being fired: its firing ends the
// series instead of adding the next occurrence.
inline constexpr const char* kCancelled = "cancelled";

// A calendar rule as a pulse-file element holds it under "repeat" (an element that older
// versions read as a one-shot alarm), and back; none when it is not well formed.
json calendar_json(const when::Calendar& rule);
std::optional<when::Calendar> calendar_of(const json& el);

// An alarm id as the pulse file may hold it: 1 to 32 of a-z and 0-9.
bool valid_alarm_id(std::string_view id);

// The element as an alarm: an object with an integer "epoch" that fits 64 signed bits and a
// string "message" (and, while it is being fired, a well-formed "firing").
std::optional<Alarm> as_alarm(const json& el);

// The one way an alarm is written into the file: sets the element's keys this version knows
// ("epoch", "message" and the "purpose" that repeats it, "id", "every", "repeat", "rang",
// "firing") to the alarm's (one the alarm lacks is removed) where they differ from what the
// element says, and keeps every other key, so that what a newer version added survives every
// edit.
void put_alarm(json& el, const Alarm& alarm);
// A new element for the alarm.
json element_of(const Alarm& alarm);

// The alarms among the elements, in order.
std::vector<Alarm> alarms_of(const json& array);

// The text parsed as a JSON array; none when it is not one (or nests too deeply).
std::optional<json> parse_array(std::string_view text);

// The file as an array: empty when it does not exist; an error naming the file and why when it
// exists but cannot be read or parsed (a link or another user's file: `not_own`).
Result<json> read(const std::filesystem::path& path);

// The two-space pretty form ("[]" for an empty array); none when it cannot be rendered.
std::optional<std::string> render(const json& array);

// "<pulse file name>.tmp" beside it ("new_alarm.json.tmp" when the path has no usable name).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Room kept per alarm when scheduling, for the "firing" mark the agent adds while it fires it:
// the agent's own rewrite must never take the file past what a reader takes.
inline constexpr size_t kFiringRoom = 256;

// Replaces the file with the array durably; refused, leaving the file as it was, when the
// text would be larger than `limit` (at most what a reader takes).
Result<> replace_checked(const std::filesystem::path& path, const json& array,
                         size_t limit = os::kMaxReadBytes, bool via_spare = false);

// Under the pulse lock: removes the temporaries of the file that writers since killed left.
void remove_stale_temporaries(const std::filesystem::path& path);
// Whether a write lists the folder for those first. The agent's rewrite after a firing does
// not: in a folder shared by a thousand agents that listing would cost more than the firing;
// the agent removes them when it starts, and every command that writes does before it writes.
// That rewrite also goes through the file's spare (spare_path_for, os::replace_file_via_spare)
// rather than a new temporary: a thousand agents firing each second in one folder then make
// and free no file there, which the file system does under the folder's lock.
enum class Temporaries { remove_stale, leave };

// "<pulse file name>.spare" beside it: the agent's own rewrites go through it, and it then
// holds the version before the last of them.
std::filesystem::path spare_path_for(const std::filesystem::path& path);

// The one way the pulse file is changed. Holds its lock for at most `wait`; reads it (a missing
// file is `[]`); hands the array to `edit`, which changes it in place and says whether it did
// (or fails with a reason); and when it did, replaces the file durably, never past what a
// reader takes less `room_per_alarm` bytes for each of its alarms (see kFiringRoom). An unreadable
// file is left exactly as it is, unless `unreadable` says to move it aside (under a name no agent
// loads) and start from `[]`. The error's kind tells the step that failed: `locked` (the lock was
// not had), `invalid_data` (the file is unreadable), `io` (it could not be replaced), or what
// `edit` failed with.
enum class Unreadable { refuse, move_aside };
struct Edited {
  bool changed = false;
  ModTime stamp;  // of the file as this edit left it, read under the lock
};
Result<Edited> edit_pulse_file(const std::filesystem::path& path, std::chrono::milliseconds wait,
                               Unreadable unreadable, size_t room_per_alarm,
                               const std::function<Result<bool>(json&)>& edit);

// The two halves of edit_pulse_file, for an edit that must follow another under one hold of
// the lock: the lock (for at most `wait`; the error as above), and the edit, by a caller that
// holds it.
Result<os::FileLock> lock_pulse_file(const std::filesystem::path& path,
                                     std::chrono::milliseconds wait);
// `seen`, when given, carries what one edit read to the next under the same hold: an edit that
// reads the file leaves there the array it read (before its change) when the file kept one stamp
// while it was read, and an edit that finds the file still under that stamp starts from it
// instead of reading and parsing it again. A writer that ignores the lock changes the stamp,
// and the file is read.
struct Seen {
  json array;
  os::FileStamp stamp;
};
Result<Edited> edit_locked(const std::filesystem::path& path, Unreadable unreadable,
                           size_t room_per_alarm, const std::function<Result<bool>(json&)>& edit,
                           Temporaries temporaries = Temporaries::remove_stale,
                           std::optional<Seen>* seen = nullptr);

}  // namespace kiv::new_alarm::doc
