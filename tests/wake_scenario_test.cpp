// The wait of a turn ends as soon as something the loop looks for changes, not at the end of
// the interval: each case runs an agent whose interval is 10 s and expects the effect within
// a fraction of it.
#include <gtest/gtest.h>

#include <functional>

#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "support/agent_fixture.hpp"
#include "support/home.hpp"
#include "support/time_scale.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
using WakeScenario = AgentScenario;

// Far below the interval; far above what a wake takes, so that a loaded machine passes. A slow
// build stretches both (the waits of Child stretch kPrompt themselves).
constexpr auto kPrompt = 2500ms;
const std::string kInterval = std::to_string(scaled(10s).count());

// Makes `change` while the agent waits, and returns once the agent, woken by it, has taken it in
// and waits again. (With nothing else going on, the next turn to wait is the one it woke.)
void taken_in(Child& agent, const std::function<void()>& change) {
  const size_t begun = turns_begun(agent);
  change();
  ASSERT_TRUE(wait_turns_begun(agent, begun + 1)) << agent.err();
}

// The same for the drop folder removed or made again while the agent watches it. Under Wine a
// folder's watch keeps to its path: neither change wakes the agent, and a drop into the folder
// made again is seen as one into the old. There is nothing to take in before the drop.
void drop_folder_taken_in(Child& agent, const std::function<void()>& change) {
#ifdef _WIN32
  (void)agent;
  change();
#else
  taken_in(agent, change);
#endif
}

TEST_F(WakeScenario, EachChangeEndsALongWait) {
  // The agents are traced: their turn lines say when they wait.
  env_["KIV_TRACE"] = "1";
  struct Case {
    const char* name;
    std::function<void(WakeScenario&, Child&)> before;  // with the agent started and waiting
    std::function<void(WakeScenario&, Child&)> change;
    std::optional<std::string> printed;  // the effect: a line on stdout, or else the end
  };
  const Case cases[] = {
      {"an already due alarm is scheduled", nullptr,
       [](WakeScenario&, Child&) {
         (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"),
                                                 new_alarm::now_secs() - 1, "due");
       },
       ">due</EVENT>"},
      {"the host becomes idle with a message waiting",
       [](WakeScenario& t, Child& agent) {
         fs::remove(t.perch("w1") / ".idle-ready");
         protocol::send_message(kiv::testing::test_home(), "w1", "b", "held");
         ASSERT_TRUE(eventually(
             [&] { return spool::count_pending("w1", t.home() / "vekery").value_or(0) == 1; }));
         // Spooled for the busy host, and then the agent waits again.
         ASSERT_TRUE(wait_turns_after(agent, "spooling a received message")) << agent.err();
       },
       [](WakeScenario& t, Child&) { write_file(t.perch("w1") / ".idle-ready", ""); },
       ">held</EVENT>"},
      {"another process puts a message straight into the spool", nullptr,
       [](WakeScenario& t, Child&) {
         ASSERT_TRUE(spool::spool_message("w1", "b", "straight in", t.home() / "vekery"));
       },
       ">straight in</EVENT>"},
      {"a stop marker appears", nullptr,
       [](WakeScenario& t, Child&) { write_file(t.perch("w1") / ".stop", ""); }, std::nullopt},
      {"the ready marker goes", nullptr,
       [](WakeScenario& t, Child&) { fs::remove(t.perch("w1") / "ready"); }, std::nullopt},
      {"a signoff file is dropped", nullptr,
       [](WakeScenario& t, Child&) { write_file(t.work() / ".claude" / "w1-signoff.md", "bye"); },
       std::nullopt},
#ifndef _WIN32  // links need rights a Windows user seldom has
      {"an alarm is scheduled after the pulse file was a link",
       [](WakeScenario& t, Child& agent) {
         write_file(t.work() / "elsewhere.json", "[]");
         fs::create_symlink(t.work() / "elsewhere.json", t.work() / "link");
         taken_in(agent, [&] { fs::rename(t.work() / "link", t.home() / "pulses" / "w1.json"); });
       },
       [](WakeScenario& t, Child&) {
         fs::remove(t.home() / "pulses" / "w1.json");
         (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"),
                                                 new_alarm::now_secs() - 1, "after the link");
       },
       ">after the link</EVENT>"},
#endif
      {"a signoff file is dropped into a folder made after the start",
       [](WakeScenario& t, Child& agent) {
         drop_folder_taken_in(agent, [&] { fs::remove_all(t.work() / ".claude"); });
       },
       [](WakeScenario& t, Child& agent) {
         // The drop is made once the agent watches the new folder: it sets the watch as the
         // folder's appearance wakes it.
         drop_folder_taken_in(agent, [&] { fs::create_directories(t.work() / ".claude"); });
         write_file(t.work() / ".claude" / "w1-signoff.md", "bye");
       },
       std::nullopt},
  };
  // Without an inotify instance (a user's agents beyond the system's 128) the agent looks at
  // each name when a wait ends: a change is seen within the interval, well before the full
  // turn that comes every two seconds.
  for (const bool by_looks : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (by_looks ? ", without inotify" : ""));
      fs::create_directories(work_ / ".claude");
      std::vector<std::string> args{"--interval-ms", by_looks ? "300" : kInterval};
      if (by_looks) args.push_back("--watch-by-looks");
      auto agent = start_agent("w1", args);
      ASSERT_TRUE(wait_turns_after(*agent, "READY:w1")) << agent->err();  // into the wait
      if (c.before) c.before(*this, *agent);
      const auto t0 = std::chrono::steady_clock::now();
      c.change(*this, *agent);
      if (c.printed) {
        EXPECT_TRUE(agent->wait_stdout(*c.printed, kPrompt)) << agent->out() << agent->err();
        write_file(perch("w1") / ".stop", "");
        EXPECT_EQ(agent->wait_exit(15s), 0);
      } else {
        EXPECT_EQ(agent->wait_exit(kPrompt), 0) << agent->err();
      }
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(took, by_looks ? scaled(1s) : scaled(kPrompt + 100ms));
      agent.reset();
      std::error_code ec;
      fs::remove(work_ / ".claude" / "w1-signoff.md", ec);
      fs::remove(perch("w1") / ".stop", ec);
    }
  }
}

