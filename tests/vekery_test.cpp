/*
 * Checks where the kiv home lies, which callers create it, how the paths under it are named and
 * what a cleanup removes. Cases on the fixture work below a temporary root_ and expect
 * resolve_home to answer home_ until they set KIV_HOME themselves. resolve_home reports failure in
 * its result, while agent_paths and ensure_folder throw Fatal. The default-home rules take the
 * variables as arguments, so they are tested without touching the environment.
 */
#include "common/vekery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/error.hpp"
#include "common/os/process.hpp"
#include "support/home.hpp"
#include "support/temp_home.hpp"

namespace kiv::vekery {
namespace {

using kiv::testing::ScopedEnv;
using kiv::testing::TempHome;
using kiv::testing::write_file;

using VekeryTest = TempHome;

TEST_F(VekeryTest, KivHomeIsCreatedOnFirstUse) {
  // The fixture gives home_ as a path only. Without this check, the last line could pass on a
  // folder that was there before the call.
  ASSERT_FALSE(fs::exists(home_));
  EXPECT_EQ(resolve_home(HomeUse::make).value(), home_);
  EXPECT_TRUE(fs::is_directory(home_));
}

TEST_F(VekeryTest, AgentPathsNameEveryFileAndTouchNothing) {
  const AgentPaths at = agent_paths(home_, "a1");
  const fs::path perch = home_ / "vekery" / "a1";
  // The layout is spelled out by hand, so a renamed file shows up here. The pulse files lie
  // outside the perch, in a folder shared by the agents and named by id.
  const std::pair<fs::path, fs::path> cases[] = {
      {at.vekery, home_ / "vekery"},
      {at.perch, perch},
      {at.inbox, perch / "inbox"},
      {at.info, perch / "info.json"},
      {at.ready, perch / "ready"},
      {at.status, perch / "status"},
      {at.idle, perch / ".idle-ready"},
      {at.stop, perch / ".stop"},
      {at.has_messages, perch / ".has-messages"},
      {at.spool, perch / "spool.db"},
      {at.lock, perch / "agent.lock"},
      {at.pulses, home_ / "pulses"},
      {at.pulse, home_ / "pulses" / "a1.json"},
      {at.pulse_lock, home_ / "pulses" / "a1.json.lock"}};
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // This variant is given the vekery folder instead of the home, yet pulses is a sibling of that
  // folder: home_/vekery must lead to home_/pulses/a1.json.
  EXPECT_EQ(agent_paths_in(home_ / "vekery", "a1").pulse, at.pulse);
  EXPECT_FALSE(fs::exists(home_));  // named, not made
  // An id becomes a folder name. One that climbs up, adds a level, is empty or names a Windows
  // device (CON, refused on every platform) ends in Fatal instead of a path.
  for (const std::string id : {"..", "a/b", "", "CON"})
    EXPECT_THROW((void)agent_paths(home_, id), Fatal) << id;
}

TEST_F(VekeryTest, EnsureFolderMakesTheFolderWithItsParents) {
  const AgentPaths at = agent_paths(home_, "a1");
  // Nothing of the path exists yet below root_, so this one call has to make home_, vekery, a1 and
  // inbox.
  ensure_folder(at.inbox, "Failed to create perch/inbox");
  EXPECT_TRUE(fs::is_directory(at.inbox));
}

TEST_F(VekeryTest, HomeChangesBetweenCalls) {
  const fs::path first = resolve_home(HomeUse::make).value();
  const fs::path other = root_ / "other";
  // The variable is read again at the next call; a home remembered from the first call would fail
  // the check below.
  ScopedEnv env("KIV_HOME", other.string());
  EXPECT_EQ(resolve_home(HomeUse::make).value(), other);
  EXPECT_NE(first, other);
}

TEST_F(VekeryTest, EmptyKivHomeFallsBackToTheDefault) {
  // An empty value counts as unset. The base variable differs by platform, but both are pointed at
  // the same folder, so one expectation serves both.
  ScopedEnv kiv("KIV_HOME", "");
#ifdef _WIN32
  ScopedEnv xdg("LOCALAPPDATA", (root_ / "xdg").string());
#else
  ScopedEnv xdg("XDG_DATA_HOME", (root_ / "xdg").string());
#endif
  EXPECT_EQ(resolve_home(HomeUse::make).value(), root_ / "xdg" / "kiv");
  EXPECT_TRUE(fs::is_directory(root_ / "xdg" / "kiv"));
}

TEST_F(VekeryTest, UncreatableHomeIsAnErrorNamingItsStep) {
  // A regular file in the parent's place makes creation fail for every user. Taking away
  // permissions would not stop root.
  write_file(root_ / "blocker", "file");
  ScopedEnv env("KIV_HOME", (root_ / "blocker" / "kiv").string());
  auto home = resolve_home(HomeUse::make);
  ASSERT_FALSE(home.has_value());
  EXPECT_TRUE(home.error().message.starts_with("Failed to create KIV_HOME directory: "))
      << home.error().message;
}

// A relative KIV_HOME would be another folder for each command run elsewhere: refused, named.
TEST_F(VekeryTest, ARelativeHomeIsRefused) {
  for (const char* relative : {"kiv", "./kiv", "../kiv"}) {
    ScopedEnv env("KIV_HOME", relative);
    // Even name_only, which creates nothing, gets the error: the path is checked whatever the use.
    for (HomeUse use : {HomeUse::name_only, HomeUse::read, HomeUse::make}) {
      auto home = resolve_home(use);
      ASSERT_FALSE(home.has_value()) << relative;
      EXPECT_EQ(home.error().message,
                std::string("KIV_HOME must be an absolute path, not '") + relative + "'");
    }
  }
}

// Each entry says how it uses the home: only a writer makes it, and a reader of a missing home
// gets its path with nothing made.
TEST_F(VekeryTest, OnlyAWriterMakesTheHome) {
  const std::pair<HomeUse, bool> cases[] = {
      {HomeUse::name_only, false}, {HomeUse::read, false}, {HomeUse::make, true}};
  for (const auto& [use, made] : cases) {
    // Each case starts without a home, whatever the order of the table. remove_all on a missing
    // folder is no error.
    fs::remove_all(home_);
    auto home = resolve_home(use);
    ASSERT_TRUE(home.has_value()) << home.error().message;
    EXPECT_EQ(*home, home_);
    EXPECT_EQ(fs::is_directory(home_), made) << static_cast<int>(use);
  }
}

// Whatever stands where a folder of the home belongs and is not this user's folder (a file, a
// link another user planted) is refused with its name, and left as it is.
TEST_F(VekeryTest, WhatIsNoFolderOfThisUserIsRefusedNotUsed) {
  fs::create_directories(home_);
  write_file(home_ / "pulses", "not a folder");
  fs::create_directories(root_ / "elsewhere");
  struct Case {
    const char* name;
    const char* why;
  };
  std::vector<Case> cases{{"pulses", "is not a folder"}};
  std::error_code ec;  // a Windows account may not be allowed to make links
  // The link leads to a real folder, so a check that follows links would accept it. The refusal
  // needs a look at the link itself.
  fs::create_directory_symlink(root_ / "elsewhere", home_ / "vekery", ec);
  // Without the link, vekery would simply be missing, ensure_folder would create it and the case
  // would fail, so it joins the table only once the link exists.
  if (!ec) cases.push_back({"vekery", "is a link"});
  for (const auto& c : cases) {
    try {
      ensure_folder(home_ / c.name, "Failed to create it");
      ADD_FAILURE() << c.name << ": expected a fatal error";
    } catch (const Fatal& e) {
      EXPECT_EQ(std::string(e.what()),
                "The kiv home is not private: " + (home_ / c.name).string() + " " + c.why);
    }
  }
  EXPECT_TRUE(fs::is_regular_file(home_ / "pulses"));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST(DefaultHome, WindowsRules) {
  using O = std::optional<std::string>;
  // LOCALAPPDATA comes first and is passed over when empty. An empty USERPROFILE is still joined,
  // which gives a relative path; only both being absent throws.
  EXPECT_EQ(windows_default_home(O("L"), O("U")), fs::path("L") / "kiv");
  EXPECT_EQ(windows_default_home(O(""), O("U")), fs::path("U") / "AppData" / "Local" / "kiv");
  EXPECT_EQ(windows_default_home(std::nullopt, O("")), fs::path("AppData") / "Local" / "kiv");
  try {
    windows_default_home(std::nullopt, std::nullopt);
    FAIL();
  } catch (const Fatal& e) {
    EXPECT_STREQ(
        e.what(),
        "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
  }
}

#ifndef _WIN32
TEST(DefaultHome, PosixRules) {
  using O = std::optional<std::string>;
  EXPECT_EQ(posix_default_home(O("/x"), O("/h")), fs::path("/x") / "kiv");
  // A relative XDG_DATA_HOME is passed over just like an empty or missing one, so "rel" with "/h"
  // gives /h/.local/share/kiv.
  EXPECT_EQ(posix_default_home(O("rel"), O("/h")), fs::path("/h/.local/share/kiv"));
  EXPECT_EQ(posix_default_home(O(""), O("/h")), fs::path("/h/.local/share/kiv"));
  EXPECT_EQ(posix_default_home(std::nullopt, O("/h")), fs::path("/h/.local/share/kiv"));
  // An empty HOME counts as missing here, unlike an empty USERPROFILE in the Windows rules.
  for (auto home : {O(), O("")}) {
    try {
      posix_default_home(std::nullopt, home);
      FAIL();
    } catch (const Fatal& e) {
      EXPECT_STREQ(e.what(), "XDG_DATA_HOME or HOME must be set: environment variable not found");
    }
  }
}

#endif

TEST(NormalizePath, SlashesAndExtendedPrefix) {
  // On POSIX a backslash is an ordinary character in a path, so the conversion has to work on the
  // text. The extended prefix goes, but the two leading slashes of a network share must stay.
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
  clear_agent_markers(agent_paths(home_, "a1"));
  for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages"})
    EXPECT_FALSE(fs::exists(perch / f)) << f;
  // .stop stays although it starts with a dot like two of the removed markers, so removal goes by
  // exact name.
  for (const char* f : {"info.json", "status", "spool.db", ".stop", "inbox"})
    EXPECT_TRUE(fs::exists(perch / f)) << f;
  // In the inbox the extension must be exactly .msg. keep.MSG differs in case, x.msg.txt ends in
  // .txt, and .msg alone is a stem without an extension; a.b.msg does match.
  EXPECT_FALSE(fs::exists(perch / "inbox" / "note.msg"));
  EXPECT_FALSE(fs::exists(perch / "inbox" / "a.b.msg"));
  for (const char* f : {"keep.MSG", ".msg", "x.msg.txt"})
    EXPECT_TRUE(fs::exists(perch / "inbox" / f)) << f;
}

TEST_F(VekeryTest, ClearAgentMarkersOnABareFolderIsQuiet) {
  fs::create_directories(root_ / "vekery" / "bare");
  clear_agent_markers(agent_paths(root_, "bare"));
  // Here even the perch is absent. Returning without an exception is the whole check.
  clear_agent_markers(agent_paths(root_, "missing"));
  EXPECT_TRUE(fs::is_empty(root_ / "vekery" / "bare"));
}

TEST(SessionId, NanosecondsThenPid) {
  const std::string a = new_session_id();
  const std::string b = new_session_id();
  const auto dash = a.find('-');
  // With no dash found, the substr calls below would throw, so the test stops here.
  ASSERT_NE(dash, std::string::npos);
  // Nanoseconds since 1970 have 19 digits from 2001 (10^18) until 2286 (10^19).
  EXPECT_EQ(a.substr(0, dash).size(), 19u);
  EXPECT_EQ(a.substr(dash), b.substr(b.find('-')));
  EXPECT_EQ(a.substr(dash + 1), std::to_string(os::current_pid()));
  // Both ids end in the same pid, so the difference has to come from the time part, even for two
  // calls in a row.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kiv::vekery
