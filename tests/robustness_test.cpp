// Never lose an alarm, never stall, refuse bad input.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "common/types.hpp"
#include "common/vekery.hpp"
#include "support/agent_fixture.hpp"
#include "support/home.hpp"
#include "support/net_util.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
using new_alarm::Alarm;
using new_alarm::now_secs;

class PulseRaceTest : public TempHome {
 protected:
  fs::path pulse() { return kiv::testing::agent_at("a1").pulse; }
};

TEST_F(PulseRaceTest, FiringKeepsEverythingElseInTheFile) {
  fs::create_directories(home_ / "pulses");
  const int64_t later = now_secs() + 1000;
  // Two entries are due and equal in epoch and message, though only one has a purpose. The bare 5
  // and the epoch given as a string are not alarms, but they belong to the file and must outlive
  // the rewrite. Doubled braces are how fmt writes a single one.
  write_file(pulse(), fmt::format(R"([{{"epoch":1,"message":"a","purpose":"a"}},5,)"
                                  R"({{"epoch":{},"message":"b","purpose":"b"}},)"
                                  R"({{"epoch":1,"message":"a"}},{{"epoch":"1","message":"a"}}])",
                                  later));
  auto cache = new_alarm::load_alarms(pulse()).first;
  auto stamp = kiv::testing::drain(cache, "a1");
  // The drain changes the cache it is given: the fired alarms are gone and the later one stays.
  EXPECT_EQ(cache, (std::vector<Alarm>{{later, "b"}}));
  EXPECT_EQ(nlohmann::json::parse(read_file(pulse())),
            nlohmann::json::parse(fmt::format(R"([5,{{"epoch":{},"message":"b","purpose":"b"}},)"
                                              R"({{"epoch":"1","message":"a"}}])",
                                              later)));
  // The returned stamp describes the file after the drain's own write. With an older one, a caller
  // that compares stamps would take that write for somebody else's change.
  EXPECT_EQ(stamp, os::file_stamp(pulse()));
  // Two alarms with the same epoch and message are two alarms.
  const auto rows = spool::peek_undelivered("a1", home_ / "vekery").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, rows[1].body);
  EXPECT_TRUE(rows[0].body.ends_with("): a"));
}

TEST_F(PulseRaceTest, AlarmScheduledAfterTheLoadSurvivesTheDrain) {
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), now_secs() - 1, "due");
  auto [cache, t] = new_alarm::load_alarms(pulse());
  // Another scheduler writes after the loop loaded its cache.
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), now_secs() + 100,
                                          "late-comer");
  // The cache knows only "due", while the file also holds "late-comer". Writing the cache back
  // would lose the new alarm, so the drain has to work from the file as it is now and bring the
  // cache up to date with it.
  auto stamp = kiv::testing::drain(cache, "a1");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(*stamp, os::file_stamp(pulse()));
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].message, "late-comer");
  EXPECT_EQ(new_alarm::load_alarms(pulse()).first, cache);
}

TEST_F(PulseRaceTest, ReplacementsWithinOneClockTickAreStillSeen) {
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), 1, "x");
  const auto first = os::file_stamp(pulse());
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), 2,
                                          "y");  // very likely the same mtime tick
  // Two writes this close together can carry the same modification time, so the stamp must depend
  // on more than that.
  EXPECT_NE(first, os::file_stamp(pulse()));
}

TEST_F(PulseRaceTest, ConcurrentSchedulersLoseNothing) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      // Every call changes one shared file. Without a lock around reading and writing, one thread
      // would overwrite another's entry and fewer than 4 * 50 = 200 would remain. The alarms are
      // long due but stay, as nothing drains them here.
      for (int i = 0; i < 50; ++i)
        (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), 1,
                                                fmt::format("w{}-{}", w, i));
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(new_alarm::load_alarms(pulse()).first.size(), 200u);
}

