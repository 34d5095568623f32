// What the agent accepted survives kill -9 and full disks: alarms reach the spool exactly once,
// messages reach the host at least once (and at most once more per kill), frames waiting at
// the agent's end are spooled, and the command line says when nothing was done.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#ifndef _WIN32
#include <signal.h>
#endif
#include <sstream>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "support/agent_fixture.hpp"
#include "support/net_util.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

class Durability : public AgentScenario {
 protected:
  // Every spooled row's body, delivered or not, with how often it occurs.
  std::map<std::string, int> spool_bodies(const std::string& id, const std::string& like = "%") {
    std::map<std::string, int> out;
    auto conn = db::Database::open(perch(id) / "spool.db");
    if (!conn) return out;
    auto st = conn->prepare("SELECT body FROM messages WHERE body LIKE ?1");
    st->bind(1, like);
    while (st && st->step() == db::Step::row) ++out[st->text(0)];
    return out;
  }
  uint16_t port_of(const std::string& id) {
    auto a = registry::lookup_address(id, home_ / "vekery").value_or(std::nullopt);
    EXPECT_TRUE(a.has_value());
    return a ? static_cast<uint16_t>(std::stoi(a->substr(a->rfind(':') + 1))) : 0;
  }
  // Messages printed as msg events, with how often each was printed.
  static std::map<std::string, int> printed(const std::string& out) {
    std::map<std::string, int> n;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find("\">");
      if (!line.starts_with("<EVENT type=\"msg\"") || open == std::string::npos) continue;
      ++n[line.substr(open + 2, line.size() - open - 2 - std::string("</EVENT>").size())];
    }
    return n;
  }
};

// `vek send` exits 0 only once the agent printed or spooled the message: killing the agent
// the moment the sender is done loses nothing, whether its host is idle or busy.
TEST_F(Durability, AKillRightAfterASendLosesNothing) {
  int lost = 0;
  for (int i = 0; i < 12; ++i) {
    const bool busy = i % 2 == 1;
    auto agent = start_agent("k1", {"--fresh"});  // --fresh: a READY line every time
    if (busy) fs::remove(perch("k1") / ".idle-ready");
    const std::string body = "K-" + std::to_string(i);
    auto sent = run_child(vek({"send", "k1", body, "--from", "tx"}), 15s);
    ASSERT_EQ(sent.code, 0) << sent.err;
    agent->kill();
    agent->wait_exit(5s);
    const bool shown = printed(agent->out()).contains(body);
    const bool kept = spool_bodies("k1").contains(body);
    if (!shown && !kept) ++lost;
    EXPECT_TRUE(shown || kept) << body << (busy ? " (busy host)" : " (idle host)");
  }
  EXPECT_EQ(lost, 0);
}

#ifndef _WIN32
// Standard output fails (a full disk under the host's log): the agent ends, and every sender
// that was told "delivered" finds its message printed after the restart; none is confirmed
// and lost.
TEST_F(Durability, AFailedPrintIsNeverConfirmedToItsSender) {
  ChildOptions o = vek({});
  o.args = {"-c", "exec \"$0\" poll f1 --interval-ms 100 >/dev/full", vek_exe().string()};
  o.exe = "/bin/sh";
  Child agent(o);
  ASSERT_TRUE(agent.wait_stderr("READY:f1", 5s)) << agent.err();
  ASSERT_TRUE(eventually([&] {
    return registry::lookup_address("f1", home_ / "vekery").value_or(std::nullopt).has_value();
  }));
  std::vector<std::unique_ptr<Child>> senders;
  for (int i = 0; i < 8; ++i)
    senders.push_back(std::make_unique<Child>(vek({"send", "f1", "m" + std::to_string(i)})));
  std::set<std::string> confirmed;
  for (int i = 0; i < 8; ++i) {
    const auto code = senders[i]->wait_exit(30s);
    ASSERT_TRUE(code.has_value());
    if (*code == 0) confirmed.insert("m" + std::to_string(i));
  }
  EXPECT_TRUE(agent.wait_exit(10s).has_value());
  EXPECT_NE(agent.err().find("Failed to write event"), std::string::npos) << agent.err();
  EXPECT_EQ(confirmed.size(), 8u);  // each one printed, or spooled by the agent or its sender
  auto again = start_agent("f1");
  for (const auto& m : confirmed)
    EXPECT_TRUE(again->wait_stdout(">" + m + "</EVENT>", 5s)) << m << "\n" << again->out();
}
#endif

