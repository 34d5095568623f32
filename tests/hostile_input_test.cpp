// Inputs a hostile or unlucky environment hands an agent: none may kill, freeze or fool it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/os/files.hpp"
#include "common/protocol.hpp"
#include "support/agent_fixture.hpp"
#include "support/home.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

using HostileInput = AgentScenario;

constexpr auto kLong = 5s;

// Far-future alarms and deadlines beyond the clock mean "not yet", never an end.
TEST_F(HostileInput, FarFutureAlarmsAndHugeTimeoutsKeepTheAgentRunning) {
  const char* timeouts[] = {"10000000000", "18446744073709551615"};
  env_["KIV_TRACE"] = "1";
  for (const char* timeout : timeouts) {
    const std::string id = std::string("far-") + timeout;
    (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at(id), 9000000000000000000, "far");
    (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at(id), new_alarm::now_secs() - 1,
                                            "now");
    auto agent = start_agent(id, {"--timeout-secs", timeout});
    ASSERT_TRUE(agent->wait_stdout(">now</EVENT>", kLong)) << timeout << agent->err();
    (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at(id), new_alarm::now_secs() + 1,
                                            "soon");
    ASSERT_TRUE(agent->wait_stdout(">soon</EVENT>", kLong)) << timeout << agent->err();
    // Each turn looks at the exit deadline: a few more, and the agent is still there.
    EXPECT_TRUE(wait_more_turns(*agent, 3)) << timeout << agent->err();
    EXPECT_EQ(agent->wait_exit(0ms), std::nullopt) << timeout << agent->err();
    write_file(perch(id) / ".stop", "");
    EXPECT_EQ(agent->wait_exit(kLong), 0) << timeout << agent->err();
    EXPECT_EQ(agent->out().find("far"), std::string::npos);
  }
}

// A scheduler paused while it holds the pulse lock (Ctrl-Z) must not freeze the loop: messages
// and stop requests go on, and the alarm fires once the lock is free.
TEST_F(HostileInput, APausedSchedulerHoldingThePulseLockFreezesNothing) {
  const fs::path pulse = kiv::testing::agent_at("a1").pulse;
  auto agent = start_agent("a1");
  std::optional<os::FileLock> held;
  {
    // Waited for: the agent holds it for a moment at start-up, to clear killed writers'
    // temporaries.
    auto lock = os::FileLock::acquire_for(new_alarm::lock_path_for(pulse), scaled(2s));
    ASSERT_TRUE(lock.has_value()) << lock.error();
    held.emplace(std::move(*lock));
  }
  // What the paused scheduler had written before it stopped.
  write_file(pulse, R"([{"epoch":1,"message":"held"}])");
  protocol::send_message(kiv::testing::test_home(), "a1", "b", "still heard");
  ASSERT_TRUE(agent->wait_stdout(">still heard</EVENT>", kLong)) << agent->err();
  EXPECT_EQ(agent->out().find(">held</EVENT>"), std::string::npos);
  held.reset();
  ASSERT_TRUE(agent->wait_stdout(">held</EVENT>", kLong)) << agent->err();

  // (The agent removes the alarm from the file after its event, under the lock.)
  auto lock = os::FileLock::acquire_for(new_alarm::lock_path_for(pulse), scaled(2s));
  ASSERT_TRUE(lock.has_value());
  write_file(pulse, R"([{"epoch":2,"message":"after the stop"}])");
  const auto t0 = std::chrono::steady_clock::now();
  write_file(perch("a1") / ".stop", "");
  EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(2s));
  // Nothing lost: the alarm waits in the file for the next run.
  EXPECT_EQ(new_alarm::load_alarms(pulse).first,
            (std::vector<new_alarm::Alarm>{{2, "after the stop"}}));
}