// Writers that meet at a spool nobody has made yet (an agent starting while a message comes
// in): each one's message is stored, none is refused as "database is locked".
TEST_F(PulseRaceTest, WritersMeetingAtANewSpoolAllStoreTheirMessage) {
  const fs::path base = home_ / "vekery";
  constexpr int kWriters = 6;
  // A spool is new only once, so each round uses an id of its own to meet that moment again.
  for (int round = 0; round < 20; ++round) {
    const std::string id = fmt::format("s{}", round);
    std::atomic<int> ready{0};
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        // Each thread reports in and then spins until all six are there, so that their first calls
        // fall as close together as possible.
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        auto r = spool::spool_message(id, "w", fmt::format("m{}", w), base);
        if (!r) failures[w] = r.error().message;
      });
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], "") << id << " writer " << w;
    EXPECT_EQ(spool::count_pending(id, base).value_or(0), kWriters) << id;
  }
}

// --- agent ids ---

TEST(AgentIds, WhatCanBeAPathComponent) {
  // 200 bytes is the longest id allowed. Windows device names are refused in any case and with an
  // extension, also when blanks stand before the dot. The bytes C2 B9 and C2 B3 are the
  // superscript digits one and three, which Windows treats as port digits as well. "com0", "com10"
  // and "console" are no device names and pass. The id with a zero byte gives its length, since
  // the literal would otherwise end after "a".
  const std::pair<std::string, bool> cases[] = {
      {"a1", true},
      {"mid-iter-123-1797332534141049302", true},
      {"a1-psyche", true},
      {std::string(200, 'x'), true},
      {std::string(201, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {".registry", false},
      {".registry-wal", false},
      {".hidden", false},
      {"a.b", true},
      {"a.", false},
      {"a ", false},
      {"a b", true},
      {"a/b", false},
      {"a\\b", false},
      {"c:", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\x7f", false},
      {"caf\xC3\xA9", true},
      {"caf\xE9", false},        // Latin-1, not UTF-8
      {"\xED\xA0\x80x", false},  // an encoded surrogate
      {"CON", false},
      {"con", false},
      {"nul.txt", false},
      {"Com1", false},
      {"lpt9.json", false},
      {"com0", true},
      {"COM\xC2\xB9", false},
      {"lpt\xC2\xB3.txt", false},
      {"CONIN$", false},
      {"conout$", false},
      {"nul .txt", false},
      {"com10", true},
      {"console", true},
      {"aux-1", true},
  };
  // agent_id_problem returns a description of the problem, so an empty result means that the id
  // can be used. PrintToString makes control bytes readable in a failure message.
  for (const auto& [id, ok] : cases)
    EXPECT_EQ(!vekery::agent_id_problem(id).has_value(), ok) << ::testing::PrintToString(id);
}

class BadIdTest : public TempHome {};

TEST_F(BadIdTest, StoresAndPathsRefuseWithoutTouchingTheDisk) {
  const fs::path base = vekery::vekery_folder(kiv::testing::test_home());
  // From the vekery folder "../escape" would lead to home_ / "escape", which is looked for after
  // the loop.
  for (const std::string id : {"..", "../escape", "a/b", ""}) {
    auto r = spool::spool_message(id, "", "x", base);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_NE(r.error().message.find("invalid agent id"), std::string::npos);
    EXPECT_FALSE(kiv::testing::take_delivery(id, base).has_value());
    EXPECT_FALSE(registry::register_agent(id, "127.0.0.1:1", base).has_value());
    EXPECT_EQ(registry::lookup_address(id, base).value_or(std::nullopt), std::nullopt);
    // agent_paths throws, while the spool and the registry return an error, so its callers need a
    // different kind of handling.
    EXPECT_THROW((void)vekery::agent_paths(home_, id), Fatal) << id;
    // This call hands back no error that could be checked: it must neither throw nor write, and
    // the message is gone.
    protocol::send_message(kiv::testing::test_home(), id, "", "dropped");
  }
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(home_ / "escape"));
  EXPECT_FALSE(fs::exists(home_ / "vekery" / "spool.db"));
  EXPECT_FALSE(fs::exists(home_ / "vekery" / "a"));
  EXPECT_TRUE(!fs::exists(home_ / "pulses") || fs::is_empty(home_ / "pulses"));
}

// --- the real agent under load and abuse ---

using AgentRobustness = AgentScenario;

TEST_F(AgentRobustness, FourSchedulersAThousandAlarmsEachFiredOnce) {
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1", {"--interval-ms", "50"});
  fs::remove(perch("a1") / ".idle-ready");  // keep the pulses in the spool to count them
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < 4; ++w) {
    // Half of the alarms are due at once and half two seconds later, so the agent removes fired
    // ones from the file while the writers are still adding to it.
    const std::string when = w % 2 == 0 ? "+0" : "+2";
    // The writers are processes and not threads, so what keeps them apart must work between
    // processes.
    writers.push_back(
        std::make_unique<Child>(schedule_many("a1", when, "w" + std::to_string(w), 250)));
  }
  for (auto& w : writers) ASSERT_EQ(w->wait_exit(120s), 0);

  auto pulse_bodies = [&] {
    std::vector<std::string> out;
    auto conn = db::Database::open(perch("a1") / "spool.db");
    // A database that cannot be opened counts as empty, which the waiting code takes as "not yet"
    // and tries again.
    if (!conn) return out;
    auto st = conn->prepare("SELECT body FROM messages WHERE body LIKE 'TIMED PULSE %'");
    while (st && st->step() == db::Step::row) out.push_back(st->text(0));
    return out;
  };
  // The wait accepts more than 1000, so that a double firing is reported by the exact count
  // further down and not as a timeout here.
  EXPECT_TRUE(eventually([&] { return pulse_bodies().size() >= 1000; }, 30s));
  // Fired and removed from the file, and then a few turns in which a second firing would come.
  EXPECT_TRUE(eventually([&] { return read_file(home_ / "pulses" / "a1.json") == "[]"; }));
  ASSERT_TRUE(wait_more_turns(*agent, 5)) << agent->err().substr(0, 2000);
  const auto bodies = pulse_bodies();
  EXPECT_EQ(bodies.size(), 1000u) << agent->err().substr(0, 2000) << "\npulse file: "
                                  << read_file(home_ / "pulses" / "a1.json").substr(0, 300);
  std::set<std::string> messages;
  // The text of the alarm follows the last "): " in the body, and the 3 skips those characters.
  // This works because the scheduled texts, such as "w0-12", do not contain that sequence.
  for (const auto& b : bodies) messages.insert(b.substr(b.rfind("): ") + 3));
  // The set drops duplicates. 1000 rows with 1000 different texts mean that each alarm fired
  // exactly once.
  EXPECT_EQ(messages.size(), 1000u);
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 250; ++i) EXPECT_TRUE(messages.contains(fmt::format("w{}-{}", w, i)));
}

