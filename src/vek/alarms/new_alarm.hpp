#pragma once
// Alarms: the pulse file of an agent, scheduling, and firing due alarms into the spool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/os/files.hpp"
#include "common/sqlite_db.hpp"
#include "common/vekery.hpp"
#include "vek/when/when.hpp"

namespace kiv::new_alarm {

namespace fs = std::filesystem;

namespace doc {
struct Seen;
}

// An alarm caught between its firing and its removal from the pulse file (the element's
// "firing" key): the fired stamp its pulse text carries, and the spool's last row id before it
// was stored, so that a later attempt can tell whether the spool already holds it.
struct Firing {
  std::string fired;
  int64_t after = 0;
  bool operator==(const Firing&) const = default;
};

// The last ring of a series (the element's "rang" key), kept on the element of its next
// occurrence by the firing that brought it: the fired occurrence's own time, and when it was
// fired. A snooze soon after the ring moves that occurrence, not the next one.
struct Rang {
  int64_t epoch = 0;
  int64_t at = 0;
  bool operator==(const Rang&) const = default;
};

struct Alarm {
  int64_t epoch = 0;  // due when epoch <= now_secs()
  std::string message;
  std::optional<Firing> firing;            // set while it is being fired
  std::optional<int64_t> every;            // a repeating alarm's period in seconds (at least 1)
  std::optional<when::Calendar> calendar;  // or its calendar rule ("repeat")
  std::string id;            // its own id ("id"); empty for an alarm written without one
  std::optional<Rang> rang;  // of a series: its last ring
  bool operator==(const Alarm&) const = default;
};

// The alarm's id: its own, or, for one written without, one derived from its time, text and
// period, the same at every reading. An element carries an id of its own only where the
// derived one would not do: another alarm of the file has it, or its time changed (a snooze,
// the next occurrence of a series).
std::string alarm_id(const Alarm& alarm);

// The ids of a file's alarms, in file order, each unique among them: an alarm's own (or derived)
// id, unless an earlier alarm of the file has it (alarms alike, or one id written twice): then
// one derived from that id and how many came before. Every edit of a pulse file writes such a
// second id into its element, so that it stays when the first alarm goes.
std::vector<std::string> alarm_ids(const std::vector<Alarm>& alarms);

// What the loop compares to notice a changed pulse file: modification time, size and file
// identity (see os::FileStamp); absent when the file is missing or cannot be queried.
using ModTime = std::optional<os::FileStamp>;

// Whole seconds since 1970 from the system clock; fatal before 1970.
int64_t now_secs();

// How long `vek schedule` waits for the pulse file's lock.
inline constexpr std::chrono::milliseconds kScheduleLockWait{5000};
// How long the loop waits for it before leaving the firing to a later turn.
inline constexpr std::chrono::milliseconds kLoopLockWait{200};

// Appends an alarm to the pulse file of the agent `at` names: succeeds only when the alarm is in
// the pulse file on stable storage. A write that would make the file larger than a reader takes
// (os::kMaxReadBytes) is refused and the file stays as it was. Temporaries of writers that were
// killed are removed. A pulse file that exists but cannot be read or parsed is moved aside (see
// move_aside) and said so on standard error, never overwritten.
// With `every` (a fixed period) or `calendar` (a rule, whose `at` the caller has set), the
// alarm repeats: when it fires, the rewrite that removes it appends the first occurrence after
// that moment. Gives the new alarm's id, unique among the agent's alarms.
Result<std::string> schedule_alarm_checked(const vekery::AgentPaths& at, int64_t epoch,
                                           std::string_view message,
                                           std::optional<int64_t> every = {},
                                           std::optional<when::Calendar> calendar = {});

// The first occurrence of a repeating alarm after `now`: epoch + k * every with the smallest
// k >= 1 that lies after now (one catch-up occurrence after downtime, not one per period
// missed); none when it does not fit in 64 bits.
std::optional<int64_t> next_occurrence(int64_t epoch, int64_t every, int64_t now);

// Which alarms a command means: the one with this id, those whose message holds this text
// (letters in any case), or, with neither, all.
struct Which {
  std::optional<std::string> alarm_id;
  std::optional<std::string> match;
  bool operator()(const Alarm& a) const;
};

// Removes, under the pulse lock, the alarms `which` names. An alarm being fired at that moment
// still arrives once; a repeating one being fired is marked so that its series ends there, and
// counts as removed. Gives the alarms removed (each with its id).
Result<std::vector<Alarm>> cancel_alarms(const vekery::AgentPaths& at, const Which& which);

// How long after a series rang a snooze of it moves the occurrence that rang.
inline constexpr int64_t kSnoozeAfterRingSecs = 60;

// What a snooze moved.
struct Snoozed {
  std::string id;  // the alarm now at the new time
  // Of a series: the occurrence moved (its own time), whether that is the one that had just
  // rung (else it was the series' next one), and when the series goes on (none: it ended with
  // the occurrence moved).
  std::optional<int64_t> occurrence;
  bool rang = false;
  std::optional<int64_t> series_next;
};

// Moves the pending alarm `alarm_id` to `epoch`. A one-shot alarm keeps its id. Of a repeating
// alarm one occurrence moves, as an alarm of its own under a new id with the series' message:
// the one that rang, when the series rang within kSnoozeAfterRingSecs (once: a second snooze
// of the series moves its next occurrence), and the series' next occurrence stays; otherwise
// the series' next occurrence, and the series goes on from the one after. Fails with
// `invalid_input` when the agent has no such alarm or it is being fired at this moment.
Result<Snoozed> snooze_alarm(const vekery::AgentPaths& at, std::string_view alarm_id,
                             int64_t epoch);

// Renames an unreadable pulse file to "<name>.unreadable-<UTC time>" in the same folder (a
// name no agent loads); gives the new path.
Result<fs::path> move_aside(const fs::path& path);

// The alarms of a pulse file and its modification time (read before the content). A file that
// exists but cannot be read or parsed gives no alarms, and, with `problem`, says why there.
std::pair<std::vector<Alarm>, ModTime> load_alarms(const fs::path& path,
                                                   std::string* problem = nullptr);

// The alarms of a pulse file (none when it is missing), or why they cannot be known: the file
// is not a regular file, is larger than a reader takes, cannot be opened, or is not a JSON
// array.
Result<std::vector<Alarm>> read_alarms(const fs::path& path);

// The file's stamp, absent when the file is missing or cannot be queried.
ModTime read_mod_time(const fs::path& path);

// <pulse path>.lock: every read-modify-write of a pulse file holds an exclusive lock on it.
fs::path lock_path_for(const fs::path& pulse_path);

// --- firing ---

// The key under which the spool remembers a fired occurrence of an alarm until the alarm has
// left the pulse file: its id (unique in the file) and due time.
std::string occurrence_key(std::string_view alarm_id, int64_t epoch);

// What a firing did.
struct FireOutcome {
  size_t stored = 0;  // pulse messages it put into the spool (none for an occurrence it held)
  size_t fired = 0;   // alarms that went off, stored now or by a firing repeated after a kill
  std::optional<std::vector<Alarm>> alarms;  // what the file holds now, when it was read
  bool rewrote = false;                      // the file was replaced; `stamp` is its stamp
  ModTime stamp;
};

// Alarms stored in the spool whose removal from the pulse file is still to come. The pulse
// file's lock is held from their firing until settle(): no edit comes between, so an alarm
// that `vek cancel` or `vek snooze` finds in the file has not been fired. Dropped unsettled
// (an exception), it only lets the lock go: the alarms stay, and the next firing removes them
// without storing them again.
class Unsettled {
 public:
  Unsettled(os::FileLock lock, fs::path path, std::string id, std::vector<Alarm> batch,
            std::vector<std::string> keys, std::unique_ptr<std::optional<doc::Seen>> seen,
            std::optional<uint64_t> folder);
  Unsettled(Unsettled&&) noexcept;
  Unsettled& operator=(Unsettled&&) noexcept;
  ~Unsettled();
  // Removes one element per fired alarm (a repeating alarm comes back at its next occurrence
  // under the same id), keeps everything else, and lets the lock go; then the spool forgets
  // their occurrence keys (when it is at hand: otherwise the next firing does). When the file
  // cannot be rewritten (told once) the alarms stay in it; firing them again stores nothing.
  // The spool rows `delivered` are marked delivered in the same transaction as the keys are
  // forgotten; returns whether that transaction went through.
  bool settle(FireOutcome& out, db::Database* spool, const std::vector<int64_t>& delivered = {});

