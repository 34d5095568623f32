#include "vek/alarms/new_alarm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/os/files.hpp"
#include "common/os/process.hpp"
#include "common/spool.hpp"
#include "support/home.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"
#include "vek/alarms/pulse_doc.hpp"

namespace kiv::new_alarm {
namespace {

using kiv::testing::read_file;
using kiv::testing::TempHome;
using kiv::testing::write_alarms;
using kiv::testing::write_file;

class PulseFileTest : public TempHome {
 protected:
  fs::path path() { return kiv::testing::agent_at("a1").pulse; }
  void expect_no_temp_files() {
    for (const auto& e : fs::directory_iterator(home_ / "pulses"))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
};

TEST_F(PulseFileTest, FirstScheduleWritesTheSevenLineForm) {
  const int64_t past = now_secs() - 5;
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), past, "wake up");
  EXPECT_EQ(path(), home_ / "pulses" / "a1.json");
  EXPECT_EQ(read_file(path()), "[\n  {\n    \"epoch\": " + std::to_string(past) +
                                   ",\n    \"message\": \"wake up\",\n"
                                   "    \"purpose\": \"wake up\"\n  }\n]");
  expect_no_temp_files();
}

TEST_F(PulseFileTest, ScheduleAppendsToWhatIsThere) {
  struct Case {
    std::string before;
    size_t elements_after;
  };
  const Case cases[] = {
      {"[]", 1},
      {R"([{"epoch":1,"message":"a"},{"epoch":2,"message":"b","x":true}])", 3},
      {"not json", 1},
      {R"({"epoch":1})", 1},
      {R"([5,"s",{"epoch":"1","message":"m"},{"epoch":1.5,"message":"m"},{"epoch":1}])", 6},
  };
  for (const auto& c : cases) {
    fs::create_directories(home_ / "pulses");
    write_file(path(), c.before);
    (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), 100, "new");
    const auto doc = nlohmann::json::parse(read_file(path()));
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), c.elements_after) << c.before;
    EXPECT_EQ(doc.back(),
              nlohmann::json::parse(R"({"epoch":100,"message":"new","purpose":"new"})"));
    if (c.elements_after > 1) {
      // Earlier elements survive exactly as they were, alarms or not.
      auto before = nlohmann::json::parse(c.before);
      for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(doc[i], before[i]);
    }
  }
  // Only well-formed alarms load.
  const auto [alarms, mtime] = load_alarms(path());
  EXPECT_EQ(alarms, (std::vector<Alarm>{{100, "new"}}));
}

TEST_F(PulseFileTest, LoadOnMissingAndEmptyFiles) {
  auto [none, no_time] = load_alarms(home_ / "pulses" / "nobody.json");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(no_time.has_value());
  fs::create_directories(home_ / "pulses");
  write_file(path(), "[]");
  auto [empty, time] = load_alarms(path());
  EXPECT_TRUE(empty.empty());
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(time, os::file_stamp(path()));
  write_file(path(), "{broken");
  auto [broken, time2] = load_alarms(path());
  EXPECT_TRUE(broken.empty());
  EXPECT_TRUE(time2.has_value());
  // An alarm is two levels in: what it holds may nest 62 more, as deep as any JSON read.
  for (const auto& [depth, alarms] : {std::pair{62, size_t{1}}, std::pair{63, size_t{0}}}) {
    write_file(path(), R"([{"epoch":1,"message":"m","x":)" + std::string(depth, '[') +
                           std::string(depth, ']') + "}]");
    EXPECT_EQ(load_alarms(path()).first.size(), alarms) << depth;
  }
}

