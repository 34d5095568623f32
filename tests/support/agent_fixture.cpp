/*
 * Sets up a private home and environment for tests, launches vek processes in it, and measures an
 * agent's progress by the turn lines on its standard error. SetUp comes first, because the options
 * for each launch copy the folder and environment it fills in. The waits for turns share one
 * counter, which is run over the agent's whole error text again and again until the total is
 * reached or the limit passes.
 */
#include "support/agent_fixture.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace kiv::testing {

void AgentScenario::SetUp() {
  TempHome::SetUp();
  work_ = root_ / "work";
  fs::create_directories(work_ / ".claude");
  env_ = {{"KIV_HOME", home_.string()},
          {"USERPROFILE", root_.string()},
          {"HOME", root_.string()},
          {"KIV_TRACE", std::nullopt},
          {"VEK_HANDOFF_CHILD", std::nullopt},
          {"VEK_UNDER_WRAPPER", std::nullopt},
          {"VEK_SESSION_ID", std::nullopt},
          {"NO_COLOR", std::nullopt}};  // the status lines as hosts read them, in colour
}

ChildOptions AgentScenario::vek(std::vector<std::string> args) {
  ChildOptions o;
  o.exe = vek_exe();
  o.args = std::move(args);
  o.cwd = work_;
  o.env = env_;
  return o;
}

ChildOptions AgentScenario::schedule_many(const std::string& id, const std::string& when,
                                          const std::string& message, int count) {
  ChildOptions o = vek({id, when, message, std::to_string(count)});
  o.exe = schedule_probe_exe();
  return o;
}

std::unique_ptr<Child> AgentScenario::start_agent(const std::string& id,
                                                  std::vector<std::string> extra) {
  // The default interval goes in only when the caller gave none, so the flag is not passed twice.
  std::vector<std::string> args{"poll", id};
  if (std::find(extra.begin(), extra.end(), "--interval-ms") == extra.end())
    args.insert(args.end(), {"--interval-ms", "100"});
  args.insert(args.end(), extra.begin(), extra.end());
  std::error_code ec;
  fs::remove(perch(id) / ".idle-ready", ec);  // a stale marker would end the wait below early
  auto c = std::make_unique<Child>(vek(args));
  // EXPECT, since ASSERT cannot be used in a function that returns a value: on a failure the
  // caller still gets the child and can read its output.
  EXPECT_TRUE(c->wait_stderr("READY:" + id, std::chrono::seconds(5))) << c->err();
  // READY comes before the listener is bound; wait for the idle marker written after it.
  // (An agent that ends at once never writes it; the test then looks at why.)
  (void)eventually([&] { return fs::exists(perch(id) / ".idle-ready"); }, std::chrono::seconds(2));
  return c;
}

// Reads the first statistics line in `err`. All four numbers must parse: a line cut off after
// "turns=12 reloads=3" converts two and gives nullopt.
std::optional<LoopStats> loop_stats(const std::string& err) {
  const size_t p = err.find("[STATS] turns=");
  if (p == std::string::npos) return std::nullopt;
  LoopStats stats;
  if (std::sscanf(err.c_str() + p,
                  "[STATS] turns=%" SCNu64 " reloads=%" SCNu64 " full_turns=%" SCNu64
                  " notices=%" SCNu64,
                  &stats.turns, &stats.reloads, &stats.full_turns, &stats.notices) != 4)
    return std::nullopt;
  return stats;
}

namespace {

// Counts the turn lines after the first `after` (from the start when empty) as standard error
// grows, reading each part of it once.
class TurnCounter {
 public:
  explicit TurnCounter(std::string_view after = {}) : after_(after) {}
  // `err` must be the whole text so far, not just the new part, because `scanned_` is an offset
  // into it. Until `after_` has appeared the count is 0.
  size_t operator()(const std::string& err) {
    if (!started_) {
      const size_t at = err.find(after_);
      if (at == std::string::npos) return 0;
      started_ = true;
      scanned_ = at + after_.size();
    }
    // A turn line that has only half arrived leaves `scanned_` where it was, so the next call
    // finds it whole.
    for (size_t at; (at = err.find(kTurnLine, scanned_)) != std::string::npos;) {
      ++seen_;
      scanned_ = at + kTurnLine.size();
    }
    return seen_;
  }

 private:
  std::string after_;
  bool started_ = false;
  size_t scanned_ = 0;
  size_t seen_ = 0;
};

// The lambda holds `count` by reference, so its position lasts from one check to the next.
bool wait_counted(Child& agent, TurnCounter count, size_t total, std::chrono::milliseconds limit) {
  if (agent.wait_stderr_until([&](const std::string& err) { return count(err) >= total; }, limit))
    return true;
  // A timeout with some turn lines present is left to the caller to judge; with none at all, the
  // test fails here with the likely cause.
  if (agent.err().find(kTurnLine) == std::string::npos)
    ADD_FAILURE() << "the agent wrote no turn lines: was it started with KIV_TRACE set?";
  return false;
}

}  // namespace

size_t turns_begun(Child& agent) { return TurnCounter()(agent.err()); }

bool wait_turns_begun(Child& agent, size_t total, std::chrono::milliseconds limit) {
  return wait_counted(agent, TurnCounter(), total, limit);
}

bool wait_more_turns(Child& agent, size_t more, std::chrono::milliseconds limit) {
  // The base is read at the call: with 4 turns begun and `more` 2, it waits for the sixth. Turns
  // begun before the call do not count towards `more`.
  return wait_turns_begun(agent, turns_begun(agent) + more, limit);
}

// Counts from the end of the first `text`, so later repeats of it do not restart the count.
bool wait_turns_after(Child& agent, std::string_view text, size_t n,
                      std::chrono::milliseconds limit) {
  return wait_counted(agent, TurnCounter(text), n, limit);
}

}  // namespace kiv::testing
