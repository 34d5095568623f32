// The parts of Child that do not depend on the platform.
#include "common/os/process.hpp"
#include "common/win_spawn.hpp"
#include "support/child.hpp"
#include "support/child_state.hpp"

namespace kiv::testing {

bool Child::wait_stdout(const std::string& text, std::chrono::milliseconds limit) {
  ChildState& s = state();
  return s.wait([&] { return s.out.find(text) != std::string::npos; }, limit);
}

bool Child::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
  ChildState& s = state();
  return s.wait([&] { return s.err.find(text) != std::string::npos; }, limit);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  ChildState& s = state();
  s.wait([&] { return s.code.has_value(); }, limit);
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

}  // namespace kiv::testing
