// Only the agent's own user can read its files or have a message printed by it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/os/env.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "support/agent_fixture.hpp"
#include "support/home.hpp"
#include "support/net_util.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/poll/state.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 5s;

#ifndef _WIN32

class Privacy : public AgentScenario {
 protected:
  void TearDown() override {
    if (!open_dir_.empty()) fs::remove_all(open_dir_);
    AgentScenario::TearDown();
  }
  // `bash -c script`, run as `nobody` when asked (the tests run as root in CI).
  ChildOptions shell(const std::string& script, bool as_nobody) {
    return as_nobody ? shell_as(65534, script) : shell_as(std::nullopt, script);
  }
  // `bash -c script` as user `uid` (with the same group), or as this process's user.
  ChildOptions shell_as(std::optional<unsigned> uid, const std::string& script) {
    ChildOptions o;
    o.cwd = work_;
    o.env = env_;
    if (uid) {
      o.exe = "/usr/bin/setpriv";
      o.args = {fmt::format("--reuid={}", *uid),
                fmt::format("--regid={}", *uid),
                "--clear-groups",
                "/bin/bash",
                "-c",
                script};
    } else {
      o.exe = "/bin/bash";
      o.args = {"-c", script};
    }
    return o;
  }
  // A copy of this build's vek that every user can run (a checkout under a private folder is
  // out of another user's reach), in a folder every user can enter.
  fs::path open_copy() {
    if (open_dir_.empty()) {
      open_dir_ = make_temp_dir("open-vek");
      const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
      fs::permissions(open_dir_, open);
      fs::copy_file(vek_exe(), open_dir_ / "vek");
      fs::permissions(open_dir_ / "vek", open);
    }
    return open_dir_ / "vek";
  }
  fs::path open_dir_;

  // How many TCP sockets towards 127.0.0.1:<port> the kernel still describes with an owner
  // (a uid other than 0, or an inode).
  static int sockets_owned_towards(uint16_t port) {
    std::istringstream table(read_file("/proc/net/tcp"));
    const std::string remote = fmt::format("0100007F:{:04X}", port);
    std::string line;
    std::getline(table, line);  // the heading
    int owned = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string sl, local, rem, st, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> rem >> st >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (rem == remote && (uid != "0" || inode != "0")) ++owned;
    }
    return owned;
  }
  // A bash command writing the bytes to 127.0.0.1:<port>. It holds the connection until the
  // agent ends it (its answer: closed in order once the frame was taken, reset when refused),
  // as every real sender does: a socket closed before the agent looks has no owner left to
  // check, and is refused whoever sent it. Unless `hold` is false: then it closes at once.
  static std::string raw_send(const std::string& bytes, uint16_t port, bool hold = true) {
    std::string escaped;
    for (unsigned char c : bytes) escaped += fmt::format("\\x{:02x}", c);
    if (!hold) return fmt::format("printf '{}' > /dev/tcp/127.0.0.1/{}", escaped, port);
    return fmt::format(
        "exec 3<>/dev/tcp/127.0.0.1/{} && printf '{}' >&3 && read -r -t 10 <&3; exec 3>&-", port,
        escaped);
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
  for (const char* name :
       {"vekery/a1/spool.db", "vekery/.registry", "vekery/a1/info.json", "vekery/a1/status",
        "vekery/a1/agent.lock", "vekery/b2/spool.db", "pulses/a1.json", "pulses/a1.json.lock"})
    EXPECT_TRUE(fs::exists(home_ / name)) << name;
  EXPECT_GT(seen, 10u);
  EXPECT_EQ(fs::status(home_).permissions(), fs::perms::owner_all);
}