// The one codec of an element: what it writes reads back as the same alarm, a new element has
// the form older versions read, and an edit keeps every key this version does not know.
TEST(PulseElement, WritesWhatReadsBackAndKeepsWhatItDoesNotKnow) {
  const when::Calendar weekdays{.n = 1, .days = 0x1f, .at = 9 * 3600};
  const when::Calendar rent{.n = 1,
                            .unit = when::Unit::months,
                            .mdays = (1u << 15) | when::kLastDayOfMonth,
                            .at = 9 * 3600,
                            .zone = "America/New_York"};
  const when::Calendar yearly{
      .n = 12, .unit = when::Unit::months, .mdays = 1u << 29, .zone = "UTC"};
  const Alarm alarms[] = {
      {5, "a"},
      {-3, "b", std::nullopt, std::nullopt, std::nullopt, "k7q2m"},
      {7, "tick", Firing{"then", 4}, 60},
      {8, "standup", std::nullopt, std::nullopt, weekdays},
      {9, "rent", std::nullopt, std::nullopt, rent},
      {10, "leap", std::nullopt, std::nullopt, yearly},
  };
  for (const auto& a : alarms) {
    EXPECT_EQ(doc::as_alarm(doc::element_of(a)), a) << a.message;
    doc::json el = doc::element_of(a);
    el["tag"] = "from a newer version";
    Alarm moved = a;
    moved.epoch += 3600;
    moved.id = "pinned";
    doc::put_alarm(el, moved);
    EXPECT_EQ(doc::as_alarm(el), moved) << a.message;
    EXPECT_EQ(el["tag"], "from a newer version") << a.message;
    EXPECT_EQ(el["purpose"], a.message) << a.message;
  }
  EXPECT_EQ(doc::render(doc::json::array({doc::element_of({5, "a"})})).value(),
            "[\n  {\n    \"epoch\": 5,\n    \"message\": \"a\",\n    \"purpose\": \"a\"\n  }\n]");
  // A repeat rule spelled with a key this version does not know keeps it while the rule holds.
  doc::json el = doc::element_of(alarms[3]);
  el["repeat"]["holidays"] = "skip";
  Alarm later = alarms[3];
  later.epoch += 86400;
  doc::put_alarm(el, later);
  EXPECT_EQ(el["repeat"]["holidays"], "skip");
  // Rules this version cannot follow are not taken for other ones, nor for a one-shot alarm
  // (which the firing would remove): such an element is no alarm of this version's.
  for (const char* rule :
       {R"({"months":1,"at":"09:00:00"})", R"({"months":1,"at":"09:00:00","month_days":[32]})",
        R"({"days":1,"at":"09:00:00","month_days":[1]})",
        R"({"days":1,"months":1,"at":"09:00:00"})",
        R"({"months":1,"at":"09:00:00","on":["mon"],"month_days":[1]})",
        R"({"days":1,"at":"09:00:00","zone":"Europe/Berlin\n"})",
        R"({"days":1,"at":"09:00:00","zone":""})"}) {
    doc::json bad = doc::element_of(alarms[0]);
    bad["repeat"] = doc::json::parse(rule);
    EXPECT_FALSE(doc::as_alarm(bad).has_value()) << rule;
  }
}

// Keys this version does not know (a newer version's "tag", an older one's own "purpose") stay
// with an alarm through every edit of it: a snooze of a series' occurrence (both the moved
// occurrence and the series) and the series' next occurrence after a firing.
TEST_F(PulseFileTest, KeysThisVersionDoesNotKnowSurviveEveryEdit) {
  const int64_t later = now_secs() + 7200;
  const std::string rules[] = {R"("every":5400)", R"("repeat":{"days":1,"at":"09:00:00"})"};
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule);
    fs::remove_all(home_ / "pulses");
    fs::create_directories(home_ / "pulses");
    write_file(path(), fmt::format(R"([{{"epoch":{},"message":"m","purpose":"P","tag":"t",{},)"
                                   R"("id":"sersr"}}])",
                                   later, rule));
    auto moved = snooze_alarm(kiv::testing::agent_at("a1"), "sersr", later + 60);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    auto array = nlohmann::json::parse(read_file(path()));
    ASSERT_EQ(array.size(), 2u) << array;
    for (const auto& el : array) {
      EXPECT_EQ(el["tag"], "t") << el;
      EXPECT_EQ(el["purpose"], "P") << el;
    }
    EXPECT_EQ(array[1]["id"], moved->id);
    EXPECT_FALSE(array[1].contains("every") || array[1].contains("repeat")) << array[1];
    // The series fires (made due here), and its next occurrence keeps them too.
    array[0]["epoch"] = now_secs() - 1;
    write_file(path(), array.dump());
    std::vector<Alarm> cache = load_alarms(path()).first;
    kiv::testing::drain(cache, "a1");
    array = nlohmann::json::parse(read_file(path()));
    ASSERT_EQ(array.size(), 2u) << array;  // the series in its place, then the moved one
    EXPECT_EQ(array[0]["id"], "sersr") << array;
    EXPECT_EQ(array[0]["tag"], "t") << array;
    EXPECT_EQ(array[0]["purpose"], "P") << array;
    EXPECT_GT(array[0]["epoch"].get<int64_t>(), now_secs()) << array;
  }
}

TEST_F(PulseFileTest, MessagesNeedingEscapesRoundTrip) {
  const std::string tricky = "quote \" backslash \\ newline \n tab \t bell \x07 caf\xC3\xA9 ): x";
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), 7, tricky);
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), 8, "");
  EXPECT_NE(read_file(path()).find(R"(quote \" backslash \\ newline \n tab \t bell \u0007)"),
            std::string::npos);
  auto [alarms, t] = load_alarms(path());
  EXPECT_EQ(alarms, (std::vector<Alarm>{{7, tricky}, {8, ""}}));
  write_alarms(path(), alarms);
  EXPECT_EQ(load_alarms(path()).first, alarms);
}

