// Handoff to another installed copy of the agent, with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/win_spawn.hpp"
#include "support/agent_fixture.hpp"
#include "support/net_util.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 10s;

class HandoffScenario : public AgentScenario {
 protected:
  fs::path index() { return root_ / ".claude" / "plugins" / "installed_plugins.json"; }
  // Points the plugin index at `folder`.
  void install(const fs::path& folder) {
    fs::create_directories(index().parent_path());
    nlohmann::json doc;
    doc["version"] = 2;
    doc["plugins"]["kiv@plumex"] = {{{"installPath", os::path_lossy(folder)}}};
    write_file(index(), doc.dump());
  }
  // A plugin folder holding a copy of the built agent.
  fs::path copy_of_vek(const std::string& name) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    fs::copy_file(vek_exe(), dir / win_spawn::kVekExeName);
    return dir;
  }
#ifndef _WIN32
  // A plugin folder whose agent is a shell script.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    const fs::path exe = dir / win_spawn::kVekExeName;
    write_file(exe, "#!/bin/sh\n" + body + "\n");
    fs::permissions(exe, fs::perms::owner_all);
    return dir;
  }
#endif
  static size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
      ++n;
    return n;
  }
};

#ifndef _WIN32
// The plugin index names what the agent runs: it runs it only when no other user could have
// chosen it. An index, an installed copy or a folder on the way to it that another user owns
// or may change is refused with one warning naming it, and the agent goes on as it is.
TEST_F(HandoffScenario, AnIndexOrCopyAnotherUserCouldChangeIsNeverRun) {
  const fs::path ran = root_ / "ran";
  struct Case {
    const char* name;
    bool needs_root;
    std::function<fs::path(const fs::path& plugin)> open;  // what is at fault
    std::string why;
  };
  const fs::path exe_name = win_spawn::kVekExeName;
  const Case cases[] = {
      {"an install folder everyone may write to", false,
       [](const fs::path& plugin) {
         fs::permissions(plugin, fs::perms::all);
         return plugin;
       },
       "can be changed by other users (mode 0777)"},
      {"a copy others may write to", false,
       [&](const fs::path& plugin) {
         fs::permissions(plugin / exe_name, fs::perms::owner_all | fs::perms::group_write);
         return plugin / exe_name;
       },
       "can be changed by other users (mode 0720)"},
      {"another user's index", true,
       [&](const fs::path&) {
         EXPECT_EQ(::chown(index().c_str(), 65534, 65534), 0);
         return index();
       },
       "belongs to another user (uid 65534)"},
      {"another user's install folder", true,
       [](const fs::path& plugin) {
         EXPECT_EQ(::chown(plugin.c_str(), 65534, 65534), 0);
         return plugin;
       },
       "belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    const fs::path plugin =
        script(std::string("plugin-") + std::to_string(&c - cases), "touch " + ran.string());
    fs::remove(index());  // a new file, this user's
    install(plugin);
    const fs::path fault = c.open(plugin);
    auto options = vek({"poll", "a1", "--interval-ms", "100"});
    options.env["KIV_TRACE"] = "1";
    Child agent(options);
    EXPECT_TRUE(agent.wait_stderr("HANDOFF-REFUSED: " + fault.string() + " " + c.why, kLong))
        << agent.err();
    // Still one warning after the agent looked again: a quiet agent looks every two seconds,
    // so twenty-five more turns of 100 ms hold at least one more look.
    ASSERT_TRUE(wait_more_turns(agent, 25)) << agent.err();
    EXPECT_EQ(count(agent.err(), "HANDOFF-REFUSED"), 1u) << agent.err();
    EXPECT_EQ(count(agent.err(), "HANDOFF:"), 0u) << agent.err();
    write_file(perch("a1") / ".stop", "");
    EXPECT_EQ(agent.wait_exit(kLong), 0) << agent.err();
    EXPECT_FALSE(fs::exists(ran));
  }
}
#endif

TEST_F(HandoffScenario, ChildTakesOverAndItsEndIsTheParentsEnd) {
  const fs::path plugin = copy_of_vek("plugin");
  install(plugin);
  // An id outside ASCII must reach the child as it is (on Windows: through its command line).
  for (const std::string id : {"a1", "пульс-é☕"}) {
    SCOPED_TRACE(id);
    Child parent(vek({"poll", id, "listen", "--live", "--interval-ms", "100"}));
    ASSERT_TRUE(parent.wait_stderr(
        "HANDOFF:" + id + " target=" + os::path_lossy(plugin / win_spawn::kVekExeName), kLong))
        << parent.err();
    // The child announces itself (the second READY line), binds and runs in the live state.
    ASSERT_TRUE(parent.wait_stderr_until(
        [&](const std::string& err) { return count(err, "READY:" + id) >= 2; }, kLong))
        << parent.err();
    ASSERT_EQ(count(parent.err(), "READY:" + id), 2u) << parent.err();
    EXPECT_TRUE(eventually([&] {
      return registry::lookup_address(id, home_ / "vekery").value_or(std::nullopt).has_value();
    })) << parent.err();
    EXPECT_NE(read_file(perch(id) / "info.json").find(R"("state":"live")"), std::string::npos);
    write_file(perch(id) / ".stop", "");
    EXPECT_EQ(parent.wait_exit(kLong), 0);
    EXPECT_EQ(count(parent.err(), "HANDOFF:"), 1u);
    EXPECT_EQ(count(parent.err(), "TERMINATED:" + id), 1u);
  }
}

TEST_F(HandoffScenario, FramesWaitingAtAHandoffReachTheHostOnce) {
  auto parent = start_agent("a1", {"--interval-ms", "1000"});
  const auto address = registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt);
  ASSERT_TRUE(address.has_value());
  const auto port = static_cast<uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  // Frames arrive as the plugin appears: the parent prints them, or spools them as it hands
  // off and the child prints them at its start.
  std::vector<os::Socket> senders;
  for (int i = 0; i < 10; ++i)
    senders.push_back(connect_and_send(port, protocol::encode_frame("h" + std::to_string(i))));
  install(copy_of_vek("plugin"));
  for (int i = 10; i < 20; ++i)
    senders.push_back(connect_and_send(port, protocol::encode_frame("h" + std::to_string(i))));
  ASSERT_TRUE(parent->wait_stderr("HANDOFF:a1 target=", kLong)) << parent->err();
  // The parent no longer listens while its child runs (it closed before starting the child,
  // whose READY comes second): nothing can wait there unread.
  ASSERT_TRUE(eventually([&] { return count(parent->err(), "READY:a1") == 2; }, kLong));
  EXPECT_FALSE(os::connect_tcp("127.0.0.1", port, 500).has_value());
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(parent->wait_stdout(">h" + std::to_string(i) + "</EVENT>", kLong)) << i;
  write_file(perch("a1") / ".stop", "");
  EXPECT_EQ(parent->wait_exit(kLong), 0);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(count(parent->out(), ">h" + std::to_string(i) + "</EVENT>"), 1u) << i;
}