// What the Windows build made in a shared home is open under Wine (0755 folders, 0644 files):
// a command closes it once and says so in one line, whatever it closed; the next command has
// nothing to say. The agent's start-up says in one line what it and the command closed.
TEST_F(Privacy, WhatWasOpenIsClosedAndSaidInOneLinePerCommand) {
  const mode_t before = ::umask(022);
  const auto open_home = [&] {
    fs::create_directories(perch("a1") / "inbox");
    fs::create_directories(home_ / "pulses");
    write_file(perch("a1") / "status", "old");
    write_file(home_ / "pulses" / "a1.json", "[]");
    for (const fs::path& p :
         {home_, home_ / "vekery", home_ / "pulses", perch("a1"), perch("a1") / "inbox"})
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  };
  const auto lines_saying = [](const std::string& err) {
    size_t n = 0;
    for (size_t at = err.find("open to other users"); at != std::string::npos;
         at = err.find("open to other users", at + 1))
      ++n;
    return n;
  };
  open_home();
  auto busy = run_child(vek({"busy", "a1"}), kLong);
  EXPECT_EQ(busy.code, 0) << busy.err;
  EXPECT_EQ(lines_saying(busy.err), 1u) << busy.err;
  for (const fs::path& p : {home_, home_ / "vekery", home_ / "pulses", perch("a1")})
    EXPECT_NE(busy.err.find(p.string()), std::string::npos) << p << busy.err;
  auto again = run_child(vek({"idle", "a1"}), kLong);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(lines_saying(again.err), 0u) << again.err;

  open_home();
  auto agent = start_agent("a1");  // ready: its start-up has said what it closed
  EXPECT_EQ(lines_saying(agent->err()), 1u) << agent->err();
  for (const fs::path& p :
       {home_, perch("a1") / "inbox", perch("a1") / "status", home_ / "pulses" / "a1.json"})
    EXPECT_NE(agent->err().find(p.string()), std::string::npos) << p << agent->err();
  ::umask(before);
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
  const auto address = registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt);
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
  // From another user, or (when it closed before it was looked at) from a closed socket.
  EXPECT_TRUE(agent->wait_stderr("(1 refused so far)", kLong)) << agent->err();
  EXPECT_EQ(agent->out().find("from nobody"), std::string::npos) << agent->out();

  // Its `vek send` does not even use this user's home.
  auto send = run_child(shell(open_copy().string() + " send a1 'from nobody again'", true), kLong);
  EXPECT_EQ(send.code, 1) << send.err;
  EXPECT_NE(send.err.find("The kiv home is not private: "), std::string::npos) << send.err;
  ASSERT_TRUE(wait_more_turns(*agent, 2)) << agent->err();
  EXPECT_EQ(agent->out().find("nobody"), std::string::npos) << agent->out();
}

