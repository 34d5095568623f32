// The vek agent run for real: alarms, delivery, drop files, stops and ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "common/os/files.hpp"
#include "common/os/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/vekery.hpp"
#include "common/version.hpp"
#include "support/agent_fixture.hpp"
#include "support/home.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

using PollScenario = AgentScenario;

constexpr auto kLong = 5s;
#ifdef _WIN32
constexpr bool kIsWindows = true;
#else
constexpr bool kIsWindows = false;
#endif

TEST_F(PollScenario, OverdueAlarmFiresAtStartUp) {
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), new_alarm::now_secs() - 5,
                                          "wake <up> & \"go\"");
  auto agent = start_agent("a1");
  ASSERT_TRUE(agent->wait_stdout("</EVENT>\n", kLong)) << agent->out();
  const std::regex line(
      R"(<EVENT type="alarm" target-time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d" )"
      R"(current-time="[^"]+">wake &lt;up&gt; &amp; &quot;go&quot;</EVENT>\n)");
  EXPECT_TRUE(std::regex_match(agent->out(), line)) << agent->out();
  EXPECT_EQ(read_file(home_ / "pulses" / "a1.json"), "[]");
}

// The agent's rewrite after a firing leaves the temporaries of killed writers alone (listing a
// folder of a thousand agents on every firing would cost more than the firing); it removes
// them when it starts.
TEST_F(PollScenario, StartUpRemovesTheTemporariesOfKilledWriters) {
  fs::create_directories(home_ / "pulses");
  const uint32_t gone = 2147483000;  // no such process
  ASSERT_FALSE(os::process_alive(gone));
  const fs::path dead = home_ / "pulses" / ("a1.json.tmp." + std::to_string(gone) + "-0-77");
  write_file(dead, "[]");
  auto agent = start_agent("a1");
  EXPECT_TRUE(eventually([&] { return !fs::exists(dead); }));
}

#ifndef _WIN32
// A wait for an alarm ends at the alarm's instant, however long the agent was stopped during
// it (SIGSTOP, a debugger): not that much later.
TEST_F(PollScenario, AStopDuringTheWaitDoesNotDelayTheAlarm) {
  using namespace std::chrono;
  auto agent = start_agent("a1", {"--interval-ms", "20000"});
  const int64_t due = new_alarm::now_secs() + 3;
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), due, "on time");
  const system_clock::time_point due_at{seconds(due)};
  // The wall clock is what is under test here: stopped before the alarm's instant, continued
  // after it.
  std::this_thread::sleep_until(due_at - 1200ms);
  agent->signal(SIGSTOP);
  std::this_thread::sleep_until(due_at + 300ms);  // the instant passes while it is stopped
  agent->signal(SIGCONT);
  ASSERT_TRUE(agent->wait_stdout(">on time</EVENT>", kLong)) << agent->err();
  const auto lines = agent->out_lines();
  ASSERT_FALSE(lines.empty());
  // Stopped 1.5 s with 1.2 s of the wait left: the old wait went on for that 1.2 s after SIGCONT.
  EXPECT_LT(lines.back().first, due_at + 300ms + scaled(500ms));
}
#endif

TEST_F(PollScenario, AlarmAddedWhileWaitingFiresWhenDue) {
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1", {"--stats"});
  // The idle marker comes before the start-up loads the pulse file: a write before that load
  // is no reload (under Wine it once was not). The first turn's wait comes after it.
  ASSERT_TRUE(wait_turns_after(*agent, "READY:a1")) << agent->err();
  const int64_t due = new_alarm::now_secs() + 1;
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), due, "later");
  ASSERT_TRUE(agent->wait_stdout(">later</EVENT>", kLong)) << agent->err();
  EXPECT_GE(new_alarm::now_secs(), due);
  // The turns after the firing, in which a reload of the loop's own rewrite would come.
  ASSERT_TRUE(wait_more_turns(*agent, 3)) << agent->err();
  write_file(perch("a1") / ".stop", "");
  ASSERT_EQ(agent->wait_exit(kLong), 0);
  // The scheduler's write is seen once; the loop's own rewrite after firing is not reloaded.
  const auto stats = loop_stats(agent->err());
  ASSERT_TRUE(stats) << agent->err();
  EXPECT_EQ(stats->reloads, 1u) << agent->err();
}

