#include <time.h>

#include "common/os/time.hpp"

namespace kiv::os {

std::optional<LocalTime> local_time(int64_t epoch_secs) {
  const __time64_t t = static_cast<__time64_t>(epoch_secs);
  LocalTime out;
  if (_localtime64_s(&out.tm, &t) != 0) return std::nullopt;
  // The offset in force at that instant: the local fields read back as if they were UTC.
  std::tm copy = out.tm;
  const __time64_t as_utc = _mkgmtime64(&copy);
  if (as_utc == -1) return std::nullopt;
  out.utc_offset_secs = static_cast<long>(as_utc - t);
  return out;
}

}  // namespace kiv::os
