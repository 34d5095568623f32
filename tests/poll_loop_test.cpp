// The loop's alarm steps in-process: deadline, firing and the drain.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>

#include "common/os/files.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "support/home.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/alarms/pulse_text.hpp"
#include "vek/poll/poll.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::testing::read_file;
using kiv::testing::scaled;
using kiv::testing::ScopedEnv;
using kiv::testing::TempHome;
using kiv::testing::write_alarms;
using new_alarm::Alarm;
using new_alarm::now_secs;

// The end of a wait that starts now, as the loop works it out before it waits.
std::chrono::steady_clock::time_point deadline_now(uint64_t interval_ms,
                                                   std::optional<int64_t> next_epoch) {
  return poll::deadline_from(std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                             interval_ms, next_epoch);
}

TEST(Deadline, IntervalOrNextAlarm) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    uint64_t interval_ms;
    std::optional<int64_t> ahead;  // next alarm, seconds from now
    std::chrono::milliseconds expect;
  };
  const Case cases[] = {
      {500, std::nullopt, 500ms}, {5000, 1, 1000ms}, {500, 3, 500ms},
      {0, std::nullopt, 0ms},     {2000, -4, 0ms},  // a due alarm gives no negative wait
  };
  for (const auto& c : cases) {
    const auto before = Clock::now();
    std::optional<int64_t> next;
    if (c.ahead) next = now_secs() + *c.ahead;
    const auto d = deadline_now(c.interval_ms, next) - before;
    // Whole seconds of the epoch clock may tick during the call: allow one second of slack
    // for the alarm cases, a little for the interval ones.
    EXPECT_GE(d, c.expect - (c.ahead ? 1000ms : 0ms)) << c.interval_ms;
    EXPECT_LE(d, c.expect + scaled(50ms)) << c.interval_ms;
  }
}

TEST(Deadline, EndsWhenTheAlarmSecondBegins) {
  using namespace std::chrono;
  const auto before = steady_clock::now();
  const int64_t wall_ms =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t next = wall_ms / 1000 + 1;
  const auto d = duration_cast<milliseconds>(deadline_now(5000, next) - before);
  const int64_t want = next * 1000 - wall_ms;  // 1 to 1000 ms
  EXPECT_NEAR(static_cast<double>(d.count()), static_cast<double>(want),
              static_cast<double>(scaled(5ms).count()));
}

