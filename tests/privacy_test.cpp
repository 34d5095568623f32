// Only the agent's own user can read its files or have a message printed by it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/os/env.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "support/agent_fixture.hpp"
#include "vek/new_alarm.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 5s;

#ifndef _WIN32

class Privacy : public AgentScenario {
 protected:
  // `bash -c script`, run as `nobody` when asked (the tests run as root in CI).
  ChildOptions shell(const std::string& script, bool as_nobody) {
    ChildOptions o;
    o.cwd = work_;
    o.env = env_;
    if (as_nobody) {
      o.exe = "/usr/bin/setpriv";
      o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c", script};
    } else {
      o.exe = "/bin/bash";
      o.args = {"-c", script};
    }
    return o;
  }
  // A bash command writing the bytes to 127.0.0.1:<port>.
  static std::string raw_send(const std::string& bytes, uint16_t port) {
    std::string escaped;
    for (unsigned char c : bytes) escaped += fmt::format("\\x{:02x}", c);
    return fmt::format("printf '{}' > /dev/tcp/127.0.0.1/{}", escaped, port);
  }
};

// Every folder and file the agent, the scheduler and a sender made is its owner's alone,
// whatever the umask.
TEST_F(Privacy, EveryFolderAndFileIsOwnerOnly) {
  const mode_t before = ::umask(0);
  // An older home, open to everyone, with files the agent goes on using.
  fs::create_directories(perch("a1"));
  fs::create_directories(home_ / "pulses");
  write_file(perch("a1") / "status", "old");
  write_file(home_ / "pulses" / "a1.json", "[]");
  for (const fs::path& p : {home_, home_ / "vekery", home_ / "pulses", perch("a1")})
    fs::permissions(p, fs::perms::all);
  auto agent = start_agent("a1");
  EXPECT_NE(agent->err().find("were open to other users"), std::string::npos) << agent->err();
  ASSERT_EQ(run_child(vek({"schedule", "a1", "+100", "later"}), kLong).code, 0);
  ASSERT_EQ(run_child(vek({"schedule", "a1", "+0", "now"}), kLong).code, 0);
  ASSERT_TRUE(agent->wait_stdout(">now</EVENT>", kLong));
  fs::remove(perch("a1") / ".idle-ready");
  ASSERT_EQ(run_child(vek({"send", "a1", "while busy"}), kLong).code, 0);
  ASSERT_EQ(run_child(vek({"send", "b2", "to nobody running"}), kLong).code, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(perch("a1") / ".has-messages"); }));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
  ::umask(before);

  size_t seen = 0;
  for (auto it = fs::recursive_directory_iterator(home_); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    EXPECT_EQ(st.st_mode & 07777, want) << it->path();
    ++seen;
  }
  for (const char* name : {"vekery/a1/spool.db", "vekery/.registry", "vekery/a1/info.json",
                           "vekery/a1/status", "vekery/a1/agent.lock", "vekery/b2/spool.db",
                           "pulses/a1.json", "pulses/a1.json.lock"})
    EXPECT_TRUE(fs::exists(home_ / name)) << name;
  EXPECT_GT(seen, 10u);
  EXPECT_EQ(fs::status(home_).permissions(), fs::perms::owner_all);
}

// A home owned by another user is refused, not used.
TEST_F(Privacy, AHomeOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another user";
  fs::create_directories(home_);
  ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
  auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("The kiv home is not private"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home_ / "vekery"));  // nothing made in it
  EXPECT_FALSE(fs::exists(home_ / "pulses"));
}

// The same raw frame is printed when the agent's user sends it and refused, unread, when
// another user does; `vek send` run by another user says why nothing was sent.
TEST_F(Privacy, OnlyTheAgentsOwnUserIsHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  const auto address = registry::lookup_address("a1", home_ / "vekery");
  ASSERT_TRUE(address.has_value());
  const auto port = static_cast<uint16_t>(std::stoi(address->substr(address->find(':') + 1)));
  auto frame = [](const std::string& body) {
    return protocol::encode_frame(protocol::build_payload("x", body));
  };
  // Refused with a reset, the other user's write may fail (SIGPIPE); it is not heard either way.
  (void)run_child(shell(raw_send(frame("from nobody"), port), true), kLong);
  auto own = run_child(shell(raw_send(frame("from me"), port), false), kLong);
  EXPECT_EQ(own.code, 0) << own.err;
  ASSERT_TRUE(agent->wait_stdout(">from me</EVENT>", kLong)) << agent->err();
  EXPECT_TRUE(agent->wait_stderr("refused a connection from another user (1 refused so far)", kLong))
      << agent->err();
  EXPECT_EQ(agent->out().find("from nobody"), std::string::npos) << agent->out();

  // A copy the other user can run wherever this build lies (a checkout under a private
  // folder is out of its reach).
  const fs::path open_dir = make_temp_dir("nobody-vek");
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(vek_exe(), open_dir / "vek");
  fs::permissions(open_dir / "vek", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  auto send = run_child(shell((open_dir / "vek").string() + " send a1 'from nobody again'", true),
                        kLong);
  fs::remove_all(open_dir);
  EXPECT_EQ(send.code, 1) << send.err;
  EXPECT_NE(send.err.find("vek: message not sent: "), std::string::npos) << send.err;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent->out().find("nobody"), std::string::npos) << agent->out();
}

#endif

// Starting an agent in a folder that holds a program named git (a cloned repository may)
// never runs it: git is looked for along PATH alone, never in the current folder.
TEST_F(AgentScenario, AGitPlantedInTheCurrentFolderIsNeverRun) {
#ifdef _WIN32
  const char* name = "git.exe";
  const char* probe = "kiv_probe.exe";
#else
  const char* name = "git";
  const char* probe = "kiv_probe";
#endif
  fs::create_directories(work_ / ".git");  // a repository, so its origin is asked for
  fs::copy_file(vek_exe().parent_path() / probe, work_ / name);
  // An empty PATH entry means the current folder to the POSIX search; Windows searches the
  // current folder first anyway.
  env_["PATH"] = ":" + os::get_env("PATH").value_or("/usr/bin");
  auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(perch("a1") / "info.json"));
  EXPECT_FALSE(fs::exists(work_ / "probe-ran")) << read_file(work_ / "probe-ran");
}

}  // namespace
}  // namespace kiv::testing
