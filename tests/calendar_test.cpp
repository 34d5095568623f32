// Local time in several zones: the time words of `vek schedule` and the calendar repeats, each
// checked by the local time it gives (date, clock and offset). On POSIX each zone is set with
// TZ; on Windows the zone is always the system's, so a table runs when the system's zone is
// that one (the Windows test run starts Wine once in each).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/os/time.hpp"
#include "common/trace.hpp"
#include "support/temp_home.hpp"
#include "vek/when/when.hpp"

namespace kiv::testing {
namespace {

struct Zone {
  const char* name;   // as tzdata names it (what the Windows run sets)
  const char* posix;  // the same rules as a POSIX TZ value (no zone data needed)
  // Instants and the offsets the zone has there: how a system zone is recognised.
  std::vector<std::pair<int64_t, long>> signature;
};

const Zone kBerlin{"Europe/Berlin",
                   "CET-1CEST,M3.5.0,M10.5.0/3",
                   {{1768478400, 3600},    // 2026-01-15T12:00Z
                    {1774745999, 3600},    // 2026-03-29T00:59:59Z
                    {1774746000, 7200},    // 2026-03-29T01:00Z
                    {1792890000, 3600}}};  // 2026-10-25T01:00Z
const Zone kLordHowe{"Australia/Lord_Howe",
                     "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                     {{1768478400, 39600},  // January: +11:00
                      {1784116800, 37800},  // July: +10:30
                      {1791041399, 37800},  // 2026-10-03T15:29:59Z
                      {1791041400, 39600}}};
const Zone kKathmandu{"Asia/Kathmandu", "<+0545>-5:45", {{1768478400, 20700}, {1784116800, 20700}}};
const Zone kKolkata{"Asia/Kolkata", "<+0530>-5:30", {{1768478400, 19800}, {1784116800, 19800}}};

// Sets the zone for its lifetime where the platform allows; `active()` says whether the code
// now runs in it.
class InZone {
 public:
  explicit InZone(const Zone& zone) {
#ifdef _WIN32
    active_ = true;
    for (const auto& [epoch, offset] : zone.signature) {
      const auto lt = os::local_time(epoch);
      active_ = active_ && lt && lt->utc_offset_secs == offset;
    }
    if (!active_)
      std::printf("[  NOTE    ] the system's zone is not %s: its table does not run\n", zone.name);
#else
    scope_.emplace(zone.posix);
    active_ = true;
#endif
  }
  bool active() const { return active_; }