TEST_F(HandoffScenario, SameExecutableByAnotherSpellingIsNoHandoff) {
  install(vek_exe().parent_path() / ".");
  auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("HANDOFF"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("PULSE_TRIGGER"), std::string::npos);
}

TEST_F(HandoffScenario, WrapperDefersAndChildBubbles) {
  install(copy_of_vek("plugin"));
  struct Case {
    const char* var;
    std::string line;
    int code;
    bool ready_kept;
    bool row_kept;
  };
  const Case cases[] = {{"VEK_UNDER_WRAPPER", "HANDOFF_DEFER:a1\n", 2, true, true},
                        {"VEK_HANDOFF_CHILD", "HANDOFF_BUBBLE:a1\n", 42, false, false}};
  for (const auto& c : cases) {
    env_[c.var] = "";
    auto r = run_child(vek({"poll", "a1", "--fresh"}), kLong);
    env_[c.var] = std::nullopt;
    EXPECT_EQ(r.code, c.code) << c.var << r.err;
    EXPECT_TRUE(r.err.ends_with(c.line)) << r.err;
    EXPECT_EQ(fs::exists(perch("a1") / "ready"), c.ready_kept) << c.var;
    EXPECT_EQ(registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt).has_value(),
              c.row_kept)
        << c.var;
    (void)registry::unregister_agent("a1", home_ / "vekery");
  }
}

