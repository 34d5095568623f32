// The parts of Child that do not depend on the platform.
#include "common/os/process.hpp"
#include "common/win_spawn.hpp"
#include "support/child.hpp"
#include "support/child_state.hpp"
#include "support/time_scale.hpp"

namespace kiv::testing {

// The search covers all the output collected since the start, so text that arrived before the
// call, or that an earlier wait already matched, ends the wait at once.
bool Child::wait_stdout(const std::string& text, std::chrono::milliseconds limit) {
  ChildState& s = state();
  return s.wait([&] { return s.out.find(text) != std::string::npos; }, scaled(limit));
}

bool Child::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
  ChildState& s = state();
  return s.wait([&] { return s.err.find(text) != std::string::npos; }, scaled(limit));
}

// `done` runs with the state's mutex held, so it must not call out(), err() or another method that
// takes that lock.
bool Child::wait_stderr_until(const std::function<bool(const std::string& err)>& done,
                              std::chrono::milliseconds limit) {
  ChildState& s = state();
  return s.wait([&] { return done(s.err); }, scaled(limit));
}

// The code is set only after the output readers have ended, so a value here also means out() and
// err() are complete.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  ChildState& s = state();
  s.wait([&] { return s.code.has_value(); }, scaled(limit));
  std::lock_guard<std::mutex> g(s.m);
  return s.code;
}

std::string Child::out() {
  std::lock_guard<std::mutex> g(state().m);
  return state().out;
}

std::string Child::err() {
  std::lock_guard<std::mutex> g(state().m);
  return state().err;
}

std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> Child::out_lines() {
  std::lock_guard<std::mutex> g(state().m);
  return state().lines;
}

// A child that had to be killed keeps an empty `code`, since the second wait's result is dropped.
// That wait lets the last output arrive before it is copied.
ChildResult run_child(const ChildOptions& options, std::chrono::milliseconds limit) {
  Child c(options);
  ChildResult r;
  r.code = c.wait_exit(limit);
  if (!r.code) c.kill();
  c.wait_exit(std::chrono::seconds(5));
  r.out = c.out();
  r.err = c.err();
  return r;
}

std::filesystem::path vek_exe() {
  return os::current_exe().value().parent_path() / win_spawn::kVekExeName;
}

std::string without_wine_additions(std::string env) {
#ifdef _WIN32
  for (;;) {
    // Starting at size - 2 skips the last entry's own NUL and finds the one before it. For
    // "A=1\0WINEX=2\0" (12 bytes) the search from 10 stops at 3, `last` starts at 4, and the
    // resize leaves "A=1\0". Entries go from the end only, up to the first that does not match.
    const size_t end = env.empty() ? std::string::npos : env.rfind('\0', env.size() - 2);
    const std::string last = env.substr(end == std::string::npos ? 0 : end + 1);
    if (!last.starts_with("WINE") && !last.starts_with("SystemDrive=") &&
        !last.starts_with("SystemRoot="))
      return env;
    env.resize(end == std::string::npos ? 0 : end + 1);
  }
#else
  return env;
#endif
}

std::filesystem::path spawn_probe_exe() {
#ifdef _WIN32
  return os::current_exe().value().parent_path() / "kiv_spawn_probe.exe";
#else
  return os::current_exe().value().parent_path() / "kiv_spawn_probe";
#endif
}

std::filesystem::path schedule_probe_exe() {
  return os::current_exe().value().parent_path() /
         (std::string("kiv_schedule_probe") + os::kExeSuffix);
}

}  // namespace kiv::testing
