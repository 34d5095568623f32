#pragma once
// Times and periods in people's words: what `vek schedule` reads, and the calendar rules of
// repeating alarms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace kiv::when {

// A span of time: "90s", "5m", "1h30m", "2d", "1w", "90min", "1h 30m", "5 minutes" (units
// w d h m s, each once, the largest first) or plain seconds. Days and weeks count 86400 and
// 604800 seconds here.
Result<int64_t> parse_duration(std::string_view text);

// When an alarm is due, as epoch seconds. Forms (letters in any case), in the local zone
// unless an offset is given:
//   @1797000000                     epoch seconds (1797000000 alone too, from 1000000000 on)
//   +90, +90s, +5m, +1h30m, +1h 30m, +1w, +90min    from now
//   now, now + 5 minutes, now + 2 hours
//   now + 1 month, +2 months, now + 1 year          the same local date and clock time that many
//                                                   months on (refused when that month lacks
//                                                   the day: Jan 31 + 1 month)
//   18:00, 9:30, 9am, 6:30pm, 18:00:30             the next time the local clock shows it
//   noon, midnight, teatime                         12:00, 00:00, 16:00, the same way
// A day, with a time of day before or after it (noon tomorrow, 9am tomorrow, fri 18:00, 18:00
// fri, Dec 24 6pm, 6pm 24 Dec 2027, 2026-12-24 6pm); without a time at 00:00:
//   today, tomorrow                                 that day
//   mon, friday                                     the next such day on which the time is ahead
//   Dec 24, 24 Dec, december 24, Dec 24 2027, 24 Dec 2027, Dec 24, 2027
//                                                   that date; without a year this year's unless
//                                                   its time is past, else the next year's that
//                                                   has it (Feb 29: a leap year's)
//   2026-12-24, 2026-12-24 18:00, 2026-12-24T18:00[:SS[.fff]]
//                                                   with Z, +01:00, +0100 or +01 that offset
// An explicit local date and time (a date, today, tomorrow, now + N months) that a
// daylight-saving change skips or repeats is refused; a clock time or weekday takes the next
// day on which the clock shows it (the first time, on a day it is shown twice). Refused as
// well: a date that does not exist (Feb 30), a bare number below 1000000000 (before 2001: more
// likely a time of day written without its colon), and a time before the year 1 or after the
// year 9999. The error (`invalid_input`) names the part that was not understood.
Result<int64_t> parse_when(std::string_view text, int64_t now);

// How far in the past an alarm's time may be and still be taken (it fires at once): a script's
// time computed a moment late.
inline constexpr int64_t kPastGraceSecs = 60;

// The time of a new alarm as parse_when gave it, refused when it is more than kPastGraceSecs
// in the past unless `allow_past`; the error names the time and how long ago it was.
Result<int64_t> refuse_past(int64_t epoch, int64_t now, bool allow_past);

// What parse_when accepts, for error messages.
inline constexpr std::string_view kWhenForms =
    "+N or +1h30m (units s m h d w) from now, now + 5 minutes, now + 1 month or + 1 year (the "
    "same date and time then), HH:MM, 9am, 6:30pm, noon, midnight or teatime (the next time the "
    "clock shows it), a day with an optional time before or after it (today, tomorrow 9:00, 9am "
    "tomorrow, fri 17:30, Dec 24, 24 Dec 2027 6pm, 2026-12-24 6pm), YYYY-MM-DD[ HH:MM[:SS]] "
    "(local, or with Z, +HH:MM, +HHMM or +HH), or @N epoch seconds";

// "2h 5m", "45s", "3d 4h": a span of seconds in two units at most.
std::string human_span(int64_t secs);
// "1h 1s", "4d 3h 59m 59s": a span of seconds to the second (a period, which must not be
// rounded).
std::string exact_span(int64_t secs);

// A repeat that follows the local calendar: every `n` days, weeks or months (a year is 12), at
// the same wall-clock time of the zone it was made in. Days may be narrowed to weekdays
// (`days`), months to days of the month (`mdays`); a day that a month lacks is passed over. A
// time that a daylight-saving change skips moves forward by the gap; a repeated one takes its
// first occurrence.
enum class Unit { days, weeks, months };
struct Calendar {
  int64_t n = 1;  // every n days, weeks or months
  Unit unit = Unit::days;
  unsigned days = 0;  // weekdays (bit 0 Sunday .. bit 6 Saturday); 0: any
  // Of a monthly rule: its days (bit d: day d of the month, bit 0: its last day). Set from the
  // first occurrence when none are given.
  uint32_t mdays = 0;
  int64_t at = 0;  // seconds after midnight
  // The zone it was made in (os::current_zone_name); empty: whatever zone the agent runs in,
  // as alarms made before zones were kept.
  std::string zone;
  bool operator==(const Calendar&) const = default;
};
inline constexpr uint32_t kLastDayOfMonth = 1;

// A zone's name as a rule keeps it: a line of printable ASCII, as TZ or the system gives it.
bool keepable_zone(std::string_view name);
// The zone a new rule is made in: the local one's name, when it has a keepable one.
std::string zone_of_new_rule();

// A repeating alarm's period as `--every` reads it: s m h are fixed durations (seconds), d w mo
// y calendar units; they do not mix ("1d12h" is refused: write 36h for a fixed period). A
// capital M alone is refused (minutes to some, months to others).
struct FixedPeriod {
  int64_t seconds = 0;
};
using Period = std::variant<FixedPeriod, Calendar>;
Result<Period> parse_period(std::string_view text);

// "mon-fri", "sat,sun", "mon,wed-fri", "weekdays", "weekends": the weekday bits.
Result<unsigned> parse_weekdays(std::string_view text);
// "1,15", "last", "1-5,last": days of the month (Calendar::mdays bits).
Result<uint32_t> parse_month_days(std::string_view text);

// The rule's first occurrence at or after `first` (the time `vek schedule` was given): the
// first allowed day from the day of `first` on, at its time of day in the rule's zone. Sets
// `rule.at` from `first` (and a monthly rule's day, when it has none). None when it would lie
// after the year 9999 or no day allows it.
std::optional<int64_t> first_on_calendar(Calendar& rule, int64_t first);

// The first occurrence after `now` of a rule whose occurrence at `fired` just fired: the same
// time of the rule's zone on the next day the rule allows, `n` days, weeks or months on (one
// catch-up after downtime, not one per occurrence missed). None after the year 9999.
std::optional<int64_t> next_on_calendar(const Calendar& rule, int64_t fired, int64_t now);

// The rule in words: "every day at 18:00", "weekdays at 09:00", "every 2 weeks on Mon at
// 07:30", "every Mon, Wed at 10:00", "every month on the 1st, 15th at 09:00", "every year on
// 24 Dec at 18:00"; `next` is its next occurrence (for the weekday of a weekly rule, the month
// of a yearly one). Its zone is named when it is not the local one: "... (America/New_York)".
std::string describe(const Calendar& rule, int64_t next);

// The rule's occurrences from `first` on: `count` of them at most (fewer after the year 9999).
std::vector<int64_t> occurrences(const Calendar& rule, int64_t first, size_t count);

// The parts of a rule's element in a pulse file (see new_alarm's pulse_doc).
std::string weekday_name(unsigned wd);  // 0 Sunday: "sun"
std::string clock_text(int64_t at);     // "18:00:00"
std::optional<int64_t> parse_clock_text(std::string_view text);

}  // namespace kiv::when