TEST_F(Durability, KillStormFiresEveryWrittenAlarmExactlyOnce) {
  std::mt19937 rng(20261215);
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < 3; ++w)
    writers.push_back(
        std::make_unique<Child>(schedule_many("a1", "+0", "w" + std::to_string(w), 500)));
  int kills = 0;
  auto running = [&] {
    for (auto& w : writers)
      if (!w->wait_exit(0ms)) return true;
    return false;
  };
  while (running() || kills < 8) {
    auto agent = start_agent("a1", {"--fresh", "--interval-ms", "20"});
    // Killed at a moment drawn at random, whatever it is doing: that is the storm.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
    agent->kill();  // SIGKILL, or TerminateProcess on Windows
    agent->wait_exit(10s);
    ++kills;
  }
  std::set<std::string> written;
  size_t expected = 0;
  for (auto& w : writers) {
    // Under heavy contention (slow sanitizer builds) a writer may give up on the pulse lock;
    // it must then say so, and only what it reported written counts. One that succeeded
    // reported all of its alarms.
    const auto code = w->wait_exit(60s);
    ASSERT_TRUE(code == 0 || (code == 1 && w->err().find("alarm not scheduled: cannot lock "
                                                         "the pulse file") != std::string::npos))
        << w->err();
    size_t reported = 0;
    std::istringstream lines(w->out());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("scheduled ")) {
        written.insert(line.substr(10));
        ++reported;
      }
    if (code == 0) {
      EXPECT_EQ(reported, 500u) << w->out();
    }
    expected += reported;
  }
  // One last agent finishes whatever the storm left.
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1", {"--fresh", "--interval-ms", "20"});
  EXPECT_TRUE(eventually(
      [&] { return new_alarm::load_alarms(home_ / "pulses" / "a1.json").first.empty(); }, 30s));
  // Then a few turns in which a second firing would come.
  ASSERT_TRUE(wait_more_turns(*agent, 5)) << agent->err().substr(0, 2000);
  std::map<std::string, int> fired;
  for (const auto& [body, n] : spool_bodies("a1", "TIMED PULSE %"))
    fired[body.substr(body.rfind("): ") + 3)] += n;
  int doubled = 0, lost = 0, stored = 0;
  for (const auto& m : written) {
    const int n = fired.contains(m) ? fired[m] : 0;
    stored += n;
    if (n == 0) ++lost;
    if (n > 1) ++doubled;
    EXPECT_EQ(n, 1) << m;
  }
  std::printf("[ STORM    ] %d kills: alarms written %zu, in the spool %d, doubled %d, lost %d\n",
              kills, written.size(), stored, doubled, lost);
  EXPECT_EQ(written.size(), expected);      // every line names an alarm of its own
  EXPECT_EQ(fired.size(), written.size());  // nothing that was not written
  fs::create_directories(perch("a1"));
  write_file(perch("a1") / ".stop", "");
  EXPECT_EQ(agent->wait_exit(10s), 0);
}

#ifndef _WIN32
// POSIX only: the agent's output goes through a slow reader (a shell loop), so that the kill
// lands while it prints; the agent's pid comes from its status file.
TEST_F(Durability, DeliveryStormLosesNothingAndRepeatsAtMostOncePerKill) {
  const int total = 3000;
  auto text = [](int i) { return fmt::format("q{}-{}", i, std::string(300, 'x')); };
  std::vector<spool::NewMessage> queued;
  for (int i = 0; i < total; ++i) queued.push_back({"s", text(i)});
  ASSERT_TRUE(spool::spool_messages("a1", queued, home_ / "vekery"));

  std::map<std::string, int> seen;
  int kills = 0;
  for (size_t kill_after : {size_t{1}, size_t{total / 3}}) {
    fs::remove(perch("a1") / "status");
    ChildOptions o = vek({"-c",
                          "\"$0\" poll a1 --fresh --interval-ms 100 | "
                          "while IFS= read -r l; do printf '%s\\n' \"$l\"; done",
                          vek_exe().string()});
    o.exe = "/bin/sh";
    Child slow_host(o);
    ASSERT_TRUE(eventually([&] { return slow_host.out_lines().size() >= kill_after; }, 20s));
    const std::string status = read_file(perch("a1") / "status");
    const int pid = std::stoi(status.substr(status.find("pid=") + 4));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(slow_host.wait_exit(20s).has_value());
    ++kills;
    for (const auto& [m, n] : printed(slow_host.out())) seen[m] += n;
  }
  auto agent = start_agent("a1", {"--fresh"});
  EXPECT_TRUE(eventually(
      [&] {
        auto rows = spool::peek_undelivered("a1", home_ / "vekery");
        return rows && rows->empty();
      },
      20s));
  write_file(perch("a1") / ".stop", "");
  EXPECT_EQ(agent->wait_exit(10s), 0);
  for (const auto& [m, n] : printed(agent->out())) seen[m] += n;

  int lost = 0, doubled = 0, printed_total = 0;
  for (int i = 0; i < total; ++i) {
    const int n = seen.contains(text(i)) ? seen[text(i)] : 0;
    printed_total += n;
    if (n == 0) ++lost;
    if (n > 1) ++doubled;
    EXPECT_GE(n, 1) << i;
    EXPECT_LE(n, 1 + kills) << i;
  }
  std::printf("[ STORM    ] %d kills: messages queued %d, printed %d, doubled %d, lost %d\n", kills,
              total, printed_total, doubled, lost);
  EXPECT_GT(doubled, 0);  // the kills did land while printing
}
#endif