 private:
  std::optional<os::FileLock> lock_;
  fs::path path_;
  std::string id_;
  std::vector<Alarm> batch_;
  std::vector<std::string> keys_;
  std::unique_ptr<std::optional<doc::Seen>> seen_;  // the file as the firing read it
  std::optional<uint64_t> folder_;                  // the identity its folder must keep
};

struct Fired {
  FireOutcome out;
  std::optional<Unsettled> unsettled;  // when something was fired
};

// Fires the due alarms of the agent's pulse file (`at`) exactly once, whatever instant the
// process dies at, with one durable write before their messages may be delivered:
//   1. under the lock, read the file and store the pulse text of every due alarm in one spool
//      transaction, each under the key of its occurrence (its id and due time): an occurrence
//      stored before, by an attempt that died before step 2, is not stored again
//      (spool::spool_occurrences);
//   2. still under the lock, once the caller delivered what it could, remove them from the
//      file (Unsettled::settle).
// Elements that an older version left marked "firing" are stored as it would have
// (spool::spool_once) and removed the same way. Never waits for the lock longer than
// kLoopLockWait; never replaces an unreadable file. `spool` is the agent's own spool, which the
// caller holds open: there is no firing without it. `folder` is the identity
// (os::own_folder_id) the pulse file's folder had when the agent started: a folder swapped in
// for it since is neither fired from nor written to, whatever instant the swap came at before
// the read (checked after the read, and again before the rewrite).
Fired fire_due(const vekery::AgentPaths& at, db::Database& spool,
               std::optional<uint64_t> folder = {});

// The loop's firing, in the two halves it delivers between: fire_due when the cache holds a
// due alarm; none when nothing was due.
std::optional<Fired> fire_due_in_cache(const std::vector<Alarm>& cache,
                                       const vekery::AgentPaths& at, db::Database& spool,
                                       std::optional<uint64_t> folder = {});
// Settles what was fired (the spool's keys through `spool`, when it is at hand: otherwise the
// next firing forgets them) and reloads the cache from what the file then holds. Returns the
// file's stamp when it rewrote the file. The rows of `delivered` (when given) are marked
// delivered with the keys, and the list emptied when they were.
std::optional<ModTime> settle_into_cache(Fired& fired, std::vector<Alarm>& cache,
                                         db::Database* spool,
                                         std::vector<int64_t>* delivered = nullptr);

// Both halves at once, as the start-up fires what fell due while no agent ran.
std::optional<ModTime> drain_due_into_cache(std::vector<Alarm>& cache, const vekery::AgentPaths& at,
                                            db::Database& spool,
                                            std::optional<uint64_t> folder = {});

// Tells (once, until alarms fire again) that due alarms of agent `id` cannot go into its spool:
// a firing that fails to store, or a turn that has no spool to fire into.
void report_spool_error(std::string_view id, const Error& e);

// The smallest epoch strictly after now, if any (alarms being fired do not count).
std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& alarms);

// True when an alarm is due now or was left half fired.
bool has_due_alarm(const std::vector<Alarm>& alarms);

}  // namespace kiv::new_alarm