TEST_F(PulseFileTest, TemporaryNameForPathsWithoutAFileName) {
  fs::create_directories(root_ / "w");
  write_alarms(root_ / "w" / "x.json", {{1, "a"}});
  EXPECT_TRUE(fs::exists(root_ / "w" / "x.json"));
  EXPECT_FALSE(fs::exists(root_ / "w" / "x.json.tmp"));
}

// Links planted where the writer makes its temporary file are never written through, and
// neither are links planted at the records and markers an agent rewrites in place.
TEST_F(PulseFileTest, PlantedLinksAreNeverWrittenThrough) {
  fs::create_directories(home_ / "pulses");
  write_file(root_ / "victim", "precious");
  std::error_code ec;
  for (const char* name : {"a1.json.tmp", "a1.json.tmp.0"}) {
    fs::create_symlink(root_ / "victim", home_ / "pulses" / name, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), 2, "kept");
  EXPECT_EQ(load_alarms(path()).first, (std::vector<Alarm>{{2, "kept"}}));
  EXPECT_EQ(read_file(root_ / "victim"), "precious");

  fs::create_symlink(root_ / "victim", root_ / "status", ec);
  auto r = os::write_in_place(root_ / "status", "STATUS");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(read_file(root_ / "victim"), "precious");

  // A link at the pulse file itself, to another agent's: not read, so that agent's alarms do
  // not become this one's; it is moved aside like any file that cannot be read.
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("b1"), 7, "b's own");
  const std::string b_before = read_file(kiv::testing::agent_at("b1").pulse);
  fs::remove(path());
  fs::create_symlink(kiv::testing::agent_at("b1").pulse, path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(schedule_alarm_checked(kiv::testing::agent_at("a1"), 5, "mine").has_value());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(load_alarms(path()).first, (std::vector<Alarm>{{5, "mine"}}));
  EXPECT_EQ(read_file(kiv::testing::agent_at("b1").pulse), b_before);
}

