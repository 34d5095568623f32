// When an alarm is due, from the words a person types: parse_when and the forms it reads.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/os/time.hpp"
#include "vek/when/local.hpp"
#include "vek/when/when.hpp"

namespace kiv::when {

std::optional<int64_t> detail::months_in_unit(std::string_view word) {
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"month", 1},  {"months", 1}, {"mo", 1},  {"mos", 1}, {"year", 12},
      {"years", 12}, {"y", 12},     {"yr", 12}, {"yrs", 12}};
  for (const auto& [name, months] : kUnits)
    if (name == word) return months;
  return std::nullopt;
}
using namespace detail;
namespace {

// A bare number below this is more likely a time of day than epoch seconds (it is before 2001).
constexpr int64_t kLeastBareEpoch = 1000000000;

// The first instant after now at which the local clock shows `time_of_day` on a day from
// `from` on that `day_ok` allows; a day on which the clock never shows it is passed over.
Result<int64_t> next_shown(chr::sys_days from, int64_t time_of_day, int64_t now, int days,
                           const std::function<bool(chr::sys_days)>& day_ok) {
  for (int add = 0; add < days; ++add) {
    const chr::sys_days day = from + chr::days{add};
    if (!day_ok(day)) continue;
    for (int64_t e : instants_of(wall_second(day, time_of_day)))
      if (e > now) return e;
  }
  return std::unexpected(not_understood("the local clock never shows it"));
}

// noon, midnight, teatime: the clock times that have names (seconds after midnight).
std::optional<int64_t> named_time(std::string_view word) {
  if (word == "noon") return 12 * 3600;
  if (word == "midnight") return 0;
  if (word == "teatime") return 16 * 3600;
  return std::nullopt;
}

// The day of a month beside a month's name: 24, 24th, or "24," before a year (Dec 24, 2027).
std::optional<unsigned> day_number(std::string_view w) {
  if (w.ends_with(',')) w.remove_suffix(1);
  for (std::string_view ordinal : {"st", "nd", "rd", "th"})
    if (w.size() > 2 && w.ends_with(ordinal)) w.remove_suffix(2);
  if (w.size() > 2) return std::nullopt;
  const auto v = digits(w);
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);
}

std::optional<int> year_number(std::string_view w) {
  if (w.size() != 4) return std::nullopt;
  const auto v = digits(w);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// The day a phrase names.
struct Day {
  enum class Kind { today, tomorrow, weekday, date } kind = Kind::today;
  unsigned weekday = 0;  // 0 Sunday
  unsigned month = 0, day = 0;
  std::optional<int> year;  // none: the next such date
};

// A day and a time of day, each optional, in either order: "9am tomorrow", "fri 18:00",
// "Dec 24 2027 6pm", "noon 2026-12-24".
struct Phrase {
  std::optional<Day> day;
  std::optional<int64_t> time;      // seconds after midnight
  std::string day_text, time_text;  // as written, for messages
};

std::string joined(const std::vector<std::string_view>& words, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < from + count; ++i)
    out += (out.empty() ? "" : " ") + std::string(words[i]);
  return out;
}