#ifndef _WIN32
TEST_F(HandoffScenario, ChildCodeArgumentsAndEnvironment) {
  const fs::path out = root_ / "seen";
  install(script("plugin", "echo \"$@\" > " + out.string() + ".args\ncat /proc/$$/environ > " +
                               out.string() + ".env\nexit 3"));
  env_["KIV_TRAMPOLINE_GUARD"] = "0";
  auto r = run_child(vek({"poll", "a1", "listen", "--psyche", "--live"}), kLong);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(count(r.err, "HANDOFF:a1"), 1u);
  EXPECT_EQ(read_file(out.string() + ".args"), "poll a1 listen --psyche\n");
  const std::string env = read_file(out.string() + ".env");
  EXPECT_TRUE(env.ends_with(std::string("VEK_HANDOFF_CHILD=1\0KIV_TRAMPOLINE_GUARD=1\0", 43)))
      << env;
  EXPECT_EQ(count(env, "KIV_TRAMPOLINE_GUARD="), 1u);
  EXPECT_EQ(count(env, "VEK_HANDOFF_CHILD="), 1u);
  // The parent's listener and ready marker were taken down before the child ran.
  EXPECT_FALSE(fs::exists(perch("a1") / "ready"));
  EXPECT_EQ(registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt), std::nullopt);
}

#endif

// The installed copy gets the id and every environment entry exactly as they are (bytes on
// POSIX), and its exit code, whatever its bits, is the agent's.
TEST_F(HandoffScenario, NonAsciiIdExactEnvironmentAndFullExitCode) {
  const fs::path plugin = root_ / "plugin";
  fs::create_directories(plugin);
  fs::copy_file(spawn_probe_exe(), plugin / win_spawn::kVekExeName);
  install(plugin);
  const std::string id = "пульс-é☕";
  const std::string report = os::path_lossy(root_ / "seen");
  env_["KIV_PROBE_REPORT"] = report;
  env_["ÜNICODE"] = "välue ☕ 𝄞";
#ifdef _WIN32
  const uint32_t code = 0xC0000005;  // what a child that dies of an access violation ends with
#else
  const uint32_t code = 200;
  env_["ODD"] =
      "a\xff"
      "b";
#endif
  env_["KIV_PROBE_EXIT"] = std::to_string(code);
  auto r = run_child(vek({"poll", id}), kLong);
  ASSERT_TRUE(r.code.has_value()) << r.err;
  EXPECT_EQ(static_cast<uint32_t>(*r.code), code) << r.err;
  EXPECT_EQ(read_file(report + ".args"), "poll" + std::string(1, '\0') + id + std::string(1, '\0') +
                                             "listen" + std::string(1, '\0'));
  const std::string env = without_wine_additions(read_file(report + ".env"));
  const auto has = [&](const std::string& entry) {
    return env.starts_with(entry + '\0') || env.find('\0' + entry + '\0') != std::string::npos;
  };
  EXPECT_TRUE(has("ÜNICODE=välue ☕ 𝄞")) << env;
  EXPECT_TRUE(has("KIV_PROBE_EXIT=" + std::to_string(code))) << env;
#ifndef _WIN32
  EXPECT_TRUE(
      has("ODD=a\xff"
          "b"))
      << env;
#endif
  EXPECT_TRUE(env.ends_with(std::string("VEK_HANDOFF_CHILD=1\0KIV_TRAMPOLINE_GUARD=1\0", 43)))
      << env;
}

