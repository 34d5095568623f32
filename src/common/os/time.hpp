#pragma once
// Local time with its offset from UTC.

#include <cstdint>
#include <ctime>
#include <optional>

namespace kiv::os {

struct LocalTime {
  std::tm tm{};
  long utc_offset_secs = 0;  // east of UTC positive
};

// The local time of an epoch second; none when the platform cannot convert it.
std::optional<LocalTime> local_time(int64_t epoch_secs);

}  // namespace kiv::os
