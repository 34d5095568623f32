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

TEST_F(WakeScenario, EachChangeEndsALongWait) {
  struct Case {
    const char* name;
    std::function<void(WakeScenario&)> before;  // with the agent started and waiting
    std::function<void(WakeScenario&)> change;
    std::optional<std::string> printed;  // the effect: a line on stdout, or else the end
  };
  const Case cases[] = {
      {"an already due alarm is scheduled", nullptr,
       [](WakeScenario&) { (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), new_alarm::now_secs() - 1, "due"); },
       ">due</EVENT>"},
      {"the host becomes idle with a message waiting",
       [](WakeScenario& t) {
         fs::remove(t.perch("w1") / ".idle-ready");
         protocol::send_message(kiv::testing::test_home(), "w1", "b", "held");
         ASSERT_TRUE(eventually(
             [&] { return spool::count_pending("w1", t.home() / "vekery").value_or(0) == 1; }));
       },
       [](WakeScenario& t) { write_file(t.perch("w1") / ".idle-ready", ""); },
       ">held</EVENT>"},
      {"another process puts a message straight into the spool", nullptr,
       [](WakeScenario& t) {
         ASSERT_TRUE(spool::spool_message("w1", "b", "straight in", t.home() / "vekery"));
       },
       ">straight in</EVENT>"},
      {"a stop marker appears", nullptr,
       [](WakeScenario& t) { write_file(t.perch("w1") / ".stop", ""); }, std::nullopt},
      {"the ready marker goes", nullptr,
       [](WakeScenario& t) { fs::remove(t.perch("w1") / "ready"); }, std::nullopt},
      {"a signoff file is dropped", nullptr,
       [](WakeScenario& t) { write_file(t.work() / ".claude" / "w1-signoff.md", "bye"); },
       std::nullopt},
#ifndef _WIN32  // links need rights a Windows user seldom has
      {"an alarm is scheduled after the pulse file was a link",
       [](WakeScenario& t) {
         write_file(t.work() / "elsewhere.json", "[]");
         fs::create_symlink(t.work() / "elsewhere.json", t.work() / "link");
         fs::rename(t.work() / "link", t.home() / "pulses" / "w1.json");
       },
       [](WakeScenario& t) {
         fs::remove(t.home() / "pulses" / "w1.json");
         (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), new_alarm::now_secs() - 1, "after the link");
       },
       ">after the link</EVENT>"},
#endif
      {"a signoff file is dropped into a folder made after the start",
       [](WakeScenario& t) { fs::remove_all(t.work() / ".claude"); },
       [](WakeScenario& t) {
         fs::create_directories(t.work() / ".claude");
         std::this_thread::sleep_for(100ms);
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
      if (c.before) c.before(*this);
      std::this_thread::sleep_for(300ms);  // into the wait
      const auto t0 = std::chrono::steady_clock::now();
      c.change(*this);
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
  auto agent = start_agent("w1", {"--interval-ms", kInterval});
  std::this_thread::sleep_for(300ms);  // into the wait
  fs::create_directories(work_ / ".claude");
  std::this_thread::sleep_for(100ms);
  write_file(work_ / ".claude" / "w1-signoff.md", "bye");
  EXPECT_EQ(agent->wait_exit(kPrompt), 0) << agent->err();
}

// An alarm already due when the agent starts is printed by its first turn, not after a wait.
TEST_F(WakeScenario, AnAlarmDueAtStartIsPrintedAtOnce) {
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), new_alarm::now_secs() - 5, "overdue");
  const auto t0 = std::chrono::steady_clock::now();
  auto agent = start_agent("w1", {"--interval-ms", kInterval});
  EXPECT_TRUE(agent->wait_stdout(">overdue</EVENT>", kPrompt)) << agent->err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(kPrompt + 2s));
}

// Without watches (or where they cannot be set) the interval still bounds every wait.
TEST_F(WakeScenario, WithoutWatchesTheIntervalStillFiresAndStops) {
  auto agent = start_agent("w1", {"--interval-ms", "300", "--no-watch"});
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), new_alarm::now_secs() - 1, "due");
  EXPECT_TRUE(agent->wait_stdout(">due</EVENT>", 5s)) << agent->err();
  write_file(perch("w1") / ".stop", "");
  EXPECT_EQ(agent->wait_exit(5s), 0);
}

// Without an inotify instance, a turn after a wait that found every name as it was only waits
// again, as with the watch: the spool, the markers and the folders are looked at by the full
// turn every two seconds, not at every interval.
TEST_F(WakeScenario, WithoutInotifyAQuietAgentOnlyWaits) {
  auto agent = start_agent("w1", {"--interval-ms", "100", "--watch-by-looks", "--stats"});
  std::this_thread::sleep_for(3s);
  write_file(perch("w1") / ".stop", "");
  ASSERT_EQ(agent->wait_exit(5s), 0);
#ifndef _WIN32  // the Windows watch has no such fallback
  EXPECT_NE(agent->err().find("WATCH-UNAVAILABLE:w1 the system gives no file watch"),
            std::string::npos)
      << agent->err();
#endif
  const auto stats = loop_stats(agent->err());
  ASSERT_TRUE(stats) << agent->err();
  // About thirty turns; of them the first, the stop's and one every two seconds look further.
  EXPECT_GE(stats->turns, 10u);
  EXPECT_LT(stats->full_turns * 3, stats->turns) << agent->err();
}

// Changes to other files of the watched folders (the agent's own spool, say) do not turn the
// wait into a busy loop.
TEST_F(WakeScenario, OtherFilesOfTheWatchedFoldersDoNotEndTheWait) {
  auto agent = start_agent("w1", {"--interval-ms", "1000", "--stats"});
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    write_file(perch("w1") / "noise", std::to_string(i));
    write_file(home_ / "pulses" / "other.json", "[]");
    write_file(work_ / ".claude" / "other-commune.md", "x");
    std::this_thread::sleep_for(5ms);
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
    (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("w1"), now + 2 + i, fmt::format("pulse {}", i));
  auto agent = start_agent("w1", {"--interval-ms", "500", "--stats"});
  ASSERT_TRUE(agent->wait_stdout(">pulse 2</EVENT>", scaled(10s))) << agent->err();
  std::this_thread::sleep_for(300ms);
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