TEST_F(AgentRobustness, KilledWritersNeverCorruptOrLoseCompletedAlarms) {
  // The fixed seed repeats the same delays of 0 to 99 ms on each run, although the point at which
  // a writer is hit still depends on the system.
  std::mt19937 rng(12345);
  std::set<std::string> completed;
  for (int round = 0; round < 12; ++round) {
    std::vector<std::unique_ptr<Child>> writers;
    for (int w = 0; w < 3; ++w)
      writers.push_back(std::make_unique<Child>(
          schedule_many("a1", "+3600", fmt::format("r{}w{}", round, w), 1000)));
    // Kill at a random moment once the writers are under way (slow builds start late).
    writers[0]->wait_stdout("scheduled ", 10s);
    // A moment drawn at random is the point: no state is waited for here.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    for (auto& w : writers) w->kill();  // SIGKILL, or TerminateProcess on Windows
    // Each writer has to be gone before its output is read and before the file is looked at, or
    // either could still change.
    for (auto& w : writers) {
      w->wait_exit(10s);
      std::istringstream lines(w->out());
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("scheduled ")) completed.insert(line.substr(10));
    }
    const fs::path pulse = home_ / "pulses" / "a1.json";
    const std::string text = read_file(pulse);
    // A missing file is acceptable only as long as no writer has reported an alarm.
    ASSERT_TRUE(fs::exists(pulse) || completed.empty()) << "round " << round;
    ASSERT_TRUE(!fs::exists(pulse) || nlohmann::json::accept(text))
        << "round " << round << ": " << text.substr(0, 200);
  }
  std::set<std::string> present;
  for (const auto& a : new_alarm::load_alarms(home_ / "pulses" / "a1.json").first)
    present.insert(a.message);
  EXPECT_GT(completed.size(), 0u);
  // Checked in one direction only: a writer killed between storing an alarm and reporting it
  // leaves an entry in the file that is not in the completed set.
  for (const auto& m : completed) EXPECT_TRUE(present.contains(m)) << m;
  RecordProperty("completed_schedules", static_cast<int>(completed.size()));
}