TEST_F(PollScenario, BusyHostGetsMessagesWhenIdleAgain) {
  auto agent = start_agent("a1");
  fs::remove(perch("a1") / ".idle-ready");
  protocol::send_message(kiv::testing::test_home(), "a1", "b-1", "while busy");
  // The loop spools it for the busy host.
  EXPECT_TRUE(
      eventually([&] { return spool::count_pending("a1", home_ / "vekery").value_or(0) == 1; }));
  EXPECT_EQ(agent->out(), "");
  write_file(perch("a1") / ".idle-ready", "");
  ASSERT_TRUE(agent->wait_stdout("</EVENT>\n", kLong));
  EXPECT_EQ(agent->out(), "<EVENT type=\"msg\" from=\"b-1\">while busy</EVENT>\n");
  EXPECT_TRUE(eventually([&] { return fs::exists(perch("a1") / ".idle-ready"); }));
}

// A message for a host that is not idle, which the agent cannot put into its spool (a full
// disk; here a spool held locked past the agent's wait): nothing is printed, and the sender gets
// it back and spools it itself once it can.
TEST_F(PollScenario, AMessageThatCannotWaitInTheSpoolGoesBackToItsSender) {
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  fs::remove(perch("a1") / ".idle-ready");
  auto held = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->exec("BEGIN EXCLUSIVE").has_value());
  Child sender(vek({"send", "a1", "held back"}));
  ASSERT_TRUE(agent->wait_stderr("handed back to its sender", 30s)) << agent->err();
  ASSERT_TRUE(held->exec("COMMIT").has_value());
  EXPECT_EQ(sender.wait_exit(30s), 0) << sender.err();
  EXPECT_EQ(agent->out(), "");
  EXPECT_FALSE(fs::exists(perch("a1") / ".idle-ready"));
  write_file(perch("a1") / ".idle-ready", "");
  ASSERT_TRUE(agent->wait_stdout("</EVENT>\n", kLong));
  EXPECT_EQ(agent->out(), "<EVENT type=\"msg\" from=\"\">held back</EVENT>\n");
}

// What waits for a host that never says idle again is printed after the spool timeout: a
// message, an alarm that fires while the host is busy, and one that fell due while no agent ran.
TEST_F(PollScenario, SpoolTimeoutDeliversToABusyHost) {
  struct Case {
    const char* name;
    std::function<void()> before_start;  // what waits already when the agent starts
    std::function<void()> after_start;   // what comes while it runs, the host busy
    const char* event;
  };
  const Case cases[] = {
      {"message", [] {},
       [&] { protocol::send_message(kiv::testing::test_home(), "a1", "", "waited"); },
       "<EVENT type=\"msg\" from=\"\">waited</EVENT>\n"},
      {"alarm fired while busy", [] {},
       [&] {
         ASSERT_TRUE(new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"),
                                                       new_alarm::now_secs(), "rang")
                         .has_value());
       },
       ">rang</EVENT>\n"},
      {"alarm due at start",
       [&] {
         ASSERT_TRUE(new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"),
                                                       new_alarm::now_secs() - 5, "overdue")
                         .has_value());
         ASSERT_EQ(run_child(vek({"busy", "a1"}), kLong).code, 0);
       },
       [] {}, ">overdue</EVENT>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    c.before_start();
    auto agent = start_agent("a1", {"--spool-timeout-ms", "400"});
    ASSERT_EQ(run_child(vek({"busy", "a1"}), kLong).code, 0);
    c.after_start();
    ASSERT_TRUE(agent->wait_stdout("</EVENT>\n", kLong)) << agent->err();
    EXPECT_TRUE(agent->out().ends_with(c.event)) << agent->out();
    // Standard error is collected on a thread of its own: wait for it rather than look.
    EXPECT_TRUE(agent->wait_stderr("TIMEOUT:a1 (5m spool timeout, delivering)", kLong));
    EXPECT_TRUE(eventually([&] { return fs::exists(perch("a1") / ".idle-ready"); }));
    write_file(perch("a1") / ".stop", "");
    EXPECT_EQ(agent->wait_exit(kLong), 0);
  }
}

TEST_F(PollScenario, IdleHostGetsQueuedThenReceivedInOrder) {
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  fs::remove(perch("a1") / ".idle-ready");
  ASSERT_TRUE(spool::spool_message("a1", "q", "first", home_ / "vekery"));
  ASSERT_TRUE(spool::spool_message("a1", "q", "second", home_ / "vekery"));
  // The agent has taken in the queue while the host was busy.
  ASSERT_TRUE(wait_more_turns(*agent, 2)) << agent->err();
  EXPECT_EQ(agent->out(), "");
  write_file(perch("a1") / ".idle-ready", "");
  protocol::send_message(kiv::testing::test_home(), "a1", "r", "third");
  ASSERT_TRUE(agent->wait_stdout(">third</EVENT>\n", kLong)) << agent->out();
  EXPECT_EQ(agent->out(),
            "<EVENT type=\"msg\" from=\"q\">first</EVENT>\n"
            "<EVENT type=\"msg\" from=\"q\">second</EVENT>\n"
            "<EVENT type=\"msg\" from=\"r\">third</EVENT>\n");
}

