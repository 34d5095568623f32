/*
 * Reads spans, repeat periods, weekday lists and month-day lists, works out when a calendar rule
 * next falls due, and puts rules and spans back into words. Span text goes through span_parts,
 * whose ranked parts parse_duration adds up and parse_period turns into a FixedPeriod or a
 * Calendar. A Calendar needs its time of day and, when monthly, its days before next_on_calendar
 * can step it; first_on_calendar fills them in from the first occurrence. The calendar functions
 * count in local days and turn each day back into an instant through instants_of, with an
 * os::ZoneScope for the rule's zone opened before any conversion.
 */
#include "vek/when/when.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "common/os/time.hpp"
#include "common/trace.hpp"
#include "vek/when/local.hpp"

namespace kiv::when {
namespace detail {

Error not_understood(std::string message) {
  return Error(ErrorKind::invalid_input, std::move(message));
}

std::optional<int64_t> digits(std::string_view s) {
  // 18 digits stay below the int64_t limit of about 9.2e18, so a longer text is refused before it
  // is read.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is compared with the
  // end of the text: "12x" gives none.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> two(std::string_view s, size_t at) {
  // Tested before substr, which throws when its start lies past the end.
  if (at + 2 > s.size()) return std::nullopt;
  return digits(s.substr(at, 2));
}

std::string normalized(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // A space is only remembered here and written when another character follows, so leading and
      // trailing ones vanish: "  1H  30M " becomes "1h 30m".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

int64_t wall_second(chr::sys_days date, int64_t time_of_day) {
  return date.time_since_epoch().count() * 86400 + time_of_day;
}

namespace {

// The date-time text of a wall-clock second (as if UTC), with an offset: "2026-10-25T02:30+02:00".
std::string wall_text(int64_t wall, int64_t offset) {
  // The wall second already includes the local offset, so splitting it as UTC gives the digits the
  // local clock shows.
  const chr::sys_seconds t{chr::seconds{wall}};
  // Rounds down rather than toward zero, so that before 1970 the time within the day is still not
  // negative.
  const chr::sys_days day = chr::floor<chr::days>(t);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{t - day};
  // The sign is printed apart from the digits: -19800 becomes 19800, which prints as -05:30.
  const int64_t a = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}{}{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), offset < 0 ? '-' : '+', a / 3600,
                     a % 3600 / 60);
}

}  // namespace

std::vector<int64_t> instants_of(int64_t wall) {
  std::vector<int64_t> found;
  // The offsets in force a day before, at and a day after are the candidates, so a change near the
  // wall time shows up as two different offsets.
  for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const auto lt = os::local_time(probe);
    if (!lt) continue;
    // A candidate counts only if the clock really has that offset at the instant it gives. Say
    // clocks go from +01:00 to +02:00 at 02:00: for 02:30, +01:00 gives 01:30 UTC, already after
    // the change, and +02:00 gives 00:30 UTC, still before it, so both drop out. When clocks go
    // back, both can hold.
    const int64_t e = wall - lt->utc_offset_secs;
    const auto back = os::local_time(e);
    // On an ordinary day the three probes give the same instant, so repeats are left out;
    // otherwise local_to_epoch would take the time for a doubled one.
    if (back && back->utc_offset_secs == lt->utc_offset_secs &&
        std::find(found.begin(), found.end(), e) == found.end())
      found.push_back(e);
  }
  // Callers rely on this order: the lenient reading takes the front as the earlier instant.
  std::sort(found.begin(), found.end());
  return found;
}

Result<int64_t> local_to_epoch(int64_t wall, std::string_view shown) {
  const std::vector<int64_t> found = instants_of(wall);
  if (found.empty())
    return std::unexpected(not_understood(fmt::format(
        "{} does not exist in the local time zone (a daylight-saving change skips it)", shown)));
  // The wall second less an instant is the offset in force at that instant, so the message can
  // offer both readings ready to copy, such as 02:30+02:00 and 02:30+01:00.
  if (found.size() > 1)
    return std::unexpected(not_understood(fmt::format(
        "{} happens twice in the local time zone (a daylight-saving change repeats it); say "
        "which with its offset: {} or {}",
        shown, wall_text(wall, wall - found[0]), wall_text(wall, wall - found[1]))));
  return found.front();
}

