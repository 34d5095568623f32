#include "vek/poll/handoff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/os/env.hpp"
#include "common/os/path.hpp"
#include "common/trace.hpp"
#include "vek/poll/state.hpp"

namespace kiv::poll {

std::vector<std::string> handoff_args(const std::string& id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", id, "listen"};
  if (psyche)
    args.emplace_back("--psyche");
  else if (live)
    args.emplace_back("--live");
  return args;
}

win_spawn::EnvPairs handoff_env(std::optional<intptr_t> perch_lock) {
  win_spawn::EnvPairs env;
  for (auto& [k, v] : os::environment())
    if (k != "VEK_HANDOFF_CHILD" && k != "KIV_TRAMPOLINE_GUARD" && k != kPerchLockVariable)
      env.emplace_back(k, v);
  if (perch_lock) env.emplace_back(kPerchLockVariable, std::to_string(*perch_lock));
  env.emplace_back("VEK_HANDOFF_CHILD", "1");
  env.emplace_back("KIV_TRAMPOLINE_GUARD", "1");
  return env;
}

namespace {

// Sleeps for `pause` unless Ctrl-C or a stop signal comes first; false when one did.
bool pause_unless_interrupted(const LoopState& s, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
    if (s.interrupted != nullptr && s.interrupted->load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return s.interrupted == nullptr || !s.interrupted->load();
}

}  // namespace

int hand_off(LoopState& s, fs::path target) {
  if (os::get_env("VEK_UNDER_WRAPPER")) {
    trace::plain(fmt::format("HANDOFF_DEFER:{}", s.id));
    // The wrapper takes over as things stand: registration, ready and idle markers stay.
    close_listener(s, Close::keep_registration);
    return 2;
  }
  if (os::get_env("VEK_HANDOFF_CHILD")) {
    close_listener(s, Close::quiet);
    remove_quietly(s.paths.ready);
    trace::plain(fmt::format("HANDOFF_BUBBLE:{}", s.id));
    return 42;
  }
  // A child that bubbles again at once (an installed vek that always hands off) is started
  // again after a growing pause, and given up on after kMaxQuickBubbles in a row.
  auto pause = kFirstRespawnPause;
  int quick_bubbles = 0;
  for (;;) {
    trace::print_status(trace::kCheck,
                        fmt::format("HANDOFF:{} target={}", s.id, os::path_lossy(target)));
    close_listener(s, Close::quiet);
    remove_quietly(s.paths.ready);
    const auto started = std::chrono::steady_clock::now();
    // The child holds the perch lock with this process (it inherits the handle), and keeps it
    // should this process die first; it never outlives this process by more than its own
    // orderly stop.
    std::optional<intptr_t> lock;
    if (s.perch_lock) lock = s.perch_lock->native();
    auto code = win_spawn::spawn_and_wait(target, handoff_args(s.id, s.live, s.psyche),
                                          handoff_env(lock), lock);
    if (!code) {
      trace::print_warning(fmt::format("HANDOFF_FAILED:{} {}", s.id, code.error()));
      return 1;
    }
    if (*code != 42) return *code;
    if (std::chrono::steady_clock::now() - started < kQuickBubble) {
      if (++quick_bubbles >= kMaxQuickBubbles) {
        trace::print_warning(fmt::format(
            "HANDOFF_FAILED:{} the installed vek handed off again {} times in a row, each "
            "within a second",
            s.id, quick_bubbles));
        return 1;
      }
      if (!pause_unless_interrupted(s, pause)) return 0;
      pause = std::min(pause * 2, kLastRespawnPause);
    } else {
      quick_bubbles = 0;
      pause = kFirstRespawnPause;
    }
    auto next = s.handoff_target.resolve();
    if (!next) {
      trace::print_warning(
          fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", s.id));
      return 42;
    }
    target = std::move(*next);
    trace::print_status(trace::kCheck,
                        fmt::format("HANDOFF_RESPAWN:{} next={}", s.id, os::path_lossy(target)));
  }
}

}  // namespace kiv::poll