TEST_F(PollScenario, VekSendDeliversOverTheWire) {
  auto agent = start_agent("a1");
  auto r = run_child(vek({"send", "a1", "hi\nthere", "--from", "cli"}), kLong);
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(agent->wait_stdout("</EVENT>\n", kLong));
  EXPECT_EQ(agent->out(), "<EVENT type=\"msg\" from=\"cli\">hi<br>there</EVENT>\n");
  EXPECT_EQ(spool::peek_undelivered("a1", home_ / "vekery")->size(), 0u);
}

TEST_F(PollScenario, CommuneIsForwardedEveryTurnSignoffStops) {
  auto agent = start_agent("a1");
  write_file(work_ / ".claude" / "a1-commune.md", "talk");
  std::optional<std::vector<spool::SpoolRow>> forwarded;
  // Once per turn while the file exists.
  EXPECT_TRUE(eventually([&] {
    auto rows = spool::peek_undelivered("a1-psyche", home_ / "vekery");
    if (rows) forwarded = std::move(*rows);
    return forwarded && forwarded->size() >= 2;
  }));
  ASSERT_TRUE(forwarded.has_value());
  ASSERT_GE(forwarded->size(), 2u);
  EXPECT_EQ((*forwarded)[0].from_id, "a1");
  EXPECT_EQ((*forwarded)[0].body,
            "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" +
                vekery::normalize_path(fs::canonical(work_ / ".claude" / "a1-commune.md")) +
                "\" from=\"a1\"></EVENT>");
  EXPECT_FALSE(agent->wait_exit(0ms).has_value());

  fs::create_directories(perch("a1") / "inbox");
  write_file(perch("a1") / "inbox" / "x.msg", "");
  write_file(perch("a1") / ".has-messages", "");
  write_file(work_ / ".claude" / "a1-signoff.md", "bye");
  EXPECT_EQ(agent->wait_exit(kLong), 0);
  EXPECT_NE(agent->err().find("\u2716 STOP:a1 (signoff dropped)"), std::string::npos);
  for (const char* gone : {"ready", ".idle-ready", ".has-messages", "inbox/x.msg"})
    EXPECT_FALSE(fs::exists(perch("a1") / gone)) << gone;
  for (const char* kept : {"info.json", "status", "spool.db", "inbox"})
    EXPECT_TRUE(fs::exists(perch("a1") / kept)) << kept;
  EXPECT_EQ(registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt), std::nullopt);
  auto last = spool::peek_undelivered("a1-psyche", home_ / "vekery");
  EXPECT_NE(last->back().body.find("kind=\"signoff\""), std::string::npos);
}

TEST_F(PollScenario, StopConditionsEndWithTerminated) {
  struct Case {
    const char* name;
    std::function<void(AgentScenario&, Child&)> trigger;
    bool ready_after;
  };
  const Case cases[] = {
      {"stop file", [](AgentScenario& t, Child&) { write_file(t.perch("a1") / ".stop", ""); },
       false},
      {"ready removed", [](AgentScenario& t, Child&) { fs::remove(t.perch("a1") / "ready"); },
       false},
#ifndef _WIN32
      {"SIGINT", [](AgentScenario&, Child& c) { c.signal(SIGINT); }, false},
      {"SIGTERM", [](AgentScenario&, Child& c) { c.signal(SIGTERM); }, false},
      {"SIGHUP", [](AgentScenario&, Child& c) { c.signal(SIGHUP); }, false},
#endif
  };
  for (const auto& c : cases) {
    // ThreadSanitizer defers a signal from another process to a point of its own choosing,
    // which is not how the agent meets one in any other build; the signal cases prove
    // nothing about threads, so its build leaves them to the others.
    if (under_thread_sanitizer() && std::string(c.name).starts_with("SIG")) continue;
    auto agent = start_agent("a1");
    c.trigger(*this, *agent);
    EXPECT_EQ(agent->wait_exit(kLong), 0) << c.name;
    EXPECT_NE(agent->err().find("\x1b[36m\u2716 TERMINATED:a1\x1b[0m\n"), std::string::npos)
        << c.name << agent->err();
    EXPECT_EQ(fs::exists(perch("a1") / "ready"), c.ready_after) << c.name;
    EXPECT_FALSE(fs::exists(perch("a1") / ".stop")) << c.name;
    EXPECT_EQ(registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt), std::nullopt)
        << c.name;
  }
}