std::optional<chr::sys_days> local_day(int64_t epoch) {
  const auto lt = os::local_time(epoch);
  if (!lt) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return chr::sys_days{chr::year{lt->tm.tm_year + 1900} /
                       chr::month{static_cast<unsigned>(lt->tm.tm_mon + 1)} /
                       chr::day{static_cast<unsigned>(lt->tm.tm_mday)}};
}

std::optional<unsigned> weekday_of(std::string_view word) {
  static constexpr std::pair<std::string_view, unsigned> kNames[] = {
      {"sun", 0},      {"sunday", 0}, {"mon", 1},       {"monday", 1}, {"tue", 2},     {"tues", 2},
      {"tuesday", 2},  {"wed", 3},    {"wednesday", 3}, {"thu", 4},    {"thur", 4},    {"thurs", 4},
      {"thursday", 4}, {"fri", 5},    {"friday", 5},    {"sat", 6},    {"saturday", 6}};
  // Whole words in lower case only; the numbers match chrono's c_encoding, which the day masks are
  // tested with.
  for (const auto& [name, wd] : kNames)
    if (name == word) return wd;
  return std::nullopt;
}

}  // namespace detail

using namespace detail;

namespace {

// The epoch of a local wall-clock time as calendar timers take it: the first of two, and one
// that a change skips moved forward by the gap (read with the offset in force before it).
std::optional<int64_t> local_to_epoch_lenient(int64_t wall) {
  const std::vector<int64_t> found = instants_of(wall);
  if (!found.empty()) return found.front();
  // Reached only in a gap. The instant a day earlier still has the old offset: 02:30 skipped by a
  // change from +01:00 to +02:00 is read as 01:30 UTC, which the clock shows as 03:30.
  const auto before = os::local_time(wall - 86400);
  if (!before) return std::nullopt;
  return wall - before->utc_offset_secs;
}

int64_t local_time_of_day(int64_t epoch) {
  const auto lt = os::local_time(epoch);
  if (!lt) return 0;
  // tm_sec can be 60 in a leap second; held at 59, the result never passes 86399.
  return lt->tm.tm_hour * 3600 + lt->tm.tm_min * 60 + std::min(lt->tm.tm_sec, 59);
}

// Indexed by weekday number, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kWeekdays = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

// The parts of a span: a number, an optional space, a unit word; the units' ranks (w d h m s).
struct SpanPart {
  // Not negative, but zero is possible ("0h"); the callers decide whether they take it.
  int64_t count;
  // 0 for weeks to 4 for seconds: the index into kRankSeconds, and smaller for the larger unit.
  int rank;
};

// Whether the text writes a unit as a capital M alone ("1M", "2 M"): minutes to some, months to
// others (systemd), so it is read as neither.
bool bare_capital_m(std::string_view text) {
  const auto letter = [](char c) { return is_letter(c) || (c >= 'A' && c <= 'Z'); };
  // A letter on either side makes the M part of a word, so "5MIN" passes while "5M" and "1h5M"
  // differ: only the first stands alone after a digit and at the end, as does the second's 5M, and
  // both are caught.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == 'M' && (i == 0 || !letter(text[i - 1])) &&
        (i + 1 == text.size() || !letter(text[i + 1])))
      return true;
  return false;
}

