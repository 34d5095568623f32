// Sender markers, pulse texts and event lines: every line stays one line of well-formed
// markup whatever the sender and body hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vek/poll_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [from, body] = kiv::poll::split_reply_to(text);
  if (!body.empty() && body.back() == '\n') __builtin_trap();
  if (from.find('\n') != std::string::npos) __builtin_trap();
  if (auto p = kiv::poll::parse_timed_pulse(body)) {
    if (p->target.find(';') != std::string::npos || p->target.find(')') != std::string::npos ||
        p->fired.find(')') != std::string::npos)
      __builtin_trap();
  }
  const std::string line = kiv::poll::render_event("a1", from, body);
  if (kiv::poll::is_event_markup(body)) {
    if (line != body) __builtin_trap();
  } else {
    if (!line.starts_with("<EVENT type=\"") || !line.ends_with("</EVENT>")) __builtin_trap();
    // Message lines carry line feeds of the body as <br>; the sender has none after the split.
    if (line.starts_with("<EVENT type=\"msg\"") && line.find('\n') != std::string::npos)
      __builtin_trap();
    // Escaped content never closes the element early.
    if (line.find("</EVENT>") != line.size() - 8) __builtin_trap();
  }
  return 0;
}
