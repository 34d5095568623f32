/*
 * Checks the way from finding the installed vek executable to starting it and reading its exit
 * code. The plugin index yields a folder, the resolver turns that into an executable, and the
 * handoff functions supply the arguments and environment for it. The builders of the Windows
 * command line, environment block and handle list are plain functions, so their cases run on every
 * platform. The spawn cases start real children: a probe steered by KIV_PROBE_REPORT and
 * KIV_PROBE_EXIT, which writes down what it received, or /bin/sh on POSIX.
 */
#include "common/win_spawn.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/os/command_line.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/os/utf.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"
#include "vek/poll/handoff.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kiv::win_spawn {
namespace {

using kiv::testing::make_temp_dir;
using kiv::testing::read_file;
using kiv::testing::ScopedEnv;
using kiv::testing::spawn_probe_exe;
using kiv::testing::without_wine_additions;
using kiv::testing::write_file;

// The entries go in as raw text, so a case can pass a wrong shape. Another plugin stands first,
// which shows that the lookup goes by key and not by position.
std::string index_for(const std::string& entries) {
  return R"({"version":2,"plugins":{"other@x":[{"installPath":"/nowhere"}],"kiv@plumex":)" +
         entries + "}}";
}

TEST(PluginIndex, InstallPathOfTheFirstEntryOnly) {
  // A wrong type or a missing key at any level gives nullopt, not an exception. In the last two
  // cases, 4 + 60 = 64 levels are still read and 4 + 61 = 65 are refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {index_for(R"([{"installPath":"/p1"},{"installPath":"/p2"}])"), "/p1"},
      {index_for("[]"), std::nullopt},
      {index_for(R"([{"path":"/p1"}])"), std::nullopt},
      {index_for(R"([{"installPath":7}])"), std::nullopt},
      {index_for(R"({"installPath":"/p1"})"), std::nullopt},
      {R"({"version":2})", std::nullopt},
      {R"({"plugins":[]})", std::nullopt},
      {"not json", std::nullopt},
      // The entry is four levels in: what it holds may nest 60 more, as deep as any JSON read.
      {index_for(R"([{"installPath":"/p1","x":)" + std::string(60, '[') + std::string(60, ']') +
                 "}]"),
       "/p1"},
      {index_for(R"([{"installPath":"/p1","x":)" + std::string(61, '[') + std::string(61, ']') +
                 "}]"),
       std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(install_path_from_index(text), want) << text;
}

// Keeps the user's folder, which holds the index, apart from the plugin folder the index points
// to. Neither an index nor an executable exists until a test writes it, so each step of the lookup
// can be seen to fail first.
class PluginLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("plugin");
    fs::create_directories(root_ / "user" / ".claude" / "plugins");
    fs::create_directories(root_ / "plug");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write_index(const fs::path& user, const std::string& install) {
    fs::create_directories(user / ".claude" / "plugins");
    // The braces build an array of one object. dump() escapes the backslashes of a Windows path,
    // which would be broken JSON if pasted in as they are.
    write_file(user / ".claude" / "plugins" / "installed_plugins.json",
               index_for(nlohmann::json::array({{{"installPath", install}}}).dump()));
  }
  fs::path root_;
};

TEST_F(PluginLookup, UserFolderAndExistence) {
  write_index(root_ / "user", os::path_lossy(root_ / "plug"));
  {
    ScopedEnv up("USERPROFILE", (root_ / "user").string());
    // Each check makes a new resolver, so nothing held in an object carries over after the file or
    // the variables change.
    EXPECT_EQ(VekExeResolver().installed(), std::nullopt);  // no executable in the folder yet
    write_file(root_ / "plug" / kVekExeName, "");
    EXPECT_EQ(VekExeResolver().installed(), root_ / "plug" / kVekExeName);
  }
  {
    // With USERPROFILE removed, HOME is the next choice. The case below shows that a set
    // USERPROFILE is not given up for HOME.
    ScopedEnv up("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", (root_ / "user").string());
    EXPECT_EQ(VekExeResolver().installed(), root_ / "plug" / kVekExeName);
  }
  {
    ScopedEnv up("USERPROFILE", (root_ / "elsewhere").string());
    ScopedEnv home("HOME", (root_ / "user").string());
    EXPECT_EQ(VekExeResolver().installed(),
              std::nullopt);  // USERPROFILE wins even without an index
  }
}

TEST_F(PluginLookup, AnotherExecutableIsAHandoffTarget) {
  ScopedEnv up("USERPROFILE", (root_ / "user").string());
  // SetUp made the plugins folder but no index file in it, and that alone must give nullopt.
  EXPECT_EQ(VekExeResolver().resolve(), std::nullopt);  // no index
  write_file(root_ / "plug" / kVekExeName, "");
  write_index(root_ / "user", os::path_lossy(root_ / "plug"));
  EXPECT_EQ(VekExeResolver().resolve(), root_ / "plug" / kVekExeName);
}

TEST(CommandLine, QuotingKeepsEveryArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"poll", "a1", "listen"}, R"("C:\p\vek.exe" "poll" "a1" "listen")"},
      {{}, R"("C:\p\vek.exe")"},
      {{""}, R"("C:\p\vek.exe" "")"},
      {{"say \"hi\""}, R"("C:\p\vek.exe" "say \"hi\"")"},
      {{"C:\\dir\\"}, R"("C:\p\vek.exe" "C:\dir\\")"},
      {{"a\\\\\"b"}, R"("C:\p\vek.exe" "a\\\\\"b")"},
      {{"x\\y z"}, R"("C:\p\vek.exe" "x\y z")"},
  };
  for (const auto& c : cases) {
    const std::u16string got = build_command_line(fs::path("C:\\p\\vek.exe"), c.args);
    ASSERT_FALSE(got.empty());
    // The final NUL is part of the returned string, since CreateProcessW takes a terminated
    // buffer. It is cut off before the comparison below.
    EXPECT_EQ(got.back(), u'\0');
    EXPECT_EQ(os::from_utf16(std::u16string_view(got).substr(0, got.size() - 1)), c.line);
  }
}