#ifndef _WIN32
// A wrapper may signal the agent the moment it reads READY: that is an orderly end too.
TEST_F(PollScenario, ASignalRightAfterReadyEndsInOrder) {
  if (under_thread_sanitizer()) GTEST_SKIP() << "signals from another process are deferred there";
  for (int sig : {SIGTERM, SIGHUP, SIGTERM, SIGHUP}) {
    Child agent(vek({"poll", "a1", "--interval-ms", "100"}));
    ASSERT_TRUE(agent.wait_stderr("READY:a1", kLong)) << agent.err();
    agent.signal(sig);
    EXPECT_EQ(agent.wait_exit(kLong), 0) << sig << agent.err();
    EXPECT_NE(agent.err().find("TERMINATED:a1"), std::string::npos) << sig << agent.err();
  }
}
#endif

// A killed agent leaves its ready marker behind; the next start still says READY (a wrapper
// waits for that line) and runs.
TEST_F(PollScenario, AStartAfterAKillSaysReady) {
  for (int i = 0; i < 2; ++i) {
    auto agent = start_agent("a1");
    ASSERT_TRUE(agent->wait_stderr("READY:a1", kLong)) << i << agent->err();
    ASSERT_TRUE(fs::exists(perch("a1") / "ready"));
    agent->kill();
    ASSERT_TRUE(agent->wait_exit(kLong).has_value());
    EXPECT_TRUE(fs::exists(perch("a1") / "ready"));  // left behind
  }
}

TEST_F(PollScenario, ExitDeadlineWritesPulseTrigger) {
  auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T\)\n)")))
      << r.out;
  EXPECT_EQ(registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt), std::nullopt);
  EXPECT_NE(read_file(perch("a1") / "info.json").find(R"("pid":"BUSY")"), std::string::npos);
  EXPECT_TRUE(fs::exists(perch("a1") / "ready"));
  EXPECT_FALSE(fs::exists(perch("a1") / ".idle-ready"));
}

// The running agent holds its perch's lock for its whole life; whoever cannot have it is a
// duplicate, whatever the record says.
TEST_F(PollScenario, DuplicateAgentIsRefused) {
  fs::create_directories(perch("a1"));
  const std::string me = std::to_string(os::current_pid());
  auto record = [](const std::string& pid) {
    return R"({"vek_id":"a1","started":"S","mode":"listen","pid":)" + pid +
           R"(,"session_id":"s","state":"listener"})";
  };
  {
    auto held = os::FileLock::acquire_for(perch("a1") / "agent.lock", 0ms);
    ASSERT_TRUE(held.has_value()) << held.error();
    // The pid is named from the record, else the registration, else the lock's holder (which
    // only Linux tells); a fresh start that the holder does not make way for is refused too.
    struct Case {
      std::string info_pid;
      bool registered;
      std::vector<std::string> extra;
      std::string named;
    };
    std::vector<Case> cases = {
        {me, false, {}, "pid " + me},
        {R"("BUSY")", true, {}, "pid " + me},
        {R"("BUSY")", false, {}, kIsWindows ? "pid unknown" : "pid " + me},
        {me, false, {"--fresh", "--takeover-wait-ms", "300"}, "pid " + me},
    };
    // A record naming another living process (pid 1) is not taken over the lock's holder.
    if (!kIsWindows) cases.push_back({"1", false, {}, "pid " + me});
    for (const auto& c : cases) {
      write_file(perch("a1") / "info.json", record(c.info_pid));
      if (c.registered)
        ASSERT_TRUE(registry::register_agent("a1", "127.0.0.1:9", home_ / "vekery"));
      else
        (void)registry::unregister_agent("a1", home_ / "vekery");
      std::vector<std::string> args{"poll", "a1"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      auto r = run_child(vek(args), kLong);
      EXPECT_EQ(r.code, 1) << c.info_pid;
      EXPECT_TRUE(r.err.ends_with("\x1b[31m\u26a0 DUPLICATE:a1 already has an active listener (" +
                                  c.named + ")\x1b[0m\n"))
          << c.info_pid << r.err;
      EXPECT_EQ(read_file(perch("a1") / "info.json"), record(c.info_pid));
      EXPECT_FALSE(fs::exists(perch("a1") / "ready"));
      EXPECT_FALSE(fs::exists(perch("a1") / ".stop"));  // the takeover's request is taken back
    }
    (void)registry::unregister_agent("a1", home_ / "vekery");
    // A handoff child runs while its parent holds the lock for it.
    env_["VEK_HANDOFF_CHILD"] = "";
    auto child = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
    EXPECT_EQ(child.code, 0) << child.err;
    env_.erase("VEK_HANDOFF_CHILD");
  }
  // A record naming a living process that holds no lock (pid 1 here, or this test) does not
  // stop a new agent.
  for (const uint32_t pid : {uint32_t{1}, os::current_pid()}) {
    write_file(perch("a1") / "info.json", record(std::to_string(pid)));
    auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
    EXPECT_EQ(r.code, 0) << pid << r.err;
  }
}

// Agents started at the same instant, or while the first is still delivering what was queued:
// one runs, every other one is a duplicate, and every alarm is printed once.
TEST_F(PollScenario, OnlyOneOfManySimultaneousAgentsRuns) {
  for (int i = 0; i < 50; ++i)
    protocol::send_message(kiv::testing::test_home(), "twin", "s", "queued " + std::to_string(i));
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("twin"), new_alarm::now_secs() - 1,
                                          "once");
  std::vector<std::unique_ptr<Child>> twins;
  for (int i = 0; i < 4; ++i)
    twins.push_back(std::make_unique<Child>(vek({"poll", "twin", "--interval-ms", "50"})));
  // Stop once three have been turned away and the one left has printed everything.
  EXPECT_TRUE(eventually(
      [&] {
        size_t ended = 0, printed = 0;
        for (auto& t : twins) {
          if (t->wait_exit(0ms)) ++ended;
          const std::string out = t->out();
          for (size_t p = out.find("</EVENT>"); p != std::string::npos;
               p = out.find("</EVENT>", p + 1))
            ++printed;
        }
        return ended >= 3 && printed >= 51;
      },
      10s));
  write_file(perch("twin") / ".stop", "");
  int ran = 0, refused = 0;
  std::string all;
  for (auto& t : twins) {
    const auto code = t->wait_exit(kLong);
    ASSERT_TRUE(code.has_value());
    if (t->err().find("DUPLICATE:twin") != std::string::npos) {
      EXPECT_EQ(*code, 1);
      ++refused;
    } else {
      EXPECT_EQ(*code, 0) << t->err();
      ++ran;
    }
    all += t->out();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused, 3);
  size_t alarms = 0;
  for (size_t p = all.find(">once</EVENT>"); p != std::string::npos;
       p = all.find(">once</EVENT>", p + 1))
    ++alarms;
  EXPECT_EQ(alarms, 1u) << all;
  for (int i = 0; i < 50; ++i)
    EXPECT_NE(all.find(">queued " + std::to_string(i) + "</EVENT>"), std::string::npos) << i;
}