// Every command checks the home before it reads or writes anything in it: a home of another
// user is refused by each, with one line naming it, and nothing is made in it. A command that
// only reads makes nothing when the home does not exist.
TEST_F(Privacy, EveryCommandChecksTheHomeAndReadersMakeNothing) {
  const std::vector<std::vector<std::string>> readers{
      {"alarms", "a1"}, {"cancel", "a1", "--all"}, {"agents"}, {"stop", "a1", "--wait-secs", "0"}};
  auto all = readers;
  all.push_back({"send", "a1", "a secret"});
  all.push_back({"schedule", "a1", "+100", "x"});
  all.push_back({"idle", "a1"});
  all.push_back({"busy", "a1"});
  if (::geteuid() == 0) {
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
    for (const auto& args : all) {
      auto r = run_child(vek(args), kLong);
      EXPECT_EQ(r.code, 1) << args[0] << r.err;
      EXPECT_EQ(r.err, "The kiv home is not private: " + home_.string() +
                           " belongs to another user (uid 65534)\n")
          << args[0];
    }
    EXPECT_TRUE(fs::is_empty(home_));
  }
  // A home of this user's left open: each command closes it before it uses it, and says so.
  fs::remove_all(home_);
  fs::create_directories(home_);
  fs::permissions(home_, fs::perms::all);
  auto r = run_child(vek({"send", "a1", "x"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(home_.string() + " was open to other users"), std::string::npos) << r.err;
  EXPECT_EQ(fs::status(home_).permissions(), fs::perms::owner_all);

  env_["KIV_HOME"] = (root_ / "missing" / "kiv").string();
  for (const auto& args : readers) {
    (void)run_child(vek(args), kLong);
    EXPECT_FALSE(fs::exists(root_ / "missing")) << args[0];
  }
}

// The way to the home is judged as ssh judges ~/.ssh: a folder on it that another user can
// change (or owns) is refused, with one line naming it, before anything is made or used; a
// sticky folder such as /tmp is fine on the way to a folder of this user's. Folders made on
// the way are owner-only whatever the umask.
TEST_F(Privacy, TheWayToTheHomeIsClosedToOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  const fs::path open = root_ / "open";
  fs::create_directories(open);
  struct Case {
    const char* name;
    std::function<fs::path()> home;      // sets the scene, gives KIV_HOME
    std::optional<std::string> refused;  // what the line says, or none when it is used
  };
  const Case cases[] = {
      {"under a folder everyone may write to",
       [&] {
         fs::permissions(open, fs::perms::all);
         return open / "kiv";
       },
       (open.string() + " can be changed by other users (mode 0777)")},
      {"under another user's folder",
       [&] {
         fs::permissions(open, fs::perms::owner_all);
         EXPECT_EQ(::chown(open.c_str(), 65534, 65534), 0);
         return open / "kiv";
       },
       (open.string() + " belongs to another user (uid 65534)")},
      {"through another user's link in a sticky folder",
       [&] {
         EXPECT_EQ(::chown(open.c_str(), 0, 0), 0);
         fs::permissions(open, fs::perms::all | fs::perms::sticky_bit);
         fs::create_directories(root_ / "real");
         fs::create_directory_symlink(root_ / "real", open / "link");
         EXPECT_EQ(::lchown((open / "link").c_str(), 65534, 65534), 0);
         return open / "link";
       },
       ((open / "link").string() + " belongs to another user (uid 65534)")},
      {"in a sticky folder, the home this user's", [&] { return open / "mine"; }, std::nullopt},
      {"through a link of this user's on the way, and as the home",
       [&] {
         fs::create_directories(root_ / "elsewhere" / "kiv");
         fs::create_directory_symlink(root_ / "elsewhere", root_ / "up");
         fs::create_directory_symlink(root_ / "up" / "kiv", root_ / "home-link");
         return root_ / "home-link";
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_["KIV_HOME"] = c.home().string();
    auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
    if (c.refused) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "The kiv home is not safe: " + *c.refused + "\n");
      EXPECT_EQ(run_child(vek({"send", "a1", "a secret"}), kLong).code, 1);
      // A command that only reads says it too, though the home does not exist.
      EXPECT_EQ(run_child(vek({"agents"}), kLong).err, r.err);
      EXPECT_FALSE(fs::exists(open / "kiv"));
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      auto sent = run_child(vek({"send", "a1", "spooled"}), kLong);
      EXPECT_EQ(sent.code, 0) << sent.err;
    }
  }
  // Made on the way, with a umask that would leave them open.
  env_["KIV_HOME"] = (root_ / "made" / "deep" / "kiv").string();
  const mode_t before = ::umask(0);
  auto r = run_child(vek({"schedule", "a1", "+100", "x"}), kLong);
  ::umask(before);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* folder : {"made", "made/deep", "made/deep/kiv"})
    EXPECT_EQ(fs::status(root_ / folder).permissions(), fs::perms::owner_all) << folder;
}

// A folder of the agent's files renamed away with another (or a link to another) put in its
// place while the agent runs: the agent stops with a line saying so, and never takes what the
// new folder holds (a due alarm, a waiting message for an idle host) for its own, nor changes it.
// At once, though its wait is a minute long: the swap itself ends the wait.
TEST_F(Privacy, AnAgentWhoseFoldersAreSwappedStops) {
  struct Case {
    const char* name;
    const char* folder;  // of the home ("" for the home itself)
    bool link;           // a link to the planted folder, or the planted folder itself
    const char* said;
  };
  const Case cases[] = {
      {"home", "", false, "the kiv home "},     {"pulses by a folder", "pulses", false, ""},
      {"pulses by a link", "pulses", true, ""}, {"vekery by a folder", "vekery", false, ""},
      {"vekery by a link", "vekery", true, ""}, {"perch by a folder", "vekery/a1", false, ""},
  };
  const std::string due = R"([{"epoch":1,"message":"planted"}])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::remove_all(root_ / "old");
    // A home as someone would plant it: a due alarm, and a message waiting for an idle host.
    const fs::path planted = root_ / "planted";
    fs::remove_all(planted);
    fs::create_directories(planted / "pulses");
    write_file(planted / "pulses" / "a1.json", due);
    ASSERT_TRUE(spool::spool_message("a1", "", "planted", planted / "vekery"));
    write_file(planted / "vekery" / "a1" / ".idle-ready", "");
    write_file(planted / "vekery" / "a1" / "ready", "");

    auto agent = start_agent("a1", {"--interval-ms", "60000"});
    const fs::path folder = *c.folder ? home_ / c.folder : home_;
    const fs::path source = *c.folder ? planted / c.folder : planted;
    fs::rename(folder, root_ / "old");
    if (c.link)
      fs::create_directory_symlink(source, folder);
    else
      fs::rename(source, folder);
    EXPECT_EQ(agent->wait_exit(kLong), 1) << agent->err();
    EXPECT_NE(agent->err().find("HOME-REPLACED:a1 " + std::string(c.said) + folder.string() +
                                " was removed or replaced while the agent ran"),
              std::string::npos)
        << agent->err();
    EXPECT_EQ(agent->out().find("planted"), std::string::npos) << agent->out();
    EXPECT_EQ(agent->err().find("TERMINATED"), std::string::npos) << agent->err();  // exit 0's
    // The planted alarm is where it was put, untouched.
    const bool moved_in = !c.link && (!*c.folder || std::string(c.folder) == "pulses");
    EXPECT_EQ(read_file((moved_in ? home_ : planted) / "pulses" / "a1.json"), due);
  }
}

