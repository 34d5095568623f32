#pragma once
// What the running loop owns, shared by the files the loop is split into.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/listener.hpp"
#include "common/os/files.hpp"
#include "common/os/watch.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "common/vekery.hpp"
#include "common/win_spawn.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/poll/poll.hpp"

namespace kiv::poll {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An end of the loop: the exit code, or none to go on.
using End = std::optional<int>;

// The agent's own spool, kept open across turns (opening it costs far more than an idle
// turn's query) and opened again when spool.db is replaced or a query fails.
class OwnSpool {
 public:
  // The perch the spool must be in (its os::own_folder_id when the agent started): a spool
  // opened again is used only when it was found there.
  void keep_in(uint64_t perch) { perch_ = perch; }
  // The open connection, or none when the spool cannot be opened (or its perch is not the
  // one kept any more).
  db::Database* get(const vekery::AgentPaths& at);
  void reset() { conn_.reset(); }
  // Whether the perch at its name is still the one kept (any, when none is).
  bool in_own_perch(const vekery::AgentPaths& at) const;
  // Why the last get() gave none.
  const Error& problem() const { return problem_; }

 private:
  Error problem_;
  std::optional<db::Database> conn_;
  std::optional<os::FileStamp> file_;
  std::optional<uint64_t> perch_;
};

// The longest run of turns that only wait again (see turn()), and the same while the watch
// keeps the agent's folders: then only a folder above the home swapped waits for it.
inline constexpr std::chrono::milliseconds kFullTurnEvery{2000};
inline constexpr std::chrono::milliseconds kFullTurnEveryKept{10000};
// How often a run of such turns looks for a newer installed copy to hand off to.
inline constexpr std::chrono::milliseconds kHandoffLookEvery{2000};

// What a turn does before and after its wait. The loop gives each turn its kind, from what the
// turn before it left (see loop.cpp).
enum class TurnKind {
  // The last turn left work (or the loop starts): the looks at the agent's files before the
  // wait, then the firing and delivery after it, whatever the wait brought.
  work,
  // The last turn left nothing, and the looks no watch covers are due: the looks before the
  // wait; after a wait that brought nothing, nothing more.
  look,
  // The last turn left nothing: only the deadlines and signals before the wait; after a wait
  // that brought nothing, nothing more.
  quiet,
};

struct LoopState;

// The alarms as the loop knows them: the pulse file's, cached between its changes. Changed only
// through these functions (alarm_state.cpp).
class AlarmState {
 public:
  // Start-up: the pulse file's first load (after the temporaries killed writers left).
  void load_at_start(LoopState& s);
  // Start-up: fires what fell due while no agent ran; whether anything was fired (then the
  // first turn prints it without waiting).
  bool fire_at_start(LoopState& s);
  // A turn's look: loads the pulse file again when its stamp changed, or while it could not be
  // read (its access may be mended without a change of its stamp); a problem is said once per
  // version of the file.
  void reload_if_changed(const LoopState& s);
  // A turn's firing: what is due into the agent's own spool; none when nothing was fired.
  std::optional<new_alarm::Fired> fire_due(LoopState& s);
  // After the delivery: the fired alarms leave the pulse file, and the `printed` rows are marked
  // delivered in the same transaction (the list emptied when they were).
  void settle(LoopState& s, new_alarm::Fired& fired, std::vector<int64_t>& printed);

  // Whether the wait must end at once: start-up fired what is to be printed, or an alarm is due
  // (one the last firing had to leave behind waits for an ordinary wait, so that a lasting
  // failure cannot spin).
  bool take_fire_now();
  std::optional<int64_t> next_epoch() const;
  // Nothing is due, unreadable or fired and waiting for its print.
  bool at_rest() const;
  size_t size() const { return cache_.size(); }

 private:
  void note_problem(const std::string& id, std::string problem, bool file_changed);

  std::vector<new_alarm::Alarm> cache_;
  new_alarm::ModTime last_mtime_;  // the pulse file's stamp when the cache was loaded
  // Why the pulse file could not be read when last loaded (its alarms are unknown meanwhile).
  std::optional<std::string> pulse_problem_;
  // A due alarm the last firing could not fire (the pulse lock was busy, the spool failed).
  bool due_left_behind_ = false;
  bool fire_now_ = false;
};

// What the agent owes the host. Changed only by delivery.cpp.
struct DeliveryState {
  // Rows printed whose delivered mark failed: skipped by later deliveries and marked with the
  // next batch, so that a failed mark neither loses nor repeats them.
  std::vector<int64_t> unmarked;
  // While alarms just fired wait to be removed from the pulse file, rows printed are left in
  // `unmarked` and marked in the transaction that settles the alarms.
  bool marks_ride_with_settle = false;
  // The last delivery could not read the spool: the next full turn tries again.
  bool delivery_owed = false;
  // When messages held for a busy host are printed anyway.
  std::optional<Clock::time_point> spool_deadline;
  // When a commune drop file was last forwarded, and whether one lay there at the last look
  // (it is forwarded again every interval while it does).
  std::optional<Clock::time_point> last_commune;
  bool commune_lying = false;