TEST_F(PollScenario, StartUpRecordAndStatus) {
  env_["VEK_SESSION_ID"] = "";
  auto r =
      run_child(vek({"poll", "a1", "msg", "--live", "--psyche", "--timeout-secs", "0"}), kLong);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(read_file(perch("a1") / "status"),
                               std::regex(R"(STATUS:a1 pid=\d+ mode=msg)")));
  const std::string info = read_file(perch("a1") / "info.json");
  EXPECT_NE(info.find(R"("mode":"msg")"), std::string::npos);
  EXPECT_NE(info.find(R"("session_id":"")"), std::string::npos);
  EXPECT_NE(info.find(R"("state":"psyche")"), std::string::npos);
  EXPECT_EQ(info.find("\"cwd\""), std::string::npos);
  EXPECT_NE(info.find(R"("project_history":["work"])"), std::string::npos) << info;
}

TEST_F(PollScenario, QueuedMessagesAtStartUp) {
  const fs::path base = home_ / "vekery";
  ASSERT_TRUE(spool::spool_message("a1", "b", "one", base));
  ASSERT_TRUE(spool::spool_message("a1", "a", "two", base));
  ASSERT_TRUE(spool::spool_message("a1", "", "three", base));
  auto r = run_child(vek({"poll", "a1", "--once"}), kLong);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("DRAIN:3 queued messages (senders: a, b)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out,
            "<EVENT type=\"msg\" from=\"b\">one</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">two</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">three</EVENT>\n");
  EXPECT_NE(read_file(perch("a1") / "info.json").find(R"("pid":"BUSY")"), std::string::npos);
  EXPECT_EQ(registry::lookup_address("a1", base).value_or(std::nullopt),
            std::nullopt);  // never bound

  ASSERT_TRUE(spool::spool_message("a1", "", "x", base));
  ASSERT_TRUE(spool::spool_message("a1", "", "y", base));
  auto anon = run_child(vek({"poll", "a1", "--once"}), kLong);
  EXPECT_NE(anon.err.find("DRAIN:2 queued messages (senders: anonymous)"), std::string::npos);
  ASSERT_TRUE(spool::spool_message("a1", "", "single", base));
  auto one = run_child(vek({"poll", "a1", "--once"}), kLong);
  EXPECT_EQ(one.err.find("DRAIN:"), std::string::npos);
  EXPECT_EQ(one.out, "<EVENT type=\"msg\" from=\"\">single</EVENT>\n");
}

