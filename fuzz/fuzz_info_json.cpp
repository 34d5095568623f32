// Agent records: a record that reads must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = kiv::types::InfoJson::parse(text);
  if (!rec) return 0;
  auto json = rec->to_json();
  if (!json) __builtin_trap();
  auto again = kiv::types::InfoJson::parse(*json);
  if (!again) __builtin_trap();
  auto json2 = again->to_json();
  if (!json2 || *json2 != *json) __builtin_trap();
  return 0;
}