// A perch swapped in, one without the ready marker, while the agent is inside a turn (here held
// in its spool write of a message for a host that is not idle, by a lock the test holds): the
// agent stops for the swap (HOME-REPLACED, exit 1), not in order as if its marker had been
// removed, and writes nothing into the perch found there.
TEST_F(Privacy, APerchSwappedDuringATurnIsToldAsASwap) {
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1", {"--interval-ms", "60000"});
  fs::remove(perch("a1") / ".idle-ready");
  auto held = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->exec("BEGIN EXCLUSIVE").has_value());
  Child sender(vek({"send", "a1", "in hand"}));
  // The agent holds its own spool's connection now, and waits on the lock (5 s at most).
  ASSERT_TRUE(agent->wait_stderr("spooling a received message", kLong)) << agent->err();
  const fs::path planted = root_ / "planted";
  fs::create_directories(planted);
  ASSERT_EQ(::renameat2(AT_FDCWD, planted.c_str(), AT_FDCWD, perch("a1").c_str(), RENAME_EXCHANGE),
            0);
  ASSERT_TRUE(held->exec("COMMIT").has_value());
  EXPECT_EQ(agent->wait_exit(kLong), 1) << agent->err();
  EXPECT_NE(agent->err().find("HOME-REPLACED:a1 "), std::string::npos) << agent->err();
  EXPECT_EQ(sender.wait_exit(kLong), 0) << sender.err();
  EXPECT_TRUE(fs::is_empty(perch("a1")));
  // The message went into the agent's own spool, now at the planted perch's old name.
  fs::create_directories(root_ / "back");
  fs::rename(planted, root_ / "back" / "a1");
  auto rows = spool::peek_undelivered("a1", root_ / "back");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().body, "in hand");
}

// The agent's spool, opened again by its path (after spool.db was replaced), is used only when
// it was found in the agent's own perch: a perch swapped in after the turn looked at the folders
// would otherwise give the messages planted there.
TEST_F(Privacy, ASpoolOpenedAgainIsOnlyTheOneInTheOwnPerch) {
  const auto at = vekery::agent_paths(home_, "a1");
  ASSERT_TRUE(spool::spool_message("a1", "", "own", at.vekery));
  const fs::path planted = root_ / "planted";
  ASSERT_TRUE(spool::spool_message("a1", "", "planted", planted));
  const auto perch = os::own_folder_id(at.perch);
  ASSERT_TRUE(perch.has_value());
  poll::OwnSpool own;
  own.keep_in(*perch);
  ASSERT_NE(own.get(at), nullptr);
  auto bodies = [&] {
    db::Database* conn = own.get(at);
    std::vector<std::string> out;
    if (conn == nullptr) return out;
    // Kept whole while its rows are read: a range over the value of a temporary would not be.
    const auto rows = spool::collect_undelivered(*conn, spool::Selection::all_undelivered, 0, {});
    for (const auto& row : rows.value()) out.push_back(row.body);
    return out;
  };
  fs::rename(at.perch, root_ / "old");
  fs::rename(planted / "a1", at.perch);
  EXPECT_EQ(bodies(), std::vector<std::string>{});
  fs::rename(at.perch, planted / "a1");
  fs::rename(root_ / "old", at.perch);
  EXPECT_EQ(bodies(), std::vector<std::string>{"own"});
  // One swapped in without a spool: nothing is made in it.
  fs::rename(at.perch, root_ / "old");
  fs::create_directories(at.perch);
  EXPECT_EQ(own.get(at), nullptr);
  EXPECT_TRUE(fs::is_empty(at.perch));
}

