#include "common/vekery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/error.hpp"
#include "common/os/process.hpp"
#include "support/temp_home.hpp"

namespace kiv::vekery {
namespace {

using kiv::testing::ScopedEnv;
using kiv::testing::TempHome;
using kiv::testing::write_file;

using VekeryTest = TempHome;

TEST_F(VekeryTest, KivHomeIsCreatedWithItsFoldersOnFirstUse) {
  ASSERT_FALSE(fs::exists(home_));
  EXPECT_EQ(vekery_dir(), home_ / "vekery");
  EXPECT_TRUE(fs::is_directory(home_ / "vekery"));
  EXPECT_EQ(pulses_dir(), home_ / "pulses");
  EXPECT_TRUE(fs::is_directory(home_ / "pulses"));
}

TEST_F(VekeryTest, AgentPathsDoNotCreateTheAgentFolder) {
  EXPECT_EQ(info_path("a1"), home_ / "vekery" / "a1" / "info.json");
  EXPECT_EQ(ready_path("a1"), home_ / "vekery" / "a1" / "ready");
  EXPECT_EQ(agent_dir("a1"), home_ / "vekery" / "a1");
  EXPECT_TRUE(fs::exists(home_ / "vekery"));
  EXPECT_FALSE(fs::exists(home_ / "vekery" / "a1"));
}

TEST_F(VekeryTest, HomeChangesBetweenCalls) {
  const fs::path first = vekery_dir();
  const fs::path other = root_ / "other";
  ScopedEnv env("KIV_HOME", other.string());
  EXPECT_EQ(vekery_dir(), other / "vekery");
  EXPECT_NE(first, other / "vekery");
}

TEST_F(VekeryTest, EmptyKivHomeFallsBackToTheDefault) {
  ScopedEnv kiv("KIV_HOME", "");
#ifdef _WIN32
  ScopedEnv xdg("LOCALAPPDATA", (root_ / "xdg").string());
#else
  ScopedEnv xdg("XDG_DATA_HOME", (root_ / "xdg").string());
#endif
  EXPECT_EQ(home_dir(), root_ / "xdg" / "kiv");
  EXPECT_TRUE(fs::is_directory(root_ / "xdg" / "kiv"));
}

TEST_F(VekeryTest, UncreatableHomeIsFatalWithItsStep) {
  write_file(root_ / "blocker", "file");
  ScopedEnv env("KIV_HOME", (root_ / "blocker" / "kiv").string());
  try {
    vekery_dir();
    FAIL() << "expected a fatal error";
  } catch (const Fatal& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create KIV_HOME directory: "))
        << e.what();
  }
}

// Whatever stands where a folder of the home belongs and is not this user's folder (a file, a
// link another user planted) is refused with its name, and left as it is.
TEST_F(VekeryTest, WhatIsNoFolderOfThisUserIsRefusedNotUsed) {
  fs::create_directories(home_);
  write_file(home_ / "pulses", "not a folder");
  fs::create_directories(root_ / "elsewhere");
  struct Case {
    std::function<fs::path()> get;
    const char* name;
    const char* why;
  };
  std::vector<Case> cases{{pulses_dir, "pulses", "is not a folder"}};
  std::error_code ec;  // a Windows account may not be allowed to make links
  fs::create_directory_symlink(root_ / "elsewhere", home_ / "vekery", ec);
  if (!ec) cases.push_back({vekery_dir, "vekery", "is a link"});
  for (const auto& c : cases) {
    try {
      c.get();
      ADD_FAILURE() << c.name << ": expected a fatal error";
    } catch (const Fatal& e) {
      EXPECT_EQ(std::string(e.what()), "The kiv home is not private: " +
                                           (home_ / c.name).string() + " " + c.why);
    }
  }
  EXPECT_TRUE(fs::is_regular_file(home_ / "pulses"));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST(DefaultHome, WindowsRules) {
  using O = std::optional<std::string>;
  EXPECT_EQ(windows_default_home(O("L"), O("U")), fs::path("L") / "kiv");
  EXPECT_EQ(windows_default_home(O(""), O("U")), fs::path("U") / "AppData" / "Local" / "kiv");
  EXPECT_EQ(windows_default_home(std::nullopt, O("")), fs::path("AppData") / "Local" / "kiv");
  try {
    windows_default_home(std::nullopt, std::nullopt);
    FAIL();
  } catch (const Fatal& e) {
    EXPECT_STREQ(e.what(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
  }
}

#ifndef _WIN32
TEST(DefaultHome, PosixRules) {
  using O = std::optional<std::string>;
  EXPECT_EQ(posix_default_home(O("/x"), O("/h")), fs::path("/x") / "kiv");
  EXPECT_EQ(posix_default_home(O("rel"), O("/h")), fs::path("/h/.local/share/kiv"));
  EXPECT_EQ(posix_default_home(O(""), O("/h")), fs::path("/h/.local/share/kiv"));
  EXPECT_EQ(posix_default_home(std::nullopt, O("/h")), fs::path("/h/.local/share/kiv"));
  for (auto home : {O(), O("")}) {
    try {
      posix_default_home(std::nullopt, home);
      FAIL();
    } catch (const Fatal& e) {
      EXPECT_STREQ(e.what(), "XDG_DATA_HOME or HOME must be set");
    }
  }
}

#endif

TEST(NormalizePath, SlashesAndExtendedPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\C:\Work\proj)", "C:/Work/proj"},
      {R"(C:\a\b)", "C:/a/b"},
      {R"(\\server\share)", "//server/share"},
      {"/already/fine", "/already/fine"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(fs::path(in)), out) << in;
}

TEST_F(VekeryTest, ClearAgentMarkersKeepsRecordsAndOtherFiles) {
  const fs::path perch = home_ / "vekery" / "a1";
  fs::create_directories(perch / "inbox");
  for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "status",
                        "spool.db", ".stop"})
    write_file(perch / f, "");
  // Distinct stems: on Windows note.msg and note.MSG would be one file.
  for (const char* f : {"note.msg", "keep.MSG", ".msg", "x.msg.txt", "a.b.msg"})
    write_file(perch / "inbox" / f, "");
  clear_agent_markers(perch);
  for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages"})
    EXPECT_FALSE(fs::exists(perch / f)) << f;
  for (const char* f : {"info.json", "status", "spool.db", ".stop", "inbox"})
    EXPECT_TRUE(fs::exists(perch / f)) << f;
  EXPECT_FALSE(fs::exists(perch / "inbox" / "note.msg"));
  EXPECT_FALSE(fs::exists(perch / "inbox" / "a.b.msg"));
  for (const char* f : {"keep.MSG", ".msg", "x.msg.txt"})
    EXPECT_TRUE(fs::exists(perch / "inbox" / f)) << f;
}

TEST_F(VekeryTest, ClearAgentMarkersOnABareFolderIsQuiet) {
  fs::create_directories(root_ / "bare");
  clear_agent_markers(root_ / "bare");
  clear_agent_markers(root_ / "missing");
  EXPECT_TRUE(fs::is_empty(root_ / "bare"));
}

TEST(SessionId, NanosecondsThenPid) {
  const std::string a = new_session_id();
  const std::string b = new_session_id();
  const auto dash = a.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(a.substr(0, dash).size(), 19u);
  EXPECT_EQ(a.substr(dash), b.substr(b.find('-')));
  EXPECT_EQ(a.substr(dash + 1), std::to_string(os::current_pid()));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv::vekery
