#pragma once
// Processes: identity, liveness, the process table, running and spawning programs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kiv::os {

uint32_t current_pid();

// The platform whose process ids this build's pids are, as agent records name it: a home may
// be shared by a Linux and a Windows build (WSL, Wine), and a pid of the other one means
// nothing here.
#ifdef _WIN32
inline constexpr const char* kPidPlatform = "windows";
#else
inline constexpr const char* kPidPlatform = "posix";
#endif

// What an executable's file name ends with here: "" on POSIX, ".exe" on Windows.
#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kExeSuffix = "";
#endif

// True when a process with this id exists, has not ended, and can be queried; any failure
// answers false.
bool process_alive(uint32_t pid);

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  std::string exe_name;  // executable file name, UTF-8 (U+FFFD for invalid sequences)
};

// A snapshot of every process of the system; none when it cannot be taken.
std::optional<std::vector<ProcessEntry>> process_snapshot();

// The entries of a snapshot for `pid` and its ancestors, nearest first, at most `most` of them
// (Linux reads those alone, one file each, where a snapshot reads one for every process of the
// system; Windows takes the whole snapshot, in one call, and may list others too). None when
// not even `pid` can be queried.
std::optional<std::vector<ProcessEntry>> process_ancestry(uint32_t pid, size_t most);

// Path of the running executable.
std::optional<std::filesystem::path> current_exe();

struct CapturedRun {
  int exit_code = 0;  // 0 means success
  std::string out;    // captured standard output, raw bytes
};

// The full path of a program named without a folder, found through PATH alone: empty and
// relative entries are skipped, so nothing is ever run from the current folder. On Windows
// the name gets ".exe".
std::optional<std::filesystem::path> find_program(const std::string& name);

// How long a captured run may take before it is killed.
inline constexpr std::chrono::milliseconds kCaptureTimeout{5000};

// Runs a program found with `find_program`, never through a shell, with standard input
// connected to nothing, standard output captured and standard error discarded, and waits for
// it, killing it after kCaptureTimeout. None when it cannot be started or was killed.
std::optional<CapturedRun> run_capture(const std::string& program,
                                       const std::vector<std::string>& args);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Starts `exe` with `args` (not counting the program name), inheriting only the standard
// input, output and error, in the current folder. With a non-empty `env` the child gets
// exactly that environment, otherwise this process's. Waits for the child and returns its
// exit code (128 plus the signal number when a signal ended it), or an error text. A SIGINT,
// SIGTERM or SIGHUP this process gets while it waits is passed on to the child (on Windows
// the console delivers Ctrl-C to both already).
//
// The child never outlives this process: on Linux it gets SIGTERM when this process dies
// (PR_SET_PDEATHSIG, and it does not start at all when this process died before that was
// set); on Windows it runs in a job object that kills it when this process's handle to the job
// closes. On POSIX `pass_down`, a descriptor of this process, is inherited too (at the same
// number), so that a lock held through it stays held while the child runs; Windows ends the
// child with this process instead and ignores it.
Result<int> spawn_and_wait(const std::filesystem::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env, std::optional<intptr_t> pass_down = std::nullopt);

}  // namespace kiv::os