Result<std::vector<SpanPart>> span_parts(std::string_view text) {
  // Has to look at the text as typed: normalized would turn the M into m and the doubt would be
  // lost.
  if (bare_capital_m(text))
    return std::unexpected(
        not_understood("M is minutes to some and months to others: write mo for months, m or min "
                       "for minutes"));
  static constexpr std::pair<std::string_view, int> kUnits[] = {
      {"w", 0},     {"wk", 0},   {"wks", 0},  {"week", 0},   {"weeks", 0},  {"d", 1},
      {"day", 1},   {"days", 1}, {"h", 2},    {"hr", 2},     {"hrs", 2},    {"hour", 2},
      {"hours", 2}, {"m", 3},    {"min", 3},  {"mins", 3},   {"minute", 3}, {"minutes", 3},
      {"s", 4},     {"sec", 4},  {"secs", 4}, {"second", 4}, {"seconds", 4}};
  const std::string norm = normalized(text);
  std::string_view rest = norm;
  if (rest.empty()) return std::unexpected(not_understood("the span is empty"));
  std::vector<SpanPart> parts;
  // The smallest rank the next unit may have. In "1h30m", h (2) raises it to 3 and m (3) is
  // allowed; in "30m1h", m raises it to 4 and h is refused, as is a second h in "1h2h".
  int next_rank = 0;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    // Signs end up here as well: a span is written without one.
    if (n == 0)
      return std::unexpected(not_understood(
          fmt::format("'{}' is no number of seconds nor a span such as 1h30m", rest)));
    const auto v = digits(rest.substr(0, n));
    if (!v) return std::unexpected(not_understood("the span is too long"));
    rest.remove_prefix(n);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    size_t u = 0;
    while (u < rest.size() && is_letter(rest[u])) ++u;
    if (u == 0) {
      // A bare number is seconds only when it is the whole text: "90" is 90 seconds, while "1h30"
      // is refused because its 30 could mean anything.
      if (rest.empty() && parts.empty()) return std::vector<SpanPart>{{*v, 4}};  // seconds
      return std::unexpected(not_understood("each number needs a unit (s m h d w) after it"));
    }
    const std::string_view word = rest.substr(0, u);
    const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                   [&](const auto& k) { return k.first == word; });
    if (unit == std::end(kUnits) || unit->second < next_rank)
      return std::unexpected(
          not_understood("units are s m h d w, each once, the largest first, as 1h30m"));
    next_rank = unit->second + 1;
    parts.push_back({*v, unit->second});
    rest.remove_prefix(u);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  return parts;
}

// Seconds in one unit, indexed by SpanPart::rank; the order must match the ranks in kUnits.
constexpr int64_t kRankSeconds[] = {604800, 86400, 3600, 60, 1};

}  // namespace

Result<int64_t> parse_duration(std::string_view text) {
  auto parts = span_parts(text);
  if (!parts) return std::unexpected(parts.error());
  int64_t total = 0;
  for (const auto& p : *parts) {
    int64_t secs = 0;
    // A count may have 18 digits, and 604800 times that does not fit, so both steps are checked.
    // "1h30m" gives 3600 + 1800 = 5400.
    if (__builtin_mul_overflow(p.count, kRankSeconds[p.rank], &secs) ||
        __builtin_add_overflow(total, secs, &total))
      return std::unexpected(not_understood("the span is too long"));
  }
  return total;
}

namespace {

// "1mo", "3 months", "1y", "2 years": a number of months, or none when the text is no such span.
std::optional<Result<int64_t>> month_span(std::string_view text) {
  // The result has three states: none lets parse_period go on to span_parts, an error ends the
  // reading, and a value is the number of months.
  const std::string norm = normalized(text);
  std::string_view rest = norm;
  size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) return std::nullopt;
  const auto count = digits(rest.substr(0, n));
  rest.remove_prefix(n);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  const auto months = months_in_unit(rest);
  // The unit is judged before the count, so an overlong number of hours is left for span_parts to
  // refuse in its own words. The whole remainder must be one unit word, so "1mo 2d" is no month
  // span.
  if (!months) return std::nullopt;
  if (!count || *count < 1 || *count * *months > 1200)
    return std::unexpected(not_understood("it must be from one month to 100 years"));
  return *count * *months;
}

}  // namespace