// Every JSON file the agent reads may be nested far too deeply: the agent neither crashes nor
// destroys the file.
TEST_F(HostileInput, DeeplyNestedJsonIsUnreadableNotFatal) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const fs::path index = root_ / ".claude" / "plugins" / "installed_plugins.json";
  fs::create_directories(index.parent_path());
  fs::create_directories(perch("a1"));
  fs::create_directories(home_ / "pulses");
  const std::string pulse_text = R"([{"epoch":1,"message":"due"},)" + deep + "]";
  write_file(index, R"({"plugins":{"kiv@plumex":[{"installPath":)" + deep + "}]}}");
  write_file(perch("a1") / "info.json", R"({"vek_id":"a1","x":)" + deep + "}");
  write_file(kiv::testing::agent_at("a1").pulse, pulse_text);
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  // Turns that read the unreadable pulse file again each time; the first looked at the index.
  ASSERT_TRUE(wait_turns_after(*agent, "READY:a1", 5)) << agent->err();
  write_file(perch("a1") / ".stop", "");
  EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
  EXPECT_EQ(read_file(kiv::testing::agent_at("a1").pulse), pulse_text);
  EXPECT_EQ(agent->err().find("HANDOFF"), std::string::npos);
  // The scheduler moves the file aside rather than replacing it.
  auto r = run_child(vek({"schedule", "a1", "+100", "next"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(new_alarm::load_alarms(kiv::testing::agent_at("a1").pulse).first.size(), 1u);
}

// Ids that would clash with the home's own files or that some platform sharing the home
// cannot store are refused by every command before anything is made.
TEST_F(HostileInput, ReservedIdsAreRefusedBeforeAnythingIsMade) {
  const std::vector<std::string> ids = {
      ".registry",
      ".registry-wal",
      "CON",
      "nul.txt",
      "a.",
      "a ",
      "a|b",
#ifndef _WIN32
      // Not UTF-8. A Windows command line is UTF-16 and cannot carry these bytes at all.
      "caf\xE9",
#endif
  };
  for (const auto& id : ids) {
    const std::vector<std::vector<std::string>> commands = {
        {"poll", id, "--timeout-secs", "0"}, {"schedule", id, "+1", "x"}, {"send", id, "x"}};
    for (const auto& args : commands) {
      auto r = run_child(vek(args), kLong);
      EXPECT_EQ(r.code, 64) << args[0] << " " << id;
      EXPECT_NE(r.err.find("invalid agent id"), std::string::npos) << r.err;
    }
  }
  std::error_code ec;
  for (const char* folder : {"vekery", "pulses"})
    for (const auto& entry : fs::directory_iterator(home_ / folder, ec))
      ADD_FAILURE() << "made " << entry.path();
}

#ifndef _WIN32
// A file this system reads may be a FIFO, a device, a folder or huge: read without blocking,
// refused unless regular and small enough, and never destroyed.
TEST_F(HostileInput, FilesThatAreNotRegularOrAreHugeNeitherHangNorGrow) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool as_record = true;  // also made in place of info.json
    // Not a regular file or folder: the agent refuses to start with a line naming it (a FIFO
    // or a link in the home is never opened or followed); otherwise it runs.
    const char* refused = nullptr;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true,
       "is not a regular file or folder"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true,
       "is a link"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, false},
      {"huge",
       [](const fs::path& p) { write_file(p, "[" + std::string(os::kMaxReadBytes, ' ') + "]"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("odd-") + std::to_string(&c - cases);
    fs::create_directories(home_ / "pulses");
    fs::create_directories(perch(id));
    c.make(kiv::testing::agent_at(id).pulse);
    if (c.as_record) c.make(perch(id) / "info.json");
    if (c.refused) {
      auto r = run_child(vek({"poll", id, "--timeout-secs", "0"}), kLong);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find("The kiv home is not private: " + (perch(id) / "info.json").string() +
                           " " + c.refused),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(fs::exists(perch(id) / "ready"));
      fs::remove(perch(id) / "info.json");
      r = run_child(vek({"poll", id, "--timeout-secs", "0"}), kLong);
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_NE(r.err.find(kiv::testing::agent_at(id).pulse.string() + " " + c.refused),
                std::string::npos)
          << r.err;
    } else {
      auto agent = start_agent(id);
      protocol::send_message(kiv::testing::test_home(), id, "b", "heard");
      ASSERT_TRUE(agent->wait_stdout(">heard</EVENT>", kLong)) << agent->err();
      write_file(perch(id) / ".stop", "");
      EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
    }

    auto r = run_child(vek({"schedule", id, "+100", "kept"}), kLong);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("unreadable"), std::string::npos) << r.err;
    EXPECT_EQ(new_alarm::load_alarms(kiv::testing::agent_at(id).pulse).first.size(), 1u);
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(home_ / "pulses"))
      if (e.path().filename().string().starts_with(id + ".json.unreadable-")) ++aside;
    EXPECT_EQ(aside, 1u);
    if (c.refused) {  // with the odd file moved aside, the agent runs
      auto agent = start_agent(id);
      protocol::send_message(kiv::testing::test_home(), id, "b", "heard");
      ASSERT_TRUE(agent->wait_stdout(">heard</EVENT>", kLong)) << agent->err();
      write_file(perch(id) / ".stop", "");
      EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
    }
  }
}
#endif