// A folder swapped while the agent starts (here by a `git` that the start-up runs to name the
// project): nothing in it is used, not even an alarm already due, which the start-up fires.
TEST_F(Privacy, AFolderSwappedWhileTheAgentStartsIsNotUsed) {
  const std::string due = R"([{"epoch":1,"message":"planted"}])";
  const fs::path planted = root_ / "planted";
  fs::create_directories(planted / "pulses");
  write_file(planted / "pulses" / "a1.json", due);
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"),
                                          new_alarm::now_secs() + 3600, "own");
  fs::create_directories(work_ / ".git");
  const fs::path bin = work_ / "bin";
  fs::create_directories(bin);
  write_file(bin / "git", fmt::format("#!/bin/sh\nmv '{0}/pulses' '{1}/old' && mv '{2}/pulses' "
                                      "'{0}/pulses'\nexit 1\n",
                                      home_.string(), root_.string(), planted.string()));
  fs::permissions(bin / "git", fs::perms::owner_all);
  env_["PATH"] = bin.string() + ":/usr/bin:/bin";
  auto r = run_child(vek({"poll", "a1", "--timeout-secs", "5"}), scaled(10s));
  ASSERT_FALSE(fs::exists(planted / "pulses")) << "the swap did not happen";
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("HOME-REPLACED:a1 "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("planted"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(home_ / "pulses" / "a1.json"), due);
}

// Messages that reached the agent as it finds its folder swapped are not spooled into the
// folder found there: their connections are reset, and their senders keep them.
TEST_F(Privacy, MessagesInHandAtASwapAreNotSpooledIntoIt) {
  const fs::path planted = root_ / "planted";
  ASSERT_TRUE(spool::spool_message("a1", "", "planted", planted / "vekery"));
  auto agent = start_agent("a1", {"--interval-ms", "60000"});
  const auto address = registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt);
  ASSERT_TRUE(address.has_value());
  const auto port = static_cast<uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  // All at once for the agent: two messages and the swap, while it is stopped.
  agent->signal(SIGSTOP);
  std::vector<os::Socket> senders;
  for (const char* body : {"first", "second"})
    senders.push_back(
        connect_and_send(port, protocol::encode_frame(protocol::build_payload("x", body))));
  fs::rename(home_ / "vekery", root_ / "old");
  fs::rename(planted / "vekery", home_ / "vekery");
  agent->signal(SIGCONT);
  EXPECT_EQ(agent->wait_exit(kLong), 1) << agent->err();
  EXPECT_NE(agent->err().find("HOME-REPLACED:a1 "), std::string::npos) << agent->err();
  auto there = spool::peek_undelivered("a1", home_ / "vekery");
  ASSERT_TRUE(there.has_value());
  ASSERT_EQ(there->size(), 1u);
  EXPECT_EQ(there->front().body, "planted");
  EXPECT_EQ(agent->out().find("EVENT"), std::string::npos) << agent->out();
}

// The agent's own folder given to another user in place: the same stop, as soon as it happens.
// (`vekery` or `pulses` so given is found by the next full turn.)
TEST_F(Privacy, AnAgentWhoseFolderChangesHandsStops) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  auto agent = start_agent("a1", {"--interval-ms", "60000"});
  ASSERT_EQ(::chown(perch("a1").c_str(), 65534, 65534), 0);
  EXPECT_EQ(agent->wait_exit(kLong), 1) << agent->err();
  EXPECT_NE(agent->err().find("HOME-REPLACED:a1 "), std::string::npos) << agent->err();
}

