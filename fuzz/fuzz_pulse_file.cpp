// Pulse-file text through the element codec: every alarm that loads is written back by the one
// codec and loads again unchanged, and writing an element's own alarm into it changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vek/alarms/pulse_doc.hpp"

namespace doc = kiv::new_alarm::doc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto array = doc::parse_array(text);
  if (!array) return 0;
  doc::json rewritten = doc::json::array();
  for (const auto& el : *array) {
    const auto alarm = doc::as_alarm(el);
    if (!alarm) continue;
    doc::json same = el;
    doc::put_alarm(same, *alarm);
    if (same != el) __builtin_trap();
    rewritten.push_back(doc::element_of(*alarm));
  }
  const auto rendered = doc::render(rewritten);
  if (!rendered) __builtin_trap();  // loaded messages are valid UTF-8, so they always render
  const auto again = doc::parse_array(*rendered);
  if (!again || doc::alarms_of(*again) != doc::alarms_of(*array)) __builtin_trap();
  return 0;
}
