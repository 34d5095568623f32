// Pulse-file text: whatever loads must write back and load again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vek/new_alarm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto alarms = kiv::new_alarm::parse_alarms(text);
  const auto rendered = kiv::new_alarm::render_alarms(alarms);
  if (!rendered) __builtin_trap();  // loaded messages are valid UTF-8, so they always render
  if (kiv::new_alarm::parse_alarms(*rendered) != alarms) __builtin_trap();
  return 0;
}
