/*
 * Turns a fired alarm into one tagged text and takes such a text apart again. Nothing is escaped
 * on the way out: the reader takes the first ')' as the end of the header and the first ';' as the
 * end of the target. So the target may hold neither, and the fired time no ')'. The message comes
 * last and may hold both.
 */
#include "vek/alarms/pulse_text.hpp"

#include <fmt/format.h>

namespace kiv::new_alarm {
namespace {

// Unicode white space at the start of UTF-8 text.
size_t leading_space(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  size_t i = 0;
  // Takes one white space character per pass, so ASCII and multi-byte ones may mix. The result
  // counts bytes and never falls inside a character.
  for (;;) {
    if (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
      ++i;
      continue;
    }
    bool matched = false;
    for (auto m : kMulti)
      if (s.substr(i).starts_with(m)) {
        i += m.size();
        matched = true;
        break;
      }
    if (!matched) return i;
  }
}

}  // namespace

std::string pulse_text(const TimedPulse& pulse) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", pulse.target, pulse.fired,
                     pulse.message);
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view text) {
  constexpr std::string_view kPrefix = "TIMED PULSE (";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 1);
  // Only the pair is dropped: after ")wake" the message is "wake", after "):wake" it is ":wake".
  if (tail.starts_with(": ")) tail.remove_prefix(2);
  if (!header.starts_with("target=")) return std::nullopt;
  const std::string_view fields = header.substr(7);
  const size_t semi = fields.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view after = fields.substr(semi + 1);
  after.remove_prefix(leading_space(after));
  if (!after.starts_with("fired=")) return std::nullopt;
  return TimedPulse{std::string(fields.substr(0, semi)), std::string(after.substr(6)),
                    std::string(tail)};
}

}  // namespace kiv::new_alarm