TEST_F(AgentRobustness, HostileClientsDoNotDelayAlarmsOrMessages) {
  auto agent = start_agent("a1", {"--interval-ms", "500"});
  const auto address = registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt);
  ASSERT_TRUE(address.has_value());
  const auto port = static_cast<uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));

  // Keeps the sockets open until the test ends. Closed ones would free the agent at once and there
  // would be nothing to withstand.
  std::vector<os::Socket> hostile;
  for (int i = 0; i < 20; ++i) hostile.push_back(connect_and_send(port, ""));
  // Announces 16777217 bytes, which is over the limit. The explicit length 4 keeps the zero bytes
  // in the string.
  hostile.push_back(connect_and_send(port, std::string("\x01\x00\x00\x01", 4)));
  hostile.push_back(connect_and_send(port, protocol::encode_frame("\xC3\x28")));
  // Nine bytes are the header and the first five of twelve payload bytes, so the agent is left
  // waiting for the other seven.
  hostile.push_back(connect_and_send(port, protocol::encode_frame("half a frame").substr(0, 9)));
  const int64_t due = now_secs() + 1;
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), due, "on time");
  const auto start = std::chrono::steady_clock::now();
  // Sent after all the hostile connections were opened, so the message has to get past them.
  protocol::send_message(kiv::testing::test_home(), "a1", "friend", "still heard");

  // Held up by the stalled connections it would take their 2 s timeout.
  ASSERT_TRUE(agent->wait_stdout("still heard</EVENT>", 3s)) << agent->out();
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(1s));
  ASSERT_TRUE(agent->wait_stdout(">on time</EVENT>", 4s)) << agent->out();
  // Times are whole seconds here, and the slack grows with the time scale for slow builds.
  EXPECT_LE(now_secs(), due + static_cast<int64_t>(kiv::testing::time_scale()));
  EXPECT_EQ(agent->out().find("half a frame"), std::string::npos);
}

TEST_F(AgentRobustness, BadIdsOnTheCommandLineAreUsageErrors) {
  // The first entry names its type so that the list can be deduced; the others then convert to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"poll", ".."},
                                               {"schedule", "a/b", "+1", "m"},
                                               {"send", "x:y", "body"},
                                               {"send", "ok", "body", "--from", ""},
                                               {"poll", std::string(201, 'a')}}) {
    auto r = run_child(vek(args), 5s);
    // 64 is the usual exit code for wrong usage. Only the case with --from ends in an empty
    // argument, and an empty sender is accepted, so it expects 0.
    EXPECT_EQ(r.code, args.back().empty() ? 0 : 64) << ::testing::PrintToString(args);
  }
  EXPECT_FALSE(fs::exists(home_ / "pulses" / "a"));
  EXPECT_FALSE(fs::exists(home_ / "vekery" / "x:y"));
}