// The wait ends at the due instant itself, not on the next whole millisecond after it.
TEST(Deadline, ToTheNanosecond) {
  using namespace std::chrono;
  const steady_clock::time_point now{seconds(50)};
  struct Case {
    nanoseconds wall;  // since the epoch
    int64_t next;
    nanoseconds expect;
  };
  const Case cases[] = {
      {seconds(1000) + nanoseconds(999'600'000), 1001, nanoseconds(400'000)},
      {seconds(1000) + nanoseconds(1), 1001, nanoseconds(999'999'999)},
      {seconds(1000) + nanoseconds(999'999'999), 1001, nanoseconds(1)},
      {seconds(1000), 1003, milliseconds(2000)},  // the interval is shorter
      {seconds(1000) + nanoseconds(5), 1000, nanoseconds(0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(poll::deadline_from(
                  now, system_clock::time_point(duration_cast<system_clock::duration>(c.wall)),
                  2000, c.next) -
                  now,
              c.expect)
        << c.wall.count();
}

// An alarm can hold any 64-bit epoch; one far in the future waits the interval.
TEST(Deadline, FarFutureAlarmsWaitTheInterval) {
  using Clock = std::chrono::steady_clock;
  const int64_t cases[] = {9000000000000000000, std::numeric_limits<int64_t>::max(),
                           std::numeric_limits<int64_t>::max() / 1000 + 1, now_secs() + 3000000000};
  for (int64_t epoch : cases) {
    const auto before = Clock::now();
    const auto d = deadline_now(700, epoch) - before;
    EXPECT_GE(d, 700ms) << epoch;
    EXPECT_LE(d, 700ms + scaled(50ms)) << epoch;
  }
}

TEST(NextAlarm, OnlyFutureAlarmsCount) {
  const int64_t now = now_secs();
  EXPECT_EQ(new_alarm::next_alarm_epoch({{now - 5, "a"}, {now + 7, "b"}, {now + 3, "c"}}), now + 3);
  EXPECT_EQ(new_alarm::next_alarm_epoch({{now - 5, "a"}, {now, "b"}}), std::nullopt);
  EXPECT_EQ(new_alarm::next_alarm_epoch({}), std::nullopt);
}

class DrainTest : public TempHome {
 protected:
  // The pulses folder, as the agent makes it at its start.
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(home_ / "pulses");
  }
  fs::path pulse() { return kiv::testing::agent_at("a1").pulse; }
  std::vector<spool::SpoolRow> spooled() {
    return spool::peek_undelivered("a1", home_ / "vekery").value();
  }
};

TEST_F(DrainTest, FiresDueAlarmsInOrderAndKeepsTheRest) {
  const int64_t now = now_secs();
  std::vector<Alarm> cache{{now - 1, "first"}, {now + 100, "later"}, {now, "third"}};
  write_alarms(pulse(), cache);
  kiv::testing::drain(cache, "a1");
  EXPECT_EQ(cache, (std::vector<Alarm>{{now + 100, "later"}}));
  EXPECT_EQ(read_file(pulse()), "[\n  {\n    \"epoch\": " + std::to_string(now + 100) +
                                    ",\n    \"message\": \"later\"\n  }\n]");
  const auto rows = spooled();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].body.starts_with("TIMED PULSE (target="));
  EXPECT_TRUE(rows[0].body.ends_with("): first"));
  EXPECT_TRUE(rows[1].body.ends_with("): third"));
  EXPECT_EQ(rows[0].from_id, "a1");
}

// A due series whose rule this version cannot follow (a newer rule, a hand edit gone wrong) is
// neither fired as a one-shot nor removed: the element stays as it is, for a version that reads
// it, and the alarms beside it fire as ever.
TEST_F(DrainTest, ASeriesWhoseRuleCannotBeFollowedStaysInTheFile) {
  const int64_t now = now_secs();
  const std::string unknown = "{\"epoch\": " + std::to_string(now - 5) +
                              ", \"message\": \"rent\", \"repeat\": {\"months\": 1, \"at\": "
                              "\"09:00:00\", \"month_days\": [\"first monday\"]}}";
  kiv::testing::write_file(pulse(), "[" + unknown + ", {\"epoch\": " + std::to_string(now - 5) +
                                        ", \"message\": \"plain\"}]");
  auto cache = new_alarm::load_alarms(pulse()).first;
  ASSERT_EQ(cache.size(), 1u);
  kiv::testing::drain(cache, "a1");
  const auto doc = nlohmann::json::parse(read_file(pulse()));
  ASSERT_EQ(doc.size(), 1u) << doc;
  EXPECT_EQ(doc[0], nlohmann::json::parse(unknown));
  const auto rows = spooled();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].body.ends_with("): plain"));
}

TEST_F(DrainTest, NothingDueChangesNothing) {
  std::vector<Alarm> cache{{now_secs() + 100, "later"}};
  kiv::testing::drain(cache, "a1");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(fs::exists(pulse()));
  std::vector<Alarm> empty;
  EXPECT_EQ(kiv::testing::drain(empty, "a1"), std::nullopt);
  EXPECT_FALSE(fs::exists(pulse()));
  EXPECT_FALSE(fs::exists(home_ / "vekery" / "a1" / "spool.db"));  // not even opened
}

