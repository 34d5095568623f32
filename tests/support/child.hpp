#pragma once
// A child process for scenario tests: its standard output and error are collected as they
// arrive, so that a test can wait for a line while the child runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct ChildState;

struct ChildOptions {
  std::filesystem::path exe;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Changes to this process's environment: a value sets, none removes.
  std::map<std::string, std::optional<std::string>> env;
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();  // kills the child when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the collected standard output (or error) contains `text`. Every limit of these
  // waits is stretched by time_scale() (support/time_scale.hpp).
  bool wait_stdout(const std::string& text, std::chrono::milliseconds limit);
  bool wait_stderr(const std::string& text, std::chrono::milliseconds limit);
  // Waits until `done` holds for the standard error collected so far; it is asked again each
  // time more arrives. On POSIX, whatever the child wrote on standard output before the error
  // that `done` was shown is collected by then (out() has it).
  bool wait_stderr_until(const std::function<bool(const std::string& err)>& done,
                         std::chrono::milliseconds limit);
  // The exit code (128 + signal for a signal), or none when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  std::string out();
  std::string err();
  // Each complete line of standard output (without its line feed) with the wall-clock time
  // at which it arrived.
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> out_lines();
  void kill();
  // Sends a signal to the child alone (POSIX).
  void signal(int sig);
  int pid() const;

 private:
  struct Impl;
  struct ChildState& state();
  std::unique_ptr<Impl> impl_;
};

// Runs a child to its end (killing it after `limit`) and returns code, stdout and stderr.
struct ChildResult {
  std::optional<int> code;
  std::string out;
  std::string err;
};
ChildResult run_child(const ChildOptions& options, std::chrono::milliseconds limit);

// The built vek program.
std::filesystem::path vek_exe();
// A program that writes down its arguments, environment and standard handles and ends with
// the code it is told to (see spawn_probe_main.cpp).
std::filesystem::path spawn_probe_exe();
// kiv_schedule_probe beside the test executable (see support/schedule_probe_main.cpp).
std::filesystem::path schedule_probe_exe();
// An environment as the probe writes it down (NAME=VALUE entries, each followed by a NUL),
// without the entries Wine adds to every Windows child's environment after the given ones
// (WINE*, SystemDrive, SystemRoot). Elsewhere it is returned unchanged.
std::string without_wine_additions(std::string env);

}  // namespace kiv::testing
