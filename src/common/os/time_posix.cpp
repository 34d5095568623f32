#include <time.h>

#include "common/os/time.hpp"

namespace kiv::os {

std::optional<LocalTime> local_time(int64_t epoch_secs) {
  const time_t t = static_cast<time_t>(epoch_secs);
  LocalTime out;
  if (::localtime_r(&t, &out.tm) == nullptr) return std::nullopt;
  out.utc_offset_secs = out.tm.tm_gmtoff;
  return out;
}

}  // namespace kiv::os