TEST_F(DrainTest, TraceLinesOfADrain) {
  ScopedEnv trace("KIV_TRACE", "1");
  std::vector<Alarm> cache{{5, "say \"hi\"\n"}};
  write_alarms(pulse(), cache);
  ::testing::internal::CaptureStderr();
  kiv::testing::drain(cache, "a1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("entries: [(5, \"say \\\"hi\\\"\\n\")]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[FIRE] epoch=5 target="), std::string::npos);
  EXPECT_NE(err.find("[FIRE] spooled to a1\n"), std::string::npos);
  EXPECT_NE(err.find("[DRAIN-DEBUG] fired=1, remaining=0\n"), std::string::npos);
  EXPECT_EQ(read_file(pulse()), "[]");

  // Each alarm's two lines together; and a firing repeated after a kill (nothing stored anew)
  // still counts the alarms that went off.
  const std::vector<Alarm> file{{6, "one"}, {7, "two"}, {now_secs() + 3600, "later"}};
  write_alarms(pulse(), file);
  auto conn = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(conn.has_value());
  {
    auto died = new_alarm::fire_due(kiv::testing::agent_at("a1"), *conn);
  }  // killed before its rewrite
  cache = file;
  ::testing::internal::CaptureStderr();
  new_alarm::drain_due_into_cache(cache, kiv::testing::agent_at("a1"), *conn);
  const std::string again = ::testing::internal::GetCapturedStderr();
  const std::regex order(R"(\[FIRE\] epoch=6 [^\n]*message=one\n\[FIRE\] spooled to a1\n)"
                         R"(\[FIRE\] epoch=7 [^\n]*message=two\n\[FIRE\] spooled to a1\n)");
  EXPECT_TRUE(std::regex_search(again, order)) << again;
  EXPECT_NE(again.find("[DRAIN-DEBUG] fired=2, remaining=1\n"), std::string::npos) << again;
  EXPECT_EQ(spooled().size(), 3u);  // the first drain's one, and these two once
}

TEST_F(DrainTest, SpoolFailureIsReportedAndTheAlarmWaitsForTheNextTurn) {
  fs::create_directories(home_ / "vekery");
  kiv::testing::write_file(home_ / "vekery" / "a1", "a file where the perch should be");
  std::vector<Alarm> cache{{1, "kept"}};
  write_alarms(pulse(), cache);
  ::testing::internal::CaptureStderr();
  kiv::testing::drain(cache, "a1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // (Perhaps after notes that the folders this test made were open to others, now closed.)
  EXPECT_NE(err.find("[FIRE-ERROR] spool write failed for a1: "), std::string::npos) << err;
  EXPECT_EQ(cache, (std::vector<Alarm>{{1, "kept"}}));
  EXPECT_EQ(new_alarm::load_alarms(pulse()).first, cache);
  // Once the spool can be written the alarm fires, once.
  fs::remove(home_ / "vekery" / "a1");
  kiv::testing::drain(cache, "a1");
  kiv::testing::drain(cache, "a1");
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(pulse()), "[]");
  ASSERT_EQ(spooled().size(), 1u);
  EXPECT_TRUE(spooled()[0].body.ends_with("): kept"));
}

// A firing interrupted after its alarms were marked in the pulse file: whatever the spool got
// before the interruption, the next drain stores each alarm exactly once and unmarks none.
TEST_F(DrainTest, AnInterruptedFiringIsFinishedExactlyOnce) {
  struct Case {
    const char* state;
    int marked;   // alarms marked "firing" in the pulse file (same epoch and message)
    int stored;   // of those, rows the spool already got after the mark
    int earlier;  // identical rows stored before the mark (an earlier alarm's)
  };
  const Case cases[] = {
      {"killed before the spool write", 2, 0, 0},
      {"killed after the spool write", 2, 2, 0},
      {"killed after the write, an identical alarm fired before", 1, 1, 1},
      {"killed before the write, an identical alarm fired before", 1, 0, 2},
  };
  const int64_t later = now_secs() + 1000;
  const std::string body = new_alarm::pulse_text({trace::local_datetime(1), "F", "m"});
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_ / "pulses");
    auto conn = spool::open_spool("a1", home_ / "vekery");
    ASSERT_TRUE(conn.has_value());
    for (int i = 0; i < c.earlier; ++i)
      ASSERT_TRUE(spool::spool_message("a1", "a1", body, home_ / "vekery"));
    const int64_t after = kiv::testing::largest_row_id(*conn);
    // What the interrupted attempt stored: firings of the alarm.
    ASSERT_TRUE(spool::spool_once(
        *conn, "a1", std::vector<spool::OnceMessage>(c.stored, {body, after}), spool::kKindAlarm));
    std::string file = "[";
    for (int i = 0; i < c.marked; ++i)
      file +=
          fmt::format(R"({{"epoch":1,"message":"m","firing":{{"fired":"F","after":{}}}}},)", after);
    file += fmt::format(R"({{"epoch":{},"message":"later"}}])", later);
    kiv::testing::write_file(pulse(), file);

    auto cache = new_alarm::load_alarms(pulse()).first;
    kiv::testing::drain(cache, "a1");
    const auto rows = spooled();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](auto& r) { return r.body == body; }),
              c.earlier + c.marked)
        << c.state;
    EXPECT_EQ(cache, (std::vector<Alarm>{{later, "later"}})) << c.state;
    EXPECT_EQ(new_alarm::load_alarms(pulse()).first, cache) << c.state;
  }
}