#ifndef _WIN32
// A host that goes away closes its end of the agent's output. The agent's next event then
// cannot be written: it ends in order (unregistered, with the message kept for the next
// agent) instead of being killed by the broken pipe and leaving its registration behind.
TEST_F(AgentRobustness, AHostThatClosesTheOutputEndsTheAgentInOrder) {
  ChildOptions o = vek({"poll", "a1", "--interval-ms", "100"});
  // Both inserts go to the front, so the order ends up as -c, the script, the agent's program and
  // its arguments. Bash takes the first word after the script as $0, hence "$0" "$@" starts the
  // agent. With pipefail the pipeline returns the agent's exit code and not the 0 of head, which
  // leaves after one byte.
  o.args.insert(o.args.begin(), o.exe.string());
  o.args.insert(o.args.begin(), {"-c", R"(set -o pipefail; "$0" "$@" | head -c 1 >/dev/null)"});
  o.exe = "/bin/bash";
  Child agent(o);
  ASSERT_TRUE(agent.wait_stderr("READY:a1", 5s)) << agent.err();
  const auto first = run_child(vek({"send", "a1", "one"}), 5s);  // read by the host, which ends
  ASSERT_EQ(first.code, 0) << first.err;
  // The host's end closes a moment after it read: the first message written after that
  // cannot be printed.
  std::string last;
  // Sends a new message until the agent has ended, at most 20 times. The name of the last one is
  // kept, since that is the message that must be found in the spool.
  for (int n = 0; n < 20 && !agent.wait_exit(100ms); ++n) {
    last = fmt::format("after the host {}", n);
    (void)run_child(vek({"send", "a1", last}), 15s);
  }
  // The exit code 1 is the agent's own. Killed by the signal it would have shown up in bash as 128
  // plus the signal number.
  ASSERT_EQ(agent.wait_exit(10s), 1) << agent.err();
  EXPECT_NE(agent.err().find("standard output is closed"), std::string::npos) << agent.err();
  EXPECT_FALSE(registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt).has_value());
  auto pending = spool::peek_undelivered("a1", home_ / "vekery");
  ASSERT_TRUE(pending.has_value());
  ASSERT_FALSE(pending->empty());
  // The newest entry is the last message sent: failing to print must not mark it as delivered.
  EXPECT_NE(pending->back().body.find(last), std::string::npos);
}

// A git that does not answer in time is killed with everything it started: a helper holding
// its output open must not outlive the agent's start-up.
TEST_F(AgentRobustness, AHungGitIsKilledWithWhatItStarted) {
  // A .git folder makes the working folder look like a repository, so that the agent has a reason
  // to run git when it starts.
  fs::create_directories(work_ / ".git");
  const fs::path bin = work_ / "bin";
  fs::create_directories(bin);
  // The script starts a sleeping helper, writes down the helper's pid and then waits for it, so
  // this git does not answer for 300 seconds. Killing the script alone would leave the helper
  // running.
  write_file(bin / "git", fmt::format("#!/bin/sh\nsleep 300 &\necho $! > '{}'\nwait\n",
                                      (work_ / "helper.pid").string()));
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The script's folder comes first and hides the real git. The system folders stay because the
  // script needs sleep.
  env_["PATH"] = bin.string() + ":/usr/bin:/bin";
  // The limit of 30 seconds is far below the helper's 300, so a run that just waited for git would
  // fail. The exit code 0 shows that a hung git does not stop the agent from starting.
  auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), 30s);
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(work_ / "helper.pid"));
  const auto helper = static_cast<uint32_t>(std::stoul(read_file(work_ / "helper.pid")));
  // A killed process can stay visible for a moment until the system has cleared it away, so its
  // end is waited for and not checked once.
  EXPECT_TRUE(eventually([&] { return !types::process_alive(helper); }, 2s))
      << "git's helper " << helper << " still runs";
}
#endif

}  // namespace
}  // namespace kiv::testing
