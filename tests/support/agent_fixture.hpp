#pragma once
// A temporary home and working folder in which scenario tests run the real vek program.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
