#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/os/path.hpp"
#include "common/os/time.hpp"

namespace kiv::os {
namespace {

// A zone database file's name: a relative path without "..", as in "America/New_York".
bool plain_zone_file_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == ".." || end == start) return false;
    start = end + 1;
  }
  return true;
}

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// A rule written out, as "EST5EDT,M3.2.0,M11.1.0" or "<+0545>-5:45": a name of three letters
// or more (or one in angle brackets) and an offset.
bool posix_rule(std::string_view tz) {
  size_t i = 0;
  if (!tz.empty() && tz[0] == '<') {
    i = tz.find('>');
    if (i == std::string_view::npos || i < 4) return false;
    ++i;
  } else {
    while (i < tz.size() && ((tz[i] | 0x20) >= 'a' && (tz[i] | 0x20) <= 'z')) ++i;
    if (i < 3) return false;
  }
  if (i < tz.size() && (tz[i] == '+' || tz[i] == '-')) ++i;
  return i < tz.size() && tz[i] >= '0' && tz[i] <= '9';
}

std::filesystem::path zone_dir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

}  // namespace

std::optional<LocalTime> local_time(int64_t epoch_secs) {
  const time_t t = static_cast<time_t>(epoch_secs);
  LocalTime out;
  if (::localtime_r(&t, &out.tm) == nullptr) return std::nullopt;
  out.utc_offset_secs = out.tm.tm_gmtoff;
  return out;
}

std::optional<std::string> current_zone_name() {
  if (const char* tz = std::getenv("TZ")) return *tz ? std::string(tz) : std::string("UTC");
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (const size_t at = target.find("zoneinfo/"); !ec && at != std::string::npos)
    return target.substr(at + 9);
  // An /etc/localtime copied in place of the link: the name Debian keeps beside it.
  char buf[128] = {};
  if (FILE* f = std::fopen("/etc/timezone", "re")) {
    const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    std::string name = read ? buf : "";
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (!name.empty() && zone_known(name)) return name;
  }
  return std::nullopt;
}

bool zone_known(std::string_view name) {
  if (name.starts_with(':')) name.remove_prefix(1);
  if (name.empty()) return false;
  if (plain_zone_file_name(name) && regular_file(zone_dir() / utf8_path(std::string(name))))
    return true;
  return posix_rule(name);
}

bool same_zone(std::string_view a, std::string_view b) {
  if (a.starts_with(':')) a.remove_prefix(1);
  if (b.starts_with(':')) b.remove_prefix(1);
  if (a == b) return true;
  // Two names of one file of the zone database ("UTC" and "Etc/UTC", "Asia/Calcutta" and
  // "Asia/Kolkata"): links, or one file under both names.
  if (!plain_zone_file_name(a) || !plain_zone_file_name(b)) return false;
  const std::filesystem::path dir = zone_dir();
  std::error_code ec;
  return std::filesystem::equivalent(dir / utf8_path(std::string(a)),
                                     dir / utf8_path(std::string(b)), ec) &&
         !ec;
}

ZoneScope::ZoneScope(const std::string& name) {
  if (name.empty() || !zone_known(name)) return;
  if (const auto now = current_zone_name(); now && same_zone(*now, name)) return;
  if (const char* tz = std::getenv("TZ")) before_ = tz;
  if (::setenv("TZ", name.c_str(), 1) != 0) return;
  ::tzset();
  active_ = true;
}

ZoneScope::~ZoneScope() {
  if (!active_) return;
  if (before_)
    ::setenv("TZ", before_->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace kiv::os
