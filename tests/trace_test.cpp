/*
 * Checks when tracing is on, the exact bytes that status, warning and debug calls write to stderr,
 * and the time stamps. The switch tests change KIV_TRACE through ScopedEnv, and the zone tests run
 * their checks inside in_zone, so both put process-wide state back. Each stderr capture has to be
 * fetched before the next one starts.
 */
#include "common/trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <regex>

#include "support/temp_home.hpp"

namespace kiv::trace {
namespace {

using kiv::testing::ScopedEnv;
#ifndef _WIN32
using kiv::testing::ScopedZone;
#endif

TEST(Trace, SwitchIsReadAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Off means unset, empty or exactly "0". Any other text here turns tracing on, even "false",
  // "00" and a "0" followed by a space.
  const Case cases[] = {{std::nullopt, false}, {"", false},     {"0", false}, {"1", true},
                        {"yes", true},         {"false", true}, {"00", true}, {"0 ", true}};
  for (const auto& c : cases) {
    ScopedEnv env("KIV_TRACE", c.value);
    EXPECT_EQ(trace_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(Trace, StatusAndWarningBytes) {
  ::testing::internal::CaptureStderr();
  print_status(kCheck, "READY:a1");
  print_status(kCross, "TERMINATED:a1");
  print_warning("Failed to bind: x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The colour reset stands before the newline, so the colour ends with its own line.
  EXPECT_EQ(err,
            "\x1b[36m\xE2\x9C\x93 READY:a1\x1b[0m\n"
            "\x1b[36m\xE2\x9C\x96 TERMINATED:a1\x1b[0m\n"
            "\x1b[31m\xE2\x9A\xA0 Failed to bind: x\x1b[0m\n");
}

TEST(Trace, DebugLinesOnlyWhileTracing) {
  {
    ScopedEnv env("KIV_TRACE", "0");
    ::testing::internal::CaptureStderr();
    debug("[POLL-DEBUG] hidden");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  ScopedEnv env("KIV_TRACE", "1");
  ::testing::internal::CaptureStderr();
  debug("[POLL-DEBUG] shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[POLL-DEBUG] shown\n");
}

TEST(Trace, ZoneLabelByOffset) {
  EXPECT_EQ(zone_label(-8 * 3600), "PST");
  EXPECT_EQ(zone_label(-7 * 3600), "PDT");
  // Only the two exact offsets have a label of their own: -27000 (half an hour off PST) and -25201
  // (one second off PDT) both fall back to PT.
  for (long off : {0L, 3600L, -6 * 3600L, -8 * 3600L + 1800, -7 * 3600L - 1})
    EXPECT_EQ(zone_label(off), "PT") << off;
}

#ifndef _WIN32
// Runs `fn` with the process time zone set to `tz`.
template <typename Fn>
void in_zone(const char* tz, Fn fn) {
  // The guard needs a name: a temporary would be destroyed at the end of this statement, before fn
  // runs.
  const ScopedZone zone(tz);
  fn();
}

TEST(Trace, WallClockStampFollowsTheZone) {
  const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))");
  in_zone("UTC0", [&] {
    const std::string s = wall_clock_stamp();
    EXPECT_TRUE(std::regex_match(s, shape)) << s;
    EXPECT_TRUE(s.ends_with(" PT")) << s;
  });
  // These zones have no daylight rule, so the expected label does not depend on the day the test
  // runs.
  in_zone("PST8", [&] { EXPECT_TRUE(wall_clock_stamp().ends_with(" PST")); });
  in_zone("PDT7", [&] { EXPECT_TRUE(wall_clock_stamp().ends_with(" PDT")); });
}

TEST(Trace, LocalDateTimeCarriesTheOffsetInForce) {
  in_zone("UTC0", [] { EXPECT_EQ(local_datetime(0), "1970-01-01T00:00:00+00:00"); });
  in_zone("PST8PDT,M3.2.0,M11.1.0", [] {
    // 1767225600 is midnight UTC on 1 January 2026, so eight hours less falls in the previous
    // year.
    EXPECT_EQ(local_datetime(1767225600), "2025-12-31T16:00:00-08:00");  // winter
    EXPECT_EQ(local_datetime(1751328000), "2025-06-30T17:00:00-07:00");  // summer
  });
  // POSIX TZ strings count westward, so the minus sign here means east of UTC and comes out as
  // +05:30.
  in_zone("IST-5:30", [] { EXPECT_EQ(local_datetime(0), "1970-01-01T05:30:00+05:30"); });
  // What RFC 3339 cannot write locally is written in UTC: an offset in seconds (Monrovia's
  // local mean time until 1972), and the last hours of 9999 east of UTC.
  in_zone("Africa/Monrovia", [] { EXPECT_EQ(local_datetime(0), "1970-01-01T00:00:00Z"); });
  in_zone("Asia/Kathmandu", [] {
    EXPECT_EQ(local_datetime(253402300799), "9999-12-31T23:59:59Z");
    // One day earlier than the case above: adding 5:45 to 23:59:59 on 30 December stays within
    // year 9999, so the local form is kept. Above, the same step would reach year 10000.
    EXPECT_EQ(local_datetime(253402214399), "9999-12-31T05:44:59+05:45");
  });
}
#endif

}  // namespace
}  // namespace kiv::trace
