// `vek snooze` of a series: the occurrence that just rang moves and the series goes on as it
// was; any other snooze of a series takes its next occurrence and says which. Checked in
// several zones, a half-hour one among them, against real vek processes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/trace.hpp"
#include "support/agent_fixture.hpp"
#include "support/temp_home.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
constexpr auto kLong = 10s;

// POSIX TZ values, so that no zone data is needed: UTC, New York's rules, and India's half hour.
// On Windows the zone is the system's, whatever TZ says: one pass in it.
#ifdef _WIN32
const std::vector<std::optional<std::string>> kZones{std::nullopt};
#else
const std::vector<std::optional<std::string>> kZones{"UTC0", "EST5EDT,M3.2.0,M11.1.0",
                                                     "<+0530>-5:30"};
#endif

class Snooze : public AgentScenario {
 protected:
  // Writes a pulse file as vek leaves one: in folders and a file only their owner reaches.
  void write_pulse(const std::string& id, const json& array) {
    fs::create_directories(home_ / "pulses");
    for (const fs::path& folder : {home_, home_ / "pulses"})
      fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = home_ / "pulses" / (id + ".json");
    write_file(file, array.dump());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
  json pulse(const std::string& id) {
    return json::parse(read_file(home_ / "pulses" / (id + ".json")));
  }
  // The element of the alarm with this id; null when there is none.
  static json element(const json& array, const std::string& id) {
    for (const auto& el : array)
      if (el.value("id", "") == id) return el;
    return json();
  }
  // What `vek snooze` printed: the new time, the same as a local date-time, and the id of the
  // alarm now at that time. Fails the test when the line is not that.
  static std::optional<std::pair<int64_t, std::string>> snoozed_line(const std::string& out) {
    std::istringstream line(out);
    int64_t epoch = 0;
    std::string local, id;
    line >> epoch >> local >> id;
    EXPECT_EQ(local, trace::local_datetime(epoch)) << out;
    EXPECT_EQ(out, fmt::format("{} {} {}\n", epoch, local, id));
    if (id.empty()) return std::nullopt;
    return std::pair{epoch, id};
  }
};

// The local clock time of an instant, "HH:MM:SS".
std::string clock_of(int64_t epoch) { return trace::local_datetime(epoch).substr(11, 8); }

// One snooze `+8m` of alarm "srs01" in a pulse file made for the case, in each zone.
TEST_F(Snooze, OnlyTheOccurrenceThatJustRangMovesAndAnyOtherIsNamed) {
  enum class Took { the_one_that_rang, the_next, the_one_shot };
  struct Case {
    const char* name;
    bool series;
    std::optional<int64_t> rang_ago;  // seconds since the series last rang; none: never
    Took took;
  };
  const Case cases[] = {
      {"a series snoozed right after its ring", true, 2, Took::the_one_that_rang},
      {"a series snoozed just within the minute", true, 55, Took::the_one_that_rang},
      {"a series snoozed more than a minute after its ring", true, 90, Took::the_next},
      {"a series that never rang", true, std::nullopt, Took::the_next},
      {"a one-shot alarm", false, std::nullopt, Took::the_one_shot},
  };
  // A fixed period and a calendar rule: the same day after day.
  const char* rules[] = {"every", "repeat"};
  for (const auto& zone : kZones) {
#ifndef _WIN32
    ScopedZone in_zone(*zone);
#endif
    for (const auto& c : cases) {
      for (const char* rule : rules) {
        if (!c.series && rule != rules[0]) continue;
        SCOPED_TRACE(fmt::format("{}, {}, TZ={}", c.name, rule, zone.value_or("(system)")));
        const int64_t now = new_alarm::now_secs();
        // It rang (or would have) at `rung`; its next occurrence is a day later.
        const int64_t rung = now - c.rang_ago.value_or(3600);
        const int64_t next = c.series ? rung + 86400 : now + 3600;
        json el = {{"epoch", next},
                   {"message", "standup"},
                   {"purpose", "the standup call"},
                   {"tag", "kept"},
                   {"id", "srs01"}};
        if (c.series && rule == rules[0]) el["every"] = 86400;
        if (c.series && rule == rules[1]) el["repeat"] = {{"days", 1}, {"at", clock_of(rung)}};
        if (c.rang_ago) el["rang"] = {{"epoch", rung}, {"at", rung}};
        const json other = {{"epoch", now + 7200}, {"message", "other"}, {"id", "oth01"}};
        write_pulse("a1", json::array({el, other}));

        auto r = run_child(vek({"snooze", "a1", "srs01", "+8m"}), kLong);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto line = snoozed_line(r.out);
        ASSERT_TRUE(line.has_value());
        const auto& [at, moved] = *line;
        EXPECT_GE(at, now + 480);
        EXPECT_LE(at, new_alarm::now_secs() + 480);
        const json after = pulse("a1");
        EXPECT_EQ(element(after, "oth01"), other) << after;

        if (c.took == Took::the_one_shot) {
          ASSERT_EQ(after.size(), 2u) << after;
          EXPECT_EQ(moved, "srs01");
          EXPECT_EQ(element(after, "srs01")["epoch"], at) << after;
          EXPECT_EQ(r.err, "");
          continue;
        }
        // A series: the occurrence moved is an alarm of its own at the new time, with the
        // series' message, purpose and keys this version does not know, and no rule.
        ASSERT_EQ(after.size(), 3u) << after;
        EXPECT_NE(moved, "srs01");
        EXPECT_NE(moved, "oth01");
        const json copy = element(after, moved);
        EXPECT_EQ(copy, (json{{"epoch", at},
                              {"message", "standup"},
                              {"purpose", "the standup call"},
                              {"tag", "kept"},
                              {"id", moved}}))
            << after;
        const json series = element(after, "srs01");
        ASSERT_FALSE(series.is_null()) << after;
        EXPECT_EQ(series["tag"], "kept");
        EXPECT_EQ(series.contains("every"), rule == rules[0]) << series;
        EXPECT_EQ(series.contains("repeat"), rule == rules[1]) << series;
        // The ring a snooze took is not taken twice.
        EXPECT_FALSE(series.contains("rang")) << series;
        const int64_t goes_on = series["epoch"].get<int64_t>();
        if (c.took == Took::the_one_that_rang) {
          EXPECT_EQ(goes_on, next) << "the series' next occurrence was taken";
          EXPECT_EQ(r.err, fmt::format("vek: moved the occurrence of {}, which just rang, to {} "
                                       "as alarm {}; series srs01 goes on at {} as before\n",
                                       trace::local_datetime(rung), trace::local_datetime(at),
                                       moved, trace::local_datetime(next)));
        } else {
          // The day after, at the rule's time of day, whatever daylight saving did.
          EXPECT_GE(goes_on - next, 82800);
          EXPECT_LE(goes_on - next, 90000);
          if (rule == rules[1]) {
            EXPECT_EQ(clock_of(goes_on), clock_of(rung));
          }
          EXPECT_EQ(r.err, fmt::format("vek: moved the occurrence of {} to {} as alarm {} (series "
                                       "srs01 did not ring within the last minute); it goes on "
                                       "at {}\n",
                                       trace::local_datetime(next), trace::local_datetime(at),
                                       moved, trace::local_datetime(goes_on)));
        }
      }
    }
  }
}

// The case of the report: a daily alarm rings, and `vek snooze ... +8m` follows within a
// second. Tomorrow's occurrence stays; a second snooze of the series right after takes it and
// says so, rather than copying the same ring twice.
TEST_F(Snooze, ADailyAlarmSnoozedAsItRingsKeepsTomorrow) {
  int n = 0;
  for (const auto& zone : kZones) {
#ifndef _WIN32
    ScopedZone in_zone(*zone);  // the agent and every command run in it too
#endif
    SCOPED_TRACE(fmt::format("TZ={}", zone.value_or("(system)")));
    const std::string id = "z" + std::to_string(n++);
    const int64_t due = new_alarm::now_secs() + 2;
    auto r = run_child(vek({"schedule", id, "@" + std::to_string(due), "standup", "--every", "1d"}),
                       kLong);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string series = r.out.substr(r.out.rfind(' ') + 1, 5);
    auto agent = start_agent(id);
    ASSERT_TRUE(agent->wait_stdout(">standup</EVENT>", kLong)) << agent->err();
    r = run_child(vek({"snooze", id, series, "+8m"}), kLong);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto line = snoozed_line(r.out);
    ASSERT_TRUE(line.has_value());
    const auto& [at, moved] = *line;
    json after = pulse(id);
    ASSERT_EQ(after.size(), 2u) << after;
    EXPECT_EQ(element(after, moved)["epoch"], at) << after;
    EXPECT_EQ(element(after, moved)["message"], "standup") << after;
    const int64_t tomorrow = element(after, series)["epoch"].get<int64_t>();
    EXPECT_GE(tomorrow - due, 82800) << after;
    EXPECT_LE(tomorrow - due, 90000) << "tomorrow's occurrence was taken: " << after;
    EXPECT_EQ(clock_of(tomorrow), clock_of(due));
    EXPECT_NE(r.err.find("which just rang"), std::string::npos) << r.err;

    r = run_child(vek({"snooze", id, series, "+9m"}), kLong);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("moved the occurrence of " + trace::local_datetime(tomorrow) + " to "),
              std::string::npos)
        << r.err;
    after = pulse(id);
    EXPECT_EQ(after.size(), 3u) << after;
    EXPECT_GE(element(after, series)["epoch"].get<int64_t>() - tomorrow, 82800) << after;

    write_file(perch(id) / ".stop", "");
    EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
  }
}

