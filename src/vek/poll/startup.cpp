// Start-up: duplicate check, perch, record, queued messages, listener, start-up firing.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/vekery.hpp"
#include "common/version.hpp"
#include "vek/poll/events.hpp"
#include "vek/poll/handoff.hpp"
#include "vek/poll/state.hpp"

namespace kiv::poll {
namespace {

// Who holds the id, at one look, each while it lives: the agent its registration (else its
// record, which says "BUSY" after a delivery) names, the process that runs the loop (after a
// handoff, the child); and the lock's holder where the system tells it (Linux: the process
// that took the lock, after a handoff the parent that passed it down). When neither is found
// and the record is of an agent of the other platform of a shared home (which holds the lock
// as well), the pid it records there, which this platform cannot look at.
struct Holders {
  std::optional<uint32_t> agent;
  std::optional<uint32_t> lock;
  std::optional<uint32_t> elsewhere;
};

Holders look_at_holders(const LoopState& s) {
  const auto live = [&](std::optional<uint32_t> pid) {
    return pid && *pid != s.pid && types::process_alive(*pid) ? pid : std::nullopt;
  };
  Holders h;
  h.lock = live(os::lock_holder(s.paths.lock));
  h.agent = live(registry::lookup_pid(s.id, s.paths.vekery).value_or(std::nullopt));
  if (!h.agent) h.agent = live(types::read_info_pid(s.paths.info));
  if (!h.agent && !h.lock) h.elsewhere = types::read_elsewhere_pid(s.paths.info);
  return h;
}

// The process of the agent that holds the id: the lock's holder, else the agent, else the one
// of the other platform.
std::optional<uint32_t> holder_pid(const LoopState& s) {
  const Holders h = look_at_holders(s);
  return h.lock ? h.lock : h.agent ? h.agent : h.elsewhere;
}

// Once the lock is free: of the processes last seen holding it, the one that has ended, the
// agent before the lock's holder (after a handoff both end, and the agent is the one that ran
// the id and was asked to stop). A pid that a stale registration or record names, and whose
// process lives on, is not it. The process that let the lock go may still be on its way out
// (its files are closed first): it is given a moment, and none is named when none ended.
std::optional<uint32_t> ended_holder(const Holders& seen) {
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    for (const auto pid : {seen.agent, seen.lock})
      if (pid && !types::process_alive(*pid)) return pid;
    // An agent of the other platform, which let the lock go: named by its record.
    if (!seen.agent && !seen.lock) return seen.elsewhere;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The id taken over: the lock, and the process that ended for it (none when not known).
struct TakenOver {
  os::FileLock lock;
  std::optional<uint32_t> stopped;
};

// A fresh start takes the id over: the agent holding it is asked to stop in order, as `vek stop`
// asks it (what waits for it stays in the spool, for this one), and the lock is this one's once
// that agent has let it go. None when it did not within the wait; the request is then taken
// back, unless the agent took it meanwhile and is ending, which is waited for too. Who holds
// the id is looked at on each try, since it may change during the wait (a handoff, an agent
// restarted by a wrapper and asked in its turn): the last seen are those that let go.
std::optional<TakenOver> take_over(const LoopState& s) {
  // Each kept from the last look that found it alive: one that has just let the lock go is no
  // longer in the system's list of locks, but it is the one to name.
  Holders seen;
  const auto look = [&] {
    const Holders h = look_at_holders(s);
    if (h.agent) seen.agent = h.agent;
    if (h.lock) seen.lock = h.lock;
    if (h.elsewhere) seen.elsewhere = h.elsewhere;
  };
  const auto taken = [&](os::FileLock lock) {
    return TakenOver{std::move(lock), ended_holder(seen)};
  };
  const auto until = Clock::now() + s.tuning.takeover_wait;
  for (;;) {
    look();
    auto lock = os::FileLock::acquire_for(s.paths.lock, std::chrono::milliseconds(0));
    if (lock) return taken(std::move(*lock));
    if (lock.error().kind != ErrorKind::locked) return std::nullopt;
    if (Clock::now() >= until) break;
    if (!vekery::request_stop(s.paths)) return std::nullopt;  // cannot be asked: a duplicate
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool taken_back = vekery::withdraw_stop(s.paths);
  // Taken by the agent at the last moment (or, withdrawn, just as it looked): it is ending.
  auto lock = os::FileLock::acquire_for(
      s.paths.lock, taken_back ? std::chrono::milliseconds(500) : s.tuning.takeover_wait);
  if (lock) return taken(std::move(*lock));
  return std::nullopt;
}

// Another live agent holding the id stops this one: the one that holds the perch lock. A
// handoff child runs while its parent holds the lock for it; it takes the lock only when the
// parent is gone.
End take_perch_lock(LoopState& s) {
  vekery::ensure_folder(s.paths.perch, "Failed to create the agent's folder");
  auto lock = os::FileLock::acquire_for(s.paths.lock, std::chrono::milliseconds(0));
  if (lock) {
    s.perch_lock.emplace(std::move(*lock));
    return std::nullopt;
  }
  if (lock.error().kind != ErrorKind::locked)  // a folder or link in its place
    throw Fatal("Failed to lock the agent's folder", lock.error());
  if (os::get_env("VEK_HANDOFF_CHILD")) {
    // The parent passed its lock down (POSIX): held with it, and on after it, should the
    // parent die first. A parent that did not runs this child only while it holds the lock.
    if (auto fd = os::get_env(kPerchLockVariable)) {
      int64_t handle = -1;
      auto [p, ec] = std::from_chars(fd->data(), fd->data() + fd->size(), handle);
      if (ec == std::errc() && p == fd->data() + fd->size())
        if (auto held = os::FileLock::adopt(s.paths.lock, static_cast<intptr_t>(handle)))
          s.perch_lock.emplace(std::move(*held));
    }
    return std::nullopt;
  }
  if (s.fresh) {
    if (auto taken = take_over(s)) {
      s.perch_lock.emplace(std::move(taken->lock));
      trace::print_status(
          trace::kCheck,
          fmt::format("TAKEOVER:{} the agent that ran it ({}) stopped; starting fresh", s.id,
                      taken->stopped ? fmt::format("pid {}", *taken->stopped) : "pid unknown"));
      return std::nullopt;
    }
  }
  const auto pid = holder_pid(s);
  trace::print_warning(fmt::format("DUPLICATE:{} already has an active listener ({})", s.id,
                                   pid ? fmt::format("pid {}", *pid) : "pid unknown"));
  return 1;
}

// Folders of the home left open to other users (by an older version, or by hand) are closed,
// and so are the files this agent uses in them. Whatever another user could have planted in
// an open home while it was open (a link, a file or folder of theirs, a FIFO) stops the agent
// with a line naming it: it is never followed, used or skipped. (The home itself and the way
// to it are checked by vekery::home_dir.)
void make_home_private(const vekery::AgentPaths& at) {
  const auto note = [](const fs::path& p) { vekery::note_closed(p); };
  auto refuse = [](const fs::path& p, const os::Entry& e) {
    if (e.kind == os::EntryKind::own_file || e.kind == os::EntryKind::own_folder)
      throw Fatal(
          "The kiv home cannot be used",
          os::path_lossy(p) + (e.kind == os::EntryKind::own_file ? " is not a folder"
                                                                 : " is a folder, not a file"));
    throw Fatal("The kiv home is not private", os::path_lossy(p) + " " + e.why);
  };
  // From the top down: each folder is closed before what lies in it is looked at.
  for (const fs::path& folder : {at.home, at.vekery, at.pulses, at.perch, at.inbox}) {
    if (folder != at.home) {
      const os::Entry e = os::look_at(folder);
      if (e.kind == os::EntryKind::missing) continue;
      if (e.kind != os::EntryKind::own_folder) refuse(folder, e);
    }
    auto tightened = os::tighten_private_dir(folder);
    if (!tightened) throw Fatal("The kiv home is not private", tightened.error());
    if (*tightened) note(folder);
  }
  std::vector<fs::path> files;
  for (const fs::path& folder : {at.perch, at.inbox}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
  }
  files.push_back(at.pulse);
  files.push_back(at.pulse_lock);
  for (const char* name : {".registry", ".registry-wal", ".registry-shm", ".registry-journal"})
    files.push_back(at.vekery / name);
  for (const auto& f : files) {
    const os::Entry e = os::look_at(f);
    if (e.kind == os::EntryKind::link || e.kind == os::EntryKind::other) refuse(f, e);
    if (e.kind != os::EntryKind::own_file) continue;
    auto tightened = os::tighten_private_file(f);
    if (!tightened) throw Fatal("The kiv home is not private", tightened.error());
    if (*tightened) note(f);
  }
  // With the folders the command closed before it came here: one line for all.
  vekery::say_closed();
}

void setup_perch(const LoopState& s) {
  if (auto r = os::make_private_dir(s.paths.inbox); !r)
    throw Fatal("Failed to create perch/inbox", r.error());
  remove_quietly(s.paths.ready);
  vekery::remove_msg_files(s.paths.inbox);
  if (auto r = os::write_in_place(s.paths.ready, ""); !r)
    throw Fatal("Failed to create ready file", r.error());
  trace::print_status(trace::kCheck, fmt::format("READY:{} (kiv v{})", s.id, kVersion));
}

types::PerchState choose_state(bool live, bool psyche, const fs::path& info) {
  if (psyche) return types::PerchState::psyche;
  if (live) return types::PerchState::live;
  if (auto text = os::read_own_file(info)) {
    auto rec = types::InfoJson::parse(*text);
    if (rec && rec->state == types::PerchState::live) return types::PerchState::live;
  }
  return types::PerchState::listener;
}

void write_record(const LoopState& s, const std::string& session_id, types::PerchState state) {
  std::optional<std::string> cwd;
  if (state == types::PerchState::live) {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) cwd = vekery::normalize_path(here);
  }
  auto rec = types::InfoJson::make(s.id, s.mode, s.pid, session_id, state,
                                   types::host_ancestor_pid(), cwd);
  auto text = rec.to_json();
  if (!text) throw Fatal("Failed to serialize info.json", text.error());
  // Replaced whole, never rewritten in place: a crash leaves the old record or the new one,
  // and whatever was planted at the name is replaced, not opened.
  if (auto r = os::replace_file(s.paths.info, fs::path(s.paths.info) += ".tmp", *text); !r)
    throw Fatal("Failed to write info.json", r.error());
}

// 1. The folders, made and closed to others, and the process id. The home holds every message
// the agent got: only its owner may read it.
void make_folders(LoopState& s) {
  make_home_private(s.paths);
  // The pulses folder is there from the start, so that the pulse file can be watched.
  vekery::ensure_folder(s.paths.pulses, "Failed to create pulse directory");
  vekery::ensure_folder(s.paths.vekery, "Failed to create vekery directory");
  s.pid = os::current_pid();
}

// 2. Ctrl-C, SIGTERM and SIGHUP, first of all: a wrapper may send one the moment it sees
// READY, and it must end the agent in order, not kill it. The flag must outlive this call when
// its registration wins, since the handler keeps pointing at it; it is one small allocation
// per process.
void catch_signals(LoopState& s) {
  auto* flag = new std::atomic<bool>(false);
  if (!os::install_interrupt_handler(flag)) {
    delete flag;
    static std::atomic<bool> never_set{false};
    flag = &never_set;
  }
  s.interrupted = flag;
}

// 3. The id: two live agents never share one (a fresh start takes the id over). Then the
// folders it runs in are kept, to be found swapped later.
End take_the_id(LoopState& s) {
  if (End end = take_perch_lock(s)) return end;
  // A stop request found now was for an agent that has ended (a requester that gave up, or was
  // killed, left it): this one was not running to be asked. A handoff child goes on with its
  // parent's run, requests included.
  if (!os::get_env("VEK_HANDOFF_CHILD") &&
      os::look_at(s.paths.stop).kind != os::EntryKind::missing) {
    std::error_code ec;
    fs::remove_all(s.paths.stop, ec);
    if (ec)
      throw Fatal("A stop request left by an earlier run cannot be removed",
                  os::path_lossy(s.paths.stop) + ": " + ec.message());
  }
  keep_folders(s);
  s.spool.keep_in(*kept_identity(s, s.paths.perch));

  return std::nullopt;
}

// 5. The session id: given, from the host's environment, or new.
std::string session_id_of(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto env = os::get_env("VEK_SESSION_ID")) return *env;
  return vekery::new_session_id();
}

// 7. The status file and what queued while no agent ran. From here on the start-up reads the
// agent's spool and alarms: only from the folders it started with. `held_back` tells whether
// what queued was kept for a busy host.
End deliver_queued(LoopState& s, bool& held_back) {
  if (End end = check_kept_folders(s)) return end;
  (void)os::write_in_place(s.paths.status,
                           fmt::format("STATUS:{} pid={} mode={}", s.id, s.pid, s.mode));
  // A host that said it is busy (before this start, or before a handoff or takeover) gets
  // what waits when it says it is idle, or after the five-minute timeout.
  const Printing printing = begin_printing(s, PrintWhen::host_not_busy);
  held_back = !printing.may_print;
  return held_back ? std::nullopt : drain_queued(s);
}

// 8. The listener, the idle marker and the deadlines.
End listen(LoopState& s, std::optional<uint64_t> timeout_secs, bool held_back) {
  auto l = listener::bind_listener(s.paths, std::chrono::milliseconds(s.interval_ms));
  if (!l) {
    trace::print_warning(fmt::format("Failed to bind: {}", l.error()));
    return 1;
  }
  s.listener.emplace(std::move(*l));
  touch(s.paths.idle);
  // A deadline beyond what the clock can hold is no deadline.
  if (timeout_secs) {
    const auto now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (*timeout_secs < static_cast<uint64_t>(room.count()))
      s.exit_deadline = now + std::chrono::seconds(static_cast<int64_t>(*timeout_secs));
  }
  if (held_back) start_spool_timeout(s);

  return std::nullopt;
}

// 9. Alarms already due fire now, and a firing that an earlier run left unfinished is
// finished.
End fire_what_fell_due(LoopState& s) {
  if (End end = check_kept_folders(s)) return end;
  s.alarms.load_at_start(s);
  // What fired goes to a busy host after the five minutes, as for an alarm fired by a turn.
  if (s.alarms.fire_at_start(s) && !host_idle(s)) start_spool_timeout(s);
  return std::nullopt;
}

}  // namespace

End start_up(LoopState& s, const std::optional<std::string>& session_id,
             std::optional<uint64_t> timeout_secs) {
  make_folders(s);                           // 1
  catch_signals(s);                          // 2
  if (End end = take_the_id(s)) return end;  // 3
  // 4. The perch, set up on every start: a ready marker found here is one a killed agent left
  // (this one holds the perch lock), and a wrapper waiting for READY must see it every time.
  setup_perch(s);
  // 5, 6. The record (state, mode, session) and the project history.
  write_record(s, session_id_of(session_id), choose_state(s.live, s.psyche, s.paths.info));
  vekery::record_project_history(s.paths.info, vekery::project_names());
  bool held_back = false;
  if (End end = deliver_queued(s, held_back)) return end;        // 7
  if (End end = listen(s, timeout_secs, held_back)) return end;  // 8
  if (End end = fire_what_fell_due(s)) return end;               // 9
  find_drop_folder(s);  // 10. The drop folder: where the agent runs.
  // 11. The waits end early on the changes each turn looks for; a change made before the
  // watches were set is seen by the turn's own checks.
  watch_files(s);
  return std::nullopt;
}

}  // namespace kiv::poll