// An agent that runs in its own home watches that folder twice: for itself, and for the drop
// folder to be made in it. Neither watch takes the other's place.
TEST_F(WakeScenario, ADropFolderMadeInTheHomeItselfIsSeen) {
  work_ = home_;
  fs::create_directories(work_);
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("w1", {"--interval-ms", kInterval});
  ASSERT_TRUE(wait_turns_after(*agent, "READY:w1")) << agent->err();  // into the wait
  taken_in(*agent, [&] { fs::create_directories(work_ / ".claude"); });
  write_file(work_ / ".claude" / "w1-signoff.md", "bye");
  EXPECT_EQ(agent->wait_exit(kPrompt), 0) << agent->err();
}

// An alarm already due when the agent starts is printed by its first turn, not after a wait.
TEST_F(WakeScenario, AnAlarmDueAtStartIsPrintedAtOnce) {
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), new_alarm::now_secs() - 5,
                                          "overdue");
  const auto t0 = std::chrono::steady_clock::now();
  auto agent = start_agent("w1", {"--interval-ms", kInterval});
  EXPECT_TRUE(agent->wait_stdout(">overdue</EVENT>", kPrompt)) << agent->err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(kPrompt + 2s));
}

// Without watches (or where they cannot be set) the interval still bounds every wait.
TEST_F(WakeScenario, WithoutWatchesTheIntervalStillFiresAndStops) {
  auto agent = start_agent("w1", {"--interval-ms", "300", "--no-watch"});
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), new_alarm::now_secs() - 1,
                                          "due");
  EXPECT_TRUE(agent->wait_stdout(">due</EVENT>", 5s)) << agent->err();
  write_file(perch("w1") / ".stop", "");
  EXPECT_EQ(agent->wait_exit(5s), 0);
}

