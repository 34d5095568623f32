#pragma once
// The local wall clock as the calendar rules and the time words both read it: a date and time
// of day counted as if they were UTC ("wall seconds"), and the instants the local clock shows
// them. Inside kiv_when only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kiv::when::detail {

namespace chr = std::chrono;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: no alarm is taken outside them (every time
// between has a date to show, and no span from now to it overflows).
inline constexpr int64_t kFirstSecond = -62135596800;
inline constexpr int64_t kLastSecond = 253402300799;

Error not_understood(std::string message);

// Digits only, at most 18 of them; none otherwise.
std::optional<int64_t> digits(std::string_view s);
// The two digits at `at`.
std::optional<int64_t> two(std::string_view s, size_t at);
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return c >= 'a' && c <= 'z'; }

// Lower-case ASCII letters, no spaces at either end, one space between words.
std::string normalized(std::string_view text);

// The second a local wall clock shows at `time_of_day` of `date`, counted as if it were UTC.
int64_t wall_second(chr::sys_days date, int64_t time_of_day);

// The instants at which the local clock shows a wall-clock second: none in a daylight-saving
// gap, two in a repeated hour, in order.
std::vector<int64_t> instants_of(int64_t wall);

// The epoch of a local wall-clock time: refused when the clock never shows it or shows it twice
// (the error names it as `shown`).
Result<int64_t> local_to_epoch(int64_t wall, std::string_view shown);

// The local date of an instant; none when the platform cannot convert it.
std::optional<chr::sys_days> local_day(int64_t epoch);

// "mon", "monday", "tues", "thurs"...: the weekday (0 Sunday).
std::optional<unsigned> weekday_of(std::string_view word);

// A time of day: H:MM, HH:MM[:SS], or with am/pm (9am, 9 am, 12:30pm). Seconds after midnight.
Result<int64_t> parse_time_of_day(std::string_view text);

// "December": a month's name for a message (1 to 12).
std::string month_name(unsigned month);
// "dec", "december", "sept": the month (1 to 12).
std::optional<unsigned> month_of(std::string_view word);
unsigned days_in(int year, unsigned month);

// Why a day is no date: "there is no such date as February 30: February has at most 29 days".
// `written` is the date as the message shows it; without a year, any year is meant.
Error no_such_date(std::string_view written, std::optional<int> year, unsigned month);

// YYYY-MM-DD at the start of `text`.
Result<chr::year_month_day> iso_date(std::string_view text);

// YYYY-MM-DD, then optionally T or a space and HH:MM[:SS[.fraction]], then optionally an offset
// (Z, +HH:MM, +HHMM or +HH); without one, a local time (refused when a daylight-saving change
// skips or repeats it, as `shown`).
Result<int64_t> parse_date_time(std::string_view text, std::string_view shown);

// "month", "mo", "year", "y" and their plurals: the months in one of that unit; none for any
// other word.
std::optional<int64_t> months_in_unit(std::string_view word);

}  // namespace kiv::when::detail