// A firing that stored its alarms and died before the pulse file was rewritten: the next one
// stores none of them again and removes them. Alarms alike
// scheduled afterwards for the same second are fired in their turn, also when the spool still
// holds the keys of the first (their forgetting was lost).
TEST_F(DrainTest, AFiringThatDiedBeforeTheRewriteStoresNothingTwice) {
  const int64_t due = now_secs() - 5;
  const std::vector<Alarm> file{{due, "m"},
                                {due, "m"},
                                {due, "tick", std::nullopt, 60},
                                {due, "tock", std::nullopt, 60},
                                {due + 3600, "later"}};
  write_alarms(pulse(), file);
  auto conn = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(conn.has_value());
  {
    auto fired = new_alarm::fire_due(kiv::testing::agent_at("a1"), *conn);
    ASSERT_TRUE(fired.unsettled.has_value());
    EXPECT_EQ(fired.out.stored, 4u);
  }  // dropped unsettled, as by a process killed here
  EXPECT_EQ(new_alarm::load_alarms(pulse()).first, file);
  ASSERT_EQ(spooled().size(), 4u);

  // The keys still stored are those of alarms still in the file.
  const auto stored_keys = [&] {
    auto st = conn->prepare("SELECT COUNT(*) FROM fired_alarms");
    return st && st->step() == db::Step::row ? st->integer(0) : -1;
  };
  EXPECT_EQ(stored_keys(), 4);

  // Meanwhile `vek cancel` and `vek snooze` take no stored alarm for a pending one: a one-shot
  // alarm is refused (it arrives once), and a series ends with the occurrence stored.
  const auto ids = new_alarm::alarm_ids(file);
  auto one =
      new_alarm::cancel_alarms(kiv::testing::agent_at("a1"), new_alarm::Which{.alarm_id = ids[0]});
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().message.find("being fired"), std::string::npos) << one.error().message;
  auto moved = new_alarm::snooze_alarm(kiv::testing::agent_at("a1"), ids[1], now_secs() + 600);
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().message.find("being fired"), std::string::npos);
  auto series =
      new_alarm::cancel_alarms(kiv::testing::agent_at("a1"), new_alarm::Which{.match = "tick"});
  ASSERT_TRUE(series.has_value()) << series.error().message;
  EXPECT_EQ(series->size(), 1u);

  auto cache = new_alarm::load_alarms(pulse()).first;
  // Nothing new goes into the spool, so nothing tells a watcher that something did (the agent's
  // own watch on the marker would wake it at once to fire again).
  const fs::path marker = home_ / "vekery" / "a1" / ".has-messages";
  ASSERT_TRUE(fs::remove(marker));
  new_alarm::drain_due_into_cache(cache, kiv::testing::agent_at("a1"),
                                  *conn);  // as the agent's start-up does
  EXPECT_EQ(spooled().size(), 4u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(stored_keys(), 0);
  // The series not cancelled comes back once, at its next occurrence.
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].message, "tock");
  EXPECT_GT(cache[0].epoch, now_secs());
  EXPECT_EQ(cache[1].message, "later");

  for (const bool keys_forgotten : {false, true}) {
    ASSERT_TRUE(
        new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), due, "m").has_value());
    auto fired = new_alarm::fire_due(kiv::testing::agent_at("a1"), *conn);
    ASSERT_TRUE(fired.unsettled.has_value());
    EXPECT_EQ(fired.out.stored, 1u) << keys_forgotten;
    fired.unsettled->settle(fired.out, keys_forgotten ? &*conn : nullptr);
    EXPECT_EQ(new_alarm::load_alarms(pulse()).first.size(), 2u);
  }
  EXPECT_EQ(spooled().size(), 6u);
}

