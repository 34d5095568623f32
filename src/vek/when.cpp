/*
 * Turns the text of a time into epoch seconds and the text of a span into seconds, with refusals
 * returned as invalid_input errors that say what was wrong. parse_when lets parse_any recognise
 * the form, then holds the result to the years 1 to 9999. Times without an offset go through
 * local_to_epoch, which accepts only a wall time the local clock shows exactly once. refuse_past
 * is a separate step for the caller to apply to the epoch. The current time is passed in, so apart
 * from the local time zone the results depend on the arguments alone.
 */
#include "vek/when.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "common/os/time.hpp"
#include "common/trace.hpp"

namespace kiv::when {
namespace {

namespace chr = std::chrono;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: no alarm is taken outside them (every time
// between has a date to show, and no span from now to it overflows).
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;
// A bare number below this is more likely a time of day than epoch seconds (it is before 2001).
constexpr int64_t kLeastBareEpoch = 1000000000;

Error not_understood(std::string message) {
  return Error(ErrorKind::invalid_input, std::move(message));
}

std::optional<int64_t> digits(std::string_view s) {
  // Eighteen digits fit in 64 bits, so the conversion below cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so p must have reached the end: "12x" is
  // refused. It also takes a minus sign, hence the test that turns away "-5".
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> two(std::string_view s, size_t at) {
  if (at + 2 > s.size()) return std::nullopt;
  return digits(s.substr(at, 2));
}

// The second a local wall clock shows at `time` of `date`, counted as if it were UTC.
int64_t wall_second(chr::year_month_day date, int64_t hour, int64_t minute, int64_t second) {
  // 1970-01-02 at 01:00:00 gives 1 * 86400 + 3600 = 90000.
  return chr::sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 +
         second;
}

// The date-time text of a wall-clock second (as if UTC), with an offset: "2026-10-25T02:30+02:00".
std::string wall_text(int64_t wall, int64_t offset) {
  const chr::sys_seconds t{chr::seconds{wall}};
  // floor, not a truncating cast: before 1970 the seconds are negative, and truncation would pick
  // the following day.
  const chr::sys_days day = chr::floor<chr::days>(t);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{t - day};
  // The sign is written apart from the digits, so the division works on the magnitude: -5400
  // becomes -01:30.
  const int64_t a = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}{}{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), offset < 0 ? '-' : '+', a / 3600,
                     a % 3600 / 60);
}

// The epoch of a local wall-clock time: refused when the clock never shows it or shows it twice.
Result<int64_t> local_to_epoch(int64_t wall, std::string_view shown) {
  // The offset depends on the epoch being sought, so the offsets in force a day before, at and a
  // day after are each tried, and one is kept only if the clock really has it at the resulting
  // instant. Where 02:00 jumps to 03:00 as +01:00 becomes +02:00, 02:30 fails both ways: +01:00
  // leads to an instant already on +02:00, and +02:00 to one still on +01:00.
  std::vector<int64_t> found;
  for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const auto lt = os::local_time(probe);
    if (!lt) continue;
    const int64_t e = wall - lt->utc_offset_secs;
    const auto back = os::local_time(e);
    // On an ordinary day all three probes give the same epoch; counting it again would look like a
    // repeated hour.
    if (back && back->utc_offset_secs == lt->utc_offset_secs &&
        std::find(found.begin(), found.end(), e) == found.end())
      found.push_back(e);
  }
  if (found.empty())
    return std::unexpected(not_understood(fmt::format(
        "{} does not exist in the local time zone (a daylight-saving change skips it)", shown)));
  // Wall time minus epoch is the offset again, so each candidate can be shown in a form that
  // parse_iso accepts.
  if (found.size() > 1)
    return std::unexpected(not_understood(fmt::format(
        "{} happens twice in the local time zone (a daylight-saving change repeats it); say "
        "which with its offset: {} or {}",
        shown, wall_text(wall, wall - found[0]), wall_text(wall, wall - found[1]))));
  return found.front();
}

// YYYY-MM-DDTHH:MM[:SS][Z|±HH:MM]
Result<int64_t> parse_iso(std::string_view t) {
  // The length is tested first, as the fixed positions here and below rely on at least 16
  // characters.
  if (t.size() < 16 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':')
    return std::unexpected(not_understood("a date and time is written YYYY-MM-DDTHH:MM"));
  const auto y = digits(t.substr(0, 4));
  const auto mo = two(t, 5), d = two(t, 8), h = two(t, 11), mi = two(t, 14);
  if (!y || !mo || !d) return std::unexpected(not_understood("the date is not YYYY-MM-DD"));
  if (!h || !mi) return std::unexpected(not_understood("the time of day is not HH:MM"));
  // at is where the unread part starts: 16 after HH:MM, 19 once seconds are read.
  size_t at = 16;
  int64_t sec = 0;
  if (at < t.size() && t[at] == ':') {
    const auto s = two(t, at + 1);
    if (!s) return std::unexpected(not_understood("the seconds are not two digits"));
    sec = *s;
    at += 3;
  }
  const chr::year_month_day date{chr::year{static_cast<int>(*y)},
                                 chr::month{static_cast<unsigned>(*mo)},
                                 chr::day{static_cast<unsigned>(*d)}};
  // ok() knows month lengths and leap years, so 30 February stops here. Year 0 passes and is left
  // to the range check in parse_when.
  if (!date.ok()) return std::unexpected(not_understood("there is no such date"));
  if (*h > 23 || *mi > 59 || sec > 59)
    return std::unexpected(not_understood("there is no such time of day"));
  const int64_t wall = wall_second(date, *h, *mi, sec);
  const std::string_view rest = t.substr(at);
  if (rest.empty()) return local_to_epoch(wall, t);
  if (rest == "Z" || rest == "z") return wall;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = two(rest, 1), om = two(rest, 4);
    // The offset is taken away to reach UTC: 02:30+02:00 is 00:30Z, while a minus sign adds
    // instead.
    if (oh && om && *oh <= 23 && *om <= 59)
      return wall - (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
  }
  return std::unexpected(not_understood(
      fmt::format("'{}' after the time is not understood: expected Z or an offset +HH:MM", rest)));
}

// HH:MM: the next time the local clock shows it.
Result<int64_t> parse_clock(std::string_view text, int64_t now) {
  const size_t colon = text.find(':');
  const auto h = digits(text.substr(0, colon)), mi = digits(text.substr(colon + 1));
  // The minute needs both digits but the hour may have one, so 7:30 is read and 7:3 is not.
  if (!h || !mi || text.size() - colon != 3)
    return std::unexpected(not_understood("a time of day is written HH:MM"));
  if (*h > 23 || *mi > 59)
    return std::unexpected(not_understood("the hour must be 0 to 23 and the minute 0 to 59"));
  const auto today = os::local_time(now);
  if (!today) return std::unexpected(not_understood("the local time is unknown"));
  // Held as a count of days, so adding one crosses month and year ends correctly.
  const chr::sys_days day{chr::year{today->tm.tm_year + 1900} /
                          chr::month{static_cast<unsigned>(today->tm.tm_mon + 1)} /
                          chr::day{static_cast<unsigned>(today->tm.tm_mday)}};
  for (int add = 0; add < 3; ++add) {
    auto e = local_to_epoch(wall_second(day + chr::days{add}, *h, *mi, 0), text);
    // A day on which the time is skipped or repeated ends the search with that error, rather than
    // moving silently to the next day.
    if (!e) return e;
    // Strictly later: asked at 18:00:00 sharp, 18:00 means tomorrow.
    if (*e > now) return *e;
  }
  return std::unexpected(not_understood("the local clock never shows it"));
}

// A bare number below kLeastBareEpoch: how the time of day it may mean is written.
std::string time_of_day_hint(std::string_view text, int64_t n) {
  // "7" gives 07:00, "45" fails the hour test and gives 00:45, "730" gives 07:30. What fits no
  // time of day gets 18:00 as a sample.
  if (text.size() <= 2 && n <= 23) return fmt::format("{:02}:00", n);
  if (text.size() <= 4 && n / 100 <= 23 && n % 100 <= 59)
    return fmt::format("{:02}:{:02}", n / 100, n % 100);
  return "18:00";
}

Result<int64_t> parse_any(std::string_view text, int64_t now) {
  if (text.starts_with('@')) {
    std::string_view n = text.substr(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // On overflow from_chars still consumes every digit, so p at the end tells a number that is
    // too large from one followed by other text.
    if (ec == std::errc::result_out_of_range && p == n.data() + n.size())
      return std::unexpected(not_understood(n.starts_with('-') ? "it is before the year 1"
                                                               : "it is after the year 9999"));
    if (n.empty() || ec != std::errc() || p != n.data() + n.size())
      return std::unexpected(not_understood("@ is followed by epoch seconds, as @1797000000"));
    return v;
  }
  // Comes before the other forms, so digits alone are never read as a span or a clock time. The @
  // form above skips the lower limit and also takes negative seconds.
  if (auto epoch = digits(text)) {
    if (*epoch < kLeastBareEpoch)
      return std::unexpected(not_understood(fmt::format(
          "a bare number below {} is taken for a time of day, not epoch seconds: write {} for "
          "a time of day, or @{} for epoch seconds",
          kLeastBareEpoch, time_of_day_hint(text, *epoch), *epoch)));
    return *epoch;
  }
  if (text.starts_with('+')) {
    auto span = parse_duration(text.substr(1));
    if (!span)
      return std::unexpected(not_understood(
          fmt::format("the span after '+' is not understood: {}", span.error().message)));
    int64_t out = 0;
    if (__builtin_add_overflow(now, *span, &out))
      return std::unexpected(not_understood("the span after '+' is too long"));
    return out;
  }
  if (text.size() <= 5 && text.find(':') != std::string_view::npos) return parse_clock(text, now);
  // The length keeps text[4] in bounds. A date with no time, ten characters long, is let in so
  // that parse_iso can answer with the form it expects.
  if (text.size() >= 10 && text[4] == '-') return parse_iso(text);
  return std::unexpected(not_understood("it is none of the forms vek reads"));
}

}  // namespace

// Bare digits are seconds; otherwise numbers with units are summed, so "1h30m" is 3600 + 1800 =
// 5400.
Result<int64_t> parse_duration(std::string_view text) {
  if (auto plain = digits(text)) return *plain;
  static constexpr std::pair<char, int64_t> kUnits[] = {
      {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  if (text.empty()) return std::unexpected(not_understood("the span is empty"));
  int64_t total = 0;
  // Index into kUnits that only moves forward, which enforces the order: in "30m1h" the search for
  // h starts after m, runs off the table and is refused.
  size_t unit = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0)
      return std::unexpected(not_understood(
          fmt::format("'{}' is no number of seconds nor a span such as 1h30m", rest)));
    const auto v = digits(rest.substr(0, n));
    if (!v) return std::unexpected(not_understood("the span is too long"));
    // Refuses "1h30", and must come before rest[n] is read.
    if (n == rest.size())
      return std::unexpected(not_understood("each number needs a unit (s m h d) after it"));
    const char u = rest[n];
    while (unit < std::size(kUnits) && kUnits[unit].first != u) ++unit;
    if (unit == std::size(kUnits))
      return std::unexpected(
          not_understood("units are s m h d, each once, the largest first, as 1h30m"));
    int64_t part = 0;
    // Eighteen digits of days pass digits() but not this multiplication, so both steps are
    // checked.
    if (__builtin_mul_overflow(*v, kUnits[unit].second, &part) ||
        __builtin_add_overflow(total, part, &total))
      return std::unexpected(not_understood("the span is too long"));
    ++unit;  // each unit once, largest first
    rest.remove_prefix(n + 1);
  }
  return total;
}

// The range is checked here once for all forms; an error from parse_any passes through unchanged.
Result<int64_t> parse_when(std::string_view text, int64_t now) {
  auto epoch = parse_any(text, now);
  if (epoch && *epoch > kLastSecond)
    return std::unexpected(not_understood("it is after the year 9999"));
  if (epoch && *epoch < kFirstSecond)
    return std::unexpected(not_understood("it is before the year 1"));
  return epoch;
}

// A time up to kPastGraceSecs old, that limit included, still passes without allow_past.
Result<int64_t> refuse_past(int64_t epoch, int64_t now, bool allow_past) {
  if (!allow_past && epoch < now - kPastGraceSecs)
    return std::unexpected(not_understood(fmt::format(
        "{} is {} in the past; add --allow-past to schedule it anyway (it fires at once)",
        trace::local_datetime(epoch), human_span(now - epoch))));
  return epoch;
}

std::string human_span(int64_t secs) {
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart. The sign is
  // dropped.
  const uint64_t u = secs < 0 ? 0 - static_cast<uint64_t>(secs) : static_cast<uint64_t>(secs);
  const uint64_t d = u / 86400, h = u % 86400 / 3600, m = u % 3600 / 60, s = u % 60;
  // At most two neighbouring units are shown and the rest is cut off, not rounded: 90061 seconds
  // is "1d 1h", and 86460 is just "1d".
  if (d > 0) return h ? fmt::format("{}d {}h", d, h) : fmt::format("{}d", d);
  if (h > 0) return m ? fmt::format("{}h {}m", h, m) : fmt::format("{}h", h);
  if (m > 0) return s ? fmt::format("{}m {}s", m, s) : fmt::format("{}m", m);
  return fmt::format("{}s", s);
}

}  // namespace kiv::when