  // Nothing is owed that a later turn must try again.
  bool settled() const { return unmarked.empty() && !delivery_owed && !commune_lying; }
};

// The folders the agent lives in and the watch on them. Changed only by folder_state.cpp.
struct FolderState {
  // The folders the agent's files live in (the home first, then vekery, pulses and its perch),
  // each with the identity (os::FileStamp::id) it had when the agent started.
  std::vector<std::pair<fs::path, uint64_t>> kept_folders;
  std::optional<fs::path> drop_folder;
  // Ends a wait early when the pulse file, a marker of the perch or a drop file changes.
  std::optional<os::FolderWatch> watch;
};

// How the turns follow one another. Changed only by loop.cpp.
struct Pacing {
  // What the last turn left: work, or nothing (the next is quiet, unless its looks are due).
  TurnKind next = TurnKind::work;
  Clock::time_point last_full_turn{};
  Clock::time_point last_handoff_look{};
};

struct LoopState {
  // Parameters.
  std::string id;
  std::string mode;
  bool fresh = false;
  bool live = false;
  bool psyche = false;
  uint64_t interval_ms = 500;
  bool once = false;
  PollTuning tuning;
  // KIV_TRACE, read once: the environment of a running agent does not change.
  bool trace = false;
  vekery::AgentPaths paths;  // from the home the entry worked out

  uint32_t pid = 0;
  // Held for the agent's whole life: whoever holds it is the one agent of this id. The system
  // releases it when the process dies, however it dies.
  std::optional<os::FileLock> perch_lock;
  std::optional<listener::AgentListener> listener;
  std::optional<Clock::time_point> exit_deadline;  // --timeout-secs
  std::atomic<bool>* interrupted = nullptr;        // Ctrl-C, SIGTERM, SIGHUP
  win_spawn::VekExeResolver handoff_target;
  // The agent's own spool, which the firing writes and the delivery reads.
  OwnSpool spool;

  AlarmState alarms;
  DeliveryState delivery;
  FolderState folders;
  Pacing pacing;
};

// The start-up, steps 1 to 11 in their order; an end means the agent stops before its first
// turn.
End start_up(LoopState& s, const std::optional<std::string>& session_id,
             std::optional<uint64_t> timeout_secs);

// The folders (folder_state.cpp). keep_folders notes the identity each of the agent's folders
// has at start-up; check_kept_folders stops the agent (HOME-REPLACED, exit 1) when one of them
// was removed or replaced since.
void keep_folders(LoopState& s);
End check_kept_folders(LoopState& s);
// The identity `folder` (one of the kept folders) had when the agent started.
std::optional<uint64_t> kept_identity(const LoopState& s, const fs::path& folder);
// Where the host drops its files: the folder the agent runs in.
void find_drop_folder(LoopState& s);
// The waits end early on the changes each turn looks for.
void watch_files(LoopState& s);
// The watch, brought up to date for a wait; none without one.
os::FolderWatch* watch_for_wait(LoopState& s);

// Delivery and stop steps of a turn (delivery.cpp).
End check_drop_files(LoopState& s);
End check_exit_deadline(LoopState& s);
End check_spool_deadline(LoopState& s);
// Ctrl-C, the `ready` marker gone, `.stop`.
End check_stop_markers(LoopState& s);
// The part of check_stop_markers no watch tells of: Ctrl-C or a termination signal.
End check_interrupted(LoopState& s);
End handle_received(LoopState& s, const std::string& text);
End deliver_idle(LoopState& s);
// Start-up: what was queued while no loop ran, printed first and marked delivered afterwards,
// so that a crash in between prints them again instead of losing them. In `once` mode a
// delivery ends the agent.
End drain_queued(LoopState& s);
// A turn's delivery around its firing: what waits is printed, and what was printed is marked
// delivered in the transaction that settles the fired alarms.
End deliver_fired(LoopState& s, std::optional<new_alarm::Fired>& fired);
// What went into the spool waits for a host that is not idle: from the first such row, the
// five-minute clock runs (check_spool_deadline), for messages and alarms alike.
void start_spool_timeout(LoopState& s);

// A batch about to be printed. `vek busy` marks the host busy and then takes the print lock,
// so a batch that checked the host before that mark ends before `vek busy` returns, and every
// later one sees the mark: nothing is printed to a host after it said it is busy.
struct Printing {
  // None when the lock file cannot be had: printing beats holding messages back for it.
  std::optional<os::FileLock> lock;
  bool may_print = false;
  bool held_elsewhere = false;  // `vek busy` is at work: try again next turn
};
enum class PrintWhen {
  host_idle,      // a delivery to an idle host
  host_not_busy,  // the start-up delivery, which prints whatever the idle marker says
  always,         // the five-minute timeout, which prints to a busy host too
};
Printing begin_printing(LoopState& s, PrintWhen when);

// Prints the rows as event lines, then marks them delivered (or remembers them in `unmarked`).
void print_and_mark(LoopState& s, const std::vector<spool::SpoolRow>& rows);

// How the loop takes its listener down: close_busy, close_quiet, or (a handoff deferred to a
// wrapper) without touching the registration.
enum class Close { busy, quiet, keep_registration, abandon };
// Takes the listener down; frames that were still arriving are spooled for the next agent,
// and any that cannot be are printed. `abandon` (the agent's folders were swapped) writes
// nothing to them: every connection still open is reset and its sender keeps its message.
void close_listener(LoopState& s, Close how);

// Hands the agent over to another executable; never goes back to the loop.
int hand_off(LoopState& s, fs::path target);

// The host takes events now: it has an idle marker (the agent's own, or one it made) and has
// not said it is busy (`vek busy`, undone by `vek idle`).
bool host_idle(const LoopState& s);
bool present(const fs::path& p);
void remove_quietly(const fs::path& p);
void touch(const fs::path& p);

}  // namespace kiv::poll
