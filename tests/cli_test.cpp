// The command line around the agent: times in people's words, repeating alarms, and the
// alarms, cancel, agents and stop commands against real agents.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "common/listener.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/os/time.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "support/agent_fixture.hpp"
#include "support/home.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/when/when.hpp"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#endif

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 10s;
constexpr int64_t kNow = 1797336000;  // 2026-12-15T12:00:00Z

TEST(When, FormsWithoutTheLocalZone) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"1797000000", 1797000000},
      {"@1797000000", 1797000000},
      {"@0", 0},
      {"@-60", -60},
      {"@1797000000.75", 1797000000},
      {"@-62135596800", -62135596800},  // 0001-01-01T00:00:00Z
      {"253402300799", 253402300799},   // 9999-12-31T23:59:59Z
      {"9999-12-31T23:59:59Z", 253402300799},
      {"+0", kNow},
      {"+90", kNow + 90},
      {"+90s", kNow + 90},
      {"+5m", kNow + 300},
      {"+1h30m", kNow + 5400},
      {"+2d", kNow + 172800},
      {"+1d2h3m4s", kNow + 93784},
      {"2026-12-24T18:00Z", 1798135200},
      {"2026-12-24T18:00:30+01:00", 1798131630},
      {"2026-12-24T18:00-05:30", 1798155000},
      {"2028-02-29T00:00Z", 1835395200},
      {"2026-12-24 18:00Z", 1798135200},
      {"2026-12-24T18:00:30.999+0100", 1798131630},
      {"2026-12-24 18:00 -05", 1798153200},
      {"  @1797000000 ", 1797000000},
      {"now", kNow},
      {"NOW + 5 Minutes", kNow + 300},
      {"+1w", kNow + 604800},
      {"+90min", kNow + 5400},
      {"+1h 30m", kNow + 5400},
      {"+ 2 hours", kNow + 7200},
  };
  for (const auto& c : cases) {
    auto got = when::parse_when(c.text, kNow);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  struct Refused {
    const char* text;
    const char* why;  // what the error says
  };
  const Refused refused[] = {
      {"", "none of the forms"},
      {"+", "after '+'"},
      {"-5", "none of the forms"},
      {"+-5", "after '+'"},
      {"+5x", "units are s m h d w"},
      {"+1m1h", "units are s m h d w"},
      {"+5m5m", "units are s m h d w"},
      {"+1d1w", "units are s m h d w"},
      {"+h", "'h' is no number of seconds"},
      {"+99999999999999999999", "too long"},
      {"+9223372036854775807s", "too long"},
      {"+\xEF\xBC\x95", "is no number of seconds"},  // a fullwidth digit
      {"+999999999999999999d", "too long"},
      {"yesterday", "'yesterday' is none of the forms"},
      {"5s", "'5s' is a span: write +5s"},
      {"2026-13-01T00:00Z", "no such date"},
      {"2026-02-29T00:00Z", "no such date"},
      {"2026-12-24T24:00Z", "the hour must be 0 to 23"},
      {"2026-12-24T18:00+1", "'+1' after the time"},
      {"2026-12-24_18:00Z", "YYYY-MM-DDTHH:MM or YYYY-MM-DD HH:MM"},
      {"2026-12-24T18:00Zulu", "'zulu' after the time"},
      {"24:00", "hour must be 0 to 23"},
      {"12:60", "the minute and second 0 to 59"},
      {"1:5", "'1:5' is not a time of day"},
      {"123:00", "'123:00' is not a time of day"},
      {"@", "@ is followed by epoch seconds"},
      {"@12x", "@ is followed by epoch seconds"},
      {"@1797000000.", "@ is followed by epoch seconds"},
      // A bare number before 2001 is likely a time of day written without its colon.
      {"0", "write 00:00 for a time of day, or @0 for epoch seconds"},
      {"9", "write 09:00 for a time of day, or @9"},
      {"1800", "write 18:00 for a time of day, or @1800"},
      {"930", "write 09:30"},
      {"999999999", "write 18:00 for a time of day, or @999999999"},
      {"253402300800", "after the year 9999"},
      {"999999999999999999", "after the year 9999"},
      {"99999999999999999999999", "after the year 9999"},
      {"@253402300800", "after the year 9999"},
      {"@99999999999999999999999", "after the year 9999"},
      {"@-9223372036854775808", "before the year 1"},
      {"@-99999999999999999999999", "before the year 1"},
      {"@-62135596801", "before the year 1"},
      {"+8000000000000", "after the year 9999"},
  };
  for (const auto& c : refused) {
    auto got = when::parse_when(c.text, kNow);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().kind, ErrorKind::invalid_input) << c.text;
    EXPECT_NE(got.error().message.find(c.why), std::string::npos) << c.text << ": " << got.error();
  }
}

// More than a minute in the past is refused unless asked for; within it, taken (a script's
// time computed a moment late).
TEST(When, ThePastIsTakenOnlyWhenAskedFor) {
  struct Case {
    const char* text;
    bool allow_past;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"@1797335940", false, 1797335940},    // 60 s ago
      {"@1797335939", false, std::nullopt},  // 61 s ago
      {"@1797335939", true, 1797335939},
      {"+0", false, kNow},
      {"2026-12-15T11:59:30Z", false, 1797335970},
      {"2020-01-01T00:00Z", false, std::nullopt},
      {"2020-01-01T00:00Z", true, 1577836800},
      {"@-60", false, std::nullopt},
      {"@-60", true, -60},
  };
  for (const auto& c : cases) {
    auto got = when::parse_when(c.text, kNow);
    ASSERT_TRUE(got) << c.text;
    got = when::refuse_past(*got, kNow, c.allow_past);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  auto old = when::refuse_past(1577836800, kNow, false);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message,
            trace::local_datetime(1577836800) +
                " is 2540d 12h in the past; add --allow-past to take it anyway (it fires at "
                "once)");
}

TEST(When, Durations) {
  for (auto [text, want] : std::vector<std::pair<const char*, int64_t>>{{"1", 1},
                                                                        {"90s", 90},
                                                                        {"5m", 300},
                                                                        {"1h30m", 5400},
                                                                        {"1d", 86400},
                                                                        {"2d12h", 216000},
                                                                        {"1w", 604800},
                                                                        {"90 min", 5400},
                                                                        {"2 Hours 5 Minutes", 7500},
                                                                        {"1h 30m", 5400},
                                                                        {"3 secs", 3}})
    EXPECT_EQ(when::parse_duration(text), want) << text;
  for (const char* bad : {"", "s", "1x", "1s1m", "1h1h", "1.5h", "-1s", "1 h30", "5 mins ago"})
    EXPECT_FALSE(when::parse_duration(bad).has_value()) << bad;
  // A period is shown to the second, and reads back as itself.
  for (auto [secs, words] : std::vector<std::pair<int64_t, const char*>>{{3601, "1h 1s"},
                                                                         {604801, "7d 1s"},
                                                                         {86399, "23h 59m 59s"},
                                                                         {359999, "4d 3h 59m 59s"},
                                                                         {5400, "1h 30m"},
                                                                         {1, "1s"}}) {
    EXPECT_EQ(when::exact_span(secs), words);
    EXPECT_EQ(when::parse_duration(words), secs) << words;
  }
}