Result<Phrase> read_phrase(const std::vector<std::string_view>& words) {
  Phrase p;
  // Takes `count` words from `i` as the day or the time: one of each.
  const auto take_day = [&](size_t i, size_t count, Day day) -> std::optional<Error> {
    const std::string text = joined(words, i, count);
    if (p.day)
      return not_understood(
          fmt::format("'{}' is a second day after '{}': give one day", text, p.day_text));
    p.day = day;
    p.day_text = text;
    return std::nullopt;
  };
  const auto take_time = [&](size_t i, size_t count, int64_t time) -> std::optional<Error> {
    const std::string text = joined(words, i, count);
    if (p.time)
      return not_understood(
          fmt::format("'{}' is a second time of day after '{}': give one time", text, p.time_text));
    p.time = time;
    p.time_text = text;
    return std::nullopt;
  };
  // A month's name and the day of the month (`day_at`), and a year when one follows.
  const auto take_date = [&](size_t i, unsigned month, size_t day_at) -> Result<size_t> {
    const unsigned d = *day_number(words[day_at]);
    const size_t year_at = i + 2;
    const auto year = year_at < words.size() ? year_number(words[year_at]) : std::nullopt;
    const size_t count = year ? 3 : 2;
    const std::string written = year ? fmt::format("{} {}, {}", month_name(month), d, *year)
                                     : fmt::format("{} {}", month_name(month), d);
    // Without a year, a day some year has (February 29) will do.
    const chr::year_month_day date{chr::year{year.value_or(2000)}, chr::month{month}, chr::day{d}};
    if (!date.ok()) return std::unexpected(no_such_date(written, year, month));
    if (auto e =
            take_day(i, count, {.kind = Day::Kind::date, .month = month, .day = d, .year = year}))
      return std::unexpected(*e);
    return count;
  };
  for (size_t i = 0; i < words.size();) {
    const std::string_view w = words[i];
    const bool meridiem_next =
        i + 1 < words.size() && (words[i + 1] == "am" || words[i + 1] == "pm");
    std::optional<Error> taken;
    size_t used = 1;
    if (const auto t = named_time(w)) {
      taken = take_time(i, 1, *t);
    } else if (!w.empty() && is_digit(w[0]) &&
               (meridiem_next || w.find(':') != std::string_view::npos || w.ends_with("am") ||
                w.ends_with("pm"))) {
      used = meridiem_next ? 2 : 1;
      auto t = parse_time_of_day(joined(words, i, used));
      if (!t) return std::unexpected(t.error());
      taken = take_time(i, used, *t);
    } else if (w == "today" || w == "tomorrow") {
      taken = take_day(i, 1, {.kind = w == "today" ? Day::Kind::today : Day::Kind::tomorrow});
    } else if (const auto wd = weekday_of(w)) {
      taken = take_day(i, 1, {.kind = Day::Kind::weekday, .weekday = *wd});
    } else if (const auto m = month_of(w)) {
      if (i + 1 == words.size() || !day_number(words[i + 1]))
        return std::unexpected(not_understood(
            fmt::format("after '{}' comes the day of the month, as {} 24 or {} 24 2027", w, w, w)));
      auto n = take_date(i, *m, i + 1);
      if (!n) return std::unexpected(n.error());
      used = *n;
    } else if (const auto d = day_number(w); d && i + 1 < words.size() && month_of(words[i + 1])) {
      auto n = take_date(i, *month_of(words[i + 1]), i);
      if (!n) return std::unexpected(n.error());
      used = *n;
    } else if (w.size() == 10 && is_digit(w[0]) && w[4] == '-') {
      auto date = iso_date(w);
      if (!date) return std::unexpected(date.error());
      taken = take_day(i, 1,
                       {.kind = Day::Kind::date,
                        .month = static_cast<unsigned>(date->month()),
                        .day = static_cast<unsigned>(date->day()),
                        .year = static_cast<int>(date->year())});
    } else if (!w.empty() && is_digit(w[0])) {
      // A number that is none of the above: what a time of day is (it is none, without a colon
      // or am/pm).
      auto t = parse_time_of_day(w);
      return std::unexpected(t ? not_understood(fmt::format("'{}' is not understood", w))
                               : t.error());
    } else if (i > 0 && (w.starts_with('+') || w.starts_with('-') || w == "z" || w == "utc")) {
      return std::unexpected(not_understood(fmt::format(
          "'{}': an offset follows a date and a 24-hour time, as 2026-12-24 18:00 +01:00", w)));
    } else {
      return std::unexpected(not_understood(fmt::format("'{}' is none of the forms vek reads", w)));
    }
    if (taken) return std::unexpected(*taken);
    i += used;
  }
  return p;
}

// The instant a phrase names. A day named outright (today, tomorrow, a date) and a time on it
// is one local time, refused when a daylight-saving change skips or repeats it; a time alone or
// on a weekday is the next time the clock shows it.
Result<int64_t> resolve(const Phrase& p, std::string_view shown, int64_t now) {
  const auto today = local_day(now);
  const auto local_now = os::local_time(now);
  if (!today || !local_now) return std::unexpected(not_understood("the local time is unknown"));
  const int64_t time = p.time.value_or(0);
  if (!p.day) return next_shown(*today, time, now, 4, [](chr::sys_days) { return true; });
  const Day& d = *p.day;
  switch (d.kind) {
    case Day::Kind::today:
      return local_to_epoch(wall_second(*today, time), shown);
    case Day::Kind::tomorrow:
      return local_to_epoch(wall_second(*today + chr::days{1}, time), shown);
    case Day::Kind::weekday:
      return next_shown(*today, time, now, 15, [&](chr::sys_days day) {
        return chr::weekday{day}.c_encoding() == d.weekday;
      });
    case Day::Kind::date:
      break;
  }
  const auto wall_on = [&](int year) -> std::optional<int64_t> {
    const chr::year_month_day date{chr::year{year}, chr::month{d.month}, chr::day{d.day}};
    if (!date.ok()) return std::nullopt;
    return wall_second(chr::sys_days(date), time);
  };
  if (d.year) return local_to_epoch(*wall_on(*d.year), shown);
  // No year: this year's unless its time is past, else the next year that has the day (a
  // February 29 waits for a leap year, at most eight years on).
  const int64_t now_wall = now + local_now->utc_offset_secs;
  const int this_year = static_cast<int>(chr::year_month_day{*today}.year());
  for (int year = this_year; year <= this_year + 8; ++year) {
    const auto wall = wall_on(year);
    if (!wall || *wall < now_wall) continue;
    return local_to_epoch(*wall, fmt::format("{} (in {})", shown, year));
  }
  return std::unexpected(not_understood("it is after the year 9999"));
}