 private:
  bool active_ = false;
#ifndef _WIN32
  std::optional<ScopedZone> scope_;
#endif
};

int64_t at(const char* with_offset) {
  auto e = when::parse_when(with_offset, 0);
  EXPECT_TRUE(e.has_value()) << with_offset;
  return e.value_or(0);
}

struct WordCase {
  const char* now;   // with its offset
  const char* text;  // what is typed
  const char* want;  // the local time it gives, or the words of the error
  bool error = false;
};

void check_words(const Zone& zone, const std::vector<WordCase>& cases) {
  InZone in(zone);
  if (!in.active()) GTEST_SKIP() << "the system's zone is not " << zone.name;
  for (const auto& c : cases) {
    auto got = when::parse_when(c.text, at(c.now));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << zone.name << " " << c.text << " gave " << *got;
      EXPECT_NE(got.error().message.find(c.want), std::string::npos)
          << zone.name << " " << c.text << ": " << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << zone.name << " " << c.text << ": " << got.error();
    EXPECT_EQ(trace::local_datetime(*got), c.want) << zone.name << " " << c.text;
  }
}

// Around the spring change (02:00 becomes 03:00 on 2026-03-29) and the autumn one (03:00
// becomes 02:00 on 2026-10-25); "now" is a Saturday noon.
TEST(TimeWords, Berlin) {
  const char* sat = "2026-03-28T12:00+01:00";
  check_words(
      kBerlin,
      {
          {sat, "13:00", "2026-03-28T13:00:00+01:00"},
          {sat, "12:00", "2026-03-29T12:00:00+02:00"},  // now is not "next"
          {sat, "02:30", "2026-03-30T02:30:00+02:00"},  // tomorrow's is skipped: the day after
          {sat, "9am", "2026-03-29T09:00:00+02:00"},
          {sat, "6:30PM", "2026-03-28T18:30:00+01:00"},
          {sat, "12am", "2026-03-29T00:00:00+01:00"},
          {sat, "12pm", "2026-03-29T12:00:00+02:00"},
          {sat, "18:00:30", "2026-03-28T18:00:30+01:00"},
          {sat, "today 18:00", "2026-03-28T18:00:00+01:00"},
          {sat, "today 9:00", "2026-03-28T09:00:00+01:00"},  // the past: refused later, not moved
          {sat, "tomorrow", "2026-03-29T00:00:00+01:00"},
          {sat, "Tomorrow 9am", "2026-03-29T09:00:00+02:00"},
          {sat, "tomorrow 02:30", "does not exist", true},
          {sat, "sat 13:00", "2026-03-28T13:00:00+01:00"},       // later today
          {sat, "saturday 11:00", "2026-04-04T11:00:00+02:00"},  // passed today: next week
          {sat, "sunday", "2026-03-29T00:00:00+01:00"},
          {sat, "sun 02:30", "2026-04-05T02:30:00+02:00"},  // skipped this Sunday
          {sat, "mon 6:30pm", "2026-03-30T18:30:00+02:00"},
          {sat, "FRI 17:30", "2026-04-03T17:30:00+02:00"},
          {sat, "2026-03-29", "2026-03-29T00:00:00+01:00"},
          {sat, "2026-03-29 03:00", "2026-03-29T03:00:00+02:00"},
          {sat, "2026-03-29 18:00:30.75", "2026-03-29T18:00:30+02:00"},
          {sat, "2026-03-29T02:30", "does not exist", true},
          {sat, "2026-03-29 12:00 +0100", "2026-03-29T13:00:00+02:00"},
          {sat, "2026-03-29 12:00 +01", "2026-03-29T13:00:00+02:00"},
          {sat, "2026-03-29t12:00:00,5z", "2026-03-29T14:00:00+02:00"},
          {sat, "now", "2026-03-28T12:00:00+01:00"},
          {sat, "now + 2 hours", "2026-03-28T14:00:00+01:00"},
          {sat, "now+5 minutes", "2026-03-28T12:05:00+01:00"},
          {sat, "+1h 30m", "2026-03-28T13:30:00+01:00"},
          {sat, "+90min", "2026-03-28T13:30:00+01:00"},
          {sat, "+1w", "2026-04-04T13:00:00+02:00"},  // a week of seconds, not of calendar
          {sat, "+1 day", "2026-03-29T13:00:00+02:00"},
          // The autumn change: 02:30 comes twice; the clock shows it first in summer time.
          {"2026-10-24T12:00+02:00", "02:30", "2026-10-25T02:30:00+02:00"},
          {"2026-10-25T02:40+02:00", "02:30", "2026-10-25T02:30:00+01:00"},
          {"2026-10-24T12:00+02:00", "tomorrow 02:30", "happens twice", true},
          // On the day of a change, after it: today's time is gone, tomorrow's is plain.
          {"2026-03-29T10:00+02:00", "02:30", "2026-03-30T02:30:00+02:00"},
          {"2026-10-25T12:00+01:00", "02:30", "2026-10-26T02:30:00+01:00"},
          // What is not a time.
          {sat, "9", "write 09:00", true},
          {sat, "25:00", "hour must be 0 to 23", true},
          {sat, "13pm", "with am or pm the hour is 1 to 12", true},
          {sat, "funday 9:00", "'funday' is none of the forms", true},
          {sat, "tomorrow noonish", "'noonish' is none of the forms", true},
          {sat, "now - 5 minutes", "after 'now' comes +", true},
          {sat, "2026-03-29 12", "not HH:MM", true},
          {sat, "2026-03-29 12:00 +1", "'+1' after the time", true},
          {sat, "2026-03-29 12:00:00.", "fraction of a second has no digits", true},
          {sat, "5 minutes", "write +5 minutes", true},
      });
}

// The words of at(1): named clock times, a time before or after its day, month names, a date
// with a 12-hour time, and spans of months and years; "now" is the same Saturday noon, the day
// before the spring change.
TEST(TimeWords, AtWordsBerlin) {
  const char* sat = "2026-03-28T12:00+01:00";
  check_words(
      kBerlin,
      {
          {sat, "noon", "2026-03-29T12:00:00+02:00"},  // now is not "next"
          {sat, "Midnight", "2026-03-29T00:00:00+01:00"},
          {sat, "teatime", "2026-03-28T16:00:00+01:00"},
          {sat, "noon today", "2026-03-28T12:00:00+01:00"},
          {sat, "today midnight", "2026-03-28T00:00:00+01:00"},  // the past: refused later
          {sat, "tomorrow noon", "2026-03-29T12:00:00+02:00"},
          {sat, "midnight tomorrow", "2026-03-29T00:00:00+01:00"},
          {sat, "fri teatime", "2026-04-03T16:00:00+02:00"},
          {sat, "teatime friday", "2026-04-03T16:00:00+02:00"},
          {sat, "sat teatime", "2026-03-28T16:00:00+01:00"},
          // The time before or after its day.
          {sat, "9am tomorrow", "2026-03-29T09:00:00+02:00"},
          {sat, "9 AM tomorrow", "2026-03-29T09:00:00+02:00"},
          {sat, "tomorrow 9 am", "2026-03-29T09:00:00+02:00"},
          {sat, "18:00 fri", "2026-04-03T18:00:00+02:00"},
          {sat, "fri 18:00", "2026-04-03T18:00:00+02:00"},
          {sat, "6:30pm today", "2026-03-28T18:30:00+01:00"},
          {sat, "02:30 tomorrow", "does not exist", true},  // a day named: refused
          {sat, "02:30 sun", "2026-04-05T02:30:00+02:00"},  // a weekday: its next showing
          // Month names, either order, any case, with a year or without.
          {sat, "Dec 24", "2026-12-24T00:00:00+01:00"},
          {sat, "24 Dec", "2026-12-24T00:00:00+01:00"},
          {sat, "DECEMBER 24", "2026-12-24T00:00:00+01:00"},
          {sat, "24th december", "2026-12-24T00:00:00+01:00"},
          {sat, "Dec 24 2027", "2027-12-24T00:00:00+01:00"},
          {sat, "24 Dec 2027", "2027-12-24T00:00:00+01:00"},
          {sat, "Dec 24, 2027", "2027-12-24T00:00:00+01:00"},
          {sat, "Dec 24 6pm", "2026-12-24T18:00:00+01:00"},
          {sat, "6pm Dec 24", "2026-12-24T18:00:00+01:00"},
          {sat, "Dec 24 6 pm", "2026-12-24T18:00:00+01:00"},
          {sat, "Dec 24 2027 18:00", "2027-12-24T18:00:00+01:00"},
          {sat, "18:00 24 dec 2027", "2027-12-24T18:00:00+01:00"},
          {sat, "jul 4 noon", "2026-07-04T12:00:00+02:00"},
          {sat, "Sept 1", "2026-09-01T00:00:00+02:00"},
          // Without a year: this year's unless its time is past, then next year's.
          {sat, "Mar 28 13:00", "2026-03-28T13:00:00+01:00"},
          {sat, "Mar 28 12:00", "2026-03-28T12:00:00+01:00"},  // now: not past
          {sat, "Mar 28 11:59", "2027-03-28T11:59:00+02:00"},
          {sat, "Mar 28", "2027-03-28T00:00:00+01:00"},
          {sat, "jan 1", "2027-01-01T00:00:00+01:00"},
          {sat, "Feb 29", "2028-02-29T00:00:00+01:00"},  // the next leap year's
          {sat, "feb 29 2028 9am", "2028-02-29T09:00:00+01:00"},
          {"2096-03-01T12:00+01:00", "feb 29", "2104-02-29T00:00:00+01:00"},  // 2100 is none
          // Dates that do not exist, and local times a change skips or repeats on a named date.
          {sat, "Feb 30", "no such date as February 30: February has at most 29 days", true},
          {sat, "Apr 31", "no such date as April 31: April has 30 days", true},
          {sat, "31 apr 2027", "April 2027 has 30 days", true},
          {sat, "Feb 29 2027", "February 2027 has 28 days", true},
          {sat, "dec 0", "no such date", true},
          {sat, "2026-02-29", "no such date as 2026-02-29: February 2026 has 28 days", true},
          {sat, "2026-13-01", "no such date", true},
          {sat, "Mar 29 02:30", "does not exist", true},
          {sat, "Mar 28 2027 2:30am", "does not exist", true},
          {sat, "Oct 25 02:30", "happens twice", true},
          // An ISO date with a 12-hour time or a named one, before or after it.
          {sat, "2026-12-24 6pm", "2026-12-24T18:00:00+01:00"},
          {sat, "2026-12-24 6:30 PM", "2026-12-24T18:30:00+01:00"},
          {sat, "6pm 2026-12-24", "2026-12-24T18:00:00+01:00"},
          {sat, "18:00 2026-12-24", "2026-12-24T18:00:00+01:00"},
          {sat, "2026-12-24 noon", "2026-12-24T12:00:00+01:00"},
          {sat, "2026-03-29 2:30am", "does not exist", true},
          // Months and years: the same local date and clock time, daylight saving or not.
          {sat, "now + 1 month", "2026-04-28T12:00:00+02:00"},
          {sat, "now + 9 months", "2026-12-28T12:00:00+01:00"},
          {sat, "now+2months", "2026-05-28T12:00:00+02:00"},
          {sat, "+1 mo", "2026-04-28T12:00:00+02:00"},
          {sat, "now + 1 year", "2027-03-28T12:00:00+02:00"},
          {sat, "now + 2y", "2028-03-28T12:00:00+02:00"},
          {"2026-03-28T12:00:30+01:00", "now + 1 month", "2026-04-28T12:00:30+02:00"},
          {"2027-01-31T18:00+01:00", "now + 2 months", "2027-03-31T18:00:00+02:00"},
          {"2027-01-31T18:00+01:00", "now + 1 month",
           "February 31, 2027, a day February 2027 lacks (it has 28 days)", true},
          {"2026-10-31T09:00+01:00", "now + 1 month", "November 2026 lacks (it has 30", true},
          {"2028-02-29T09:00+01:00", "now + 1 year", "February 2029 lacks", true},
          {"2028-02-29T09:00+01:00", "now + 4 years", "2032-02-29T09:00:00+01:00"},
          {"2027-02-28T02:30+01:00", "now + 1 month", "does not exist", true},
          {sat, "now + 1 month 2 days", "months and years stand alone", true},
          {sat, "now + 7975 years", "after the year 9999", true},
          {sat, "now + 99999999999 months", "after the year 9999", true},
          // What is still not understood: the part is named.
          {sat, "tomorrow fri", "'fri' is a second day after 'tomorrow'", true},
          {sat, "dec 24 tomorrow", "'tomorrow' is a second day after 'dec 24'", true},
          {sat, "9am 10am", "'10am' is a second time of day after '9am'", true},
          {sat, "noon 18:00 fri", "'18:00' is a second time of day after 'noon'", true},
          {sat, "9am tomorow", "'tomorow' is none of the forms", true},
          {sat, "dec", "after 'dec' comes the day of the month", true},
          {sat, "dec 2027", "after 'dec' comes the day of the month", true},
          {sat, "dec 24 9", "'9' is not a time of day", true},
          {sat, "1 month", "write now + 1 month", true},
          {sat, "tomorrow 25:00", "hour must be 0 to 23", true},
          {sat, "tomorrow 18:00 +0100", "'+0100': an offset follows a date and a 24-hour", true},
          {sat, "2026-12-24 6pm +01:00", "'+01:00': an offset follows", true},
      });
}

// A half-hour daylight-saving change: 02:00 becomes 02:30 on 2026-10-04, and 02:00 becomes
// 01:30 on 2026-04-05.
TEST(TimeWords, LordHowe) {
  check_words(kLordHowe,
              {
                  {"2026-10-03T12:00+10:30", "02:15", "2026-10-05T02:15:00+11:00"},
                  {"2026-10-03T12:00+10:30", "sun 02:15", "2026-10-11T02:15:00+11:00"},
                  {"2026-10-03T12:00+10:30", "tomorrow 02:45", "2026-10-04T02:45:00+11:00"},
                  {"2026-10-03T12:00+10:30", "2026-10-04 02:15", "does not exist", true},
                  {"2026-04-04T12:00+11:00", "01:45", "2026-04-05T01:45:00+11:00"},
                  {"2026-04-04T12:00+11:00", "2026-04-05 01:45", "2026-04-05T01:45+10:30", true},
                  // The words of at(1) around the same changes.
                  {"2026-10-03T12:00+10:30", "Oct 4 02:15", "does not exist", true},
                  {"2026-10-03T12:00+10:30", "2:15am sun", "2026-10-11T02:15:00+11:00"},
                  {"2026-10-03T12:00+10:30", "noon tomorrow", "2026-10-04T12:00:00+11:00"},
                  {"2026-10-03T12:00+10:30", "now + 1 month", "2026-11-03T12:00:00+11:00"},
                  {"2026-10-03T12:00+10:30", "4 oct 02:45", "2026-10-04T02:45:00+11:00"},
                  {"2026-04-04T12:00+11:00", "Apr 5 01:45", "2026-04-05T01:45+10:30", true},
                  {"2026-04-04T12:00+11:00", "1:45am sun", "2026-04-05T01:45:00+11:00"},
              });
}

TEST(TimeWords, Kathmandu) {
  const char* wed = "2026-12-16T12:00+05:45";
  check_words(kKathmandu, {
                              {wed, "fri 17:30", "2026-12-18T17:30:00+05:45"},
                              {wed, "9am", "2026-12-17T09:00:00+05:45"},
                              {wed, "2026-12-24", "2026-12-24T00:00:00+05:45"},
                              {wed, "2026-12-24 18:00 +0100", "2026-12-24T22:45:00+05:45"},
                              {wed, "Dec 24 6pm", "2026-12-24T18:00:00+05:45"},
                              {wed, "teatime", "2026-12-16T16:00:00+05:45"},
                              {wed, "midnight", "2026-12-17T00:00:00+05:45"},
                              {wed, "9am fri", "2026-12-18T09:00:00+05:45"},
                              {wed, "now + 2 months", "2027-02-16T12:00:00+05:45"},
                              {wed, "jan 1", "2027-01-01T00:00:00+05:45"},
                          });
}

// A half-hour zone at the turn of the year: a date without a year, "now + N months" and the
// named times cross into the next year.
TEST(TimeWords, Kolkata) {
  const char* eve = "2026-12-31T23:30+05:30";
  check_words(kKolkata, {
                            {eve, "Dec 31 23:45", "2026-12-31T23:45:00+05:30"},
                            {eve, "Dec 31", "2027-12-31T00:00:00+05:30"},
                            {eve, "Jan 1", "2027-01-01T00:00:00+05:30"},
                            {eve, "midnight", "2027-01-01T00:00:00+05:30"},
                            {eve, "noon", "2027-01-01T12:00:00+05:30"},
                            {eve, "tomorrow teatime", "2027-01-01T16:00:00+05:30"},
                            {eve, "fri noon", "2027-01-01T12:00:00+05:30"},
                            {eve, "6pm 2027-01-01", "2027-01-01T18:00:00+05:30"},
                            {eve, "now + 1 year", "2027-12-31T23:30:00+05:30"},
                            {eve, "now + 3 months", "2027-03-31T23:30:00+05:30"},
                            {eve, "now + 2 months", "February 2027 lacks", true},
                        });
}

#ifndef _WIN32
// The words against GNU date at this very moment, as an answer reached another way. A weekday
// or clock time means the next one after now, where date takes today's: `then` is what date
// is asked when its first answer is not after now.
TEST(TimeWords, AgreeWithGnuDate) {
  struct Case {
    const char* text;
    const char* date;
    const char* then = nullptr;
    bool months = false;  // a span of months: compared only on a day every month has
  };
  const Case cases[] = {
      {"tomorrow 9:00", "tomorrow 09:00"},
      {"tomorrow", "tomorrow 00:00"},
      {"today 23:59", "today 23:59"},
      {"fri 17:30", "fri 17:30", "next fri 17:30"},
      {"monday", "monday", "next monday"},
      {"9am", "09:00", "tomorrow 09:00"},
      {"6:30pm", "18:30", "tomorrow 18:30"},
      {"00:00", "00:00", "tomorrow 00:00"},
      {"2026-12-24", "2026-12-24 00:00"},
      {"2026-12-24 18:00", "2026-12-24 18:00"},
      {"2027-07-01 12:00:30.5", "2027-07-01 12:00:30"},
      {"2026-12-24T18:00:30+0100", "2026-12-24 18:00:30 +0100"},
      {"2026-12-24 18:00 -05", "2026-12-24 18:00 -0500"},
      {"now + 5 minutes", "now + 5 minutes"},
      {"now + 2 hours", "now + 2 hours"},
      {"+1w", "now + 1 week"},
      {"+90min", "now + 90 minutes"},
      {"+1h 30m", "now + 90 minutes"},
      {"9am tomorrow", "tomorrow 09:00"},
      {"noon tomorrow", "tomorrow 12:00"},
      {"teatime", "16:00", "tomorrow 16:00"},
      {"midnight", "tomorrow 00:00"},
      {"18:00 fri", "fri 18:00", "next fri 18:00"},
      {"dec 24", "dec 24", "dec 24 1 year"},
      {"24 Dec 6pm", "dec 24 18:00", "dec 24 18:00 1 year"},
      {"jan 1", "jan 1", "jan 1 1 year"},
      {"Dec 24 2027 18:00", "2027-12-24 18:00"},
      {"2026-12-24 6pm", "2026-12-24 18:00"},
      {"6:30pm 2027-07-01", "2027-07-01 18:30"},
      {"now + 1 month", "now + 1 month", nullptr, true},
      {"now + 14 months", "now + 14 months", nullptr, true},
      {"now + 2 years", "now + 2 years", nullptr, true},
  };
  const auto gnu_date = [](const std::string& expr) -> std::optional<int64_t> {
    FILE* p = ::popen(("date -d '" + expr + "' +%s 2>/dev/null").c_str(), "r");
    if (p == nullptr) return std::nullopt;
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    if (::pclose(p) != 0 || !read) return std::nullopt;
    return std::stoll(buf);
  };
  if (!gnu_date("now")) GTEST_SKIP() << "no GNU date here";
  for (const Zone* zone : {&kBerlin, &kLordHowe, &kKathmandu, &kKolkata}) {
    InZone in(*zone);
    for (const auto& c : cases) {
      // date moves a day a month lacks into the next month, where vek refuses it.
      const auto today = os::local_time(std::time(nullptr));
      if (c.months && (!today || today->tm.tm_mday > 27)) continue;
      // date took "now" at some second while it ran: the answer for one of those seconds
      // must be its answer (on a loaded machine date may take more than a second). The
      // seconds are read from the precise clock, as date reads them: time() reads the
      // coarse one, which can still say the second before for a few milliseconds.
      const auto seconds_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
      const int64_t before = seconds_now();
      std::optional<int64_t> want = gnu_date(c.date);
      if (want && c.then && *want <= before) want = gnu_date(c.then);
      const int64_t after = seconds_now();
      ASSERT_TRUE(want.has_value()) << c.date;
      std::vector<int64_t> got;
      for (int64_t now = before; now <= after; ++now) {
        auto parsed = when::parse_when(c.text, now);
        ASSERT_TRUE(parsed.has_value()) << zone->name << " " << c.text << ": " << parsed.error();
        got.push_back(*parsed);
      }
      EXPECT_NE(std::find(got.begin(), got.end(), *want), got.end())
          << zone->name << " " << c.text << ": date said " << *want << ", vek "
          << ::testing::PrintToString(got);
    }
  }
}
#endif

struct RepeatCase {
  const char* rule;   // --every, "on:<weekdays>" or "md:<days of the month>"
  const char* fired;  // the occurrence that fired, with its offset
  const char* now;    // when it fired
  const char* want;   // the next occurrence in local time
  int64_t at = -1;    // the rule's time of day, when it is not that of `fired`
};

void check_repeats(const Zone& zone, const std::vector<RepeatCase>& cases) {
  InZone in(zone);
  if (!in.active()) GTEST_SKIP() << "the system's zone is not " << zone.name;
  for (const auto& c : cases) {
    const std::string rule_text = c.rule;
    when::Calendar rule;
    if (rule_text.starts_with("on:")) {
      auto days = when::parse_weekdays(rule_text.substr(3));
      ASSERT_TRUE(days.has_value()) << c.rule;
      rule.days = *days;
    } else if (rule_text.starts_with("md:")) {
      auto days = when::parse_month_days(rule_text.substr(3));
      ASSERT_TRUE(days.has_value()) << c.rule;
      rule = {.n = 1, .unit = when::Unit::months, .mdays = *days};
    } else {
      auto period = when::parse_period(c.rule);
      ASSERT_TRUE(period && std::holds_alternative<when::Calendar>(*period)) << c.rule;
      rule = std::get<when::Calendar>(*period);
    }
    const int64_t fired = at(c.fired);
    ASSERT_EQ(when::first_on_calendar(rule, fired), fired) << c.fired;  // a day it allows
    if (c.at >= 0) rule.at = c.at;
    auto next = when::next_on_calendar(rule, fired, at(c.now));
    ASSERT_TRUE(next.has_value()) << zone.name << " " << c.rule << " " << c.fired;
    EXPECT_EQ(trace::local_datetime(*next), c.want)
        << zone.name << " " << c.rule << " fired " << c.fired;
  }
}

TEST(CalendarRepeat, Berlin) {
  check_repeats(
      kBerlin,
      {
          // The same clock time across both changes, not 24 hours on.
          {"1d", "2026-03-28T18:00+01:00", "2026-03-28T18:00:01+01:00",
           "2026-03-29T18:00:00+02:00"},
          {"1d", "2026-10-24T18:00+02:00", "2026-10-24T18:00:01+02:00",
           "2026-10-25T18:00:00+01:00"},
          // A time the change skips moves forward by the gap; the next day it is 02:30 again.
          {"1d", "2026-03-28T02:30+01:00", "2026-03-28T02:30+01:00", "2026-03-29T03:30:00+02:00"},
          {"1d", "2026-03-29T03:30+02:00", "2026-03-29T03:30+02:00", "2026-03-30T02:30:00+02:00",
           9000},
          // A repeated time: its first occurrence, and after it not the second.
          {"1d", "2026-10-24T02:30+02:00", "2026-10-24T02:30+02:00", "2026-10-25T02:30:00+02:00"},
          {"1d", "2026-10-25T02:30+02:00", "2026-10-25T02:30+02:00", "2026-10-26T02:30:00+01:00"},
          {"on:mon-fri", "2026-12-18T09:00+01:00", "2026-12-18T09:00+01:00",
           "2026-12-21T09:00:00+01:00"},
          {"on:sat,sun", "2026-12-19T10:00+01:00", "2026-12-19T10:00+01:00",
           "2026-12-20T10:00:00+01:00"},
          {"on:fri-mon", "2026-12-21T10:00+01:00", "2026-12-21T10:00+01:00",
           "2026-12-25T10:00:00+01:00"},
          {"2w", "2026-03-23T07:30+01:00", "2026-03-23T07:30+01:00", "2026-04-06T07:30:00+02:00"},
          {"1w", "2026-03-27T07:30+01:00", "2026-03-27T07:30+01:00", "2026-04-03T07:30:00+02:00"},
          // After downtime: one catch-up, then the first occurrence after now.
          {"1d", "2026-03-01T18:00+01:00", "2026-03-20T19:00+01:00", "2026-03-21T18:00:00+01:00"},
          {"3d", "2026-03-27T12:00+01:00", "2026-04-05T13:00+02:00", "2026-04-08T12:00:00+02:00"},
          {"on:weekdays", "2026-03-06T09:00+01:00", "2026-03-21T08:00+01:00",
           "2026-03-23T09:00:00+01:00"},
          {"1w", "2026-01-05T07:30+01:00", "2026-12-16T12:00+01:00", "2026-12-21T07:30:00+01:00"},
          // Months and years: the same day and clock time, summer or winter; a day that a
          // month lacks is passed over, not moved.
          {"1mo", "2026-03-15T12:00+01:00", "2026-03-15T12:00+01:00", "2026-04-15T12:00:00+02:00"},
          {"1mo", "2026-01-31T09:00+01:00", "2026-01-31T09:00+01:00", "2026-03-31T09:00:00+02:00"},
          {"1mo", "2026-08-31T09:00+02:00", "2026-08-31T09:00+02:00", "2026-10-31T09:00:00+01:00"},
          {"2mo", "2026-12-15T09:00+01:00", "2026-12-15T09:00+01:00", "2027-02-15T09:00:00+01:00"},
          {"1y", "2026-12-24T18:00+01:00", "2026-12-24T18:00+01:00", "2027-12-24T18:00:00+01:00"},
          {"1y", "2028-02-29T09:00+01:00", "2028-02-29T09:00+01:00", "2032-02-29T09:00:00+01:00"},
          // Skipped by the change in the year after: moved forward by the gap, that year.
          {"1y", "2025-03-29T02:30+01:00", "2025-03-29T02:30+01:00", "2026-03-29T03:30:00+02:00"},
          {"md:1,15", "2026-12-01T09:00+01:00", "2026-12-01T09:00+01:00",
           "2026-12-15T09:00:00+01:00"},
          {"md:1,15", "2026-12-15T09:00+01:00", "2026-12-15T09:00+01:00",
           "2027-01-01T09:00:00+01:00"},
          {"md:last", "2026-01-31T09:00+01:00", "2026-01-31T09:00+01:00",
           "2026-02-28T09:00:00+01:00"},
          {"md:30,last", "2026-01-31T09:00+01:00", "2026-01-31T09:00+01:00",
           "2026-02-28T09:00:00+01:00"},
          // After downtime: the first after now, not one per month missed.
          {"1mo", "2026-01-10T09:00+01:00", "2026-06-20T00:00+02:00", "2026-07-10T09:00:00+02:00"},
          {"1y", "2020-05-05T08:00+02:00", "2026-06-20T00:00+02:00", "2027-05-05T08:00:00+02:00"},
      });
}

TEST(CalendarRepeat, LordHowe) {
  check_repeats(
      kLordHowe,
      {
          // Skipped by the half-hour change: half an hour later.
          {"1d", "2026-10-03T02:15+10:30", "2026-10-03T02:15+10:30", "2026-10-04T02:45:00+11:00"},
          {"1d", "2026-10-03T18:00+10:30", "2026-10-03T18:00+10:30", "2026-10-04T18:00:00+11:00"},
          {"1d", "2026-04-04T01:45+11:00", "2026-04-04T01:45+11:00", "2026-04-05T01:45:00+11:00"},
          {"1mo", "2026-09-04T02:15+10:30", "2026-09-04T02:15+10:30", "2026-10-04T02:45:00+11:00"},
      });
}

TEST(CalendarRepeat, Kathmandu) {
  check_repeats(
      kKathmandu,
      {
          {"1d", "2026-12-18T09:00+05:45", "2026-12-18T09:00+05:45", "2026-12-19T09:00:00+05:45"},
          {"on:weekdays", "2026-12-18T09:00+05:45", "2026-12-19T10:00+05:45",
           "2026-12-21T09:00:00+05:45"},
          {"1mo", "2026-12-31T09:00+05:45", "2026-12-31T09:00+05:45", "2027-01-31T09:00:00+05:45"},
      });
}

// Periods and weekday lists as --every and --on read them, and the rules in words.
TEST(CalendarRepeat, PeriodsDaysAndWords) {
  struct Period {
    const char* text;
    std::optional<int64_t> fixed;
    std::optional<when::Calendar> calendar;
    const char* error = "";
  };
  const Period periods[] = {
      {"90s", 90, {}},
      {"1h30m", 5400, {}},
      {"36h", 129600, {}},
      {"600", 600, {}},
      {"1d", {}, when::Calendar{.n = 1}},
      {"2 days", {}, when::Calendar{.n = 2}},
      {"1w", {}, when::Calendar{.n = 1, .unit = when::Unit::weeks}},
      {"1w2d", {}, when::Calendar{.n = 9}},
      {"36600d", {}, when::Calendar{.n = 36600}},
      {"1d12h", {}, {}, "do not mix with h m s"},
      {"36601d", {}, {}, "one day to 100 years"},
      {"0s", {}, {}, "one second to 100 years"},
      {"0d", {}, {}, "one day to 100 years"},
      {"1x", {}, {}, "units are"},
      // A capital M alone is minutes to some, months to others: neither.
      {"1M", {}, {}, "m or min for minutes"},
      {"90Min", 5400, {}},
      {"1H", 3600, {}},
      {"2 M", {}, {}, "m or min for minutes"},
      {"1h30M", {}, {}, "m or min for minutes"},
      {"1M", {}, {}, "write mo for months"},
      {"1mo", {}, when::Calendar{.n = 1, .unit = when::Unit::months}},
      {"3 months", {}, when::Calendar{.n = 3, .unit = when::Unit::months}},
      {"1y", {}, when::Calendar{.n = 12, .unit = when::Unit::months}},
      {"2 years", {}, when::Calendar{.n = 24, .unit = when::Unit::months}},
      {"100y", {}, when::Calendar{.n = 1200, .unit = when::Unit::months}},
      {"0mo", {}, {}, "one month to 100 years"},
      {"101y", {}, {}, "one month to 100 years"},
  };
  for (const auto& p : periods) {
    auto got = when::parse_period(p.text);
    if (*p.error) {
      ASSERT_FALSE(got.has_value()) << p.text;
      EXPECT_NE(got.error().message.find(p.error), std::string::npos) << got.error();
    } else if (p.fixed) {
      ASSERT_TRUE(got && std::holds_alternative<when::FixedPeriod>(*got)) << p.text;
      EXPECT_EQ(std::get<when::FixedPeriod>(*got).seconds, *p.fixed) << p.text;
    } else {
      ASSERT_TRUE(got && std::holds_alternative<when::Calendar>(*got)) << p.text;
      EXPECT_EQ(std::get<when::Calendar>(*got), *p.calendar) << p.text;
    }
  }
  const std::pair<const char*, unsigned> days[] = {
      {"mon-fri", 0b0111110},  {"weekdays", 0b0111110}, {"sat,sun", 0b1000001},
      {"Weekends", 0b1000001}, {"fri-mon", 0b1100011},  {"mon, wed-thu", 0b0011010},
      {"sunday", 0b0000001},
  };
  for (const auto& [text, bits] : days) EXPECT_EQ(when::parse_weekdays(text), bits) << text;
  for (const char* bad : {"", "mon-", "funday", "mon,,tue", "mon-fri-sat"})
    EXPECT_FALSE(when::parse_weekdays(bad).has_value()) << bad;
  const std::pair<const char*, uint32_t> month_days[] = {
      {"1,15", (1u << 1) | (1u << 15)},
      {"last", when::kLastDayOfMonth},
      {"1-3, last", (1u << 1) | (1u << 2) | (1u << 3) | when::kLastDayOfMonth},
      {"31", 1u << 31},
  };
  for (const auto& [text, bits] : month_days) EXPECT_EQ(when::parse_month_days(text), bits) << text;
  for (const char* bad : {"", "0", "32", "5-1", "last-3", "1,,2", "mon", "123"})
    EXPECT_FALSE(when::parse_month_days(bad).has_value()) << bad;

  InZone in(kKathmandu);
  if (!in.active()) GTEST_SKIP() << "the system's zone is not " << kKathmandu.name;
  const int64_t mon = at("2026-12-21T09:00+05:45");
  const std::pair<when::Calendar, const char*> words[] = {
      {{.n = 1, .at = 64800}, "every day at 18:00"},
      {{.n = 3, .at = 64830}, "every 3 days at 18:00:30"},
      {{.n = 1, .unit = when::Unit::weeks, .at = 32400}, "every Mon at 09:00"},
      {{.n = 2, .unit = when::Unit::weeks, .at = 32400}, "every 2 weeks on Mon at 09:00"},
      {{.n = 1, .days = 0b0111110, .at = 32400}, "weekdays at 09:00"},
      {{.n = 1, .days = 0b1000001, .at = 36000}, "weekends at 10:00"},
      {{.n = 1, .days = 0b1111111, .at = 36000}, "every day at 10:00"},
      {{.n = 1, .days = 0b0101010, .at = 36000}, "every Mon, Wed, Fri at 10:00"},
      {{.n = 1, .unit = when::Unit::months, .mdays = (1u << 1) | (1u << 15), .at = 32400},
       "every month on the 1st, 15th at 09:00"},
      {{.n = 3,
        .unit = when::Unit::months,
        .mdays = (1u << 2) | when::kLastDayOfMonth,
        .at = 32400},
       "every 3 months on the 2nd and the last day at 09:00"},
      {{.n = 1, .unit = when::Unit::months, .mdays = when::kLastDayOfMonth, .at = 32400},
       "every month on the last day at 09:00"},
      {{.n = 12, .unit = when::Unit::months, .mdays = 1u << 21, .at = 64800},
       "every year on 21 Dec at 18:00"},
      {{.n = 24, .unit = when::Unit::months, .mdays = 1u << 21, .at = 64800},
       "every 2 years on 21 Dec at 18:00"},
  };
  for (const auto& [rule, text] : words) EXPECT_EQ(when::describe(rule, mon), text);
}

// A series keeps the zone it was made in: worked out in that zone whatever zone the agent runs
// in, and named where it is not the viewer's. On Windows the zones go by the system's names.
TEST(CalendarRepeat, KeepsItsZone) {
  struct Case {
    const char* made_in;  // the rule's zone (POSIX name, Windows name)
    const char* made_in_win;
    const char* rule;
    const char* fired;  // with its offset
    const char* want;   // the next occurrence
  };
  const Case cases[] = {
      // 18:00 in New York, fired by an agent anywhere: 18:00 in New York the next day, across
      // its own change (not the agent's).
      {"America/New_York", "Eastern Standard Time", "1d", "2026-03-07T18:00-05:00",
       "2026-03-08T22:00:00+00:00"},
      {"America/New_York", "Eastern Standard Time", "1d", "2026-11-01T18:00-05:00",
       "2026-11-02T23:00:00+00:00"},
      {"Asia/Kathmandu", "Nepal Standard Time", "1w", "2026-12-18T09:00+05:45",
       "2026-12-25T03:15:00+00:00"},
      {"Asia/Kolkata", "India Standard Time", "1mo", "2027-01-31T09:00+05:30",
       "2027-03-31T03:30:00+00:00"},
      {"Europe/Berlin", "W. Europe Standard Time", "on:mon-fri", "2026-03-27T09:00+01:00",
       "2026-03-30T07:00:00+00:00"},
  };
  // The agent's zone: UTC where it can be set, else whatever the system's is.
#ifndef _WIN32
  const ScopedZone agent_zone("UTC0");
#endif
  const auto local_zone = os::current_zone_name();
  for (const auto& c : cases) {
#ifdef _WIN32
    const std::string zone = c.made_in_win;
#else
    const std::string zone = c.made_in;
#endif
    if (!os::zone_known(zone)) {
      std::printf("[  NOTE    ] this system has no zone %s\n", zone.c_str());
      continue;
    }
    const std::string rule_text = c.rule;
    when::Calendar rule;
    if (rule_text.starts_with("on:")) {
      rule.days = *when::parse_weekdays(rule_text.substr(3));
    } else {
      rule = std::get<when::Calendar>(*when::parse_period(c.rule));
    }
    rule.zone = zone;
    const int64_t fired = at(c.fired);
    ASSERT_EQ(when::first_on_calendar(rule, fired), fired) << zone << " " << c.fired;
    auto next = when::next_on_calendar(rule, fired, fired);
    ASSERT_TRUE(next.has_value()) << zone << " " << c.rule;
    EXPECT_EQ(*next, at(c.want)) << zone << " " << c.rule << ": " << trace::local_datetime(*next);
    // Named to a viewer in another zone, with the clock time of its own.
    const std::string words = when::describe(rule, *next);
    if (!local_zone || !os::same_zone(*local_zone, zone)) {
      EXPECT_NE(words.find("(" + zone + ")"), std::string::npos) << words;
    }
    // The same rule without its zone is the agent's: UTC here.
    when::Calendar local = rule;
    local.zone.clear();
    EXPECT_EQ(when::describe(local, *next).find('('), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv::testing