TEST_F(PulseFileTest, AnUnreadablePulseFileIsMovedAsideNeverDestroyed) {
  const std::pair<const char*, std::string> cases[] = {
      {"invalid UTF-8", "[{\"epoch\":1,\"message\":\"caf\xE9\"}]"},
      {"not JSON", "{broken"},
      {"not an array", R"({"epoch":1,"message":"m"})"},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& [name, content] : cases) {
    fs::remove_all(home_ / "pulses");
    fs::create_directories(home_ / "pulses");
    write_file(path(), content);
    // The loop's firing leaves it exactly as it is.
    std::vector<Alarm> cache{{1, "due"}};
    kiv::testing::drain(cache, "a1");
    EXPECT_EQ(read_file(path()), content) << name;

    ::testing::internal::CaptureStderr();
    auto r = schedule_alarm_checked(kiv::testing::agent_at("a1"), 5, "new");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
    // Why it could not be used, and where it went.
    EXPECT_NE(err.find("vek: pulse file " + path().string() + " "), std::string::npos) << err;
    EXPECT_NE(err.find("; moved it to " + path().string() + ".unreadable-"), std::string::npos)
        << err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(home_ / "pulses"))
      if (e.path().filename().string().starts_with("a1.json.unreadable-"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << name;
    EXPECT_EQ(read_file(aside[0]), content) << name;
    EXPECT_EQ(load_alarms(path()).first, (std::vector<Alarm>{{5, "new"}})) << name;
  }
}

TEST_F(PulseFileTest, SchedulingGivesUpOnALockHeldTooLong) {
  fs::create_directories(home_ / "pulses");
  auto held = os::FileLock::acquire(lock_path_for(path()));
  ASSERT_TRUE(held.has_value());
  Result<std::string> r;
  std::thread other([&] { r = schedule_alarm_checked(kiv::testing::agent_at("a1"), 5, "late"); });
  other.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("cannot lock the pulse file"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(path()));
}

// A write that would take the file past what a reader accepts is refused, and the file, with
// every alarm already in it, stays as it was.
TEST_F(PulseFileTest, ScheduleRefusesToGrowTheFilePastWhatAnAgentReads) {
  fs::create_directories(home_ / "pulses");
  const std::string big(os::kMaxReadBytes - 200 * 1024, 'b');
  write_alarms(path(), {{100, "early"}, {200, big}});
  const std::string before = read_file(path());
  ASSERT_EQ(load_alarms(path()).first.size(), 2u);

  auto r = schedule_alarm_checked(kiv::testing::agent_at("a1"), 300, std::string(300 * 1024, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("an agent reads at most 16 MiB"), std::string::npos)
      << r.error();
  EXPECT_EQ(read_file(path()), before);
  // One that fits is still taken, and every alarm stays readable.
  ASSERT_TRUE(schedule_alarm_checked(kiv::testing::agent_at("a1"), 300, "small").has_value());
  EXPECT_EQ(load_alarms(path()).first.size(), 3u);
}

// Firing never takes a file past what a reader takes, however close to the limit it was
// written: the due alarm is fired and the rest stays readable.
TEST_F(PulseFileTest, FiringNeverMakesThePulseFileUnreadable) {
  fs::create_directories(home_ / "pulses");
  const int64_t due = now_secs() - 1;
  const auto fill = [&](size_t size) {
    write_alarms(path(), {{due, "due"}, {due + 3600, std::string(size, 'f')}});
    return fs::file_size(path());
  };
  const size_t overhead = fill(0);
  ASSERT_EQ(fill(os::kMaxReadBytes - overhead - 10), os::kMaxReadBytes - 10);
  auto spool = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(spool.has_value());
  auto fired = fire_due(kiv::testing::agent_at("a1"), *spool);
  ASSERT_TRUE(fired.unsettled.has_value());
  fired.unsettled->settle(fired.out, &*spool);
  EXPECT_EQ(fired.out.stored, 1u);
  EXPECT_LE(fs::file_size(path()), os::kMaxReadBytes);
  EXPECT_EQ(load_alarms(path()).first.size(), 1u);
}

// `cancel` meets a repeating alarm in the middle of its firing (marked, not yet removed): that
// occurrence still arrives once, and the series ends there instead of coming back.
TEST_F(PulseFileTest, CancellingARepeatingAlarmBeingFiredEndsTheSeries) {
  fs::create_directories(home_ / "pulses");
  const int64_t due = now_secs() - 1;
  write_alarms(path(), {{due, "tick", Firing{"then", 0}, 60}, {due + 3600, "other"}});
  auto removed = cancel_alarms(kiv::testing::agent_at("a1"), Which{.match = "tick"});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ(removed->front().message, "tick");
  auto spool = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(spool.has_value());
  auto fired = fire_due(kiv::testing::agent_at("a1"), *spool);
  ASSERT_TRUE(fired.unsettled.has_value());
  fired.unsettled->settle(fired.out, &*spool);
  const FireOutcome& out = fired.out;
  EXPECT_EQ(out.stored, 1u);
  EXPECT_EQ(load_alarms(path()).first, (std::vector<Alarm>{{due + 3600, "other"}}));
  // A second cancel finds nothing left of it.
  auto again = cancel_alarms(kiv::testing::agent_at("a1"), Which{.match = "tick"});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->empty());
}

// The temporaries of writers killed before their rename are removed by the next writer; those
// of a live process, and other files, stay.
TEST_F(PulseFileTest, TemporariesOfKilledWritersAreRemovedByTheNextWriter) {
  fs::create_directories(home_ / "pulses");
  const uint32_t gone = 2147483000;  // no such process
  ASSERT_FALSE(os::process_alive(gone));
  const fs::path dead = home_ / "pulses" / ("a1.json.tmp." + std::to_string(gone) + "-0-77");
  const fs::path alive = home_ / "pulses" / "a1.json.tmp.1-0-77";  // init, or System on Windows
  const fs::path other = home_ / "pulses" / ("b1.json.tmp." + std::to_string(gone) + "-0-77");
  const fs::path odd = home_ / "pulses" / "a1.json.tmp.notes";
  // The pulse file of an agent whose id begins like a temporary of a1's.
  const fs::path lookalike = home_ / "pulses" / ("a1.json.tmp." + std::to_string(gone) + "-0.json");
  for (const auto& p : {dead, alive, other, odd, lookalike}) write_file(p, "[]");
  ASSERT_TRUE(schedule_alarm_checked(kiv::testing::agent_at("a1"), 5, "x").has_value());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(fs::exists(alive), os::process_alive(1));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(lookalike));
  write_file(dead, "[]");
  ASSERT_TRUE(cancel_alarms(kiv::testing::agent_at("a1"), Which{}).has_value());
  EXPECT_FALSE(fs::exists(dead));
}

}  // namespace
}  // namespace kiv::new_alarm

namespace kiv::new_alarm {
namespace {

// Many alarms alike (a script that scheduled the same alarm in a loop) each get an id of their
// own, in time that grows with their number, not with its square.
TEST(AlarmIds, ManyAlarmsAlikeAreNumberedInLinearTime) {
  const std::vector<Alarm> alike(20000, Alarm{1900000000, "x"});
  const auto start = std::chrono::steady_clock::now();
  const auto ids = alarm_ids(alike);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), alike.size());
  EXPECT_EQ(ids[0], alarm_id(alike[0]));
  EXPECT_LT(took, kiv::testing::scaled(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace kiv::new_alarm