// The settling starts from the file as the firing read it, unless the file changed meanwhile:
// a writer that ignored the lock keeps what it wrote.
TEST_F(DrainTest, AFileChangedBetweenFiringAndSettlingIsReadAgain) {
  const int64_t now = now_secs();
  write_alarms(pulse(), {{now - 1, "due"}, {now + 100, "later"}});
  auto conn = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(conn.has_value());
  auto fired = new_alarm::fire_due(kiv::testing::agent_at("a1"), *conn);
  ASSERT_TRUE(fired.unsettled.has_value());
  testing::write_file(pulse(),
                      fmt::format(R"([{{"epoch":{},"message":"due"}},{{"epoch":{},"message":)"
                                  R"("later"}},{{"epoch":{},"message":"added"}}])",
                                  now - 1, now + 100, now + 200));
  fired.unsettled->settle(fired.out, &*conn);
  EXPECT_EQ(new_alarm::load_alarms(pulse()).first,
            (std::vector<Alarm>{{now + 100, "later"}, {now + 200, "added"}}));
  EXPECT_EQ(spooled().size(), 1u);

  // Also an edit in place of the same length that sets the modification time back.
  write_alarms(pulse(), {{now - 1, "due"}, {now + 100, "hand-AAAA"}});
  fired = new_alarm::fire_due(kiv::testing::agent_at("a1"), *conn);
  ASSERT_TRUE(fired.unsettled.has_value());
  const auto mtime = fs::last_write_time(pulse());
  std::string text = read_file(pulse());
  text.replace(text.find("AAAA"), 4, "BBBB");
  {
    std::ofstream in_place(pulse(), std::ios::in | std::ios::out | std::ios::binary);
    in_place.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  fs::last_write_time(pulse(), mtime);
  fired.unsettled->settle(fired.out, &*conn);
  EXPECT_EQ(new_alarm::load_alarms(pulse()).first, (std::vector<Alarm>{{now + 100, "hand-BBBB"}}));
}

// A pulses folder swapped in for the agent's own (renamed away, another put at its name) is
// neither fired from nor written to: not when the swap came before the firing's read, and not
// when it came between the firing and the rewrite after it.
TEST_F(DrainTest, AFolderSwappedInIsNeitherFiredFromNorWritten) {
  const fs::path own = pulse().parent_path();
  const fs::path away = home_ / "away";
  const fs::path planted = home_ / "planted";
  const std::string due = fmt::format(R"([{{"epoch":{},"message":"planted"}}])", now_secs() - 5);
  write_alarms(pulse(), {{now_secs() - 1, "own"}});
  const auto identity = os::own_folder_id(own);
  ASSERT_TRUE(identity.has_value());
  auto conn = spool::open_spool("a1", home_ / "vekery");
  ASSERT_TRUE(conn.has_value());
  auto swap = [&] {
    fs::rename(own, away);
    fs::create_directories(planted);
    testing::write_file(planted / "a1.json", due);
    fs::rename(planted, own);
  };
  auto swap_back = [&] {
    fs::rename(own, planted);
    fs::rename(away, own);
  };

  swap();  // before the read
  auto fired = new_alarm::fire_due(kiv::testing::agent_at("a1"), *conn, identity);
  EXPECT_FALSE(fired.unsettled.has_value());
  EXPECT_EQ(fired.out.stored, 0u);
  EXPECT_FALSE(fired.out.alarms.has_value());  // nothing of it reaches the agent's cache
  EXPECT_EQ(read_file(pulse()), due);
  EXPECT_TRUE(spooled().empty());
  swap_back();
  fs::remove_all(planted);

#ifndef _WIN32  // Windows does not rename a folder while the lock file in it is open
  fired = new_alarm::fire_due(kiv::testing::agent_at("a1"), *conn, identity);
  ASSERT_TRUE(fired.unsettled.has_value());
  EXPECT_EQ(fired.out.stored, 1u);
  swap();  // between the firing and its rewrite
  EXPECT_FALSE(fired.unsettled->settle(fired.out, &*conn));
  EXPECT_FALSE(fired.out.rewrote);
  EXPECT_EQ(read_file(pulse()), due);
  // No temporary or spare was made there either.
  EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 1);
  swap_back();
  // The own alarm stays in its file with its key stored: fired once, never again.
  std::vector<Alarm> cache = new_alarm::load_alarms(pulse()).first;
  ASSERT_EQ(cache.size(), 1u);
  new_alarm::drain_due_into_cache(cache, kiv::testing::agent_at("a1"), *conn, identity);
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(read_file(pulse()), "[]");
  EXPECT_EQ(spooled().size(), 1u);
#endif
}

