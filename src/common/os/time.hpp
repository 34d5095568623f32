#pragma once
// Local time with its offset from UTC, in the local zone or a named one.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::os {

struct LocalTime {
  std::tm tm{};
  long utc_offset_secs = 0;  // east of UTC positive
};

// The local time of an epoch second, in the zone of the innermost ZoneScope alive, else the
// local zone; none when the platform cannot convert it.
std::optional<LocalTime> local_time(int64_t epoch_secs);

// The name of the zone this process's local time follows: on Linux, TZ as given (set and empty:
// "UTC"), else the system zone's name ("Europe/Berlin", from /etc/localtime); on Windows the
// system zone's key name ("W. Europe Standard Time"). None when it cannot be told.
std::optional<std::string> current_zone_name();

// Whether this system can work out times in the zone `name` (a name as current_zone_name gives
// it on this platform).
bool zone_known(std::string_view name);

// Two names of one zone: equal, or the same but for the ':' with which TZ may start.
bool same_zone(std::string_view a, std::string_view b);

// While it lives, local_time follows the zone `name`; a name that is empty, the local zone's or
// unknown here (zone_known) leaves local_time in the local zone, and `active()` says which.
// One thread's: the agent and the commands work out times on one.
class ZoneScope {
 public:
  explicit ZoneScope(const std::string& name);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::optional<std::string> before_;  // what the zone was before (POSIX: TZ)
};

}  // namespace kiv::os