// Agents of one home starting, each making its folder and registering, wake none of those
// already running. (One without a pulse file watches the folder for it to be made: every file
// made there wakes it.)
TEST_F(Privacy, AgentsStartingInTheHomeWakeNoOther) {
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a0"),
                                          new_alarm::now_secs() + 3600, "later");
  auto first = start_agent("a0", {"--interval-ms", "60000", "--stats"});
  std::vector<std::unique_ptr<Child>> others;
  for (int i = 1; i <= 5; ++i)
    others.push_back(start_agent(fmt::format("a{}", i), {"--interval-ms", "60000"}));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(kLong), 0) << first->err();
  for (auto& o : others) o->signal(SIGTERM);
  const auto stats = loop_stats(first->err());
  ASSERT_TRUE(stats) << first->err();
  EXPECT_LE(stats->turns, 3u);
  EXPECT_LE(stats->notices, 1u);
}

// Nothing in a folder swapped in is looked at before the agent stops, not even the pulse file:
// here a FIFO, which the agent would say it cannot read.
TEST_F(Privacy, NothingIsReadFromASwappedFolder) {
  const fs::path planted = root_ / "planted";
  fs::create_directories(planted);
  ASSERT_EQ(::mkfifo((planted / "a1.json").c_str(), 0600), 0);
  // A pulse file of its own, watched as a file: its folder renamed away does not touch it, and
  // the swap is found by the agent's look at its folders, which the swap wakes.
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"),
                                          new_alarm::now_secs() + 3600, "later");
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  // Past the first turns: the agent only waits.
  ASSERT_TRUE(wait_turns_after(*agent, "READY:a1", 3)) << agent->err();
  // In one step: no turn in between sees the folder missing.
  ASSERT_EQ(
      ::renameat2(AT_FDCWD, planted.c_str(), AT_FDCWD, (home_ / "pulses").c_str(), RENAME_EXCHANGE),
      0);
  EXPECT_EQ(agent->wait_exit(scaled(kLong)), 1) << agent->err();
  EXPECT_NE(agent->err().find("HOME-REPLACED:a1 "), std::string::npos) << agent->err();
  EXPECT_EQ(agent->err().find("PULSE-UNREADABLE"), std::string::npos) << agent->err();
}

// Commands that only read follow no link and use no other user's folder where the home's own
// folders belong: they refuse with a line naming it, and leave what it leads to as it is.
TEST_F(Privacy, ReadersRefuseALinkOrAStrangerForTheHomesFolders) {
  const std::string planted = R"([{"epoch":4102444800,"message":"planted"}])";
  struct Case {
    const char* folder;
    bool stranger;  // another user's folder (as root only), else a link to one elsewhere
  };
  std::vector<Case> cases{{"vekery", false}, {"pulses", false}};
  if (::geteuid() == 0) cases.insert(cases.end(), {{"vekery", true}, {"pulses", true}});
  const std::vector<std::vector<std::string>> readers{
      {"alarms", "a1"}, {"cancel", "a1", "--all"}, {"agents"}, {"stop", "a1", "--wait-secs", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.stranger ? " of another user" : " as a link"));
    fs::remove_all(home_);
    fs::remove_all(root_ / "elsewhere");
    fs::create_directories(home_);
    const fs::path target = c.stranger ? home_ / c.folder : root_ / "elsewhere";
    fs::create_directories(target / "a1");
    write_file(target / "a1.json", planted);
    write_file(target / "a1" / "ready", "");
    if (c.stranger)
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    else
      fs::create_directory_symlink(target, home_ / c.folder);
    for (const auto& args : readers) {
      auto r = run_child(vek(args), kLong);
      EXPECT_EQ(r.code, 1) << args[0] << r.err;
      EXPECT_NE(r.err.find("The kiv home is not private: " + (home_ / c.folder).string() + " " +
                           (c.stranger ? "belongs to another user (uid 65534)" : "is a link")),
                std::string::npos)
          << args[0] << r.err;
      EXPECT_EQ(r.out.find("planted"), std::string::npos) << args[0] << r.out;
    }
    EXPECT_EQ(read_file(target / "a1.json"), planted);
    EXPECT_FALSE(fs::exists(target / "a1.json.lock"));
    EXPECT_FALSE(fs::exists(target / "a1" / ".stop"));
  }
}