// The rewrite after a firing goes through a spare file beside the pulse file, which then holds
// the version before. Whatever else is found at the spare's name is never written: a link, a
// folder or a FIFO is left as it is, and the file replaced the usual way; an own file the
// agent did not make there (another file's second name) only loses that name.
TEST_F(DrainTest, WhateverIsAtTheSparesNameIsLeftAlone) {
  const fs::path spare = pulse().string() + ".spare";
  const fs::path precious = home_ / "precious";
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::file_type kind;  // what the spare's name holds after the firing
  };
  const Case cases[] = {
#ifdef _WIN32  // Windows replaces the file with a new temporary each time
      {"nothing", nullptr, fs::file_type::not_found},
#else
      {"nothing: the spare is made", nullptr, fs::file_type::regular},
#endif
      {"a folder", [&] { fs::create_directory(spare); }, fs::file_type::directory},
#ifndef _WIN32  // links and FIFOs need rights a Windows user seldom has
      {"a link", [&] { fs::create_symlink(precious, spare); }, fs::file_type::symlink},
      {"a second name of another file", [&] { fs::create_hard_link(precious, spare); },
       fs::file_type::regular},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0); }, fs::file_type::fifo},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(spare, ec);
    testing::write_file(precious, "keep me");
    const int64_t now = now_secs();
    const std::vector<Alarm> before{{now - 1, "due"}, {now + 100, "later"}};
    write_alarms(pulse(), before);
    if (c.plant) c.plant();
    auto cache = before;
    kiv::testing::drain(cache, "a1");
    EXPECT_EQ(cache, (std::vector<Alarm>{{now + 100, "later"}}));
    EXPECT_EQ(new_alarm::load_alarms(pulse()).first, cache);
    EXPECT_EQ(read_file(precious), "keep me");
    EXPECT_EQ(fs::symlink_status(spare).type(), c.kind);
#ifndef _WIN32
    if (!c.plant) {
      EXPECT_EQ(new_alarm::load_alarms(spare).first, before);
    }
#endif
  }
#ifndef _WIN32
  // A spare the agent made itself and someone opened to others: the pulse file it becomes is
  // still the owner's alone. (Two spares alternate; the third rewrite takes the first again.)
  fs::remove_all(spare);
  for (int rewrite = 0; rewrite < 4; ++rewrite) {
    if (rewrite == 3) fs::permissions(spare, fs::perms(0666));
    ASSERT_TRUE(os::replace_file_via_spare(pulse(), pulse().string() + ".tmp", spare, "[]"));
  }
  EXPECT_EQ(fs::status(pulse()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(DrainTest, StartUpFiringOfAnOverdueAlarm) {
  (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at("a1"), now_secs() - 5, "startup");
  auto cache = new_alarm::load_alarms(pulse()).first;
  kiv::testing::drain(cache, "a1");
  EXPECT_TRUE(cache.empty());
  ASSERT_EQ(spooled().size(), 1u);
  EXPECT_TRUE(spooled()[0].body.ends_with("): startup"));
  EXPECT_EQ(spooled()[0].kind, spool::kKindAlarm);
}

}  // namespace
}  // namespace kiv