// A bare number below kLeastBareEpoch: how the time of day it may mean is written.
std::string time_of_day_hint(std::string_view text, int64_t n) {
  if (text.size() <= 2 && n <= 23) return fmt::format("{:02}:00", n);
  if (text.size() <= 4 && n / 100 <= 23 && n % 100 <= 59)
    return fmt::format("{:02}:{:02}", n / 100, n % 100);
  return "18:00";
}

// A span of months or years ("1 month", "2months", "3 mo", "1 year", "2y"): the months, or none
// when the span names no such unit. Months and years do not mix with other units: their length
// is the calendar's, the others' a count of seconds.
std::optional<Result<int64_t>> month_span(std::string_view span) {
  const auto unit_of = months_in_unit;
  bool named = false;
  for (size_t i = 0; i < span.size();) {
    size_t n = 0;
    while (i + n < span.size() && is_letter(span[i + n])) ++n;
    named = named || (n > 0 && unit_of(span.substr(i, n)));
    i += std::max<size_t>(n, 1);
  }
  if (!named) return std::nullopt;
  size_t n = 0;
  while (n < span.size() && is_digit(span[n])) ++n;
  std::string_view unit = span.substr(n);
  if (unit.starts_with(' ')) unit.remove_prefix(1);
  const auto count = digits(span.substr(0, n));
  const auto months = unit_of(unit);
  if (!count || !months)
    return std::unexpected(
        not_understood("months and years stand alone after +, as now + 2 months or now + 1 year"));
  // 10000 years and more: past any date a calendar shows (and no product overflows).
  if (*count > 10000 * 12) return std::unexpected(not_understood("it is after the year 9999"));
  return *count * *months;
}

// `months` after now: the same local date and clock time. A day the month lacks (January 31
// and one month) is refused, naming it: moving it to a day of the next month, as mktime does,
// would ring on a day nobody asked for.
Result<int64_t> months_from_now(int64_t months, int64_t now, std::string_view shown) {
  if (months == 0) return now;
  const auto lt = os::local_time(now);
  if (!lt) return std::unexpected(not_understood("the local time is unknown"));
  const int64_t month_index = (lt->tm.tm_year + int64_t{1900}) * 12 + lt->tm.tm_mon + months;
  const int year = static_cast<int>(month_index / 12);
  const unsigned month = static_cast<unsigned>(month_index % 12) + 1;
  const unsigned day = static_cast<unsigned>(lt->tm.tm_mday);
  if (year > 9999) return std::unexpected(not_understood("it is after the year 9999"));
  const chr::year_month_day date{chr::year{year}, chr::month{month}, chr::day{day}};
  if (!date.ok())
    return std::unexpected(not_understood(fmt::format(
        "{} from {:04}-{:02}-{:02} is {} {}, {}, a day {} {} lacks (it has {} days): write the "
        "date you mean, as {:04}-{:02}-{:02} or {:04}-{:02}-01",
        shown, lt->tm.tm_year + 1900, lt->tm.tm_mon + 1, day, month_name(month), day, year,
        month_name(month), year, days_in(year, month), year, month, days_in(year, month),
        month == 12 ? year + 1 : year, month % 12 + 1)));
  const int64_t time = lt->tm.tm_hour * 3600 + lt->tm.tm_min * 60 + std::min(lt->tm.tm_sec, 59);
  return local_to_epoch(
      wall_second(chr::sys_days(date), time),
      fmt::format("{} ({:04}-{:02}-{:02} {:02}:{:02}:{:02})", shown, year, month, day,
                  lt->tm.tm_hour, lt->tm.tm_min, std::min(lt->tm.tm_sec, 59)));
}

