#include "vek/new_alarm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

namespace kiv::new_alarm {
namespace {

using kiv::testing::read_file;
using kiv::testing::TempHome;
using kiv::testing::write_file;

class PulseFileTest : public TempHome {
 protected:
  fs::path path() { return pulse_path("a1"); }
  void expect_no_temp_files() {
    for (const auto& e : fs::directory_iterator(home_ / "pulses"))
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
};

TEST_F(PulseFileTest, FirstScheduleWritesTheSevenLineForm) {
  const int64_t past = now_secs() - 5;
  schedule_alarm("a1", past, "wake up");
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
    schedule_alarm("a1", 100, "new");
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
}

TEST_F(PulseFileTest, WriteAlarmsExactForms) {
  fs::create_directories(home_ / "pulses");
  write_alarms(path(), {});
  EXPECT_EQ(read_file(path()), "[]");
  write_alarms(path(), {{5, "a"}, {-3, "b"}});
  EXPECT_EQ(read_file(path()),
            "[\n  {\n    \"epoch\": 5,\n    \"message\": \"a\"\n  },\n"
            "  {\n    \"epoch\": -3,\n    \"message\": \"b\"\n  }\n]");
  expect_no_temp_files();
}

TEST_F(PulseFileTest, MessagesNeedingEscapesRoundTrip) {
  const std::string tricky = "quote \" backslash \\ newline \n tab \t bell \x07 caf\xC3\xA9 ): x";
  schedule_alarm("a1", 7, tricky);
  schedule_alarm("a1", 8, "");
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

TEST_F(PulseFileTest, FailedWriteLeavesThePulseFileAsItWas) {
  fs::create_directories(home_ / "pulses");
  write_alarms(path(), {{1, "keep"}});
  fs::create_directories(home_ / "pulses" / "a1.json.tmp");  // the temporary cannot be made
  write_alarms(path(), {});
  schedule_alarm("a1", 2, "lost");
  EXPECT_EQ(load_alarms(path()).first, (std::vector<Alarm>{{1, "keep"}}));
}

}  // namespace
}  // namespace kiv::new_alarm