Result<Period> parse_period(std::string_view text) {
  // Tried first because span_parts knows no month or year units and would refuse them.
  if (auto months = month_span(text)) {
    if (!*months) return std::unexpected(months->error());
    return Calendar{.n = **months, .unit = Unit::months};
  }
  auto parts = span_parts(text);
  if (!parts) return std::unexpected(parts.error());
  // At most a century: a longer period would overflow the next occurrence.
  constexpr int64_t kLongestDays = int64_t{100} * 366;
  // Weeks and days have ranks 0 and 1 and keep the local time of day; hours, minutes and seconds
  // add up to a fixed number of seconds.
  const bool calendar =
      std::any_of(parts->begin(), parts->end(), [](const SpanPart& p) { return p.rank <= 1; });
  const bool fixed =
      std::any_of(parts->begin(), parts->end(), [](const SpanPart& p) { return p.rank >= 2; });
  if (calendar && fixed)
    return std::unexpected(not_understood(
        "days and weeks follow the calendar and do not mix with h m s; write the period in "
        "hours (36h) for a fixed one"));
  int64_t days = 0, weeks = 0, secs = 0;
  for (const auto& p : *parts) {
    // Caps each count at 36600 * 86400 = 3162240000 before anything is multiplied, so the products
    // below, at most 3600 times that, cannot overflow.
    if (p.count > kLongestDays * 86400) return std::unexpected(not_understood("it is too long"));
    if (p.rank == 0) weeks = p.count;
    if (p.rank == 1) days = p.count;
    if (p.rank >= 2) secs += p.count * kRankSeconds[p.rank];
  }
  if (!calendar) {
    if (secs < 1 || secs > kLongestDays * 86400)
      return std::unexpected(not_understood("it must be from one second to 100 years"));
    return FixedPeriod{secs};
  }
  Calendar rule;
  // Weeks alone stay weeks, so "2w" is n = 2 in weeks. With days beside them they are turned into
  // days: "1w 3d" is n = 10.
  if (days == 0) {
    rule.unit = Unit::weeks;
    rule.n = weeks;
  } else {
    rule.n = weeks * 7 + days;
  }
  // n may count weeks, so it is turned into days before it meets the limit. This is also where
  // "0d" is refused.
  if (rule.n < 1 || (rule.unit == Unit::weeks ? rule.n * 7 : rule.n) > kLongestDays)
    return std::unexpected(not_understood("it must be from one day to 100 years"));
  return rule;
}

