// The host's plugin index: any text gives a path or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/win_spawn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto path = kiv::win_spawn::install_path_from_index(text);
  if (path && text.find("installPath") == std::string_view::npos) __builtin_trap();
  return 0;
}