#ifndef _WIN32
TEST_F(HandoffScenario, BubbleRespawnsTheNewerCopy) {
  const fs::path second = script("second", "exit 5");
  // The first child installs a newer copy, then asks its parent to respawn.
  const fs::path first =
      script("first", "printf '%s' '{\"plugins\":{\"kiv@plumex\":[{\"installPath\":\"" +
                          second.string() + "\"}]}}' > " + index().string() + "\nexit 42");
  install(first);
  auto r = run_child(vek({"poll", "a1"}), kLong);
  EXPECT_EQ(r.code, 5) << r.err;
  const std::string exe1 = (first / win_spawn::kVekExeName).string();
  const std::string exe2 = (second / win_spawn::kVekExeName).string();
  const size_t h1 = r.err.find("HANDOFF:a1 target=" + exe1);
  const size_t re = r.err.find("HANDOFF_RESPAWN:a1 next=" + exe2);
  const size_t h2 = r.err.find("HANDOFF:a1 target=" + exe2);
  EXPECT_TRUE(h1 < re && re < h2 && h2 != std::string::npos) << r.err;
}

TEST_F(HandoffScenario, BubbleWithTheIndexGoneIsARace) {
  install(script("plugin", "rm -f " + index().string() + "\nexit 42"));
  auto r = run_child(vek({"poll", "a1"}), kLong);
  EXPECT_EQ(r.code, 42);
  EXPECT_NE(r.err.find("\u26a0 HANDOFF_RESPAWN_RACE:a1 handoff_available=None after bubble"),
            std::string::npos)
      << r.err;
}

TEST_F(HandoffScenario, ChildThatCannotStartFails) {
  const fs::path dir = script("plugin", "exit 0");
  // Without any execute bit not even root may run it.
  fs::permissions(dir / win_spawn::kVekExeName, fs::perms::owner_read);
  install(dir);
  auto r = run_child(vek({"poll", "a1"}), kLong);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("HANDOFF_FAILED:a1 "), std::string::npos) << r.err;
}

// An installed copy that always hands off again is restarted after a growing pause and given
// up on, instead of being respawned without end.
TEST_F(HandoffScenario, AChildThatAlwaysBubblesIsGivenUpOn) {
  const fs::path runs = root_ / "runs";
  install(script("plugin", "echo run >> " + runs.string() + "\nexit 42"));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_child(vek({"poll", "a1"}), 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("HANDOFF_FAILED:a1 the installed vek handed off again 8 times"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count(read_file(runs), "run"), 8u);
  // 100 + 200 + ... + 3200 + 3200 ms of pauses between the eight starts.
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 9s + scaled(11s));
}

// A stop signal sent to the parent of a handoff reaches the child; the pair ends with the
// child's code.
TEST_F(HandoffScenario, AStopSignalToTheParentReachesTheChild) {
  const fs::path plugin = copy_of_vek("plugin");
  install(plugin);
  for (int sig : {SIGTERM, SIGINT}) {
    Child parent(vek({"poll", "a1", "--interval-ms", "100"}));
    (void)eventually([&] { return count(parent.err(), "READY:a1") >= 2; });
    ASSERT_EQ(count(parent.err(), "READY:a1"), 2u) << parent.err();
    // The child is up once it has registered its own listener.
    ASSERT_TRUE(eventually([&] {
      auto pid = registry::lookup_pid("a1", home_ / "vekery").value_or(std::nullopt);
      return pid && *pid != static_cast<uint32_t>(parent.pid());
    }));
    parent.signal(sig);
    EXPECT_EQ(parent.wait_exit(kLong), 0) << sig << parent.err();
    EXPECT_EQ(count(parent.err(), "TERMINATED:a1"), 1u) << sig << parent.err();
  }
}