// A due alarm that cannot fire (its lock file is a folder, its spool cannot be opened) is not
// held back in silence, nor told every turn: once, and it fires once the way is clear.
TEST_F(HostileInput, AFiringProblemThatStaysIsToldOnceAndTheAlarmWaits) {
  struct Case {
    const char* name;
    std::function<fs::path()> block;  // returns what to remove to clear the way
    const char* told;
  };
  const Case cases[] = {
      {"lock file is a folder",
       [&] {
         const fs::path lock = new_alarm::lock_path_for(kiv::testing::agent_at("a1").pulse);
         fs::remove(lock);
         fs::create_directories(lock);
         return lock;
       },
       "[FIRE-ERROR] cannot fire alarms for a1: cannot lock the pulse file"},
      {"spool is a folder",
       [&] {
         fs::create_directories(perch("a1") / "spool.db");
         return perch("a1") / "spool.db";
       },
       "[FIRE-ERROR] spool write failed for a1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    ASSERT_EQ(run_child(vek({"schedule", "a1", "+1", "due"}), kLong).code, 0);
    const fs::path blocker = c.block();
    env_["KIV_TRACE"] = "1";
    auto agent = start_agent("a1", {"--interval-ms", "50"});
    ASSERT_TRUE(agent->wait_stderr(c.told, kLong)) << agent->err();
    // Dozens more turns with the alarm due, each of which tries to fire it.
    ASSERT_TRUE(wait_more_turns(*agent, 24)) << agent->err();
    const std::string err = agent->err();
    size_t told = 0;
    for (size_t p = err.find(c.told); p != std::string::npos; p = err.find(c.told, p + 1)) ++told;
    EXPECT_EQ(told, 1u) << err;
    EXPECT_EQ(agent->out().find(">due</EVENT>"), std::string::npos);
    fs::remove_all(blocker);
    ASSERT_TRUE(agent->wait_stdout(">due</EVENT>", kLong)) << agent->err();
    // Its end is told, with how often it came up (in each of those turns: many times).
    ASSERT_TRUE(agent->wait_stderr("[FIRE-OK] a1: alarms fire again, after ", kLong));
    std::smatch times;
    const std::string said = agent->err();
    ASSERT_TRUE(std::regex_search(said, times, std::regex(R"(again, after (\d+) failed)")));
    EXPECT_GE(std::stoi(times[1]), 2) << said;
    write_file(perch("a1") / ".stop", "");
    EXPECT_EQ(agent->wait_exit(kLong), 0);
    const std::string out = agent->out();
    EXPECT_EQ(out.find(">due</EVENT>"), out.rfind(">due</EVENT>")) << out;
  }
}

}  // namespace
}  // namespace kiv::testing
