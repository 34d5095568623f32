/*
 * Checks the info record (parsing, writing, and reading just its pid), the test for a live
 * process, and the walk up the process tree to a host program. The record tests paste a pid and
 * extra members onto one valid base text, so a case differs from a good record only where it means
 * to. The ancestor tests first use made-up process tables with known answers, then compare the
 * different ways of reading the real table for the running test program.
 */
#include "common/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/text.hpp"
#include "support/temp_home.hpp"

namespace kiv::types {
namespace {

using kiv::testing::make_temp_dir;
using kiv::testing::write_file;

// Members only, without braces or pid, so that a case can put text in front of them or leave the
// pid out. "live" with its quotes must occur just once, because StateSpellings replaces the first
// match.
const std::string kBase = R"("vek_id":"a1","started":"2026-01-01 00:00:00 PT","mode":"msg",)"
                          R"("session_id":"s","state":"live")";

// Both arguments are pasted in as raw JSON: a text pid brings its own quotes, and extra has to
// start with a comma.
std::string record(const std::string& pid_json, const std::string& extra = "") {
  return "{" + kBase + ",\"pid\":" + pid_json + extra + "}";
}

TEST(InfoJson, PidForms) {
  struct Case {
    std::string pid;
    std::optional<PidValue> value;  // none: the record fails, saying what the pid is not
  };
  // A number must be written as an integer from 0 to 4294967295, the largest uint32_t. 12.0 and
  // 1e3 are whole in value but not in form, so they fail, and a quoted "123" stays a text.
  const Case cases[] = {
      {"0", PidValue(uint32_t{0})},
      {"4294967295", PidValue(uint32_t{4294967295u})},
      {R"("BUSY")", PidValue(std::string("BUSY"))},
      {R"("123")", PidValue(std::string("123"))},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = InfoJson::parse(record(c.pid));
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.pid << ": " << r.error();
      EXPECT_EQ(r->pid, *c.value) << c.pid;
    } else {
      ASSERT_FALSE(r.has_value()) << c.pid;
      EXPECT_NE(r.error().message.find("pid is neither a process id nor a text"), std::string::npos)
          << r.error();
    }
  }
  // null has to fail too, but the wording of its error is left open here.
  EXPECT_FALSE(InfoJson::parse(record("null")).has_value());
}

TEST(InfoJson, StrictReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Key rules hold for the outermost level alone, so vek_id twice inside a foreign object is
  // accepted. null stands for an absent parent_pid or cwd, but is refused for project_history and
  // vek_id. In the depth cases the record is level 1: 63 arrays reach level 64 and pass, 64 reach
  // 65 and fail.
  const Case cases[] = {
      {record("1"), true},
      {record("1", R"(,"extra":1,"extra":2)"), true},  // foreign keys ignored
      {record("1", R"(,"mode":"again")"), false},      // a record key twice
      {record("1", R"(,"project_history":null)"), false},
      {record("1", R"(,"project_history":["a",1])"), false},
      {record("1", R"(,"project_history":[])"), true},
      {record("1", R"(,"parent_pid":null,"cwd":null)"), true},
      {record("1", R"(,"parent_pid":-5)"), false},
      {record("1", R"(,"cwd":5)"), false},
      {R"({"nested":{"vek_id":"x","vek_id":"y"},)" + kBase + R"(,"pid":1})", true},
      {"{" + kBase + "}", false},  // pid missing
      {R"({"vek_id":null,"started":"s","mode":"m","pid":1,"session_id":"s","state":"live"})",
       false},
      {"[]", false},
      {"not json", false},
      // The record is the outermost level: a foreign value may nest one level less than any
      // JSON read.
      {record("1", ",\"x\":" + std::string(63, '[') + std::string(63, ']')), true},
      {record("1", ",\"x\":" + std::string(64, '[') + std::string(64, ']')), false},
  };
  for (const auto& c : cases) EXPECT_EQ(InfoJson::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(InfoJson, StateSpellings) {
  for (std::string s : {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}) {
    std::string text = record("1");
    // Six characters are replaced: the word live and its two quotes.
    text.replace(text.find("\"live\""), 6, "\"" + s + "\"");
    auto r = InfoJson::parse(text);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(to_string(r->state), s);
  }
  std::string text = record("1");
  // Spellings are case-sensitive.
  text.replace(text.find("\"live\""), 6, "\"Live\"");
  EXPECT_FALSE(InfoJson::parse(text).has_value());
}

TEST(InfoJson, CompactWriting) {
  InfoJson r = InfoJson::make("a1", "msg", 42, "s-1", PerchState::live, 7, std::nullopt);
  EXPECT_TRUE(std::regex_match(r.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]?T)")));
  // make() fills in a time stamp, so it is checked by shape above and then fixed, which lets the
  // whole output be compared byte by byte.
  r.started = "S";
  // The record says whose pid it holds (a home may be shared by a Linux and a Windows build).
  const std::string platform = std::string(R"(,"platform":")") + os::kPidPlatform + "\"}";
  // Members come in a fixed order without spaces, and unset optional ones are left out rather than
  // written as null. An empty project_history is left out as well.
  EXPECT_EQ(*r.to_json(),
            R"({"vek_id":"a1","started":"S","mode":"msg","pid":42,"session_id":"s-1",)"
            R"("state":"live","parent_pid":7)" +
                platform);
  r.pid = std::string("BUSY");
  r.parent_pid.reset();
  r.cwd = "C:/w \"q\"";
  r.project_history = {"shop", "caf\xC3\xA9"};
  // Quotes are escaped, while the slash and the non-ASCII letter are written as they are. The
  // letter sits in an ordinary literal because a raw string would not turn \x into bytes.
  EXPECT_EQ(*r.to_json(),
            R"({"vek_id":"a1","started":"S","mode":"msg","pid":"BUSY","session_id":"s-1",)"
            R"("state":"live","cwd":"C:/w \"q\"","project_history":["shop","caf)"
            "\xC3\xA9"
            R"("])" +
                platform);
}

TEST(InfoJson, RoundTripDropsForeignKeysAndKeepsOptionalOnes) {
  // state2 only begins like a record key, so it counts as foreign and does no harm to the parse.
  auto r =
      InfoJson::parse(record("9", R"(,"extra":1,"parent_id":"p","agent_id":"g","state2":"x")"));
  ASSERT_TRUE(r.has_value());
  const std::string out = *r->to_json();
  EXPECT_EQ(out.find("extra"), std::string::npos);
  EXPECT_NE(out.find(R"("parent_id":"p","agent_id":"g")"), std::string::npos);
  auto bare = InfoJson::parse(record("9"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->parent_pid || bare->parent_id || bare->agent_id || bare->cwd);
  EXPECT_TRUE(bare->project_history.empty());
  EXPECT_EQ(bare->to_json()->find("project_history"), std::string::npos);
}

TEST(ReadInfoPid, OnlyTheNumberForm) {
  const auto dir = make_temp_dir("pid");
  EXPECT_EQ(read_info_pid(dir / "info.json"), std::nullopt);  // no file
  // A text pid gives no number even when it is all digits, and an unreadable record gives nullopt
  // just as a missing file does.
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {record("1234"), 1234u},
      {record(R"("BUSY")"), std::nullopt},
      {record(R"("123")"), std::nullopt},
      {"garbage", std::nullopt}};
  for (const auto& [text, pid] : cases) {
    write_file(dir / "info.json", text);
    EXPECT_EQ(read_info_pid(dir / "info.json"), pid) << text;
  }
  std::filesystem::remove_all(dir);
}

TEST(ProcessAlive, SelfYesOthersNo) {
  EXPECT_TRUE(process_alive(os::current_pid()));
  // Neither value may pass for a process. Handed unchanged to POSIX kill, 0 would mean the
  // caller's own process group and 4294967295 would turn into -1, every process it may signal.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(4294967295u));
}

TEST(HostAncestor, WalkRules) {
  using T = std::vector<os::ProcessEntry>;
  struct Case {
    const char* name;
    T table;
    uint32_t self;
    std::optional<uint32_t> want;
  };
  T chain;  // 100 <- 99 <- ... <- 85, the root's parent 0
  // Each pid's parent is the next lower number, so from 100 the tenth ancestor is 90 and the
  // eleventh is 89.
  for (uint32_t p = 85; p <= 100; ++p) chain.push_back({p, p == 85 ? 0 : p - 1, "sh"});
  // Takes the table by value, so renaming one entry for a case leaves chain as it was for the
  // others.
  auto with_name = [](T t, uint32_t pid, const char* name) {
    for (auto& e : t)
      if (e.pid == pid) e.exe_name = name;
    return t;
  };
  // The nearest ancestor whose name starts with claude, in any case, wins; failing that, the
  // direct parent does. With 89 renamed, the walk gives up after 90 and answers 99. The parent's
  // number comes from self's own entry, so 77 is returned although the table has no such process.
  // Without an entry for self, or with parent 0, there is no answer.
  const Case cases[] = {
      {"grandparent is Claude.exe", with_name(chain, 98, "Claude.exe"), 100, 98},
      {"lower-case prefix of any case", with_name(chain, 99, "CLAUDE-code"), 100, 99},
      {"no match gives the direct parent", chain, 100, 99},
      {"tenth ancestor still found", with_name(chain, 90, "claude"), 100, 90},
      {"eleventh ancestor is too far", with_name(chain, 89, "claude"), 100, 99},
      {"self not in the table", chain, 5000, std::nullopt},
      {"self named claude does not count", with_name(chain, 100, "claude"), 100, 99},
      {"parent 0 stops", T{{1, 0, "init"}}, 1, std::nullopt},
      {"cycle stops", T{{10, 11, "a"}, {11, 10, "b"}}, 10, 11},
      {"later entry replaces earlier", T{{10, 11, "a"}, {11, 0, "x"}, {11, 0, "claude"}}, 10, 11},
      {"parent missing from the table", T{{10, 77, "a"}}, 10, 77},
  };
  for (const auto& c : cases) EXPECT_EQ(find_host_ancestor(c.table, c.self), c.want) << c.name;
}

TEST(HostAncestor, RealSnapshotGivesOurParent) {
  auto table = os::process_snapshot();
  ASSERT_TRUE(table.has_value());
  const os::ProcessEntry* self = nullptr;
  for (const auto& e : *table)
    if (e.pid == os::current_pid()) self = &e;
  ASSERT_NE(self, nullptr);
  // Ties the test to the name of its own program: a binary renamed to something else fails here.
  EXPECT_TRUE(text::ascii_lower(self->exe_name).starts_with("kiv_tests")) << self->exe_name;
  // Wine records no parent for a program started from the Unix side; elsewhere the walk
  // always finds at least the direct parent.
  if (self->parent_pid != 0) {
    EXPECT_TRUE(host_ancestor_pid().has_value());
  }
  // The ancestry alone gives what the whole snapshot gives.
  auto chain = os::process_ancestry(os::current_pid(), 11);
  ASSERT_TRUE(chain.has_value());
  ASSERT_FALSE(chain->empty());
  // Searched for rather than taken from the front, since the order of the chain is checked only
  // outside Windows, below.
  const auto mine = std::find_if(chain->begin(), chain->end(), [](const os::ProcessEntry& e) {
    return e.pid == os::current_pid();
  });
  ASSERT_NE(mine, chain->end());
  EXPECT_EQ(mine->parent_pid, self->parent_pid);
  EXPECT_EQ(mine->exe_name, self->exe_name);
  EXPECT_EQ(host_ancestor_pid(), find_host_ancestor(*table, os::current_pid()));
#ifndef _WIN32
  // Eleven entries are the process itself and the ten ancestors that the walk may look at.
  EXPECT_LE(chain->size(), 11u);
  EXPECT_EQ(chain->front().pid, os::current_pid());
  // Each entry must be the parent of the one before it, with no gaps.
  for (size_t i = 1; i < chain->size(); ++i) EXPECT_EQ((*chain)[i].pid, (*chain)[i - 1].parent_pid);
#endif
}

}  // namespace
}  // namespace kiv::types