// An agent's folder that is a link is never read through by the listing: it names it, lists
// the others, and exits 1.
TEST_F(Privacy, AgentsListsNoFolderThatIsALink) {
  fs::create_directories(home_ / "vekery" / "a2");
  fs::create_directories(root_ / "elsewhere");
  write_file(root_ / "elsewhere" / "info.json", R"({"mode":"PLANTED"})");
  fs::create_directory_symlink(root_ / "elsewhere", home_ / "vekery" / "a1");
  auto r = run_child(vek({"agents"}), kLong);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(
      r.err.find("agent a1 is not listed: " + (home_ / "vekery" / "a1").string() + " is a link"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("PLANTED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a2"), std::string::npos) << r.out;
}

// What another user planted in a home left open (by an older version, or by hand) is never
// followed, used or skipped: the agent refuses to start, naming it, and leaves it (and what a
// link names) as it is.
TEST_F(Privacy, WhatAnotherUserPlantedInAnOpenHomeStopsTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
  const fs::path theirs = root_ / "theirs";
  struct Case {
    const char* name;
    fs::path planted;  // relative to the home
    std::function<void(const fs::path&)> plant;
    const char* why;
  };
  auto stranger_file = [&](const fs::path& p) {
    write_file(p, R"([{"epoch":1,"message":"planted"}])");
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  };
  auto link_to_theirs = [&](const fs::path& p) {
    write_file(theirs / "file", "theirs");
    fs::permissions(theirs / "file", fs::perms::all);
    fs::create_symlink(theirs / "file", p);
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
  };
  const Case cases[] = {
      {"another user's pulse file", "pulses/a1.json", stranger_file,
       "belongs to another user (uid 65534)"},
      {"the spool as a link", "vekery/a1/spool.db", link_to_theirs, "is a link"},
      {"the registry as a link", "vekery/.registry", link_to_theirs, "is a link"},
      {"another user's lock", "vekery/a1/agent.lock", stranger_file,
       "belongs to another user (uid 65534)"},
      {"the perch as a link", "vekery/a1",
       [&](const fs::path& p) {
         fs::remove_all(p);
         write_file(theirs / "status", "theirs");
         fs::permissions(theirs / "status", fs::perms::all);
         fs::create_directory_symlink(theirs, p);
       },
       "is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::remove_all(theirs);
    fs::create_directories(theirs);
    for (const fs::path& folder :
         {home_, home_ / "pulses", home_ / "vekery", home_ / "vekery" / "a1"}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::all);
    }
    c.plant(home_ / c.planted);
    auto r = run_child(vek({"poll", "a1", "--timeout-secs", "0"}), kLong);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(
        r.err.find("The kiv home is not private: " + (home_ / c.planted).string() + " " + c.why),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("planted"), std::string::npos) << r.out;
    for (const char* name : {"file", "status"}) {
      std::error_code ec;
      if (fs::exists(theirs / name, ec)) {
        EXPECT_EQ(read_file(theirs / name), "theirs") << name;
        EXPECT_EQ(fs::status(theirs / name).permissions(), fs::perms::all) << name;
      }
    }
  }
}

// A drop file is forwarded (or obeyed) only as a regular file of this user: a link would
// hand the psyche host its target's path (say /etc/shadow) every interval, and a signoff
// link would stop the agent on someone else's word.
TEST_F(Privacy, DropFilesThatAreLinksAreNeverForwarded) {
  write_file(root_ / "secret", "s");
  for (const char* kind : {"commune", "signoff"})
    fs::create_symlink(root_ / "secret", work_ / ".claude" / (std::string("a1-") + kind + ".md"));
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  // Five turns, the first of which looked at the drop files.
  ASSERT_TRUE(wait_turns_after(*agent, "READY:a1", 5)) << agent->err();
  EXPECT_FALSE(agent->wait_exit(std::chrono::milliseconds(0)).has_value()) << agent->err();
  auto forwarded = [&] {
    auto rows = spool::peek_undelivered("a1-psyche", home_ / "vekery");
    return rows ? rows->size() : 0u;
  };
  EXPECT_EQ(forwarded(), 0u);
  // The same name as a file of this user's is forwarded.
  fs::remove(work_ / ".claude" / "a1-commune.md");
  write_file(work_ / ".claude" / "a1-commune.md", "hello");
  EXPECT_TRUE(eventually([&] { return forwarded() > 0; }));
  EXPECT_EQ(spool::peek_undelivered("a1-psyche", home_ / "vekery")->front().body.find("secret"),
            std::string::npos);
  // Nor through a .claude folder that is a link.
  write_file(perch("a1") / ".stop", "");
  EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
  fs::remove_all(work_ / ".claude");
  fs::create_directories(root_ / "other");
  write_file(root_ / "other" / "a1-signoff.md", "bye");
  fs::create_directory_symlink(root_ / "other", work_ / ".claude");
  agent = start_agent("a1");
  ASSERT_TRUE(wait_turns_after(*agent, "READY:a1", 5)) << agent->err();
  EXPECT_FALSE(agent->wait_exit(std::chrono::milliseconds(0)).has_value()) << agent->err();
}

// A sender that closes its connection at once leaves a socket no process holds, which the
// kernel describes with uid 0: it must not pass for root. Frames another user sent and closed
// before the agent looked are never printed, whether the agent runs as root or as an ordinary
// user, and the owner is still heard afterwards.
TEST_F(Privacy, FramesOfClosedStrangerSocketsAreNeverPrinted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run agents and senders as other users";
  struct Case {
    std::optional<unsigned> agent_uid;  // none: this process's user (root)
    unsigned stranger_uid;
  };
  for (const Case c : {Case{std::nullopt, 65534}, Case{65534u, 65533}}) {
    SCOPED_TRACE(c.agent_uid ? "agent as an ordinary user" : "agent as root");
    // The agent's home: this test's, or one of the ordinary user's own below an open folder.
    const fs::path home = c.agent_uid ? make_temp_dir("user-home") / "kiv" : home_;
    if (c.agent_uid) {
      fs::permissions(home.parent_path(),
                      fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
      fs::create_directory(home);
      ASSERT_EQ(::chown(home.c_str(), *c.agent_uid, *c.agent_uid), 0);
    }
    auto env = env_;
    env["KIV_HOME"] = home.string();
    env["KIV_TRACE"] = "1";
    const std::string vek_cmd = c.agent_uid ? open_copy().string() : vek_exe().string();
    ChildOptions run = shell_as(c.agent_uid, "exec " + vek_cmd + " poll a1 --interval-ms 100");
    run.env = env;
    Child agent(run);
    ASSERT_TRUE(agent.wait_stderr("READY:a1", kLong)) << agent.err();
    // Its port, once it listens (READY comes first).
    ChildOptions list = shell_as(c.agent_uid, vek_cmd + " agents --json");
    list.env = env;
    ChildResult listed;
    ASSERT_TRUE(eventually([&] {
      listed = run_child(list, kLong);
      return listed.out.find("127.0.0.1:") != std::string::npos;
    })) << listed.out
        << listed.err;
    const auto port =
        static_cast<uint16_t>(std::stoi(listed.out.substr(listed.out.find("127.0.0.1:") + 10)));

    const std::string forged = raw_send(
        protocol::encode_frame(protocol::build_payload("a1", "forged by a stranger")), port, false);
    // While the agent is held, every frame is sent and its socket closed before the agent
    // looks: the race a busy agent loses, made certain. (Twenty stay within the backlog.)
    agent.signal(SIGSTOP);
    const std::string storm = fmt::format("for i in $(seq 20); do {} 2>/dev/null; done", forged);
    const auto stormed = run_child(shell_as(c.stranger_uid, storm), std::chrono::seconds(60));
    EXPECT_EQ(stormed.code, 0) << stormed.err;
    // Until the kernel has taken over every closed socket (TIME_WAIT, no owner left), the
    // stranger's uid still shows; the fault is in what comes after.
    EXPECT_TRUE(eventually([&] { return sockets_owned_towards(port) == 0; }));
    agent.signal(SIGCONT);
    ChildOptions own =
        shell_as(c.agent_uid,
                 raw_send(protocol::encode_frame(protocol::build_payload("x", "from me")), port));
    own.env = env;
    (void)run_child(own, kLong);
    EXPECT_TRUE(agent.wait_stdout(">from me</EVENT>", kLong)) << agent.err();
    EXPECT_EQ(agent.out().find("stranger"), std::string::npos) << agent.out();
    EXPECT_NE(agent.err().find("refused a connection from"), std::string::npos);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kLong), 0) << agent.err();
    if (c.agent_uid) fs::remove_all(home.parent_path());
  }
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
