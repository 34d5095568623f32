/*
 * Runs the agent from another executable and returns an exit code. Under a wrapper hand_off stops
 * with 2; in a process that was itself handed to, it stops with 42, which asks the parent to start
 * the next copy. Otherwise it closes the listener, starts the target and waits, looping for as
 * long as children return 42.
 */
#include "vek/poll_handoff.hpp"

#include <fmt/format.h>

#include "common/os/env.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "vek/poll_state.hpp"

namespace kiv::poll {

std::vector<std::string> handoff_args(const std::string& id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", id, "listen"};
  if (psyche)
    args.emplace_back("--psyche");
  else if (live)
    args.emplace_back("--live");
  return args;
}

win_spawn::EnvPairs handoff_env() {
  win_spawn::EnvPairs env;
  // Both names are left out of the copy because they are appended below and would otherwise appear
  // twice.
  for (auto& [k, v] : os::environment())
    if (k != "VEK_HANDOFF_CHILD" && k != "KIV_TRAMPOLINE_GUARD") env.emplace_back(k, v);
  env.emplace_back("VEK_HANDOFF_CHILD", "1");
  env.emplace_back("KIV_TRAMPOLINE_GUARD", "1");
  return env;
}

int hand_off(LoopState& s, fs::path target) {
  if (os::get_env("VEK_UNDER_WRAPPER")) {
    trace::plain(fmt::format("HANDOFF_DEFER:{}", s.id));
    // The wrapper takes over as things stand: registration, ready and idle markers stay.
    close_listener(s, Close::keep_registration);
    return 2;
  }
  if (os::get_env("VEK_HANDOFF_CHILD")) {
    close_listener(s, Close::quiet);
    remove_quietly(s.ready);
    trace::plain(fmt::format("HANDOFF_BUBBLE:{}", s.id));
    return 42;
  }
  for (;;) {
    trace::print_status(trace::kCheck,
                        fmt::format("HANDOFF:{} target={}", s.id, text::path_lossy(target)));
    close_listener(s, Close::quiet);
    remove_quietly(s.ready);
    auto code =
        win_spawn::spawn_and_wait(target, handoff_args(s.id, s.live, s.psyche), handoff_env());
    if (!code) {
      trace::print_warning(fmt::format("HANDOFF_FAILED:{} {}", s.id, code.error()));
      return 1;
    }
    // Any code but 42 is the child's own result and becomes this process's.
    if (*code != 42) return *code;
    // Resolved afresh, since the target just run has asked to be replaced.
    auto next = s.handoff_target.resolve();
    if (!next) {
      trace::print_warning(
          fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", s.id));
      return 42;
    }
    target = std::move(*next);
    trace::print_status(trace::kCheck,
                        fmt::format("HANDOFF_RESPAWN:{} next={}", s.id, text::path_lossy(target)));
  }
}

}  // namespace kiv::poll