TEST(EnvBlock, PairsInOrderWithTerminators) {
  // No pairs give no block at all, which a caller can tell apart from a block holding only
  // terminators.
  EXPECT_EQ(build_env_block({}), std::nullopt);
  // The pairs are neither sorted nor merged: B appears twice and stays around A. The two UTF-8
  // bytes of A's value become one UTF-16 unit.
  const auto block = build_env_block({{"B", "2"}, {"A", "\xC3\xA9"}, {"B", "3"}});
  ASSERT_TRUE(block.has_value());
  // The length is given because the literal holds NULs and would otherwise end at the first. Three
  // entries of four units each, NUL included, make 12, and the NUL closing the block makes 13.
  EXPECT_EQ(*block, std::u16string(u"B=2\0A=\u00e9\0B=3\0\0", 13));
}

TEST(Handoff, ArgumentsFollowTheFlags) {
  using V = std::vector<std::string>;
  // With both flags true only --psyche is passed; --live appears when the second flag is false.
  EXPECT_EQ(poll::handoff_args("a1", true, true), (V{"poll", "a1", "listen", "--psyche"}));
  EXPECT_EQ(poll::handoff_args("a1", true, false), (V{"poll", "a1", "listen", "--live"}));
  EXPECT_EQ(poll::handoff_args("a1", false, false), (V{"poll", "a1", "listen"}));
}

TEST(Handoff, EnvironmentEndsWithTheTwoMarkers) {
  // Both markers already have other values here, so the result must replace them and not just
  // append. The lower-case name differs only in case and has to pass through.
  ScopedEnv guard("KIV_TRAMPOLINE_GUARD", "0");
  ScopedEnv child("VEK_HANDOFF_CHILD", "x");
  ScopedEnv lower("vek_handoff_child", "kept");
  const auto env = poll::handoff_env();
  // Guards the index size() - 2 below. Three is the least possible: the two markers and the
  // lower-case variable.
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(env[env.size() - 2], (std::pair<std::string, std::string>{"VEK_HANDOFF_CHILD", "1"}));
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"KIV_TRAMPOLINE_GUARD", "1"}));
  int guards = 0, lowers = 0;
  for (const auto& [k, v] : env) {
    guards += k == "KIV_TRAMPOLINE_GUARD" || k == "VEK_HANDOFF_CHILD";
    lowers += k == "vek_handoff_child";
  }
  // Two in total means one entry for each marker. An old entry left further up could be read in
  // place of the new one.
  EXPECT_EQ(guards, 2);
  EXPECT_EQ(lowers, 1);
}

