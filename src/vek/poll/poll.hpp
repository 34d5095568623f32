#pragma once
// The agent's poll loop: start-up, then turns until one of its ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::poll {

// What the loop did, counted for benchmarks and tests (`vek poll --stats`).
struct PollStats {
  uint64_t turns = 0;       // turns run
  uint64_t reloads = 0;     // times the pulse file was read again because another writer changed it
  uint64_t full_turns = 0;  // turns that did more after their wait than wait again
  uint64_t notices = 0;     // times the watch woke a wait, for a watched file or not
};

// The loop's fixed figures, adjustable so that tests can run the long paths quickly.
struct PollTuning {
  // How long a message spooled for a busy host may wait before it is printed anyway.
  std::chrono::milliseconds spool_timeout{std::chrono::seconds(300)};
  // When set, kept up to date as the loop runs.
  PollStats* stats = nullptr;
  // Whether the wait also ends when a file the loop looks at changes (off: tests of the
  // interval alone).
  bool watch = true;
  // Whether the watch looks at each name at the end of every wait, as it does when the system
  // gives no inotify instance (tests of that case).
  bool watch_by_looks = false;
  // How long a fresh start waits for the agent it takes the id over from to end.
  std::chrono::milliseconds takeover_wait{std::chrono::seconds(10)};
};

// What `vek poll` was asked to run.
struct PollOptions {
  std::string id;
  std::string mode = "listen";  // the run mode recorded in the agent's record
  bool fresh = false;           // take the id over from an agent that still runs
  bool live = false;
  bool psyche = false;  // wins over live
  uint64_t interval_ms = 500;
  std::optional<std::string> session_id;
  std::optional<uint64_t> timeout_secs;  // end with PULSE_TRIGGER after this long
  bool once = false;                     // end after the first delivered batch
};

// Runs one agent of the home (resolved by the caller) until it ends and returns its exit code:
// 0 for orderly stops (and after a delivery in `once` mode), 1 for a duplicate agent, a failed
// bind or a failed handoff, 2 for a handoff deferred to a wrapper, 42 for a bubbling handoff
// child or a respawn that finds nothing to start, or a handoff child's own code. Fatal errors
// throw kiv::Fatal.
int poll(const std::filesystem::path& home, const PollOptions& options,
         const PollTuning& tuning = {});

// The end of the next wait, from readings of the two clocks (`now` steady, `wall` the system
// clock): now plus the interval, or earlier when the next alarm (epoch seconds) falls due
// sooner.
std::chrono::steady_clock::time_point deadline_from(std::chrono::steady_clock::time_point now,
                                                    std::chrono::system_clock::time_point wall,
                                                    uint64_t interval_ms,
                                                    std::optional<int64_t> next_epoch);

}  // namespace kiv::poll
