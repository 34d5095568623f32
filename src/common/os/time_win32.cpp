// Local time from the system's time zone, as the clock in the taskbar shows it. The C
// runtime's own local time follows a TZ variable when one is set, and understands only values
// such as "EST5EDT": a "TZ=Europe/Berlin" left by a Unix-born shell would make it UTC with US
// daylight-saving rules. The system's zone is never misread that way.
#include <chrono>
#include <deque>
#include <optional>

#include "common/os/time.hpp"
#include "common/os/win32_util.hpp"

namespace kiv::os {
namespace {

namespace chr = std::chrono;

// Seconds from 1601-01-01 (where FILETIME counts from) to 1970-01-01.
constexpr int64_t kFileTimeEpoch = 11644473600;
// 10000-01-01T00:00:00Z: SYSTEMTIME holds years up to 30827, the zone rules make sense here.
constexpr int64_t kYear10000 = 253402300800;

// The zone of the innermost ZoneScope alive; none: the system's.
const DYNAMIC_TIME_ZONE_INFORMATION* scoped_zone = nullptr;

// The zone the system knows by the key name `name`.
std::optional<DYNAMIC_TIME_ZONE_INFORMATION> find_zone(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::wstring want = win32::wide(name);
  for (DWORD i = 0;; ++i) {
    DYNAMIC_TIME_ZONE_INFORMATION z{};
    if (EnumDynamicTimeZoneInformation(i, &z) != ERROR_SUCCESS) return std::nullopt;
    if (want == z.TimeZoneKeyName) return z;
  }
}

std::optional<long> system_offset(int64_t epoch_secs) {
  TIME_ZONE_INFORMATION zone{};
  if (scoped_zone != nullptr) {
    zone.Bias = scoped_zone->Bias;
    zone.StandardBias = scoped_zone->StandardBias;
    zone.DaylightBias = scoped_zone->DaylightBias;
    zone.StandardDate = scoped_zone->StandardDate;
    zone.DaylightDate = scoped_zone->DaylightDate;
  } else if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
    return std::nullopt;
  }
  if (epoch_secs < -kFileTimeEpoch || epoch_secs >= kYear10000)
    return -zone.Bias * 60L;  // outside what the system converts: its standard offset
  const uint64_t ticks = static_cast<uint64_t>(epoch_secs + kFileTimeEpoch) * 10000000ull;
  FILETIME utc_ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&utc_ft, &utc)) return std::nullopt;
  // The zone's rules of that year (they have changed over the years in many places).
  TIME_ZONE_INFORMATION that_year{};
  auto* dynamic = const_cast<DYNAMIC_TIME_ZONE_INFORMATION*>(scoped_zone);
  if (!GetTimeZoneInformationForYear(utc.wYear, dynamic, &that_year)) that_year = zone;
  if (!SystemTimeToTzSpecificLocalTime(&that_year, &utc, &local)) return std::nullopt;
  FILETIME local_ft{};
  if (!SystemTimeToFileTime(&local, &local_ft)) return std::nullopt;
  const uint64_t local_ticks =
      (static_cast<uint64_t>(local_ft.dwHighDateTime) << 32) | local_ft.dwLowDateTime;
  return static_cast<long>((static_cast<int64_t>(local_ticks / 10000000ull) - kFileTimeEpoch) -
                           epoch_secs);
}

}  // namespace

std::optional<LocalTime> local_time(int64_t epoch_secs) {
  const auto offset = system_offset(epoch_secs);
  if (!offset) return std::nullopt;
  // The fields of the local wall clock, from the calendar (any year, before 1970 too).
  const chr::sys_seconds wall{chr::seconds{epoch_secs + *offset}};
  const chr::sys_days day = chr::floor<chr::days>(wall);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss time{wall - day};
  LocalTime out;
  out.tm.tm_year = static_cast<int>(date.year()) - 1900;
  out.tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  out.tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  out.tm.tm_hour = static_cast<int>(time.hours().count());
  out.tm.tm_min = static_cast<int>(time.minutes().count());
  out.tm.tm_sec = static_cast<int>(time.seconds().count());
  out.tm.tm_wday = static_cast<int>(chr::weekday{day}.c_encoding());
  out.tm.tm_yday = static_cast<int>((day - chr::sys_days{date.year() / chr::January / 1}).count());
  out.tm.tm_isdst = -1;  // unknown: the offset says what is needed
  out.utc_offset_secs = *offset;
  return out;
}

std::optional<std::string> current_zone_name() {
  DYNAMIC_TIME_ZONE_INFORMATION z{};
  if (GetDynamicTimeZoneInformation(&z) == TIME_ZONE_ID_INVALID || z.TimeZoneKeyName[0] == 0)
    return std::nullopt;
  return win32::narrow(z.TimeZoneKeyName);
}

bool zone_known(std::string_view name) { return find_zone(name).has_value(); }

bool same_zone(std::string_view a, std::string_view b) { return a == b; }

namespace {
// The zones of the scopes alive, innermost last (one thread's, as ZoneScope says).
std::deque<DYNAMIC_TIME_ZONE_INFORMATION>& scope_zones() {
  static std::deque<DYNAMIC_TIME_ZONE_INFORMATION> zones;
  return zones;
}
}  // namespace

ZoneScope::ZoneScope(const std::string& name) {
  if (name.empty()) return;
  const auto now = scoped_zone ? std::optional(win32::narrow(scoped_zone->TimeZoneKeyName))
                               : current_zone_name();
  if (now && *now == name) return;
  auto zone = find_zone(name);
  if (!zone) return;
  auto& zones = scope_zones();
  zones.push_back(*zone);
  scoped_zone = &zones.back();
  active_ = true;
}

ZoneScope::~ZoneScope() {
  if (!active_) return;
  auto& zones = scope_zones();
  zones.pop_back();
  scoped_zone = zones.empty() ? nullptr : &zones.back();
}

}  // namespace kiv::os