TEST(Spawn, HandlesToInheritAreListedOnceWithoutNulls) {
  // These handles are made-up numbers that are only compared, never used. The value -1 is what
  // Windows calls INVALID_HANDLE_VALUE, written out so that the case also builds elsewhere.
  void* const a = reinterpret_cast<void*>(0x10);
  void* const b = reinterpret_cast<void*>(0x20);
  void* const c = reinterpret_cast<void*>(0x30);
  void* const invalid = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  struct Case {
    void *in, *out, *err;
    std::vector<void*> want;
  };
  // Handles keep the order of their first appearance: {a, b, b} gives {a, b}, and a null or
  // invalid one leaves no gap.
  const Case cases[] = {
      {a, b, c, {a, b, c}},
      {a, b, b, {a, b}},  // output and error share one console handle
      {a, a, a, {a}},
      {nullptr, b, b, {b}},
      {invalid, nullptr, c, {c}},
      {nullptr, nullptr, nullptr, {}},
      {invalid, invalid, invalid, {}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(os::handles_to_inherit(k.in, k.out, k.err), k.want) << k.in << " " << k.out;
}

// What a started program receives, written down by the program itself: every argument and
// every environment entry exactly, and its exit code whatever its bits.
TEST(Spawn, TheChildReadsBackItsArgumentsEnvironmentAndCode) {
  const auto dir = make_temp_dir("probe");
  // A prefix, not a file: the probe's reports are read back from this path with .args, .env and
  // other endings.
  const std::string report = os::path_lossy(dir / "seen");
  // Each argument tests a different risk in quoting or conversion: characters beyond ASCII, a
  // space, a quote, a backslash before the closing quote, an empty string and a tab.
  const std::vector<std::string> args{"poll",       "пульс-é☕", "two words", "quote\"in",
                                      "trailing\\", "",         "tab\there"};
  // The variables that steer the probe are part of the environment being compared. The musical
  // sign lies outside the 16-bit range and takes two UTF-16 units.
  EnvPairs env{{"KIV_PROBE_REPORT", report},
               {"ÜNICODE", "välue ☕ 𝄞"},
               {"EMPTY", ""},
               {"KIV_PROBE_EXIT", "42"}};
#ifndef _WIN32
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  env.emplace_back("ODD",
                   "a\xff"
                   "b");  // not UTF-8: passed as the bytes it is
#endif
  ASSERT_EQ(spawn_and_wait(spawn_probe_exe(), args, env), 42);
  std::string want_args, want_env;
  // A NUL ends each item, so an empty argument still shows as a lone NUL. Appending the literal
  // "\0" would add nothing, hence the one-character string.
  for (const auto& a : args) want_args += a + std::string(1, '\0');
  for (const auto& [k, v] : env) want_env += k + "=" + v + std::string(1, '\0');
  EXPECT_EQ(read_file(report + ".args"), want_args);
  // An exact comparison also shows that no variable of this process came along and that the order
  // was kept.
  EXPECT_EQ(without_wine_additions(read_file(report + ".env")), want_env);
#ifdef _WIN32
  // The command line arrives as it was built, UTF-16 all the way.
  std::u16string line = os::build_command_line(spawn_probe_exe(), args);
  line.pop_back();  // the final NUL
  EXPECT_EQ(read_file(report + ".cmdline"), os::from_utf16(line));
#endif

#ifdef _WIN32
  // 259 is also what GetExitCodeProcess reports for a running process, so a child that ends with
  // it must still count as ended.
  const uint32_t codes[] = {0, 1, 42, 255, 256, 259 /* STILL_ACTIVE */, 0xC0000005, 0xFFFFFFFF};
#else
  // POSIX keeps only the low eight bits of an exit code, so 255 is the largest that comes back
  // unchanged.
  const uint32_t codes[] = {0, 1, 42, 200, 255};
#endif
  for (uint32_t code : codes) {
    auto got = spawn_and_wait(spawn_probe_exe(), {}, {{"KIV_PROBE_EXIT", std::to_string(code)}});
    ASSERT_TRUE(got.has_value()) << got.error();
    // Compared as 32 unsigned bits, so that a code with the top bit set, such as 0xC0000005,
    // matches even when held as a negative number.
    EXPECT_EQ(static_cast<uint32_t>(*got), code);
  }
  fs::remove_all(dir);
}

#ifdef _WIN32
// The standard handles a child gets: none when this process has none, and output and error
// both when they are one handle.
TEST(Spawn, NullAndSharedStandardHandles) {
  const auto dir = make_temp_dir("probe");
  const std::string report = os::path_lossy(dir / "seen");
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(ids[i]);
  // Output and error of this run, as one pipe.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE read_end = nullptr, write_end = nullptr;
  // The security attributes make both ends non-inheritable, so the child sees the write end only
  // if spawn_and_wait passes it on.
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 1 << 16));
  struct Case {
    const char* name;
    HANDLE in, out, err;
    std::string seen;
  };
  // The last field has one digit each for input, output and error, 1 where the child found a
  // handle. Sharing one handle must still give 1 for both.
  const Case cases[] = {
      {"none at all", nullptr, nullptr, nullptr, "000"},
      {"invalid", INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, "000"},
      {"output and error shared", nullptr, write_end, write_end, "011"},
  };
  for (const auto& k : cases) {
    SetStdHandle(ids[0], k.in);
    SetStdHandle(ids[1], k.out);
    SetStdHandle(ids[2], k.err);
    auto got = spawn_and_wait(spawn_probe_exe(), {},
                              {{"KIV_PROBE_REPORT", report}, {"KIV_PROBE_EXIT", "7"}});
    // Restored before any check: a failing ASSERT leaves the test at once, and the test program
    // would go on with the replaced handles.
    for (int i = 0; i < 3; ++i) SetStdHandle(ids[i], saved[i]);
    ASSERT_TRUE(got.has_value()) << k.name << ": " << got.error();
    EXPECT_EQ(*got, 7) << k.name;
    EXPECT_EQ(read_file(report + ".std"), k.seen) << k.name;
  }
  CloseHandle(read_end);
  CloseHandle(write_end);
  fs::remove_all(dir);
}
#endif