TEST_F(PollScenario, OnceEndsAfterTheFirstDeliveredBatch) {
  auto agent = start_agent("a1", {"--once"});
  protocol::send_message(kiv::testing::test_home(), "a1", "s", "only");
  EXPECT_EQ(agent->wait_exit(kLong), 0);
  EXPECT_EQ(agent->out(), "<EVENT type=\"msg\" from=\"s\">only</EVENT>\n");
  EXPECT_EQ(registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt), std::nullopt);
  EXPECT_NE(read_file(perch("a1") / "info.json").find(R"("pid":"BUSY")"), std::string::npos);
  EXPECT_FALSE(fs::exists(perch("a1") / ".idle-ready"));
}

// A fresh start takes the id over: the running agent stops in order, what waited for it is
// printed by the new one.
TEST_F(PollScenario, AFreshStartTakesTheIdOver) {
  auto old = start_agent("a1");
  fs::remove(perch("a1") / ".idle-ready");
  protocol::send_message(kiv::testing::test_home(), "a1", "s", "kept");
  ASSERT_TRUE(
      eventually([&] { return spool::count_pending("a1", home_ / "vekery").value_or(0) == 1; }));
  auto fresh =
      start_agent("a1", {"--fresh", "--takeover-wait-ms", std::to_string(scaled(10s).count())});
  EXPECT_EQ(old->wait_exit(kLong), 0) << old->err();
  EXPECT_TRUE(old->err().find("TERMINATED:a1") != std::string::npos) << old->err();
  EXPECT_TRUE(fresh->wait_stderr(
      "TAKEOVER:a1 the agent that ran it (pid " + std::to_string(old->pid()) + ") stopped", kLong))
      << fresh->err();
  ASSERT_TRUE(fresh->wait_stdout(">kept</EVENT>\n", kLong)) << fresh->err();
  EXPECT_EQ(old->out(), "");
  EXPECT_FALSE(fs::exists(perch("a1") / ".stop"));
  write_file(perch("a1") / ".stop", "");
  EXPECT_EQ(fresh->wait_exit(kLong), 0);
}

// A stop request belongs to whoever still waits for it: one requester that gives up does not
// take back another's; and one that nobody waits for any more does not stop the next agent.
TEST_F(PollScenario, StopRequestsOutliveARequesterThatGaveUp) {
  fs::create_directories(perch("a1"));
  write_file(perch("a1") / ".stop", "");
  {
    auto agent = start_agent("a1");
    protocol::send_message(kiv::testing::test_home(), "a1", "s", "still here");
    ASSERT_TRUE(agent->wait_stdout(">still here</EVENT>", kLong)) << agent->err();
    EXPECT_EQ(agent->err().find("TERMINATED"), std::string::npos) << agent->err();
    ASSERT_EQ(run_child(vek({"stop", "a1"}), kLong).code, 0);
  }
#ifndef _WIN32
  auto agent = start_agent("a1");
  agent->signal(SIGSTOP);  // a hung agent: it takes no request while stopped
  Child stop(vek({"stop", "a1", "--wait-secs",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(30s).count())}));
  // The fresh start comes once the stop's request is there (written when it found the agent).
  ASSERT_TRUE(eventually([&] { return fs::exists(perch("a1") / ".stop"); })) << stop.err();
  auto fresh = run_child(vek({"poll", "a1", "--fresh", "--takeover-wait-ms", "300"}), kLong);
  EXPECT_EQ(fresh.code, 1) << fresh.err;
  EXPECT_NE(fresh.err.find("DUPLICATE:a1 already has an active listener (pid " +
                           std::to_string(agent->pid()) + ")"),
            std::string::npos)
      << fresh.err;
  agent->signal(SIGCONT);
  EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
  EXPECT_EQ(stop.wait_exit(kLong), 0) << stop.err();
  EXPECT_EQ(stop.out(), "stopped a1\n");
#endif
}