TEST_F(Durability, FramesWaitingAtAStopAreSpooledNotLost) {
  auto agent = start_agent("a1", {"--interval-ms", "1000"});
  fs::remove(perch("a1") / ".idle-ready");  // a busy host: what arrives is spooled
  const uint16_t port = port_of("a1");
  std::vector<os::Socket> senders;
  for (int i = 0; i < 20; ++i)
    senders.push_back(connect_and_send(
        port, protocol::encode_frame(protocol::build_payload("s", fmt::format("f{}", i)))));
  write_file(perch("a1") / ".stop", "");
  ASSERT_EQ(agent->wait_exit(10s), 0) << agent->err();
  std::map<std::string, int> got = printed(agent->out());
  for (const auto& [body, n] : spool_bodies("a1")) got[body] += n;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[fmt::format("f{}", i)], 1) << i;
}

#ifndef _WIN32
// A full disk (a small tmpfs): scheduling and spooling fail and say so, while a message to a
// listening agent still arrives.
TEST_F(Durability, FullDiskIsToldTruthfully) {
  const fs::path mnt = root_ / "small";
  fs::create_directories(mnt);
  const std::string mount =
      fmt::format("mount -t tmpfs -o size=4m tmpfs '{}' 2>/dev/null", mnt.string());
  if (std::system(mount.c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and a mount namespace)";
  struct Unmount {
    fs::path p;
    ~Unmount() { (void)std::system(fmt::format("umount -l '{}'", p.string()).c_str()); }
  } unmount{mnt};
  const fs::path home = mnt / "kiv";
  env_["KIV_HOME"] = home.string();
  ScopedEnv in_process("KIV_HOME", home.string());
  {
    auto agent = std::make_unique<Child>(vek({"poll", "a1", "--interval-ms", "100"}));
    ASSERT_TRUE(agent->wait_stderr("READY:a1", 5s));
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "vekery" / "a1" / ".idle-ready"); }));
    ASSERT_TRUE(run_child(vek({"schedule", "a1", "+3600", "fits"}), 10s).code == 0);
    {
      std::FILE* f = std::fopen((mnt / "filler").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::string block(65536, 'z');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
      }
      std::fclose(f);
    }
    auto sched = run_child(vek({"schedule", "a1", "+3600", "no room"}), 15s);
    EXPECT_EQ(sched.code, 1) << sched.err;
    EXPECT_NE(sched.err.find("alarm not scheduled"), std::string::npos) << sched.err;
    EXPECT_EQ(new_alarm::load_alarms(home / "pulses" / "a1.json").first.size(), 1u);

    auto direct = run_child(vek({"send", "a1", "still arrives", "--from", "b1"}), 15s);
    EXPECT_EQ(direct.code, 0) << direct.err;
    EXPECT_TRUE(agent->wait_stdout("still arrives</EVENT>", 5s)) << agent->err();

    auto spooled = run_child(vek({"send", "nobody", "nowhere to go"}), 15s);
    EXPECT_EQ(spooled.code, 1) << spooled.err;
    EXPECT_NE(spooled.err.find("message not sent"), std::string::npos) << spooled.err;
    agent->kill();
    agent->wait_exit(5s);
  }
}
#endif

}  // namespace
}  // namespace kiv::testing
