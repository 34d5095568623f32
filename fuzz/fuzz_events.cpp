// Sender markers, pulse texts and event lines: every line stays one line of well-formed
// markup whatever the sender and body hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/spool.hpp"
#include "vek/alarms/pulse_text.hpp"
#include "vek/poll/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [from, body] = kiv::poll::split_reply_to(text);
  if (!body.empty() && body.back() == '\n') __builtin_trap();
  if (from.find('\n') != std::string::npos) __builtin_trap();
  if (auto p = kiv::new_alarm::parse_timed_pulse(body)) {
    if (p->target.find(';') != std::string::npos || p->target.find(')') != std::string::npos ||
        p->fired.find(')') != std::string::npos)
      __builtin_trap();
  }
  // As seen by an agent and by a psyche agent whose owner may be the sender, as a message and
  // as a firing.
  for (const char* agent : {"a1", "a1-psyche"})
    for (std::string_view kind : {std::string_view(), kiv::spool::kKindAlarm}) {
      const std::string line = kiv::poll::render_event(agent, from, body, kind);
      // One event, one line, for a host that splits on any line break.
      for (std::string_view brk : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (line.find(brk) != std::string::npos) __builtin_trap();
      const bool passed = kiv::poll::is_event_markup(body) && from == "a1" &&
                          std::string_view(agent) == "a1-psyche" &&
                          body.find('\n') == std::string::npos;
      if (passed) continue;  // the owner's own markup
      if (!line.starts_with("<EVENT type=\"") || !line.ends_with("</EVENT>")) __builtin_trap();
      // Escaped content never closes the element early.
      if (line.find("</EVENT>") != line.size() - 8) __builtin_trap();
    }
  return 0;
}