// vek busy holds every event back until vek idle: set before the agent starts (its start-up
// delivery waits too), against the agent's own idle marker after a batch, and against a batch
// being printed (busy returns only once it has ended).
TEST_F(PollScenario, TheHostSaysIdleAndBusy) {
  const fs::path base = home_ / "vekery";
  auto host = [&](const char* state) { return run_child(vek({state, "a1"}), kLong); };
  auto host_field = [&] {
    const std::string json = run_child(vek({"agents", "--json"}), kLong).out;
    const auto at = json.find("\"host\":\"");
    return at == std::string::npos ? json : json.substr(at + 8, 4);
  };
  ASSERT_EQ(host("busy").code, 0);
  EXPECT_EQ(host_field(), "busy");
  ASSERT_TRUE(spool::spool_message("a1", "q", "queued", base));
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  ASSERT_TRUE(wait_turns_after(*agent, "READY:a1", 3)) << agent->err();
  EXPECT_EQ(agent->out(), "");
  EXPECT_EQ(host_field(), "busy");

  ASSERT_EQ(host("idle").code, 0);
  ASSERT_TRUE(agent->wait_stdout(">queued</EVENT>\n", kLong)) << agent->err();
  // The agent marks the host idle again once the batch has been printed and marked.
  EXPECT_TRUE(eventually([&] { return host_field() == "idle"; })) << host_field();

  ASSERT_EQ(host("busy").code, 0);
  protocol::send_message(kiv::testing::test_home(), "a1", "s", "while busy");
  EXPECT_TRUE(eventually([&] { return spool::count_pending("a1", base).value_or(0) == 1; }));
  // The marker an agent writes back after a batch does not undo the host's word.
  write_file(perch("a1") / ".idle-ready", "");
  ASSERT_TRUE(wait_more_turns(*agent, 2)) << agent->err();
  EXPECT_EQ(agent->out(), "<EVENT type=\"msg\" from=\"q\">queued</EVENT>\n");

  ASSERT_EQ(host("idle").code, 0);
  ASSERT_TRUE(agent->wait_stdout(">while busy</EVENT>\n", kLong)) << agent->err();

  {
    // A batch being printed (its lock held): vek busy waits for its end.
    auto printing = std::make_optional(os::FileLock::acquire(perch("a1") / "print.lock"));
    ASSERT_TRUE(*printing);
    Child busy(vek({"busy", "a1"}));
    // Its busy marker is written before it takes the lock.
    ASSERT_TRUE(eventually([&] { return fs::exists(perch("a1") / ".busy"); })) << busy.err();
    // The batch goes on for 300 ms more, and busy must not end within it (no state of its own
    // says it is waiting; its exit, which would come at once, is what is watched for).
    EXPECT_FALSE(busy.wait_exit(300ms).has_value());
    printing.reset();
    EXPECT_EQ(busy.wait_exit(kLong), 0) << busy.err();
  }
  protocol::send_message(kiv::testing::test_home(), "a1", "s", "held");
  ASSERT_TRUE(wait_more_turns(*agent, 2)) << agent->err();
  EXPECT_EQ(agent->out().find("held"), std::string::npos);
}

