// The poll entry and one turn of the loop.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/error.hpp"
#include "common/trace.hpp"
#include "common/win_spawn.hpp"
#include "vek/poll/state.hpp"

namespace kiv::poll {
namespace {

std::string show(std::optional<int64_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Whether nothing is left for a turn to do but wait: every change is watched, no alarm is due
// or left behind, and no failure waits to be tried again.
bool nothing_left(const LoopState& s) {
  return s.folders.watch && s.folders.watch->sees_all() && s.alarms.at_rest() &&
         s.delivery.settled();
}

// The kind of the next turn. After a turn that left nothing to do, the next only keeps its
// deadlines and waits again: the watches and the listener say when there is work, and what a
// wait brings is taken in by the turn that waited. The looks still come every kFullTurnEvery,
// for what no watch covers (the folders the agent started in, or those above the home when the
// watch keeps the agent's own).
TurnKind next_turn_kind(const LoopState& s, Clock::time_point now) {
  if (s.pacing.next != TurnKind::quiet) return s.pacing.next;
  const auto looks_every =
      s.folders.watch && s.folders.watch->keeps_all() ? kFullTurnEveryKept : kFullTurnEvery;
  return now - s.pacing.last_full_turn < looks_every ? TurnKind::quiet : TurnKind::look;
}

// The looks at the agent's files that its watch may not cover: the pulse file and the drop
// files. The caller has looked at the folders first: nothing is read from one swapped in for
// the agent's own.
End look_at_files(LoopState& s) {
  s.alarms.reload_if_changed(s);
  return check_drop_files(s);
}

// What a newer installed copy to hand off to, looked for every kHandoffLookEvery on quiet turns.
End look_for_handoff(LoopState& s, TurnKind kind, Clock::time_point now) {
  if (kind == TurnKind::quiet && now - s.pacing.last_handoff_look < kHandoffLookEvery)
    return std::nullopt;
  s.pacing.last_handoff_look = now;
  auto target = s.handoff_target.resolve();
  if (!target) return std::nullopt;
  // What waits is spooled as the agent hands off: into its own folders only.
  if (kind == TurnKind::quiet)
    if (End end = check_kept_folders(s)) return end;
  return hand_off(s, std::move(*target));
}

// Before the wait: the looks (unless the turn is quiet), the deadlines, the stop requests and
// the handoff.
End before_wait(LoopState& s, TurnKind kind, Clock::time_point now) {
  if (kind != TurnKind::quiet) {
    s.pacing.last_full_turn = now;
    if (End end = check_kept_folders(s)) return end;
    if (End end = look_at_files(s)) return end;
  }
  if (End end = check_exit_deadline(s)) return end;
  if (End end = check_spool_deadline(s)) return end;
  if (End end = kind == TurnKind::quiet ? check_interrupted(s) : check_stop_markers(s)) return end;
  return look_for_handoff(s, kind, now);
}

struct Waited {
  std::optional<std::string> text;  // a message whose frame became whole
  bool saw_nothing = false;         // no connection, byte or watched change came
};

// The wait: until the next alarm's second or one interval, whichever comes first, ended early
// by a connection or a watched change; not at all when an alarm is due already.
Waited wait_for_work(LoopState& s) {
  const auto next = s.alarms.next_epoch();
  // A due alarm does not wait for anything: the wait below only takes what already arrived.
  const bool fire_now = s.alarms.take_fire_now();
  const auto wait_from = Clock::now();
  const auto interval_end = deadline_from(wait_from, {}, s.interval_ms, std::nullopt);
  const auto deadline =
      fire_now ? wait_from
               : deadline_from(wait_from, std::chrono::system_clock::now(), s.interval_ms, next);
  if (s.trace)
    trace::plain(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now=Instant({}ns)", show(next),
                             Clock::now().time_since_epoch().count()));
  Waited w;
  // An alarm's second is waited for to the microsecond; the end of an interval on the
  // millisecond after it, which costs an idle agent two calls into the system less per wait.
  w.text = listener::poll_message(*s.listener, deadline, watch_for_wait(s), &w.saw_nothing,
                                  /*exact=*/deadline < interval_end);
  return w;
}

// After the wait: what it brought, taken in by this turn so that the next may be quiet. What
// is printed, spooled or fired from here on comes only from the folders the agent started with:
// one swapped during the wait stops the agent before anything in it is used (a frame taken and
// not acknowledged is reset, and its sender keeps it).
End take_in(LoopState& s, TurnKind kind, Waited& waited) {
  if (End end = check_kept_folders(s)) return end;
  if (waited.text) {
    End end = handle_received(s, *waited.text);
    // Printed or spooled: now its sender may count it delivered.
    listener::acknowledge(*s.listener);
    if (end) return end;
  }
  // Something came, or the looks before the wait were skipped: those looks now. After the
  // message in hand, which a stop would otherwise hand back to its sender.
  if (kind == TurnKind::quiet || !waited.saw_nothing) {
    if (End end = look_at_files(s)) return end;
    if (End end = check_stop_markers(s)) return end;
  }
  return std::nullopt;
}

// Fires what is due into the agent's own spool and prints what waits.
End fire_and_deliver(LoopState& s) {
  std::optional<new_alarm::Fired> fired = s.alarms.fire_due(s);
  return deliver_fired(s, fired);
}

End turn(LoopState& s) {
  const auto now = Clock::now();
  const TurnKind kind = next_turn_kind(s, now);
  s.pacing.next = TurnKind::work;
  if (End end = before_wait(s, kind, now)) return end;
  Waited waited = wait_for_work(s);
  if (kind != TurnKind::work && waited.saw_nothing && nothing_left(s)) {
    s.pacing.next = TurnKind::quiet;  // still nothing: the turn is done
    return std::nullopt;
  }
  if (s.tuning.stats != nullptr) ++s.tuning.stats->full_turns;
  if (End end = take_in(s, kind, waited)) return end;
  const End end = fire_and_deliver(s);
  // Whatever the wait brought was taken in above; a connection still sending is not.
  if (!end && s.listener->pending.empty() && nothing_left(s)) s.pacing.next = TurnKind::quiet;
  return end;
}

}  // namespace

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

int poll(const fs::path& home, const PollOptions& options, const PollTuning& tuning) {
  LoopState s;
  s.id = options.id;
  s.mode = options.mode;
  s.fresh = options.fresh;
  s.live = options.live;
  s.psyche = options.psyche;
  s.interval_ms = options.interval_ms;
  s.once = options.once;
  s.tuning = tuning;
  s.trace = trace::trace_enabled();
  s.paths = vekery::agent_paths(home, s.id);
  if (End end = start_up(s, options.session_id, options.timeout_secs)) return *end;
  for (;;) {
    if (tuning.stats != nullptr) ++tuning.stats->turns;
    if (End end = turn(s)) {
      if (tuning.stats != nullptr && s.folders.watch)
        tuning.stats->notices = s.folders.watch->notices();
      return *end;
    }
  }
}

}  // namespace kiv::poll