#ifndef _WIN32
TEST(Spawn, OnlyStandardStreamsExactEnvironmentAndCodes) {
  const auto dir = make_temp_dir("spawn");
  // A descriptor this process leaves inheritable must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream, which the child is meant to have. This also
  // catches a failed open, which returns -1.
  ASSERT_GE(leaked, 3);
  // $$ is the shell's own pid, so the shell looks for the descriptor among its own. The test exits
  // with 0 if it is there and 1 if not.
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ]";
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", probe}, {}), 1);  // 0 would mean inherited
  // The counter-check: error output is there, so the 1 above does not come from a /proc that
  // cannot be read.
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "[ -e /proc/$$/fd/2 ]"}, {}), 0);
  ::close(leaked);

  // environ shows the environment as it was at the start of the shell, without variables the shell
  // sets for itself later.
  auto env = spawn_and_wait("/bin/sh", {"-c", "cat /proc/$$/environ > " + (dir / "env").string()},
                            {{"ONE", "1"}, {"TWO", "2"}});
  ASSERT_EQ(env, 0);
  EXPECT_EQ(read_file(dir / "env"), std::string("ONE=1\0TWO=2\0", 12));

  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "exit 3"}, {}), 3);
  // A child ended by a signal is reported the way shells do it, as 128 plus the signal number: 143
  // for SIGTERM.
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, {}), 128 + 15);
  // A program that cannot be started gives an error and no exit code, so it cannot be mistaken for
  // one that ran and failed.
  EXPECT_FALSE(spawn_and_wait(dir / "missing", {}, {}).has_value());
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kiv::win_spawn