#ifndef _WIN32
// Local times under a fixed zone with daylight saving (CET, CEST from the last Sunday of March
// at 02:00 to the last Sunday of October at 03:00), given as a rule so no zone data is needed.
TEST(When, LocalTimesAndDaylightSavingChanges) {
  const ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
    const char* error = "";
  };
  const Case cases[] = {
      {"2026-12-24T18:00", 1798131600},  // CET, +01:00
      {"2026-07-01T12:00", 1782900000},  // CEST, +02:00
      {"14:00", 1797339600},             // later today (now is 13:00 local)
      {"12:59", 1797422340},             // tomorrow
      {"13:00", 1797422400},             // now is not "next": tomorrow
      {"01:30", 1797381000},             // after midnight
      {"2026-03-29T02:30", std::nullopt, "does not exist"},
      {"2026-10-25T02:30", std::nullopt, "2026-10-25T02:30+02:00 or 2026-10-25T02:30+01:00"},
  };
  for (const auto& c : cases) {
    auto got = when::parse_when(c.text, kNow);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error();
    }
  }
}
#endif

TEST(Repeat, NextOccurrenceIsTheFirstBoundaryAfterNow) {
  struct Case {
    int64_t epoch, every, now;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {100, 10, 100, 110},    // fired on time
      {100, 10, 105, 110},    // fired late within the period
      {100, 10, 110, 120},    // a boundary that is now is not after now
      {100, 10, 1000, 1010},  // down for 90 periods: one catch-up, not 90
      {100, 10, 50, 110},     // fired early (a clock step back)
      {INT64_MAX - 5, 10, INT64_MAX - 5, std::nullopt},
      {1, INT64_MAX, 2, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(new_alarm::next_occurrence(c.epoch, c.every, c.now), c.want)
        << c.epoch << " every " << c.every << " at " << c.now;
}

using Cli = AgentScenario;

// A dry run only reads the clock: it needs no home, not even one that can be named.
TEST_F(Cli, ADryRunNeedsNoHome) {
  auto opts = vek({"schedule", "a1", "@1900000000", "x", "--dry-run"});
  for (const char* name : {"KIV_HOME", "XDG_DATA_HOME", "HOME", "LOCALAPPDATA", "USERPROFILE"})
    opts.env[name] = std::nullopt;
  auto r = run_child(opts, kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1900000000 ")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ScheduleSaysWhenAndRepeatingAlarmsComeBackOnce) {
  auto r = run_child(vek({"schedule", "a1", "2026-12-24T18:00Z", "gift"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1798135200 2026-12-24T")) << r.out;
  // Down for a long while: the catch-up fires once and the next lies after now.
  const int64_t past = new_alarm::now_secs() - 1000;
  r = run_child(
      vek({"schedule", "a1", "@" + std::to_string(past), "tick", "--every", "1m", "--allow-past"}),
      kLong);
  ASSERT_EQ(r.code, 0) << r.err;
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  ASSERT_TRUE(agent->wait_stdout(">tick</EVENT>", kLong)) << agent->err();
  // The turns after the catch-up, in which a second firing would come.
  ASSERT_TRUE(wait_more_turns(*agent, 5)) << agent->err();
  const std::string out = agent->out();
  EXPECT_EQ(out.find(">tick</EVENT>"), out.rfind(">tick</EVENT>")) << out;
  auto alarms = new_alarm::load_alarms(home_ / "pulses" / "a1.json").first;
  ASSERT_EQ(alarms.size(), 2u);
  const auto& tick = alarms[0].message == "tick" ? alarms[0] : alarms[1];
  EXPECT_EQ(tick.every, 60);
  EXPECT_GT(tick.epoch, new_alarm::now_secs());
  EXPECT_LE(tick.epoch, new_alarm::now_secs() + 60);
  EXPECT_EQ((tick.epoch - past) % 60, 0);
}

// A calendar repeat fires once after downtime and comes back at the same local time of day,
// under the same id, in an element that an older version reads as a one-shot alarm.
TEST_F(Cli, ACalendarRepeatComesBackAtTheSameClockTimeUnderItsId) {
  const int64_t past = new_alarm::now_secs() - 3 * 86400 - 100;
  auto r = run_child(
      vek({"schedule", "a1", "@" + std::to_string(past), "daily", "--every", "1d", "--allow-past"}),
      kLong);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string id = r.out.substr(r.out.rfind(' ') + 1, 5);
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  ASSERT_TRUE(agent->wait_stdout(">daily</EVENT>", kLong)) << agent->err();
  ASSERT_TRUE(eventually(
      [&] {
        auto a = new_alarm::load_alarms(home_ / "pulses" / "a1.json").first;
        return a.size() == 1 && a[0].epoch > past;
      },
      kLong));
  // The turns after the rewrite, in which a second firing would come.
  ASSERT_TRUE(wait_more_turns(*agent, 3)) << agent->err();
  const std::string out = agent->out();
  EXPECT_EQ(out.find(">daily</EVENT>"), out.rfind(">daily</EVENT>")) << out;
  const auto doc = nlohmann::json::parse(read_file(home_ / "pulses" / "a1.json"));
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_FALSE(doc[0].contains("every")) << doc;
  EXPECT_EQ(doc[0]["id"], id) << doc;
  const int64_t next = doc[0]["epoch"].get<int64_t>();
  EXPECT_GT(next, new_alarm::now_secs());
  EXPECT_LE(next, new_alarm::now_secs() + 86400 + 3600);
  EXPECT_EQ(trace::local_datetime(next).substr(11, 8), trace::local_datetime(past).substr(11, 8));
  r = run_child(vek({"alarms", "a1"}), kLong);
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
  // On the minute, the seconds are not shown.
  std::string at = trace::local_datetime(past).substr(11, 8);
  if (at.ends_with(":00")) at.resize(5);
  EXPECT_NE(r.out.find("every day at " + at), std::string::npos) << r.out;
}

#ifndef _WIN32
// A calendar series made in one zone and fired by an agent in another comes back at the clock
// time of the zone it was made in, and is listed with that zone to a viewer elsewhere.
TEST_F(Cli, ASeriesKeepsTheZoneItWasMadeIn) {
  struct Case {
    const char* made_in;
    const char* fired_in;
    const char* every;
  };
  const Case cases[] = {
      {"America/New_York", "UTC", "1d"},
      {"Asia/Kolkata", "America/New_York", "1w"},
      {"Asia/Kathmandu", "Europe/Berlin", "1mo"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "z" + std::to_string(++n);
    const int64_t past = new_alarm::now_secs() - 2 * 86400 - 100;
    env_["TZ"] = c.made_in;
    auto r = run_child(vek({"schedule", id, "@" + std::to_string(past), "zoned", "--every", c.every,
                            "--allow-past"}),
                       kLong);
    ASSERT_EQ(r.code, 0) << r.err;
    env_["TZ"] = c.fired_in;
    auto agent = start_agent(id);
    ASSERT_TRUE(agent->wait_stdout(">zoned</EVENT>", kLong)) << agent->err();
    const fs::path pulse = home_ / "pulses" / (id + ".json");
    ASSERT_TRUE(eventually(
        [&] {
          auto a = new_alarm::load_alarms(pulse).first;
          return a.size() == 1 && a[0].epoch > past;
        },
        kLong));
    const int64_t next = new_alarm::load_alarms(pulse).first[0].epoch;
    {
      const os::ZoneScope made(c.made_in);
      EXPECT_EQ(trace::local_datetime(next).substr(11, 8),
                trace::local_datetime(past).substr(11, 8))
          << c.made_in << " fired in " << c.fired_in;
    }
    r = run_child(vek({"alarms", id}), kLong);
    EXPECT_NE(r.out.find(std::string("(") + c.made_in + ")"), std::string::npos) << r.out;
    env_["TZ"] = c.made_in;
    r = run_child(vek({"alarms", id, "--json"}), kLong);
    EXPECT_EQ(r.out.find("("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("\"zone\":\"") + c.made_in + "\""), std::string::npos)
        << r.out;
  }
}
#endif

// Alarm ids: shown by `alarms`, one alarm cancelled or snoozed by its id; two alarms alike still
// have ids of their own; --match takes letters in any case.
TEST_F(Cli, AlarmIdsCancelSnoozeAndMatch) {
  const auto schedule = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"schedule", "a1"});
    auto r = run_child(vek(args), kLong);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(r.out.rfind(' ') + 1, 5);
  };
  const std::string twin1 = schedule({"@1900000000", "twin"});
  const std::string twin2 = schedule({"@1900000000", "twin"});
  const std::string summer = schedule({"@1900000100", "\xC3\x89T\xC3\x89 plans"});
  const std::string daily = schedule({"@1900000200", "standup", "--on", "mon-fri"});
  EXPECT_NE(twin1, twin2);
  auto listed = nlohmann::json::parse(run_child(vek({"alarms", "a1", "--json"}), kLong).out);
  ASSERT_EQ(listed.size(), 4u) << listed;
  std::vector<std::string> ids;
  for (const auto& a : listed) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{twin1, twin2, summer, daily})) << listed;
  EXPECT_EQ(listed[3]["repeat"], "weekdays at " + trace::local_datetime(1900000200).substr(11, 5));

  struct Step {
    std::vector<std::string> args;
    int code;
    const char* out;  // or, with code 1 or 64, what stderr says
  };
  const Step steps[] = {
      {{"cancel", "a1", twin2}, 0, "cancelled 1\n"},
      {{"cancel", "a1", twin2}, 1, "a1 has no alarm "},
      {{"cancel", "a1", "--match", ""}, 64, "--match needs a text"},
      {{"cancel", "a1", "--match", "\xC3\xA9t\xC3\xA9"}, 0, "cancelled 1\n"},
      {{"snooze", "a1", twin1, "@1900000500"}, 0, "1900000500 "},
      {{"snooze", "a1", "zzzzz", "@1900000500"}, 1, "a1 has no alarm zzzzz"},
      {{"snooze", "a1", twin1, "soon"}, 64, "invalid time 'soon'"},
      {{"snooze", "a1", twin1, "@1000000000"}, 64, "in the past"},
  };
  for (const auto& st : steps) {
    auto r = run_child(vek(st.args), kLong);
    EXPECT_EQ(r.code, st.code) << ::testing::PrintToString(st.args) << r.err;
    if (st.code == 0) {
      EXPECT_TRUE(r.out.starts_with(st.out)) << ::testing::PrintToString(st.args) << r.out;
    } else {
      EXPECT_NE(r.err.find(st.out), std::string::npos)
          << ::testing::PrintToString(st.args) << r.err;
    }
  }
  // A snoozed alarm keeps its id; a series keeps its id and rule, and the snoozed occurrence
  // becomes an alarm of its own.
  auto r = run_child(vek({"snooze", "a1", daily, "@1900000300"}), kLong);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string moved = r.out.substr(r.out.rfind(' ') + 1, 5);
  EXPECT_NE(moved, daily);
  listed = nlohmann::json::parse(run_child(vek({"alarms", "a1", "--json"}), kLong).out);
  ASSERT_EQ(listed.size(), 3u) << listed;
  EXPECT_EQ(listed[0]["id"], moved);
  EXPECT_EQ(listed[0]["epoch"], 1900000300);
  EXPECT_TRUE(listed[0]["repeat"].is_null());
  EXPECT_EQ(listed[1]["id"], twin1);
  EXPECT_EQ(listed[1]["epoch"], 1900000500);
  EXPECT_EQ(listed[2]["id"], daily);
  EXPECT_GT(listed[2]["epoch"].get<int64_t>(), 1900000200 + 3600);
  EXPECT_TRUE(listed[2]["repeat"].is_string());

  // Alarms alike, or an id written twice, by hand or by an older version: each has an id of
  // its own, the same at every listing, and one of them goes by its id.
  fs::create_directories(home_ / "pulses");
  write_file(home_ / "pulses" / "h.json",
             R"([{"epoch":1900000000,"message":"x"},{"epoch":1900000000,"message":"x"},)"
             R"({"epoch":1900000001,"message":"y","id":"zzzzz"},)"
             R"({"epoch":1900000002,"message":"w","id":"zzzzz"}])");
  const auto ids_of = [&](const std::string& agent) {
    std::vector<std::string> out;
    for (const auto& a :
         nlohmann::json::parse(run_child(vek({"alarms", agent, "--json"}), kLong).out))
      out.push_back(a["id"]);
    return out;
  };
  const auto hand = ids_of("h");
  ASSERT_EQ(hand.size(), 4u);
  EXPECT_EQ(std::set<std::string>(hand.begin(), hand.end()).size(), 4u)
      << ::testing::PrintToString(hand);
  EXPECT_EQ(hand[2], "zzzzz");
  EXPECT_EQ(ids_of("h"), hand);
  r = run_child(vek({"cancel", "h", hand[0]}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ids_of("h"), (std::vector<std::string>{hand[1], hand[2], hand[3]}));
  r = run_child(vek({"cancel", "h", hand[2]}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ids_of("h"), (std::vector<std::string>{hand[1], hand[3]}));
  ASSERT_EQ(run_child(vek({"forget", "h", "--yes"}), kLong).code, 0);

  // Every agent's alarms at once, with the agent.
  ASSERT_EQ(run_child(vek({"schedule", "b2", "@1900000400", "b's"}), kLong).code, 0);
  listed = nlohmann::json::parse(run_child(vek({"alarms", "--json"}), kLong).out);
  ASSERT_EQ(listed.size(), 4u) << listed;
  EXPECT_EQ(listed[1]["agent"], "b2");
  EXPECT_EQ(listed[1]["message"], "b's");
  r = run_child(vek({"alarms"}), kLong);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.starts_with("AGENT  ID")) << r.out;
  EXPECT_NE(r.out.find("\nb2     "), std::string::npos) << r.out;
}

// A message to an id that has never run is kept for it, and the sender hears of it; agents
// that only have alarms or waiting messages are listed; `forget` removes one that is not
// running.
TEST_F(Cli, TyposAreToldAndAgentsForgotten) {
  auto r = run_child(vek({"send", "dmeo", "hello"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("no agent dmeo has ever run here"), std::string::npos) << r.err;
  ASSERT_EQ(run_child(vek({"schedule", "lonely", "+1h", "x"}), kLong).code, 0);
  // As an agent's rewrites after its firings leave it.
  write_file(home_ / "pulses" / "lonely.json.spare", "[]");
  auto agent = start_agent("a1");
  r = run_child(vek({"send", "a1", "hello"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = nlohmann::json::parse(run_child(vek({"agents", "--json"}), kLong).out);
  ASSERT_EQ(doc.size(), 3u) << doc;
  EXPECT_EQ(doc[1]["id"], "dmeo");
  EXPECT_EQ(doc[1]["running"], false);
  EXPECT_EQ(doc[1]["pending"], 1);
  EXPECT_EQ(doc[2]["id"], "lonely");
  EXPECT_FALSE(doc[2]["next_alarm"].is_null());

  struct Step {
    std::vector<std::string> args;
    int code;
    const char* said;
  };
  const Step steps[] = {
      {{"forget", "dmeo"}, 64, "removes its 0 alarms and 1 waiting message; add --yes"},
      {{"forget", "a1", "--yes"}, 1, "agent a1 is running"},
      {{"forget", "nobody", "--yes"}, 1, "no agent nobody here"},
      {{"forget", "dmeo", "--yes"}, 0, "forgot dmeo (0 alarms and 1 waiting message)\n"},
      {{"forget", "lonely", "--yes"}, 0, "forgot lonely (1 alarm and 0 waiting messages)\n"},
      {{"forget", "lonely", "--yes"}, 1, "no agent lonely here"},
  };
  for (const auto& st : steps) {
    r = run_child(vek(st.args), kLong);
    EXPECT_EQ(r.code, st.code) << ::testing::PrintToString(st.args) << r.err;
    EXPECT_NE((st.code == 0 ? r.out : r.err).find(st.said), std::string::npos)
        << ::testing::PrintToString(st.args) << r.out << r.err;
  }
  EXPECT_FALSE(fs::exists(perch("dmeo")));
  EXPECT_FALSE(fs::exists(home_ / "pulses" / "lonely.json"));
  EXPECT_FALSE(fs::exists(home_ / "pulses" / "lonely.json.spare"));
  doc = nlohmann::json::parse(run_child(vek({"agents", "--json"}), kLong).out);
  ASSERT_EQ(doc.size(), 1u) << doc;
  EXPECT_EQ(doc[0]["id"], "a1");
}

TEST_F(Cli, RepeatingAlarmFiresOnSchedule) {
  auto agent = start_agent("a1");
  auto r = run_child(vek({"schedule", "a1", "+1", "beat", "--every", "1s"}), kLong);
  ASSERT_EQ(r.code, 0) << r.err;
  // The target times of the beats: one each second, none twice, none skipped.
  const std::regex beat(R"re(target-time="([^"]+)"[^>]*>beat</EVENT>)re");
  auto targets = [&] {
    std::vector<std::string> t;
    const std::string out = agent->out();
    for (std::sregex_iterator i(out.begin(), out.end(), beat), end; i != end; ++i)
      t.push_back((*i)[1]);
    return t;
  };
  ASSERT_TRUE(eventually([&] { return targets().size() >= 3; }, 5s)) << agent->out();
  const auto seen = targets();
  for (size_t i = 1; i < seen.size(); ++i) {
    // Same minute, or the next: compare the seconds field modulo 60.
    const int a = std::stoi(seen[i - 1].substr(17, 2)), b = std::stoi(seen[i].substr(17, 2));
    EXPECT_EQ((a + 1) % 60, b) << agent->out();
  }
}

TEST_F(Cli, AlarmsAndCancel) {
  ASSERT_EQ(run_child(vek({"schedule", "a1", "+2h", "beta", "--every", "1d"}), kLong).code, 0);
  ASSERT_EQ(run_child(vek({"schedule", "a1", "+1h", "alpha"}), kLong).code, 0);
  ASSERT_EQ(run_child(vek({"schedule", "a1", "+3h", "gamma", "--every", "1h30m"}), kLong).code, 0);
  auto r = run_child(vek({"alarms", "a1", "--json"}), kLong);
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.size(), 3u) << r.out;
  EXPECT_EQ(doc[0]["message"], "alpha");  // due order, not file order
  EXPECT_TRUE(doc[0]["every"].is_null());
  EXPECT_TRUE(doc[0]["repeat"].is_null());
  EXPECT_EQ(doc[1]["message"], "beta");
  EXPECT_TRUE(doc[1]["every"].is_null());  // a day of the calendar, not 86400 s
  EXPECT_TRUE(doc[1]["repeat"].get<std::string>().starts_with("every day at ")) << doc;
  EXPECT_EQ(doc[2]["every"], 5400);
  EXPECT_EQ(doc[2]["repeat"], "every 1h 30m");
  EXPECT_LT(doc[0]["epoch"].get<int64_t>(), doc[1]["epoch"].get<int64_t>());
  r = run_child(vek({"alarms", "a1"}), kLong);
  EXPECT_NE(r.out.find("in 1h"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("every day at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("every 1h 30m"), std::string::npos) << r.out;

  struct Step {
    std::vector<std::string> args;
    int code;
    const char* out;
  };
  const Step steps[] = {
      {{"cancel", "a1", "--match", "zeta"}, 1, "cancelled 0\n"},
      {{"cancel", "a1", "--match", "lph"}, 0, "cancelled 1\n"},
      {{"cancel", "a1", "--match", "lph"}, 1, "cancelled 0\n"},
      {{"cancel", "a1", "--all"}, 0, "cancelled 2\n"},
      {{"cancel", "a1", "--all"}, 1, "cancelled 0\n"},
  };
  for (const auto& s : steps) {
    r = run_child(vek(s.args), kLong);
    EXPECT_EQ(r.code, s.code) << ::testing::PrintToString(s.args) << r.err;
    EXPECT_EQ(r.out, s.out) << ::testing::PrintToString(s.args);
  }
  EXPECT_EQ(run_child(vek({"alarms", "a1", "--json"}), kLong).out, "[]\n");
}

// A pulse file that cannot be read is never shown as "no alarms": listing it fails with the
// reason, the agent says so once per version of the file, and its alarms fire once it can be
// read again.
TEST_F(Cli, AnUnreadablePulseFileIsReportedNotEmpty) {
  const fs::path pulse = home_ / "pulses" / "a1.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"not JSON", [&] { write_file(pulse, "{oops"); }, "is not a JSON array of alarms"},
      {"a folder", [&] { fs::create_directories(pulse); }, "is not a regular file"},
      {"too large", [&] { write_file(pulse, "[" + std::string(os::kMaxReadBytes, ' ') + "]"); },
       "more than the 16 MiB read"},
  };
  fs::create_directories(home_ / "pulses");
  fs::create_directories(perch("a1"));
  for (const auto& c : cases) {
    c.make();
    for (bool json : {false, true}) {
      auto r = run_child(vek(json ? std::vector<std::string>{"alarms", "a1", "--json"}
                                  : std::vector<std::string>{"alarms", "a1"}),
                         kLong);
      EXPECT_EQ(r.code, 1) << c.name << r.out;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << ": " << r.err;
    }
    auto r = run_child(vek({"agents", "--json"}), kLong);
    EXPECT_EQ(r.code, 1) << c.name;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 1u) << r.out;
    EXPECT_NE(doc[0]["alarms_unreadable"].get<std::string>().find(c.why), std::string::npos)
        << c.name;
    r = run_child(vek({"agents"}), kLong);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.out.find("unreadable"), std::string::npos) << c.name << r.out;
    std::error_code ec;
    fs::remove_all(pulse, ec);
  }

  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1");
  // One new version of the file (a write in place would make two: emptied, then filled).
  write_file(home_ / "pulses" / "next", "{oops");
  fs::rename(home_ / "pulses" / "next", pulse);
  ASSERT_TRUE(agent->wait_stderr("PULSE-UNREADABLE:a1 ", kLong)) << agent->err();
  // A few turns, each of which reads the file again: still said once.
  ASSERT_TRUE(wait_more_turns(*agent, 5)) << agent->err();
  const std::string err = agent->err();
  EXPECT_EQ(err.find("PULSE-UNREADABLE:a1 "), err.rfind("PULSE-UNREADABLE:a1 ")) << err;
  write_file(pulse, R"([{"epoch":1,"message":"mended"}])");
  EXPECT_TRUE(agent->wait_stdout(">mended</EVENT>", kLong)) << agent->err();
}

TEST_F(Cli, AgentsAndStop) {
  // b1 ran once and ended; a1 runs.
  ASSERT_EQ(run_child(vek({"poll", "b1", "--timeout-secs", "0"}), kLong).code, 0);
  auto agent = start_agent("a1");
  ASSERT_EQ(run_child(vek({"schedule", "a1", "+1h", "later"}), kLong).code, 0);
  auto r = run_child(vek({"agents", "--json"}), kLong);
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.size(), 2u) << r.out;
  EXPECT_EQ(doc[0]["id"], "a1");
  EXPECT_EQ(doc[0]["running"], true);
  EXPECT_EQ(doc[0]["pid"], agent->pid());
  EXPECT_EQ(doc[0]["address"],
            *registry::lookup_address("a1", home_ / "vekery").value_or(std::nullopt));
  EXPECT_EQ(doc[0]["pending"], 0);
  EXPECT_TRUE(doc[0]["next_alarm"].is_number_integer());
  EXPECT_EQ(doc[1]["id"], "b1");
  EXPECT_EQ(doc[1]["running"], false);
  EXPECT_TRUE(doc[1]["address"].is_null());
  r = run_child(vek({"agents"}), kLong);
  EXPECT_TRUE(r.out.starts_with("ID ")) << r.out;
  EXPECT_NE(r.out.find("a1  yes"), std::string::npos) << r.out;

  r = run_child(vek({"stop", "a1"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "stopped a1\n");
  EXPECT_EQ(agent->wait_exit(2s), 0);
  EXPECT_FALSE(fs::exists(perch("a1") / ".stop"));  // no request left for the next agent
  // An agent that ended has no process: the pid of its last run is not shown as its own.
  r = run_child(vek({"agents", "--json"}), kLong);
  doc = nlohmann::json::parse(r.out);
  EXPECT_TRUE(doc[0]["pid"].is_null()) << r.out;
  r = run_child(vek({"stop", "a1"}), kLong);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
  EXPECT_EQ(run_child(vek({"stop", "never"}), kLong).code, 1);
}

// An agent of the other platform of a shared home (WSL or Wine beside a native build): its pid
// means nothing here, so a live process of this platform that happens to carry that number
// does not make it "running", and its listener answering does.
TEST_F(Cli, AnAgentOfTheOtherPlatformIsJudgedByItsListener) {
  const std::string other = std::string(os::kPidPlatform) == "posix" ? "windows" : "posix";
  ASSERT_EQ(run_child(vek({"poll", "w1", "--timeout-secs", "0"}), kLong).code, 0);
  // Its record: the pid of this very test process, alive here, but a pid of the other platform.
  auto rec = types::InfoJson::parse(read_file(perch("w1") / "info.json"));
  ASSERT_TRUE(rec.has_value());
  rec->pid = os::current_pid();
  rec->platform = other;
  write_file(perch("w1") / "info.json", *rec->to_json());
  write_file(perch("w1") / "ready", "");

  auto r = run_child(vek({"agents", "--json"}), kLong);
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_array() && doc.size() == 1u) << r.out;
  EXPECT_EQ(doc[0]["running"], false) << r.out;  // no listener answers
  r = run_child(vek({"stop", "w1", "--wait-secs", "1"}), kLong);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;

  // Now its listener answers at the registered address (a listener of this test stands in).
  auto l = listener::bind_listener(kiv::testing::agent_at("w1"), 100ms);
  ASSERT_TRUE(l.has_value()) << l.error();
  r = run_child(vek({"agents", "--json"}), kLong);
  doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_array() && doc.size() == 1u) << r.out;
  EXPECT_EQ(doc[0]["running"], true) << r.out;
  EXPECT_TRUE(doc[0]["pid"].is_null()) << r.out;
  // Where an unknown owner is not trusted, a message for it is kept in its spool, and its
  // registration is not taken for stale.
  if (!os::kUnknownListenerTrusted) {
    r = run_child(vek({"send", "w1", "across"}), kLong);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(spool::count_pending("w1", home_ / "vekery").value_or(0), 1);
    EXPECT_TRUE(
        registry::lookup_address("w1", home_ / "vekery").value_or(std::nullopt).has_value());
  }
  // `stop` waits for the listener to close once the marker is there.
  std::thread agent_side([&] {
    if (eventually([&] { return fs::exists(perch("w1") / ".stop"); })) listener::close_quiet(*l);
  });
  r = run_child(vek({"stop", "w1", "--wait-secs", "20"}), kLong);
  agent_side.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "stopped w1\n");
}

#ifndef _WIN32
// A stop that times out takes its marker back: left behind, it would stop the next agent of
// the id at its first turn.
TEST_F(Cli, AStopThatTimesOutLeavesNoMarker) {
  // A record whose pid is a live process that is no agent and never stops.
  ASSERT_EQ(run_child(vek({"poll", "z1", "--timeout-secs", "0"}), kLong).code, 0);
  Child sleeper(ChildOptions{"/bin/sleep", {"30"}, {}, {}});
  const std::string record =
      std::regex_replace(read_file(perch("z1") / "info.json"), std::regex(R"("pid":("BUSY"|\d+))"),
                         "\"pid\":" + std::to_string(sleeper.pid()));
  write_file(perch("z1") / "info.json", record);
  write_file(perch("z1") / "ready", "");
  auto r = run_child(vek({"stop", "z1", "--wait-secs", "1"}), kLong);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("did not stop within 1 s"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(perch("z1") / ".stop"));
}
#endif

}  // namespace
}  // namespace kiv::testing

namespace kiv::testing {
namespace {

// Texts that look like options elsewhere are texts here (Windows programs often read "/x" as
// an option).
TEST_F(Cli, SlashTextsAreMessagesNotOptions) {
  auto r = run_child(vek({"schedule", "a1", "+100", "/help"}), kLong);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  r = run_child(vek({"schedule", "a1", "+100", "/status please"}), kLong);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto alarms = new_alarm::load_alarms(home_ / "pulses" / "a1.json").first;
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].message, "/help");
  EXPECT_EQ(alarms[1].message, "/status please");
}

#ifndef _WIN32
// "-" takes the text from standard input, so that no secret stands on a command line (where
// every user's `ps` shows it): one final line break goes, everything else stays; text that is
// not UTF-8, or cannot be read, is refused with exit 1 and nothing is sent or scheduled.
TEST_F(Cli, ADashReadsTheTextFromStandardInput) {
  // `<input> | vek <args>`, or with an input of "<&-", vek with standard input closed.
  auto piped = [&](const std::string& input, std::vector<std::string> args) {
    ChildOptions o = vek({});
    o.exe = "/bin/sh";
    std::string line = input == "<&-" ? "\"$0\"" : input + " | \"$0\"";
    for (const auto& a : args) line += " '" + a + "'";
    if (input == "<&-") line += " <&-";
    o.args = {"-c", line, os::path_lossy(vek_exe())};
    return run_child(o, kLong);
  };
  auto agent = start_agent("a1");
  auto r = piped("printf 'the secret\\nhas two lines\\n'", {"send", "a1", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(agent->wait_stdout(">the secret<br>has two lines</EVENT>", kLong)) << agent->out();
  r = piped("printf 'wake \\303\\251'", {"schedule", "a1", "+0", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(agent->wait_stdout(">wake \u00e9</EVENT>", kLong)) << agent->out();

  const struct {
    const char* input;
    std::vector<std::string> args;
    const char* said;
  } refused[] = {
      {"printf 'bad \\377'", {"send", "a1", "-"}, "is not UTF-8 text"},
      {"printf 'bad \\377'", {"schedule", "a1", "+0", "-"}, "is not UTF-8 text"},
      {"<&-", {"send", "a1", "-"}, "cannot read the message"},
  };
  for (const auto& c : refused) {
    r = piped(c.input, c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  r = run_child(vek({"alarms", "a1", "--json"}), kLong);
  EXPECT_EQ(r.out, "[]\n") << r.out;
  EXPECT_EQ(agent->out().find("bad"), std::string::npos) << agent->out();
}

#endif

// Every --json object has all its fields, null where there is no value, and each time both as
// epoch seconds and as an RFC 3339 local time.
TEST_F(Cli, JsonForScripts) {
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  auto json_of = [&](std::vector<std::string> args, int code = 0) {
    auto r = run_child(vek(std::move(args)), kLong);
    EXPECT_EQ(r.code, code) << r.err;
    return nlohmann::ordered_json::parse(r.out);
  };
  const std::vector<std::string> alarm_keys{"agent",   "id",    "epoch",  "time",
                                            "message", "every", "repeat", "zone"};
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (const auto& [key, v] : o.items()) k.push_back(key);
    return k;
  };
  // Before any alarm (no pulses folder yet): nothing to cancel or move, and said so.
  EXPECT_EQ(
      json_of({"cancel", "a1", "--all", "--json"}, 1),
      (nlohmann::ordered_json{{"agent", "a1"}, {"cancelled", nlohmann::ordered_json::array()}}));
  auto moved = run_child(vek({"snooze", "a1", "abcde", "+1h"}), kLong);
  EXPECT_EQ(moved.code, 1);
  EXPECT_NE(moved.err.find("a1 has no alarm abcde"), std::string::npos) << moved.err;
  auto once = json_of({"schedule", "a1", "+1h", "once", "--json"});
  EXPECT_EQ(keys(once), alarm_keys) << once;
  EXPECT_EQ(once["agent"], "a1");
  EXPECT_TRUE(once["id"].is_string());
  EXPECT_TRUE(std::regex_match(once["time"].get<std::string>(), rfc3339)) << once;
  EXPECT_EQ(once["time"], trace::local_datetime(once["epoch"].get<int64_t>()));
  EXPECT_TRUE(once["every"].is_null());
  EXPECT_TRUE(once["repeat"].is_null());
  EXPECT_TRUE(once["zone"].is_null());
  auto daily = json_of({"schedule", "a1", "+2h", "daily", "--every", "1d", "--json"});
  EXPECT_TRUE(daily["every"].is_null());  // a calendar rule, not a fixed period
  EXPECT_TRUE(daily["repeat"].get<std::string>().starts_with("every day at ")) << daily;
  auto dry = json_of(
      {"schedule", "a1", "+3h", "dry", "--every", "90m", "--dry-run", "--next", "3", "--json"});
  auto dry_keys = alarm_keys;
  dry_keys.push_back("next");
  EXPECT_EQ(keys(dry), dry_keys);
  EXPECT_TRUE(dry["id"].is_null());
  EXPECT_EQ(dry["every"], 5400);
  // The plan: three occurrences, 90 minutes apart.
  ASSERT_EQ(dry["next"].size(), 3u) << dry;
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(dry["next"][k]["epoch"], dry["epoch"].get<int64_t>() + 5400 * int64_t(k)) << dry;
    EXPECT_EQ(dry["next"][k]["time"],
              trace::local_datetime(dry["next"][k]["epoch"].get<int64_t>()));
  }

  auto listed = json_of({"alarms", "a1", "--json"});
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0], once);
  EXPECT_EQ(listed[1], daily);

  auto cancelled = json_of({"cancel", "a1", once["id"].get<std::string>(), "--json"});
  EXPECT_EQ(cancelled, (nlohmann::ordered_json{
                           {"agent", "a1"}, {"cancelled", nlohmann::ordered_json::array({once})}}));
  cancelled = json_of({"cancel", "a1", "--match", "nothing like it", "--json"}, 1);
  EXPECT_EQ(cancelled, (nlohmann::ordered_json{{"agent", "a1"},
                                               {"cancelled", nlohmann::ordered_json::array()}}));

  auto agents = json_of({"agents", "--json"});
  ASSERT_EQ(agents.size(), 1u) << agents;
  const std::vector<std::string> agent_keys{"id",
                                            "running",
                                            "pid",
                                            "state",
                                            "mode",
                                            "address",
                                            "pending",
                                            "next_alarm",
                                            "next_alarm_time",
                                            "alarms_unreadable",
                                            "spool_unreadable",
                                            "host"};
  EXPECT_EQ(keys(agents[0]), agent_keys);
  for (const char* absent :
       {"pid", "state", "mode", "address", "pending", "alarms_unreadable", "spool_unreadable"})
    EXPECT_TRUE(agents[0][absent].is_null()) << absent << agents;  // never ran here
  EXPECT_EQ(agents[0]["next_alarm"], daily["epoch"]);
  EXPECT_EQ(agents[0]["next_alarm_time"], daily["time"]);
}

// A spool that is there and cannot be read is said by `vek agents` (exit 1), not shown as no
// spool at all.
TEST_F(Cli, AnUnreadableSpoolIsReportedNotEmpty) {
  const fs::path spool = perch("a1") / "spool.db";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"not a database", [&] { write_file(spool, std::string(4096, 'x')); }},
      {"a folder", [&] { fs::create_directories(spool); }},
#ifndef _WIN32
      {"a link", [&] { fs::create_symlink(home_ / "elsewhere.db", spool); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(spool.c_str(), 0600), 0); }},
#endif
  };
  fs::create_directories(perch("a1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = run_child(vek({"agents", "--json"}), kLong);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find("vek: the waiting messages of a1 cannot be counted: "), std::string::npos)
        << r.err;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 1u) << r.out;
    EXPECT_TRUE(doc[0]["pending"].is_null());
    EXPECT_TRUE(doc[0]["spool_unreadable"].is_string());
    r = run_child(vek({"agents"}), kLong);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("unreadable"), std::string::npos) << r.out;
    std::error_code ec;
    fs::remove_all(spool, ec);
  }
  // No spool at all is no message waiting, and no failure.
  auto r = run_child(vek({"agents", "--json"}), kLong);
  EXPECT_EQ(r.code, 0) << r.err;
}

// The listings line up in a terminal whatever the script of an id, and a long id is cut
// rather than push its row; what a message holds is shown, never obeyed.
TEST_F(Cli, TablesLineUpByTheColumnsATerminalGives) {
  const std::string long_id(120, 'x');
  for (const std::string id : {"日本語エージェント", "plain", "e\u0301te\u0301", long_id.c_str()})
    ASSERT_EQ(run_child(vek({"schedule", id, "+1h",
                             "line one\nline two\x1b[31m \u009b2J \u202e!\u2028\u2029"}),
                        kLong)
                  .code,
              0);
  // Nor can an id hold what a terminal obeys: C1 controls, bidirectional overrides.
  for (const char* id : {"c1\u009b2J", "nel\u0085x", "rtl\u202etxt"})
    EXPECT_EQ(run_child(vek({"schedule", id, "+1h", "x"}), kLong).code, 64) << id;
  for (const char* command : {"agents", "alarms"}) {
    auto r = run_child(vek({command}), kLong);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // The second column begins at the same terminal column in every row.
    std::optional<size_t> at;
    for (const auto& line : lines) {
      const size_t gap = line.find("  ");
      ASSERT_NE(gap, std::string::npos) << line;
      const size_t second = text::display_width(line.substr(0, line.find_first_not_of(' ', gap)));
      if (!at) at = second;
      EXPECT_EQ(second, *at) << command << ": " << line;
      EXPECT_LE(second, 42u) << line;
    }
    EXPECT_NE(r.out.find(std::string(39, 'x') + "…"), std::string::npos) << r.out;
    if (std::string(command) == "alarms") {
      // U+2028 and U+2029, which some readers take for line ends, as in the event lines.
      EXPECT_NE(r.out.find("line one\\nline two\\x1b[31m \\u009b2J \\u202e!\\u2028\\u2029"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("\u009b"), std::string::npos) << r.out;
    }
  }
  auto doc = nlohmann::json::parse(run_child(vek({"agents", "--json"}), kLong).out);
  EXPECT_EQ(doc[2]["id"], long_id);  // whole in JSON (ids in byte order: e, p, x, 日)
}

#ifndef _WIN32
// The completion scripts and the manual page are written from the option definitions: each
// is tried in the shell or reader it is for, against the agents of a real home.
TEST_F(Cli, CompletionsAndTheManualPage) {
  for (const char* id : {"alpha", "a b", "beta"})
    ASSERT_EQ(run_child(vek({"schedule", id, "+1h", "x"}), kLong).code, 0);
  const std::string exe = os::path_lossy(vek_exe());
  auto script = [&](const char* shell) {
    auto r = run_child(vek({"completion", shell}), kLong);
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path file = work_ / (std::string("vek.") + shell);
    EXPECT_TRUE(os::replace_file(file, fs::path(file) += ".tmp", r.out).has_value());
    return os::path_lossy(file);
  };
  auto in_shell = [&](const char* shell, std::vector<std::string> args) {
    ChildOptions o = vek({});
    o.exe = std::string("/usr/bin/") + shell;
    o.args = std::move(args);
    return run_child(o, kLong);
  };

  // bash: what `vek <words><TAB>` offers, the last word being the one completed.
  const std::string bash = script("bash");
  const struct {
    std::vector<std::string> words;
    const char* offered;  // one per line
  } cases[] = {
      {{"sch"}, "schedule\n"},
      {{"schedule", "a"}, "a\\ b\nalpha\n"},
      {{"schedule", "alpha", ""}, ""},  // the time: nothing to offer
      {{"send", "--from", ""}, "a\\ b\nalpha\nbeta\n"},
      {{"send", "beta", ""}, ""},
      {{"poll", "--interval-ms", "50", "b"}, "beta\n"},
      {{"poll", "--fre"}, "--fresh\n"},
      {{"completion", ""}, "bash\nzsh\nfish\n"},
      {{"help", "ag"}, "agents\n"},
      {{"help", "he"}, ""},                                         // help is no command of help
      {{"schedule", "--every", "=", "1d", "a"}, "a\\ b\nalpha\n"},  // --every=1d a
      {{"send", "--from", "=", "b"}, "beta\n"},
      {{"alarms", "a\\ "}, "a\\ b\n"},         // typed with a backslash
      {{"alarms", "'a"}, "'a b'\n'alpha'\n"},  // typed in quotes
      {{"--vers"}, "--version\n"},
      {{"cancel", "alpha", ""}, ""},
  };
  for (const auto& c : cases) {
    auto quoted = [](std::string w) {
      for (size_t at = 0; (at = w.find('\'', at)) != std::string::npos; at += 4)
        w.replace(at, 1, "'\\''");
      return "'" + w + "'";
    };
    std::string words = quoted(exe);
    for (const auto& w : c.words) words += " " + quoted(w);
    auto r = in_shell("bash", {"-c",
                               "source \"$0\"; COMP_WORDS=(" + words +
                                   "); COMP_CWORD=" + std::to_string(c.words.size()) +
                                   "; _vek; printf '%s\\n' \"${COMPREPLY[@]}\" | grep .",
                               bash});
    EXPECT_EQ(r.out, c.offered) << ::testing::PrintToString(c.words) << r.err;
  }

  // fish completes a command line itself; zsh is read for its syntax.
  const std::string fish = script("fish");
  auto r = in_shell("fish", {"-c",
                             "source $argv[1]; complete -C\"$argv[2] sch\"; complete -C\"$argv[2] "
                             "stop \"; complete -C\"$argv[2] stop --w\"",
                             fish, exe});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("schedule\tAppend an alarm"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a b\nalpha\nbeta\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--wait-secs\tHow long"), std::string::npos) << r.out;
  // A vek that cannot run gives no ids and no error; an id named like a command is no command.
  r = in_shell("fish", {"-c",
                        "source $argv[1]; complete -C\"/no/such/vek alarms \"; "
                        "complete -C\"$argv[2] schedule poll --fr\"",
                        fish, exe});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "") << r.out;
  r = in_shell("zsh", {"-n", script("zsh")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = run_child(vek({"completion", "tcsh"}), kLong);
  EXPECT_EQ(r.code, 64);

  // The page built beside vek is the one vek writes, and man reads it without a complaint.
  const fs::path page = vek_exe().parent_path().parent_path() / "doc" / "vek.1";
  EXPECT_EQ(os::read_file(page).value_or(""), run_child(vek({"__man"}), kLong).out);
  ChildOptions o = vek({});
  o.exe = "/usr/bin/man";
  o.args = {"-l", "-P", "cat", os::path_lossy(page)};
  o.env["MANWIDTH"] = "100";
  o.env["LC_ALL"] = "C.UTF-8";
  r = run_child(o, kLong);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* said : {"vek schedule id when message [options]", "--every TEXT",
                           "vek completion shell", "KIV_HOME", "EXIT STATUS"})
    EXPECT_NE(r.out.find(said), std::string::npos) << said << "\n" << r.out;
}

// Started without a standard stream, the agent must not let a file it opens take its number:
// the lock file would receive the events meant for the host.
TEST_F(Cli, ClosedStandardStreams) {
  struct Case {
    const char* redirect;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {">&-", {"poll", "a1", "--timeout-secs", "1"}, 1},
      {"2>&-", {"poll", "a1", "--timeout-secs", "1"}, 0},
      {"<&- 2>&-", {"poll", "a1", "--timeout-secs", "1"}, 0},
      {">&- 2>&-", {"schedule", "a1", "+100", "kept"}, 0},
  };
  for (const auto& c : cases) {
    ChildOptions o = vek({});
    o.exe = "/bin/sh";
    std::string line = "exec \"$0\"";
    for (const auto& a : c.args) line += " '" + a + "'";
    o.args = {"-c", line + " " + c.redirect, os::path_lossy(vek_exe())};
    auto r = run_child(o, kLong);
    EXPECT_EQ(r.code, c.code) << c.redirect << " " << r.err;
    std::error_code ec;
    if (fs::exists(perch("a1") / "agent.lock", ec)) {
      EXPECT_EQ(read_file(perch("a1") / "agent.lock"), "") << c.redirect;
    }
  }
  EXPECT_EQ(new_alarm::load_alarms(home_ / "pulses" / "a1.json").first.size(), 1u);
}
#endif

}  // namespace
}  // namespace kiv::testing

namespace kiv::testing {
namespace {

// Another process opening and closing an agent's spool (`vek agents` counts its messages) must
// not disturb the agent's own open connection: a message for a busy host waits in the spool
// rather than being printed at once because storing it failed.
TEST_F(Cli, ListingAgentsNeverDisturbsTheirSpool) {
  env_["KIV_TRACE"] = "1";
  auto agent = start_agent("a1", {"--interval-ms", "500"});
  fs::remove(perch("a1") / ".idle-ready");
  for (int i = 0; i < 6; ++i) {
    auto sent = run_child(vek({"send", "a1", "held-" + std::to_string(i), "--from", "b"}), kLong);
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_EQ(run_child(vek({"agents"}), kLong).code, 0);
  }
  // Each was taken before its sender ended; the turns after the last, and nothing printed.
  ASSERT_TRUE(wait_more_turns(*agent, 2)) << agent->err();
  EXPECT_EQ(agent->out(), "") << "printed while the host was busy";
  write_file(perch("a1") / ".idle-ready", "");
  ASSERT_TRUE(agent->wait_stdout(">held-5</EVENT>", kLong)) << agent->out();
  for (int i = 0; i < 6; ++i) {
    const std::string line = ">held-" + std::to_string(i) + "</EVENT>";
    const std::string out = agent->out();
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kiv::testing