// Without an inotify instance, a turn after a wait that found every name as it was only waits
// again, as with the watch: the spool, the markers and the folders are looked at by the full
// turn every two seconds, not at every interval.
TEST_F(WakeScenario, WithoutInotifyAQuietAgentOnlyWaits) {
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("w1", {"--interval-ms", "100", "--watch-by-looks", "--stats"});
  // Thirty turns of 100 ms: one full turn of the periodic kind comes among them.
  constexpr size_t kTurns = 30;
  ASSERT_TRUE(wait_turns_after(*agent, "READY:w1", kTurns, 10s)) << agent->err();
  write_file(perch("w1") / ".stop", "");
  ASSERT_EQ(agent->wait_exit(5s), 0);
#ifndef _WIN32  // the Windows watch has no such fallback
  EXPECT_NE(agent->err().find("WATCH-UNAVAILABLE:w1 the system gives no file watch"),
            std::string::npos)
      << agent->err();
#endif
  const auto stats = loop_stats(agent->err());
  ASSERT_TRUE(stats) << agent->err();
  // Of them the first, the stop's and one every two seconds look further.
  EXPECT_GE(stats->turns, kTurns);
  EXPECT_LT(stats->full_turns * 3, stats->turns) << agent->err();
}

// Changes to other files of the watched folders (the agent's own spool, say) do not turn the
// wait into a busy loop.
TEST_F(WakeScenario, OtherFilesOfTheWatchedFoldersDoNotEndTheWait) {
  auto agent = start_agent("w1", {"--interval-ms", "1000", "--stats"});
  // Turns per second are what is measured: the noise goes on for two seconds of the clock, not
  // for a number of turns (a busy loop would make those quickly).
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    write_file(perch("w1") / "noise", std::to_string(i));
    write_file(home_ / "pulses" / "other.json", "[]");
    write_file(work_ / ".claude" / "other-commune.md", "x");
    std::this_thread::sleep_for(5ms);  // the pace of the noise
  }
  write_file(perch("w1") / ".stop", "");
  ASSERT_EQ(agent->wait_exit(5s), 0);
  // About two turns a second; hundreds if every write had woken the loop.
  const auto stats = loop_stats(agent->err());
  ASSERT_TRUE(stats) << agent->err();
  EXPECT_LE(stats->turns, 8u);
}

// A turn takes in what its wait brought: a firing costs the turn that fires and the one the
// agent's own writes wake (its pulse file, its markers), and the turns after those only wait
// again. (The turn after them used to look at everything once more, as after every change.)
TEST_F(WakeScenario, AFiringCostsTwoTurnsThatDoMoreThanWait) {
  const int64_t now = new_alarm::now_secs();
  for (int i = 0; i < 3; ++i)
    (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), now + 2 + i,
                                            fmt::format("pulse {}", i));
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("w1", {"--interval-ms", "500", "--stats"});
  ASSERT_TRUE(agent->wait_stdout(">pulse 2</EVENT>", scaled(10s))) << agent->err();
  // After the last firing: the turn its own writes wake, and the one after it, whose wait ends
  // at the interval (where a turn that looked at everything once more would come).
  ASSERT_TRUE(wait_turns_after(*agent, "message=pulse 2", 3)) << agent->err();
  write_file(perch("w1") / ".stop", "");
  ASSERT_EQ(agent->wait_exit(scaled(5s)), 0);
  const auto stats = loop_stats(agent->err());
  ASSERT_TRUE(stats) << agent->err();
  // The first turn, two a firing, and the one the stop wakes: 8 (10 when the turn after a
  // change looked at everything once more, at the next interval). A periodic full turn that
  // saw nothing only waits again.
  EXPECT_LE(stats->full_turns, 8u) << agent->err();
  EXPECT_GE(stats->full_turns, 4u) << agent->err();  // each firing, the start and the stop
}

}  // namespace
}  // namespace kiv::testing