// `vek snooze` killed at any moment: the pulse file holds the series once, and every
// occurrence either where it was or moved, never both and never neither.
TEST_F(Snooze, AKilledSnoozeNeitherLosesNorDoublesAnOccurrence) {
  const int64_t now = new_alarm::now_secs();
  const int64_t next = now + 86400;
  write_pulse("a1", json::array({{{"epoch", next},
                                  {"message", "standup"},
                                  {"every", 86400},
                                  {"id", "srs01"},
                                  {"rang", {{"epoch", now}, {"at", now}}}}}));
  std::mt19937 rng(20270105);
  int killed = 0, done = 0;
  for (int i = 0; i < 40; ++i) {
    Child snooze(vek({"snooze", "a1", "srs01", "+8m"}));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    snooze.kill();
    const auto code = snooze.wait_exit(kLong);
    ASSERT_TRUE(code.has_value());
    ++(*code == 0 ? done : killed);
    const json array = pulse("a1");
    int copies = 0;
    json series;
    for (const auto& el : array) {
      if (el.value("id", "") == "srs01") {
        ASSERT_TRUE(series.is_null()) << "the series twice: " << array;
        series = el;
      } else {
        ASSERT_EQ(el["message"], "standup") << array;
        ++copies;
      }
    }
    ASSERT_FALSE(series.is_null()) << "the series is lost: " << array;
    // The ring moved at most once; each later snooze took the series' next occurrence.
    const int taken_from_series = copies - (series.contains("rang") ? 0 : 1);
    ASSERT_GE(taken_from_series, 0) << "the ring that rang is lost: " << array;
    if (series.contains("rang")) {
      ASSERT_EQ(copies, 0) << array;
    }
    ASSERT_EQ(series["epoch"].get<int64_t>(), next + int64_t{86400} * taken_from_series) << array;
  }
  std::printf("[ STORM    ] 40 snoozes: %d killed before their end, %d done\n", killed, done);
}

}  // namespace
}  // namespace kiv::testing