Result<int64_t> from_now(std::string_view span, int64_t now, std::string_view shown) {
  if (auto months = month_span(span)) {
    if (!*months) return std::unexpected(months->error());
    return months_from_now(**months, now, shown);
  }
  auto secs = parse_duration(span);
  if (!secs)
    return std::unexpected(not_understood(
        fmt::format("the span after '+' is not understood: {}", secs.error().message)));
  int64_t out = 0;
  if (__builtin_add_overflow(now, *secs, &out))
    return std::unexpected(not_understood("the span after '+' is too long"));
  return out;
}

// Whether a text that begins with YYYY-MM-DD is the date-time form with a 24-hour clock,
// fraction and offset (2026-12-24T18:00:30.5+01:00, 2026-12-24 18:00 +0100), rather than a
// phrase around the date (2026-12-24 6pm, 2026-12-24 noon).
bool date_time_form(std::string_view text) {
  if (text.size() == 10 || text[10] != ' ') return true;
  const std::string_view rest = text.substr(11);
  const std::string_view first = rest.substr(0, rest.find(' '));
  const std::string_view after = first.size() < rest.size() ? rest.substr(first.size() + 1) : "";
  const std::string_view second = after.substr(0, after.find(' '));
  return !first.empty() && is_digit(first[0]) && !first.ends_with("am") && !first.ends_with("pm") &&
         second != "am" && second != "pm";
}

Result<int64_t> parse_any(std::string_view original, int64_t now) {
  const std::string norm = normalized(original);
  std::string_view text = norm;
  if (text.starts_with('@')) {
    std::string_view n = text.substr(1);
    // A fraction of a second is dropped, as elsewhere: @1797000000.5
    if (const size_t dot = n.find('.');
        dot != std::string_view::npos && dot + 1 < n.size() &&
        std::all_of(n.begin() + static_cast<ptrdiff_t>(dot) + 1, n.end(), is_digit))
      n = n.substr(0, dot);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec == std::errc::result_out_of_range && p == n.data() + n.size())
      return std::unexpected(not_understood(n.starts_with('-') ? "it is before the year 1"
                                                               : "it is after the year 9999"));
    if (n.empty() || ec != std::errc() || p != n.data() + n.size())
      return std::unexpected(not_understood("@ is followed by epoch seconds, as @1797000000"));
    return v;
  }
  // Epoch seconds too many to hold: a time, just one far beyond what a calendar shows.
  if (text.size() > 18 && std::all_of(text.begin(), text.end(), is_digit))
    return std::unexpected(not_understood("it is after the year 9999"));
  if (auto epoch = digits(text)) {
    if (*epoch < kLeastBareEpoch)
      return std::unexpected(not_understood(fmt::format(
          "a bare number below {} is taken for a time of day, not epoch seconds: write {} for "
          "a time of day, or @{} for epoch seconds",
          kLeastBareEpoch, time_of_day_hint(text, *epoch), *epoch)));
    return *epoch;
  }
  if (text == "now") return now;
  if (text.starts_with("now")) {
    std::string_view rest = text.substr(3);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    if (!rest.starts_with('+'))
      return std::unexpected(not_understood("after 'now' comes + and a span, as now + 5 minutes"));
    text = rest;
  }
  if (text.starts_with('+')) {
    std::string_view span = text.substr(1);
    if (span.starts_with(' ')) span.remove_prefix(1);
    return from_now(span, now, norm);
  }
  if (text.size() >= 10 && is_digit(text[0]) && text[4] == '-' && date_time_form(text))
    return parse_date_time(text, original);
  // A span without its +: "5 minutes", "1 month".
  if (!text.empty() && is_digit(text[0]) && !parse_time_of_day(text)) {
    if (parse_duration(text))
      return std::unexpected(not_understood(
          fmt::format("'{}' is a span: write +{} for that long from now", text, text)));
    if (auto months = month_span(text); months && *months)
      return std::unexpected(not_understood(
          fmt::format("'{}' is a span: write now + {} for that long from now", text, text)));
  }
  std::vector<std::string_view> words;
  for (size_t at = 0; at <= text.size();) {
    const size_t space = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  auto phrase = read_phrase(words);
  if (!phrase) return std::unexpected(phrase.error());
  return resolve(*phrase, original, now);
}

}  // namespace

Result<int64_t> parse_when(std::string_view text, int64_t now) {
  auto epoch = parse_any(text, now);
  if (epoch && *epoch > kLastSecond)
    return std::unexpected(not_understood("it is after the year 9999"));
  if (epoch && *epoch < kFirstSecond)
    return std::unexpected(not_understood("it is before the year 1"));
  return epoch;
}

}  // namespace kiv::when
