#pragma once
// The text a fired alarm is stored under in the spool, and how the delivery reads it back into
// an alarm event: written and read in this one place.

#include <optional>
#include <string>
#include <string_view>

namespace kiv::new_alarm {

struct TimedPulse {
  std::string target;   // when it was due, as local time
  std::string fired;    // when it fired, as local time
  std::string message;  // its text
  bool operator==(const TimedPulse&) const = default;
};

// "TIMED PULSE (target={target}; fired={fired}): {message}"
std::string pulse_text(const TimedPulse& pulse);

// The parts of a stored firing's text; none for a text of another form. Readers are lenient
// with what older versions wrote: the ": " after the header may be missing, and any white
// space (Unicode's too) may follow the ';'.
std::optional<TimedPulse> parse_timed_pulse(std::string_view text);

}  // namespace kiv::new_alarm
