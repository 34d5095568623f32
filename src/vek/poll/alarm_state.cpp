// The alarms as the loop knows them: loaded, fired and settled here, and nowhere else.
#include <fmt/format.h>

#include <utility>

#include "common/trace.hpp"
#include "vek/alarms/pulse_doc.hpp"
#include "vek/poll/state.hpp"

namespace kiv::poll {
namespace {

std::string show(const new_alarm::ModTime& t) {
  if (!t) return "None";
  return fmt::format("Some(mtime={}ns size={} id={})", t->mtime_ns, t->size, t->id);
}

}  // namespace

void AlarmState::load_at_start(LoopState& s) {
  // The temporaries that writers killed before their rename left beside the pulse file go
  // now: the agent's own rewrites after a firing leave them.
  if (auto lock = new_alarm::doc::lock_pulse_file(s.paths.pulse, std::chrono::milliseconds(0)))
    new_alarm::doc::remove_stale_temporaries(s.paths.pulse);
  std::string problem;
  auto [alarms, mtime] = new_alarm::load_alarms(s.paths.pulse, &problem);
  cache_ = std::move(alarms);
  last_mtime_ = mtime;
  note_problem(s.id, std::move(problem), true);
}

bool AlarmState::fire_at_start(LoopState& s) {
  if (!new_alarm::has_due_alarm(cache_)) return false;
  db::Database* spool = s.spool.get(s.paths);
  if (spool == nullptr) {  // the first turn tries again
    new_alarm::report_spool_error(s.id, s.spool.problem());
    return false;
  }
  auto stamp =
      new_alarm::drain_due_into_cache(cache_, s.paths, *spool, kept_identity(s, s.paths.pulses));
  if (!stamp) return false;
  last_mtime_ = *stamp;
  fire_now_ = true;  // what fired is printed by the first turn, not after its wait
  return true;
}

void AlarmState::reload_if_changed(const LoopState& s) {
  const new_alarm::ModTime now = new_alarm::read_mod_time(s.paths.pulse);
  // An unreadable file is read again every turn until it can be (its access may be mended
  // without a change of its stamp), and said once per version of it.
  if (now == last_mtime_ && !pulse_problem_) return;
  const bool changed = now != last_mtime_;
  if (changed && s.tuning.stats != nullptr) ++s.tuning.stats->reloads;
  if (changed && s.trace)
    trace::plain(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}", show(last_mtime_), show(now)));
  std::string problem;
  auto [alarms, mtime] = new_alarm::load_alarms(s.paths.pulse, &problem);
  if (changed || problem.empty())
    trace::debug(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file", alarms.size()));
  cache_ = std::move(alarms);
  last_mtime_ = mtime ? mtime : now;
  note_problem(s.id, std::move(problem), changed);
}

std::optional<new_alarm::Fired> AlarmState::fire_due(LoopState& s) {
  if (s.trace)
    trace::plain(
        fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries", cache_.size()));
  // Alarms fire only into the agent's own spool: a turn without it (its perch is no longer the
  // agent's own, or the spool cannot be opened) fires nothing, and a later turn tries again.
  // The cache is looked through for a due alarm once, by the firing; only a turn that has no
  // spool looks for itself, to tell why nothing fires.
  std::optional<new_alarm::Fired> fired;
  if (!cache_.empty()) {
    if (db::Database* spool = s.spool.get(s.paths))
      fired =
          new_alarm::fire_due_in_cache(cache_, s.paths, *spool, kept_identity(s, s.paths.pulses));
    else if (new_alarm::has_due_alarm(cache_))
      new_alarm::report_spool_error(s.id, s.spool.problem());
  }
  if (!fired) due_left_behind_ = new_alarm::has_due_alarm(cache_);
  return fired;
}

void AlarmState::settle(LoopState& s, new_alarm::Fired& fired, std::vector<int64_t>& printed) {
  // The drain's own rewrite must not look like a change on the next turn.
  if (auto stamp = new_alarm::settle_into_cache(fired, cache_, s.spool.get(s.paths), &printed))
    last_mtime_ = *stamp;
  due_left_behind_ = new_alarm::has_due_alarm(cache_);
}

bool AlarmState::take_fire_now() {
  return std::exchange(fire_now_, false) || (!due_left_behind_ && new_alarm::has_due_alarm(cache_));
}

std::optional<int64_t> AlarmState::next_epoch() const {
  return new_alarm::next_alarm_epoch(cache_);
}

bool AlarmState::at_rest() const {
  return !new_alarm::has_due_alarm(cache_) && !pulse_problem_ && !fire_now_;
}

void AlarmState::note_problem(const std::string& id, std::string problem, bool file_changed) {
  if (problem.empty()) {
    pulse_problem_.reset();
    return;
  }
  if (file_changed || pulse_problem_ != problem)
    trace::print_warning(
        fmt::format("PULSE-UNREADABLE:{} {}; its alarms fire once it can be read", id, problem));
  pulse_problem_ = std::move(problem);
}

}  // namespace kiv::poll