// Usage errors exit 64 (EX_USAGE), one line and a pointer to the help; 2 and 42 stay the
// handoff's own codes.
TEST_F(PollScenario, UsageErrorsExitWith64) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nope"},
      {"poll"},
      {"poll", "a1", "--interval-ms", "x"},
      {"schedule", "a1", "soon", "m"},
      {"schedule", "a1", "1800", "m"},
      {"schedule", "a1", "@100", "m"},
      {"schedule", "a1", "2020-01-01T00:00Z", "m"},
      {"schedule", "a1", "253402300800", "m"},
      {"schedule", "a1", "+5", "m", "--every", "0s"},
      {"schedule", "a1", "+5", "m", "--every", "often"},
      {"schedule", "a1", "+5", "m", "--every", ""},
      {"schedule", "a1", "+5", "m", "--every", "36600d1s"},
      {"poll", "a1", "--interval-ms", "-1"},
      {"send", "a1"},
      {"alarms", "a1", "extra"},
      {"cancel", "a1"},
      {"cancel", "a1", "--match", ""},
      {"cancel", "a1", "k2m4p", "--all"},
      {"cancel", "a1", "k2m4p", "--match", "x"},
      {"schedule", "a1", "+5", "m", "--on", "funday"},
      {"schedule", "a1", "+5", "m", "--on", "mon", "--every", "2d"},
      {"schedule", "a1", "+5", "m", "--on", "mon", "--every", "1h"},
      {"schedule", "a1", "+5", "m", "--every", "1d12h"},
      {"snooze", "a1", "k2m4p"},
      {"snooze", "a1", "k2m4p", "1800"},
      {"forget"},
      {"cancel", "a1", "--all", "--match", "x"},
      {"stop", "a1", "--wait-secs", "-1"},
      {"busy"},
      {"idle", "../x"},
      {"idle", "a1", "b1"},
      {"stop", "CON"},
      {"agents", "extra"}};
  for (const auto& args : cases) {
    auto r = run_child(vek(args), kLong);
    EXPECT_EQ(r.code, 64) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("see 'vek --help'"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Unknown words are named, help is at hand, and a bad number takes one short line.
  struct Said {
    std::vector<std::string> args;
    int code;
    const char* out;  // on stdout for 0, on stderr otherwise
  };
  const Said said[] = {
      {{"pol"}, 64, "vek: unknown command 'pol' (did you mean 'poll'?) (see 'vek --help')\n"},
      {{"shedule", "a1"}, 64, "unknown command 'shedule' (did you mean 'schedule'?)"},
      {{"ag"}, 64, "(did you mean 'agents'?)"},
      {{"frobnicate"}, 64, "vek: unknown command 'frobnicate' (see 'vek --help')\n"},
      {{"help"}, 0, "snooze"},
      {{"help", "stop"}, 0, "--wait-secs"},
      {{"help", "stpo"}, 64, "unknown command 'stpo' (did you mean 'stop'?)"},
      {{"stop", "a1", "--wait-secs", "-1"},
       64,
       "vek: --wait-secs: '-1' is not a whole number of seconds (0 or more) (see 'vek --help')\n"},
      {{"stop", "a1", "--wait-secs", "abc"}, 64, "'abc' is not a whole number of seconds"},
      {{"poll", "a1", "--interval-ms", "1e3"}, 64, "'1e3' is not a whole number of milliseconds"},
      {{"schedule", "a1", "+1h", "m", "--evry", "1d"}, 64, "(did you mean '--every'?)"},
      {{"cancel", "a1", "--al"}, 64, "(did you mean '--all'?)"},
      {{"schedule", "a1", "+1h", "m", "--now", "5"}, 64, "--now requires --dry-run"},
      // The word after the id is the run mode the record keeps: an option's name there was
      // meant as the option, and starts no agent.
      {{"poll", "a1", "once", "--timeout-secs", "0"},
       64,
       "vek: stray word 'once' after the id (did you mean '--once'? a word there is the run mode "
       "the agent's record keeps) (see 'vek --help')\n"},
      {{"poll", "a1", "Fresh", "--timeout-secs", "0"}, 64, "stray word 'Fresh' after the id"},
      {{"poll", "a1", "no-watch", "--timeout-secs", "0"}, 64, "(did you mean '--no-watch'?"},
      {{"poll", "a1", "msg", "--timeout-secs", "0"}, 0, "PULSE_TRIGGER ("},
  };
  for (const auto& c : said) {
    auto r = run_child(vek(c.args), kLong);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.out), std::string::npos)
        << ::testing::PrintToString(c.args) << r.out << r.err;
  }
  // An id that names nothing of the home is said as a likely typo, whatever the command does
  // with it; one that has alarms, or has run, is not.
  const std::vector<std::string> typos[] = {{"alarms", "nobdy"},
                                            {"idle", "dmeo"},
                                            {"cancel", "nosuch", "--all"},
                                            {"stop", "zz"},
                                            {"schedule", "nobdy2", "+1h", "m"}};
  for (const auto& args : typos) {
    auto r = run_child(vek(args), kLong);
    EXPECT_NE(r.err.find("vek: no agent " + args[1] + " has ever run here"), std::string::npos)
        << ::testing::PrintToString(args) << r.err;
  }
  auto known = run_child(vek({"alarms", "nobdy2"}), kLong);
  EXPECT_EQ(known.err, "") << known.err;
  // Status lines in colour, unless NO_COLOR asks for none.
  for (const char* no_color : {"", "1"}) {
    auto opts = vek({"poll", "nc", "--timeout-secs", "0"});
    opts.env["NO_COLOR"] = std::string(no_color);
    auto r = run_child(opts, kLong);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("READY:nc"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b') == std::string::npos, *no_color != '\0') << r.err;
  }
  // What was typed comes back as text: no escape sequence reaches the terminal.
  auto r = run_child(vek({"schedule", "a1", "\x1b]0;owned\x07\x1b[31m", "m"}), kLong);
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\\x1b]0;owned\\x07"), std::string::npos) << r.err;
  auto version = run_child(vek({"--version"}), kLong);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("vek ") + kiv::kVersion + "\n");
  auto help = run_child(vek({"poll", "--help"}), kLong);
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--interval-ms"), std::string::npos);
}

TEST_F(PollScenario, ScheduleAcceptsEpochAndRelative) {
  EXPECT_EQ(run_child(vek({"schedule", "a1", "@100", "abs", "--allow-past"}), kLong).code, 0);
  const int64_t before = new_alarm::now_secs();
  EXPECT_EQ(run_child(vek({"schedule", "a1", "+60", "rel"}), kLong).code, 0);
  auto [alarms, t] = new_alarm::load_alarms(home_ / "pulses" / "a1.json");
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0], (new_alarm::Alarm{100, "abs", {}, {}}));
  EXPECT_GE(alarms[1].epoch, before + 60);
  EXPECT_LE(alarms[1].epoch, new_alarm::now_secs() + 60);
}

}  // namespace
}  // namespace kiv::testing