// The top agent of a handoff is killed -9: its child ends with it, in order. Until it has, it
// holds the perch lock (inherited from the parent, so an agent started meanwhile is a
// duplicate, never a second agent of the id).
TEST_F(HandoffScenario, AKilledParentTakesItsChildAlong) {
  install(copy_of_vek("plugin"));
  Child parent(vek({"poll", "a1", "--interval-ms", "100"}));
  std::optional<uint32_t> child;
  ASSERT_TRUE(eventually([&] {
    child = registry::lookup_pid("a1", home_ / "vekery").value_or(std::nullopt);
    return child && *child != static_cast<uint32_t>(parent.pid());
  })) << parent.err();
  struct Cleanup {
    uint32_t pid;
    ~Cleanup() { ::kill(static_cast<pid_t>(pid), SIGKILL); }
  } cleanup{*child};
  // The child has the lock file open: the parent's open file, and with it the parent's lock.
  const fs::path lock = fs::canonical(perch("a1") / "agent.lock");
  bool holds = false;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*child) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == lock) holds = true;
  }
  EXPECT_TRUE(holds);
  parent.signal(SIGKILL);  // the parent alone (kill() would take its process group along)
  ASSERT_TRUE(parent.wait_exit(kLong).has_value());
  EXPECT_TRUE(eventually([&] { return !os::process_alive(*child); }, kLong));
  // Then the id is free again.
  fs::remove(index());
  auto next = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
  EXPECT_EQ(next.code, 0) << next.err;
}

// `--fresh` names the process that ran the id and ended for it: after a handoff the child,
// whose loop got the stop request (its parent, which took the lock and passed it down, ends
// with it); and never a pid that a registration or record names while that process goes on
// living (here the test's own).
TEST_F(HandoffScenario, ATakeoverNamesTheAgentThatEnded) {
  const fs::path plugin = copy_of_vek("plugin");
  struct Case {
    const char* name;
    bool handed_off;
  };
  const Case cases[] = {{"an agent that handed off to a child", true},
                        {"an agent whose registration and record name a live stranger", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.handed_off ? "t1" : "t2";
    if (c.handed_off) install(plugin);
    Child first(vek({"poll", id, "--interval-ms", "100"}));
    ASSERT_TRUE(first.wait_stderr("READY:" + id, kLong)) << first.err();
    std::optional<uint32_t> ran = static_cast<uint32_t>(first.pid());
    if (c.handed_off) {
      ASSERT_TRUE(eventually([&] {
        ran = registry::lookup_pid(id, home_ / "vekery").value_or(std::nullopt);
        return ran && *ran != static_cast<uint32_t>(first.pid());
      })) << first.err();
      fs::remove(index());  // the new agent stays this copy
    } else {
      ASSERT_TRUE(eventually([&] {
        return registry::lookup_address(id, home_ / "vekery").value_or(std::nullopt).has_value();
      })) << first.err();
      const auto address = registry::lookup_address(id, home_ / "vekery").value_or(std::nullopt);
      ASSERT_TRUE(registry::register_agent(id, *address, home_ / "vekery"));  // this process
      auto record = nlohmann::json::parse(read_file(perch(id) / "info.json"));
      record["pid"] = os::current_pid();
      write_file(perch(id) / "info.json", record.dump());
    }
    auto fresh = run_child(vek({"poll", id, "--fresh", "--timeout-secs", "0"}), kLong);
    EXPECT_EQ(fresh.code, 0) << fresh.err;
    EXPECT_NE(fresh.err.find("TAKEOVER:" + id + " the agent that ran it (pid " +
                             std::to_string(*ran) + ") stopped"),
              std::string::npos)
        << "the first agent's pid is " << first.pid() << "\n"
        << fresh.err;
    EXPECT_EQ(first.wait_exit(kLong), 0) << first.err();
  }
}

// An install path whose agent cannot be examined (a link loop) is "nothing installed".
TEST_F(HandoffScenario, AnAgentPathThatCannotBeExaminedIsNothingInstalled) {
  const fs::path dir = root_ / "loop";
  fs::create_directories(dir);
  fs::create_symlink(dir / win_spawn::kVekExeName, dir / win_spawn::kVekExeName);
  install(dir);
  auto r = run_child(vek({"poll", "a1", "--timeout-secs", "1"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("HANDOFF"), std::string::npos) << r.err;
}
#endif

}  // namespace
}  // namespace kiv::testing