namespace {

// Each item of a comma-separated list ("mon,wed-fri", "1-5,last"), its spaces trimmed, with its
// two ends when it is a range: `take(item, from, to)`. False at the first item `take` refuses.
template <typename Take>
bool each_range(std::string_view list, Take take) {
  while (true) {
    // An empty item, from an empty list or a stray comma, is still passed to `take`; both callers
    // refuse it.
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    // Split at the first dash, so "1-3-5" hands over "3-5" as its end, which neither caller can
    // read.
    const size_t dash = item.find('-');
    const auto to =
        dash == std::string_view::npos ? std::nullopt : std::optional(item.substr(dash + 1));
    if (!take(item, item.substr(0, dash), to)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<unsigned> parse_weekdays(std::string_view text) {
  const std::string norm = normalized(text);
  // Bit d stands for weekday d with Sunday as 0: bits 1 to 5 here, bits 6 and 0 for the weekend.
  if (norm == "weekdays") return 0b0111110u;
  if (norm == "weekends" || norm == "weekend") return 0b1000001u;
  unsigned bits = 0;
  std::string_view bad;
  const bool read = each_range(
      norm, [&](std::string_view item, std::string_view from, std::optional<std::string_view> to) {
        auto a = weekday_of(from);
        auto b = to ? weekday_of(*to) : a;
        // Keeps the item for the message; it is a view into norm, which outlives it.
        if (!a || !b) return bad = item, false;
        // The end test comes after the bit is set, so both ends count and a single day sets one
        // bit. fri-mon runs 5, 6, 0, 1.
        for (unsigned d = *a;; d = (d + 1) % 7) {  // a range may wrap: fri-mon
          bits |= 1u << d;
          if (d == *b) break;
        }
        return true;
      });
  if (!read)
    return std::unexpected(not_understood(fmt::format(
        "'{}' is not a weekday or a range of them: write mon-fri, sat,sun or weekdays", bad)));
  return bits;
}

bool keepable_zone(std::string_view name) {
  // Printable ASCII only, which keeps out line breaks and other control characters.
  return !name.empty() && name.size() <= 4096 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string zone_of_new_rule() {
  auto name = os::current_zone_name();
  // With no usable name the rule gets an empty zone, which describe does not treat as a zone to
  // name.
  return name && keepable_zone(*name) ? *name : std::string();
}

Result<uint32_t> parse_month_days(std::string_view text) {
  const std::string norm = normalized(text);
  uint32_t bits = 0;
  const auto day = [](std::string_view item) -> std::optional<unsigned> {
    // "last" becomes bit 0, which is free because dates start at 1; dates use bits 1 to 31 of the
    // 32.
    if (item == "last") return 0;
    const auto d = item.size() <= 2 ? digits(item) : std::nullopt;
    if (!d || *d < 1 || *d > 31) return std::nullopt;
    return static_cast<unsigned>(*d);
  };
  std::string_view bad;
  const bool read = each_range(
      norm, [&](std::string_view item, std::string_view from, std::optional<std::string_view> to) {
        auto a = day(from);
        auto b = to ? day(*to) : a;
        // Unlike weekdays, a range may not wrap, so 28-3 is refused, and "last" cannot be an end
        // of one because its 0 is no position in the month.
        if (!a || !b || (to && (*a == 0 || *b == 0 || *a > *b))) return bad = item, false;
        for (unsigned d = *a; d <= *b; ++d) bits |= 1u << d;
        return true;
      });
  if (!read)
    return std::unexpected(not_understood(fmt::format(
        "'{}' is not a day of the month or a range of them: write 1,15, 1-5 or last", bad)));
  return bits;
}

namespace {

// Whether a monthly rule's days take `day` (the last day of its month is `last`).
bool month_day_taken(uint32_t mdays, unsigned day, unsigned last) {
  // Shifting by the date works for 31 as well, since the mask is unsigned.
  return (mdays & (1u << day)) || (day == last && (mdays & kLastDayOfMonth));
}

// The first day from `from` on (within a year and two months) that a rule allows: any day for
// a daily or weekly rule without weekdays.
std::optional<chr::sys_days> first_allowed_day(const Calendar& rule, chr::sys_days from) {
  // Bounded so that a mask no day matches ends in none instead of looping forever. A monthly rule
  // looks only at its month days, not at its weekdays.
  for (int add = 0; add < 430; ++add) {
    const chr::sys_days d = from + chr::days{add};
    if (rule.unit == Unit::months) {
      const chr::year_month_day ymd{d};
      const chr::year_month_day_last end{ymd.year() / ymd.month() / chr::last};
      if (month_day_taken(rule.mdays, static_cast<unsigned>(ymd.day()),
                          static_cast<unsigned>(end.day())))
        return d;
    } else if (rule.days == 0 || (rule.days & (1u << chr::weekday{d}.c_encoding()))) {
      return d;
    }
  }
  return std::nullopt;
}

// The next occurrence of a monthly rule after both `fired` and `now`: from the month of
// `fired`, every n-th month, each of its days the rule takes in order.
std::optional<int64_t> next_in_months(const Calendar& rule, chr::sys_days from, int64_t fired,
                                      int64_t now, chr::sys_days today) {
  const chr::year_month_day start{from};
  const chr::year_month_day until{today};
  // Counted in calendar months, whatever the day: January 2026 to March 2027 is 12 + 2 = 14. With
  // n = 3 the search starts at step 14 / 3 - 1 = 3, October 2026.
  const int64_t months_gone =
      (static_cast<int>(until.year()) - static_cast<int>(start.year())) * 12 +
      (static_cast<int64_t>(static_cast<unsigned>(until.month())) -
       static_cast<int64_t>(static_cast<unsigned>(start.month())));
  // Straight to the step before this month: one catch-up after downtime, however long. A day
  // that months lack (the 31st, a 29 February) is passed over: at most 8 years of them.
  int64_t k = std::max<int64_t>(0, months_gone / rule.n - 1);
  const chr::year_month first_month = start.year() / start.month();
  // At one month a step this covers ten years, more than the longest gap between two leap days.
  for (int tries = 0; tries < 120; ++tries, ++k) {
    const chr::year_month month = first_month + chr::months{k * rule.n};
    if (month.year() > chr::year{9999}) return std::nullopt;
    const unsigned last = static_cast<unsigned>(chr::year_month_day_last{month / chr::last}.day());
    // Days are tried in rising order, so the first that passes is the earliest of its month.
    for (unsigned day = 1; day <= last; ++day) {
      if (!month_day_taken(rule.mdays, day, last)) continue;
      auto e = local_to_epoch_lenient(wall_second(chr::sys_days{month / chr::day{day}}, rule.at));
      if (!e || *e > kLastSecond) return std::nullopt;
      // Later than `now` skips what was missed; later than `fired` keeps the same occurrence from
      // coming twice when the clock has been set back.
      if (*e > now && *e > fired) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

// Changes the rule as well as returning a time: the time of day comes from `first`, and so does
// the day of the month when a monthly rule names none.
std::optional<int64_t> first_on_calendar(Calendar& rule, int64_t first) {
  const os::ZoneScope zone(rule.zone);
  rule.at = local_time_of_day(first);
  const auto day = local_day(first);
  if (!day) return std::nullopt;
  // Starting on the 31st sets bit 31 alone, so next_in_months passes over the shorter months
  // instead of moving to their last day.
  if (rule.unit == Unit::months && rule.mdays == 0)
    rule.mdays = 1u << static_cast<unsigned>(chr::year_month_day{*day}.day());
  if (rule.days == 0 && rule.unit != Unit::months) return first;
  const auto d = first_allowed_day(rule, *day);
  if (!d) return std::nullopt;
  // `first` is returned as it is, not rebuilt from its wall time, which in a repeated hour could
  // give the other of the two instants.
  if (*d == *day) return first;
  auto e = local_to_epoch_lenient(wall_second(*d, rule.at));
  if (!e || *e > kLastSecond) return std::nullopt;
  return e;
}

std::optional<int64_t> next_on_calendar(const Calendar& rule, int64_t fired, int64_t now) {
  const os::ZoneScope zone(rule.zone);
  const auto from = local_day(fired);
  // If the clock is behind the last firing, counting goes on from that firing.
  const auto today = local_day(std::max(now, fired));
  if (!from || !today || rule.n < 1) return std::nullopt;
  if (rule.unit == Unit::months) return next_in_months(rule, *from, fired, now, *today);
  // With weekdays set, each day is tried and the mask alone decides; n and the unit play no part.
  const int64_t step = rule.days ? 1 : rule.unit == Unit::weeks ? rule.n * 7 : rule.n;
  // Straight to the step before today: one catch-up after downtime, however long.
  int64_t k = std::max<int64_t>(1, (*today - *from).count() / step);
  // Every 3 days, with ten days gone, k starts at 10 / 3 = 3: day 9 is past, so day 12 is
  // returned. k is at least 1, so the day of the last firing is not tried again. Sixteen tries are
  // enough for a weekday rule, whose days come round within a week.
  for (int tries = 0; tries < 16; ++tries, ++k) {
    const chr::sys_days day = *from + chr::days{k * step};
    if (rule.days && !(rule.days & (1u << chr::weekday{day}.c_encoding()))) continue;
    auto e = local_to_epoch_lenient(wall_second(day, rule.at));
    if (!e || *e > kLastSecond) return std::nullopt;
    if (*e > now && *e > fired) return e;
  }
  return std::nullopt;
}

std::vector<int64_t> occurrences(const Calendar& rule, int64_t first, size_t count) {
  std::vector<int64_t> out;
  // Each occurrence serves as both `fired` and `now`, so the list runs on without skipping,
  // whatever the real time is. The rule must already be filled in by first_on_calendar.
  for (std::optional<int64_t> e = first; e && out.size() < count;
       e = next_on_calendar(rule, *e, *e))
    out.push_back(*e);
  return out;
}

std::string weekday_name(unsigned wd) { return std::string(kWeekdays[wd % 7]); }

std::string clock_text(int64_t at) {
  // Expects 0 to 86399: 65400 gives 18:10:00. parse_clock_text reads this form back.
  return fmt::format("{:02}:{:02}:{:02}", at / 3600, at % 3600 / 60, at % 60);
}

std::optional<int64_t> parse_clock_text(std::string_view text) {
  // Takes only the full eight characters that clock_text writes, so 9:30 or 18:00 is none here.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = two(text, 0), m = two(text, 3), s = two(text, 6);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

namespace {

std::string day_title(unsigned wd) {
  std::string name = weekday_name(wd);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 12> kMonthTitles = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string ordinal(unsigned d) {
  // 11, 12 and 13 take "th" despite their last digit; 21, 22 and 23 follow it.
  const char* suffix = (d % 100 >= 11 && d % 100 <= 13) ? "th"
                       : d % 10 == 1                    ? "st"
                       : d % 10 == 2                    ? "nd"
                       : d % 10 == 3                    ? "rd"
                                                        : "th";
  return fmt::format("{}{}", d, suffix);
}

// "the 1st, 15th", "the last day", "the 1st and the last day".
std::string month_days_words(uint32_t mdays) {
  std::string days;
  // Starts at 1 because bit 0 is no date; the last day is added after the dates.
  for (unsigned d = 1; d <= 31; ++d)
    if (mdays & (1u << d)) days += (days.empty() ? "the " : ", ") + ordinal(d);
  if (mdays & kLastDayOfMonth) days += days.empty() ? "the last day" : " and the last day";
  return days;
}

std::string describe_in_zone(const Calendar& rule, int64_t next) {
  // Seconds are shown only when they are not zero: 18:00, but 18:00:30.
  const std::string at = rule.at % 60 ? clock_text(rule.at) : clock_text(rule.at).substr(0, 5);
  if (rule.unit == Unit::months) {
    // Dates without the last-day flag. Clearing the lowest set bit with x & (x - 1) leaves 0 only
    // when a single date is set.
    const uint32_t one_day = rule.mdays & ~kLastDayOfMonth;
    // Every year (or every few) on one day: named with its month.
    if (rule.n % 12 == 0 && one_day != 0 && (one_day & (one_day - 1)) == 0 &&
        !(rule.mdays & kLastDayOfMonth)) {
      // The rule holds no month, so it is taken from the next occurrence.
      const auto day = local_day(next);
      const std::string month =
          day ? std::string(
                    kMonthTitles[static_cast<unsigned>(chr::year_month_day{*day}.month()) - 1])
              : "?";
      // The position of the single set bit is the date: bit 24 reads as 24.
      const std::string on = fmt::format("{} {}", __builtin_ctz(one_day), month);
      return rule.n == 12 ? fmt::format("every year on {} at {}", on, at)
                          : fmt::format("every {} years on {} at {}", rule.n / 12, on, at);
    }
    const std::string on = month_days_words(rule.mdays);
    return rule.n == 1 ? fmt::format("every month on {} at {}", on, at)
                       : fmt::format("every {} months on {} at {}", rule.n, on, at);
  }
  if (rule.days == 0b0111110u) return "weekdays at " + at;
  if (rule.days == 0b1000001u) return "weekends at " + at;
  if (rule.days == 0 || rule.days == 0b1111111u) {
    if (rule.unit == Unit::weeks) {
      // A weekly rule without weekdays repeats on the day it started, which only the next
      // occurrence tells.
      const auto day = local_day(next);
      const std::string on = day ? day_title(chr::weekday{*day}.c_encoding()) : "?";
      return rule.n == 1 ? fmt::format("every {} at {}", on, at)
                         : fmt::format("every {} weeks on {} at {}", rule.n, on, at);
    }
    return rule.n == 1 ? "every day at " + at : fmt::format("every {} days at {}", rule.n, at);
  }
  std::string days;
  // Monday first and Sunday last for the reader, although Sunday is bit 0.
  for (unsigned d : {1u, 2u, 3u, 4u, 5u, 6u, 0u})
    if (rule.days & (1u << d)) days += (days.empty() ? "" : ", ") + day_title(d);
  return "every " + days + " at " + at;
}

}  // namespace

std::string describe(const Calendar& rule, int64_t next) {
  const os::ZoneScope zone(rule.zone);
  // Built while the zone scope is open, because the month and weekday names come from the local
  // date of `next`.
  std::string words = describe_in_zone(rule, next);
  // Named when it is not the local zone, and also when this system does not know it.
  const auto local = os::current_zone_name();
  if (zone.active() || (!rule.zone.empty() && !(local && os::same_zone(*local, rule.zone))))
    words += " (" + rule.zone + ")";
  return words;
}

Result<int64_t> refuse_past(int64_t epoch, int64_t now, bool allow_past) {
  // Exactly 60 seconds late still passes; 61 is refused.
  if (!allow_past && epoch < now - kPastGraceSecs)
    return std::unexpected(not_understood(
        fmt::format("{} is {} in the past; add --allow-past to take it anyway (it fires at once)",
                    trace::local_datetime(epoch), human_span(now - epoch))));
  return epoch;
}

std::string exact_span(int64_t secs) {
  // Negated as unsigned, so that the smallest int64_t, which has no positive counterpart, does not
  // overflow. The sign itself is dropped.
  const uint64_t u = secs < 0 ? 0 - static_cast<uint64_t>(secs) : static_cast<uint64_t>(secs);
  // In the order of the letters in "dhms", which the loop picks by the same index: 90061 gives "1d
  // 1h 1m 1s".
  const uint64_t parts[] = {u / 86400, u % 86400 / 3600, u % 3600 / 60, u % 60};
  std::string out;
  for (size_t i = 0; i < 4; ++i)
    if (parts[i] != 0) out += fmt::format("{}{}{}", out.empty() ? "" : " ", parts[i], "dhms"[i]);
  return out.empty() ? "0s" : out;
}

std::string human_span(int64_t secs) {
  const uint64_t u = secs < 0 ? 0 - static_cast<uint64_t>(secs) : static_cast<uint64_t>(secs);
  const uint64_t d = u / 86400, h = u % 86400 / 3600, m = u % 3600 / 60, s = u % 60;
  // Smaller units are cut off, not rounded: 90061 gives "1d 1h". A zero second unit is left out
  // and not replaced by the next one, so 3605 gives "1h".
  if (d > 0) return h ? fmt::format("{}d {}h", d, h) : fmt::format("{}d", d);
  if (h > 0) return m ? fmt::format("{}h {}m", h, m) : fmt::format("{}h", h);
  if (m > 0) return s ? fmt::format("{}m {}s", m, s) : fmt::format("{}m", m);
  return fmt::format("{}s", s);
}

}  // namespace kiv::when
