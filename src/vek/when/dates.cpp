// Dates and clock times as they are written: 18:00, 6:30pm, 2026-12-24T18:00:30+01:00, and the
// names of the months.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "vek/when/local.hpp"

namespace kiv::when::detail {
namespace {

// An offset after a date and time: Z, +HH:MM, +HHMM or +HH (or -). Seconds east of UTC.
Result<int64_t> parse_offset(std::string_view z) {
  // The comparison is with lower-case text, so "Z" or "UTC" must be lower-cased before it gets
  // here.
  if (z == "z" || z == "utc") return 0;
  if (z.size() >= 3 && (z[0] == '+' || z[0] == '-')) {
    // The minutes stay empty unless the length is 3, 5 or 6, so a shape such as +530 falls through
    // to the error.
    std::optional<int64_t> oh = two(z, 1), om;
    if (z.size() == 3) om = 0;
    if (z.size() == 5) om = two(z, 3);
    if (z.size() == 6 && z[3] == ':') om = two(z, 4);
    // -05:30 gives (5 * 3600 + 30 * 60) * -1 = -19800.
    if (oh && om && *oh <= 23 && *om <= 59) return (*oh * 3600 + *om * 60) * (z[0] == '-' ? -1 : 1);
  }
  return std::unexpected(not_understood(fmt::format(
      "'{}' after the time is not understood: expected Z or an offset +HH:MM, +HHMM or +HH", z)));
}

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

}  // namespace

Result<int64_t> parse_time_of_day(std::string_view t) {
  // Empty means a 24-hour time; otherwise it tells pm from am.
  std::optional<bool> pm;
  if (t.ends_with("am") || t.ends_with("pm")) {
    pm = t.ends_with("pm");
    t.remove_suffix(2);
    if (t.ends_with(' ')) t.remove_suffix(1);
  }
  const size_t colon = t.find(':');
  const std::string_view hour = t.substr(0, colon);
  // -1: not read.
  const auto read = [](std::optional<int64_t> v) { return v ? *v : -1; };
  int64_t h = hour.size() <= 2 ? read(digits(hour)) : -1, mi = 0, sec = 0;
  if (colon != std::string_view::npos) {
    const std::string_view rest = t.substr(colon + 1);
    // Minutes need two digits, alone or with :SS after them, so "6:5" is refused. A wrong
    // separator before the seconds leaves -1 here, whatever the seconds then read as.
    mi = rest.size() == 2 || (rest.size() == 5 && rest[2] == ':') ? read(two(rest, 0)) : -1;
    if (rest.size() == 5) sec = read(two(rest, 3));
  }
  // A number alone is no time of day, unless am or pm follows it.
  if (h < 0 || mi < 0 || sec < 0 || (colon == std::string_view::npos && !pm))
    return std::unexpected(not_understood(
        fmt::format("'{}' is not a time of day: write 18:00, 9:30, 6pm or 6:30pm", t)));
  if (pm) {
    if (h < 1 || h > 12)
      return std::unexpected(not_understood("with am or pm the hour is 1 to 12"));
    // 12 counts as 0 before the half day is added: 12am is hour 0, and 12:30pm is hour 12, which
    // gives 45000.
    h = h % 12 + (*pm ? 12 : 0);
  }
  // A leap second written as :60 is refused too, so the result stays within 0 to 86399.
  if (h > 23 || mi > 59 || sec > 59)
    return std::unexpected(
        not_understood("the hour must be 0 to 23, the minute and second 0 to 59"));
  return h * 3600 + mi * 60 + sec;
}

std::string month_name(unsigned month) {
  // The modulo keeps the index inside the table, so 13 would read as January; no_such_date
  // therefore checks the range before it asks for a name.
  std::string name(kMonths[(month - 1) % 12]);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::optional<unsigned> month_of(std::string_view word) {
  // Four letters long, so neither the full name nor the three-letter test below would take it.
  if (word == "sept") return 9;
  for (unsigned m = 0; m < kMonths.size(); ++m)
    if (word == kMonths[m] || (word.size() == 3 && kMonths[m].starts_with(word))) return m + 1;
  return std::nullopt;
}

unsigned days_in(int year, unsigned month) {
  // Leap years are counted in: February 2000 gives 29, February 2026 gives 28.
  return static_cast<unsigned>(
      chr::year_month_day_last{chr::year{year} / chr::month{month} / chr::last}.day());
}

Error no_such_date(std::string_view written, std::optional<int> year, unsigned month) {
  if (month < 1 || month > 12)
    return not_understood(fmt::format("there is no such date as {}: a month is 01 to 12", written));
  // Only February's length depends on the year, and it has its own wording, so the lengths of 2000
  // hold for the rest.
  if (!year)
    return not_understood(
        fmt::format("there is no such date as {}: {} has {} days", written, month_name(month),
                    month == 2 ? std::string("at most 29") : std::to_string(days_in(2000, month))));
  return not_understood(fmt::format("there is no such date as {}: {} {} has {} days", written,
                                    month_name(month), *year, days_in(*year, month)));
}

Result<chr::year_month_day> iso_date(std::string_view t) {
  // The length is tested first so that indexes 4 and 7 exist. Text after the tenth character is
  // left to the caller.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-')
    return std::unexpected(not_understood("a date is written YYYY-MM-DD"));
  const auto y = digits(t.substr(0, 4));
  const auto mo = two(t, 5), d = two(t, 8);
  if (!y || !mo || !d) return std::unexpected(not_understood("the date is not YYYY-MM-DD"));
  const chr::year_month_day date{chr::year{static_cast<int>(*y)},
                                 chr::month{static_cast<unsigned>(*mo)},
                                 chr::day{static_cast<unsigned>(*d)}};
  // 2026-02-30 has three readable numbers and fails only here, where the day is held against the
  // length of its month.
  if (!date.ok())
    return std::unexpected(
        no_such_date(t.substr(0, 10), static_cast<int>(*y), static_cast<unsigned>(*mo)));
  return date;
}

// The text must be lower-case, since the separator is compared with 't'; `shown` serves only for
// messages. A date with nothing after it means midnight, local time.
Result<int64_t> parse_date_time(std::string_view t, std::string_view shown) {
  const auto date = iso_date(t);
  if (!date) return std::unexpected(date.error());
  std::string_view rest = t.substr(10);
  int64_t time_of_day = 0;
  if (!rest.empty()) {
    if (rest[0] != 't' && rest[0] != ' ')
      return std::unexpected(
          not_understood("a date and time is written YYYY-MM-DDTHH:MM or YYYY-MM-DD HH:MM"));
    rest.remove_prefix(1);
    // The time: up to the offset, or the end; a fraction of a second is dropped.
    size_t end = 0;
    while (end < rest.size() && (is_digit(rest[end]) || rest[end] == ':')) ++end;
    const std::string_view clock = rest.substr(0, end);
    // Stricter than parse_time_of_day, which would take 9:30: after a date the hour needs both
    // digits.
    if (clock.size() != 5 && clock.size() != 8)
      return std::unexpected(not_understood("the time of day is not HH:MM or HH:MM:SS"));
    auto tod = parse_time_of_day(clock);
    if (!tod) return std::unexpected(tod.error());
    time_of_day = *tod;
    rest.remove_prefix(end);
    if (rest.starts_with('.') || rest.starts_with(',')) {
      if (clock.size() != 8)
        return std::unexpected(not_understood("a fraction follows the seconds, as 18:00:30.5"));
      size_t n = 1;
      while (n < rest.size() && is_digit(rest[n])) ++n;
      // n counts the point itself, so 1 means that no digit followed it.
      if (n == 1) return std::unexpected(not_understood("the fraction of a second has no digits"));
      rest.remove_prefix(n);
    }
    if (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  const int64_t wall = wall_second(chr::sys_days(*date), time_of_day);
  if (rest.empty()) return local_to_epoch(wall, shown);
  auto offset = parse_offset(rest);
  if (!offset) return std::unexpected(offset.error());
  // The offset counts seconds east of UTC, so it is subtracted: 18:00+01:00 is 17:00 UTC.
  return wall - *offset;
}

}  // namespace kiv::when::detail
