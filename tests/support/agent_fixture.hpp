#pragma once
// A temporary home and working folder in which scenario tests run the real vek program.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/os/path.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace kiv::testing {

// What an agent run with --stats counted, read from its standard error; none when the line is
// missing (the agent did not end in order).
struct LoopStats {
  uint64_t turns = 0;
  uint64_t reloads = 0;
  uint64_t full_turns = 0;
  uint64_t notices = 0;
};
std::optional<LoopStats> loop_stats(const std::string& err);

// The turns of a traced agent (KIV_TRACE set): its loop writes this line on standard error each
// time a turn is about to wait, after it has taken in whatever woke the wait before. These are
// what a test waits for instead of a span of time: "into the wait" is a turn begun after what
// it did, "nothing more happens" is N more turns in which nothing did. Each helper fails the
// test (with a hint) when the agent writes no such lines at all.
inline constexpr std::string_view kTurnLine = "[POLL-DEBUG] deadline:";
// How many turns the agent has begun so far.
size_t turns_begun(Child& agent);
// Waits until the agent has begun `total` turns in all.
bool wait_turns_begun(Child& agent, size_t total,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));
// Waits until the agent has begun `more` turns after those begun so far. After a change the
// agent wakes for, two more turns mean it was taken in, whether it came during a wait (the first
// turn takes it in) or while a turn was on its way to one (the second does).
bool wait_more_turns(Child& agent, size_t more,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
// Waits until the agent has begun `n` turns after the first `text` on its standard error (READY,
// say, for the turns since its start).
bool wait_turns_after(Child& agent, std::string_view text, size_t n = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

class AgentScenario : public TempHome {
 public:
  fs::path perch(const std::string& id) { return home_ / "vekery" / os::utf8_path(id); }
  const fs::path& home() const { return home_; }
  const fs::path& work() const { return work_; }

 protected:
  void SetUp() override;

  // Options for `vek <args>` in this home, with the working folder `work_` and no plugin
  // index (USERPROFILE and HOME point at the temporary folder).
  ChildOptions vek(std::vector<std::string> args);
  // kiv_schedule_probe <id> <when> <message> <count>, in the same environment as vek().
  ChildOptions schedule_many(const std::string& id, const std::string& when,
                             const std::string& message, int count);
  // Starts `vek poll <id> <extra>` (with --interval-ms 100 unless `extra` sets it) and waits for
  // its READY line.
  std::unique_ptr<Child> start_agent(const std::string& id, std::vector<std::string> extra = {});

  fs::path work_;  // the agent's current folder, where drop files go
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace kiv::testing
