// The poll entry and one turn of the loop.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/error.hpp"
#include "common/trace.hpp"
#include "common/win_spawn.hpp"
#include "vek/poll_state.hpp"

namespace kiv::poll {
namespace {

std::string show(const new_alarm::ModTime& t) {
  if (!t) return "None";
  return fmt::format("Some(mtime={}ns size={} id={})", t->mtime_ns, t->size, t->id);
}

std::string show(std::optional<int64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Turn step 1: reload the alarms when the pulse file changed.
// An unreadable file is read again every turn until it can be (its access may be mended without
// a change of its stamp), and said once per version of it.
void reload_if_changed(LoopState& s) {
  const new_alarm::ModTime now = new_alarm::read_mod_time(s.paths.pulse);
  if (now == s.last_mtime && !s.pulse_problem) return;
  const bool changed = now != s.last_mtime;
  if (changed && s.tuning.stats != nullptr) ++s.tuning.stats->reloads;
  if (changed && s.trace)
    trace::plain(
        fmt::format("[POLL-DEBUG] mtime changed: {} -> {}", show(s.last_mtime), show(now)));
  std::string problem;
  auto [alarms, mtime] = new_alarm::load_alarms(s.paths.pulse, &problem);
  if (changed || problem.empty())
    trace::debug(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file", alarms.size()));
  s.cache = std::move(alarms);
  s.last_mtime = mtime ? mtime : now;
  note_pulse_problem(s, std::move(problem), changed);
}

// Whether nothing is left for a turn to do but wait: every change is watched, no alarm is due
// or left behind, and no failure waits to be tried again.
bool nothing_left(const LoopState& s) {
  return s.watch && s.watch->sees_all() && !new_alarm::has_due_alarm(s.cache) &&
         !s.pulse_problem && s.unmarked.empty() && !s.delivery_owed && !s.commune_lying &&
         !s.skip_next_wait;
}

End turn(LoopState& s) {
  // After a turn that left nothing to do, the next only keeps its deadlines and waits again:
  // the watches and the listener say when there is work, and what a wait brings is taken in by
  // the turn that waited. A full turn still comes every kFullTurnEvery, for what no watch
  // covers (the folders the agent started in, or those above the home when the watch keeps the
  // agent's own), and a newer installed copy to hand off to is looked for every
  // kHandoffLookEvery.
  const auto now = Clock::now();
  const bool was_quiet = std::exchange(s.quiet, false);
  const auto full_every = s.watch && s.watch->keeps_all() ? kFullTurnEveryKept : kFullTurnEvery;
  const bool quiet = was_quiet && now - s.last_full_turn < full_every;
  if (!quiet) {
    s.last_full_turn = now;
    // The folders first: nothing is read from one swapped in for the agent's own.
    if (End end = check_kept_folders(s)) return end;
    reload_if_changed(s);
    if (End end = check_drop_files(s)) return end;
  }
  if (End end = check_exit_deadline(s)) return end;
  if (End end = check_spool_deadline(s)) return end;
  if (End end = quiet ? check_interrupted(s) : check_stop_markers(s)) return end;
  if (!quiet || now - s.last_handoff_look >= kHandoffLookEvery) {
    s.last_handoff_look = now;
    if (auto target = s.handoff_target.resolve()) {
      // What waits is spooled as the agent hands off: into its own folders only.
      if (quiet)
        if (End end = check_kept_folders(s)) return end;
      return hand_off(s, std::move(*target));
    }
  }

  const auto next = new_alarm::next_alarm_epoch(s.cache);
  // A due alarm does not wait for anything: the wait below only takes what already arrived.
  const bool fire_now = std::exchange(s.skip_next_wait, false) ||
                        (!s.due_left_behind && new_alarm::has_due_alarm(s.cache));
  const auto wait_from = Clock::now();
  const auto interval_end = deadline_from(wait_from, {}, s.interval_ms, std::nullopt);
  const auto deadline =
      fire_now ? wait_from
               : deadline_from(wait_from, std::chrono::system_clock::now(), s.interval_ms, next);
  if (s.trace)
    trace::plain(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now=Instant({}ns)", show(next),
                             Clock::now().time_since_epoch().count()));
  if (s.watch) s.watch->refresh();
  bool saw_nothing = false;
  // An alarm's second is waited for to the microsecond; the end of an interval on the
  // millisecond after it, which costs an idle agent two calls into the system less per wait.
  const auto text =
      listener::poll_message(*s.listener, deadline, s.watch ? &*s.watch : nullptr, &saw_nothing,
                             /*exact=*/deadline < interval_end);
  // Still nothing: after a full turn's own checks, nothing needs the spool or the alarms.
  if (was_quiet && saw_nothing && nothing_left(s)) {
    s.quiet = true;
    return std::nullopt;
  }
  if (s.tuning.stats != nullptr) ++s.tuning.stats->full_turns;
  // What is printed, spooled or fired from here on comes only from the folders the agent started
  // with: one swapped during the wait stops the agent before anything in it is used (a frame
  // taken and not acknowledged is reset, and its sender keeps it).
  if (End end = check_kept_folders(s)) return end;
  if (text) {
    End end = handle_received(s, *text);
    // Printed or spooled: now its sender may count it delivered.
    listener::acknowledge(*s.listener);
    if (end) return end;
  }
  if (quiet || !saw_nothing) {
    // Something came, or the steps before the wait were skipped: those steps now, so that what
    // the wait brought is taken in by this turn and the next may be quiet. After the message in
    // hand, which a stop would otherwise hand back to its sender.
    reload_if_changed(s);
    if (End end = check_drop_files(s)) return end;
    if (End end = check_stop_markers(s)) return end;
  }

  if (s.trace)
    trace::plain(
        fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries", s.cache.size()));
  std::optional<new_alarm::Fired> fired;
  if (!s.cache.empty())
    fired = new_alarm::fire_due_in_cache(s.cache, s.id, s.paths.pulse,
                                         s.own_spool.get(s.id, s.paths), &s.paths.has_messages,
                                         kept_identity(s, s.paths.pulses));
  // A fired alarm is delivered as soon as its spool row is written; the pulse file is
  // rewritten after, under the lock held since the firing, and what was printed is marked
  // delivered in the transaction that then forgets the fired alarms' keys.
  s.marks_ride_with_settle = fired && fired->unsettled;
  const End end = deliver_idle(s);
  s.marks_ride_with_settle = false;
  if (fired) {  // the drain's own rewrite must not look like a change on the next turn
    if (auto stamp = new_alarm::settle_into_cache(*fired, s.cache,
                                                  s.own_spool.get(s.id, s.paths), &s.unmarked))
      s.last_mtime = *stamp;
    if (!s.unmarked.empty()) print_and_mark(s, {});  // the settle could not mark them
  }
  s.due_left_behind = new_alarm::has_due_alarm(s.cache);
  // Whatever the wait brought was taken in above; a connection still sending is not.
  s.quiet = !end && s.listener->pending.empty() && nothing_left(s);
  return end;
}

}  // namespace

void note_pulse_problem(LoopState& s, std::string problem, bool file_changed) {
  if (problem.empty()) {
    s.pulse_problem.reset();
    return;
  }
  if (file_changed || s.pulse_problem != problem)
    trace::print_warning(
        fmt::format("PULSE-UNREADABLE:{} {}; its alarms fire once it can be read", s.id, problem));
  s.pulse_problem = std::move(problem);
}

Clock::time_point compute_deadline(uint64_t interval_ms, std::optional<int64_t> next_epoch) {
  return deadline_from(Clock::now(), std::chrono::system_clock::now(), interval_ms, next_epoch);
}

Clock::time_point deadline_from(Clock::time_point now, std::chrono::system_clock::time_point wall,
                                uint64_t interval_ms, std::optional<int64_t> next_epoch) {
  const auto interval_deadline =
      now + std::chrono::milliseconds(std::min<uint64_t>(interval_ms, 1ull << 40));
  if (!next_epoch) return interval_deadline;
  // To the nanosecond from the alarm's due instant on the wall clock, so that the wait ends
  // when the alarm's second begins rather than at the next interval boundary or a millisecond
  // after it.
  const int64_t wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  if (wall_ns < 0) throw Fatal("System clock before UNIX epoch");
  // In whole seconds first: an alarm can hold any 64-bit epoch, and one far in the future
  // is simply "not yet", never a wait longer than the interval.
  int64_t diff_s = 0;
  if (__builtin_sub_overflow(*next_epoch, wall_ns / 1000000000, &diff_s))
    throw Fatal("Deadline overflow", "next alarm epoch minus now does not fit");
  constexpr int64_t kFarSeconds = int64_t{1} << 30;  // beyond any interval, and 2^60 ns at most
  const int64_t diff_ns =
      std::clamp(diff_s, -kFarSeconds, kFarSeconds) * 1000000000 - wall_ns % 1000000000;
  const auto alarm_deadline = now + std::chrono::nanoseconds(std::max<int64_t>(diff_ns, 0));
  return alarm_deadline < interval_deadline ? alarm_deadline : interval_deadline;
}

int poll(const std::string& id, const std::string& mode, bool fresh, bool live, bool psyche,
         uint64_t interval_ms, std::optional<std::string> session_id,
         std::optional<uint64_t> timeout_secs, bool once, const PollTuning& tuning) {
  LoopState s;
  s.id = id;
  s.mode = mode;
  s.fresh = fresh;
  s.live = live;
  s.psyche = psyche;
  s.interval_ms = interval_ms;
  s.once = once;
  s.tuning = tuning;
  s.trace = trace::trace_enabled();
  if (End end = start_up(s, session_id, timeout_secs)) return *end;
  for (;;) {
    if (tuning.stats != nullptr) ++tuning.stats->turns;
    if (End end = turn(s)) {
      if (tuning.stats != nullptr && s.watch) tuning.stats->notices = s.watch->notices();
      return *end;
    }
  }
}

}  // namespace kiv::poll
