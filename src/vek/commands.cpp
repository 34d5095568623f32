#include "vek/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/os/console.hpp"
#include "common/os/files.hpp"
#include "common/os/net.hpp"
#include "common/os/time.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/vekery.hpp"
#include "vek/new_alarm.hpp"

namespace kiv::cli {
namespace fs = std::filesystem;

namespace {

std::optional<int64_t> digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date-time text of a wall-clock second (as if UTC), with an offset: "2026-10-25T02:30+02:00".
std::string wall_text(int64_t wall, int64_t offset) {
  const int64_t z = (wall >= 0 ? wall : wall - 86399) / 86400 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  const int64_t secs = wall - (wall >= 0 ? wall : wall - 86399) / 86400 * 86400;
  const int64_t a = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}{}{:02}:{:02}", y, m, d, secs / 3600,
                     secs % 3600 / 60, offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

int days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The epoch of a local wall-clock time: refused when the clock never shows it or shows it twice.
Result<int64_t> local_to_epoch(int64_t wall, std::string_view shown) {
  std::vector<int64_t> found;
  for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const auto lt = os::local_time(probe);
    if (!lt) continue;
    const int64_t e = wall - lt->utc_offset_secs;
    const auto back = os::local_time(e);
    if (back && back->utc_offset_secs == lt->utc_offset_secs &&
        std::find(found.begin(), found.end(), e) == found.end())
      found.push_back(e);
  }
  if (found.empty())
    return std::unexpected(fmt::format(
        "{} does not exist in the local time zone (a daylight-saving change skips it)", shown));
  if (found.size() > 1)
    return std::unexpected(fmt::format(
        "{} happens twice in the local time zone (a daylight-saving change repeats it); say "
        "which with its offset: {} or {}",
        shown, wall_text(wall, wall - found[0]), wall_text(wall, wall - found[1])));
  return found.front();
}

std::optional<int64_t> two(std::string_view s, size_t at) {
  if (at + 2 > s.size()) return std::nullopt;
  return digits(s.substr(at, 2));
}

Result<int64_t> parse_iso(std::string_view t) {
  // YYYY-MM-DDTHH:MM[:SS][Z|±HH:MM]
  auto bad = [&] { return std::unexpected(std::string("malformed")); };
  if (t.size() < 16 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':')
    return bad();
  const auto y = digits(t.substr(0, 4));
  const auto mo = two(t, 5), d = two(t, 8), h = two(t, 11), mi = two(t, 14);
  if (!y || !mo || !d || !h || !mi) return bad();
  size_t at = 16;
  int64_t sec = 0;
  if (at < t.size() && t[at] == ':') {
    const auto s = two(t, at + 1);
    if (!s) return bad();
    sec = *s;
    at += 3;
  }
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 ||
      sec > 59)
    return std::unexpected(std::string("no such date or time"));
  const int64_t wall = days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + sec;
  const std::string_view rest = t.substr(at);
  if (rest.empty()) return local_to_epoch(wall, t);
  if (rest == "Z" || rest == "z") return wall;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = two(rest, 1), om = two(rest, 4);
    if (!oh || !om || *oh > 23 || *om > 59) return bad();
    const int64_t off = (*oh * 3600 + *om * 60) * (rest[0] == '-' ? -1 : 1);
    return wall - off;
  }
  return bad();
}

}  // namespace

Result<int64_t> parse_duration(std::string_view text) {
  if (auto plain = digits(text)) return *plain;
  static constexpr std::pair<char, int64_t> kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  int64_t total = 0;
  size_t unit = 0;
  std::string_view rest = text;
  if (rest.empty()) return std::unexpected(std::string("empty duration"));
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0 || n == rest.size()) return std::unexpected(std::string("malformed duration"));
    const auto v = digits(rest.substr(0, n));
    const char u = rest[n];
    while (unit < std::size(kUnits) && kUnits[unit].first != u) ++unit;
    if (!v || unit == std::size(kUnits))
      return std::unexpected(std::string("malformed duration"));
    int64_t part = 0;
    if (__builtin_mul_overflow(*v, kUnits[unit].second, &part) ||
        __builtin_add_overflow(total, part, &total))
      return std::unexpected(std::string("duration too long"));
    ++unit;  // each unit once, largest first
    rest.remove_prefix(n + 1);
  }
  return total;
}

Result<int64_t> parse_when(std::string_view text, int64_t now) {
  if (auto epoch = digits(text)) return *epoch;
  if (text.starts_with('+')) {
    auto span = parse_duration(text.substr(1));
    int64_t out = 0;
    if (!span || __builtin_add_overflow(now, *span, &out))
      return std::unexpected(std::string("malformed"));
    return out;
  }
  if ((text.size() == 5 && text[2] == ':') || (text.size() == 4 && text[1] == ':')) {
    const size_t colon = text.find(':');
    const auto h = digits(text.substr(0, colon)), mi = digits(text.substr(colon + 1));
    if (!h || !mi || *h > 23 || *mi > 59 || text.size() - colon != 3)
      return std::unexpected(std::string("malformed"));
    const auto today = os::local_time(now);
    if (!today) return std::unexpected(std::string("the local time is unknown"));
    const int64_t day =
        days_from_civil(today->tm.tm_year + 1900, today->tm.tm_mon + 1, today->tm.tm_mday);
    for (int64_t add = 0; add < 3; ++add) {
      const int64_t wall = (day + add) * 86400 + *h * 3600 + *mi * 60;
      auto e = local_to_epoch(wall, text);
      if (!e) return e;
      if (*e > now) return *e;
    }
    return std::unexpected(std::string("malformed"));
  }
  if (text.size() >= 16 && text[4] == '-') return parse_iso(text);
  return std::unexpected(std::string("malformed"));
}

std::string human_span(int64_t secs) {
  if (secs < 0) secs = -secs;
  const int64_t d = secs / 86400, h = secs % 86400 / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (d > 0) return h ? fmt::format("{}d {}h", d, h) : fmt::format("{}d", d);
  if (h > 0) return m ? fmt::format("{}h {}m", h, m) : fmt::format("{}h", h);
  if (m > 0) return s ? fmt::format("{}m {}s", m, s) : fmt::format("{}m", m);
  return fmt::format("{}s", s);
}

int list_alarms(const std::string& id, bool json) {
  auto read = new_alarm::read_alarms(new_alarm::pulse_path(id));
  if (!read) {
    os::write_stderr(fmt::format("vek: cannot list the alarms of {}: {}\n", id, read.error()));
    return 1;
  }
  auto alarms = std::move(*read);
  std::stable_sort(alarms.begin(), alarms.end(),
                   [](const auto& a, const auto& b) { return a.epoch < b.epoch; });
  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& a : alarms) {
      nlohmann::ordered_json o{{"epoch", a.epoch}, {"message", a.message}};
      if (a.every) o["every"] = *a.every;
      out.push_back(std::move(o));
    }
    os::write_stdout(out.dump() + "\n");
    return 0;
  }
  const int64_t now = new_alarm::now_secs();
  std::string text;
  for (const auto& a : alarms) {
    const std::string left =
        a.epoch > now ? "in " + human_span(a.epoch - now) : "due " + human_span(now - a.epoch) + " ago";
    text += fmt::format("{:<25}  {:<12}  {:<12}  {}\n", trace::local_datetime(a.epoch), left,
                        a.every ? "every " + human_span(*a.every) : "", a.message);
  }
  if (alarms.empty()) text = fmt::format("no alarms for {}\n", id);
  os::write_stdout(text);
  return 0;
}

int cancel(const std::string& id, std::optional<std::string> match) {
  auto removed = new_alarm::cancel_alarms(id, match ? std::optional<std::string_view>(*match)
                                                    : std::nullopt);
  if (!removed) {
    os::write_stderr(fmt::format("vek: nothing cancelled: {}\n", removed.error()));
    return 1;
  }
  os::write_stdout(fmt::format("cancelled {}\n", *removed));
  return *removed > 0 ? 0 : 1;
}

namespace {

// Columns a UTF-8 text takes, counting one per character.
size_t columns(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct AgentView {
  std::string id;
  bool running = false;
  std::optional<uint32_t> pid;
  std::string state, mode;
  std::optional<std::string> address;
  std::optional<int64_t> pending;
  std::optional<int64_t> next_alarm;
  std::optional<std::string> pulse_problem;  // why its alarms cannot be known
};

// True when something takes connections at the agent's registered address.
bool listener_answers(const std::string& id, const fs::path& vekery) {
  auto address = registry::lookup_address(id, vekery);
  if (!address) return false;
  auto addr = protocol::parse_ipv4_address(*address);
  if (!addr) return false;
  auto conn = os::connect_tcp(addr->first, addr->second, 1000);
  if (!conn) return false;
  conn->abort();  // nothing sent: the agent drops it at once
  return true;
}

// Whether an agent runs, by what this platform can see, and the pid it runs under when that
// is a process of this platform (its record, else its registration), with its ready marker
// there. An agent of the other platform of a shared home (its record says so) is judged by its
// listener answering at the registered address; its pid means nothing here.
struct Liveness {
  bool running = false;
  std::optional<uint32_t> pid;
};

Liveness liveness(const std::string& id, const vekery::AgentPaths& at) {
  std::error_code ec;
  if (!fs::exists(at.ready, ec)) return {};
  if (types::runs_elsewhere(at.info)) return {listener_answers(id, at.vekery), std::nullopt};
  std::optional<uint32_t> pid = types::read_info_pid(at.info);
  if (!pid || !types::process_alive(*pid)) pid = registry::lookup_pid(id, at.vekery);
  if (!pid || !types::process_alive(*pid)) return {};
  return {true, pid};
}

AgentView view_of(const std::string& id, const fs::path& home) {
  AgentView v;
  v.id = id;
  const vekery::AgentPaths at = vekery::agent_paths(home, id);
  const Liveness live = liveness(id, at);
  v.running = live.running;
  v.pid = live.pid ? live.pid : types::read_info_pid(at.info);
  if (auto text = os::read_own_file(at.info))
    if (auto rec = types::InfoJson::parse(*text)) {
      v.state = std::string(types::to_string(rec->state));
      v.mode = rec->mode;
    }
  if (v.running) v.address = registry::lookup_address(id, at.vekery);
  std::error_code ec;
  if (fs::exists(at.spool, ec))
    if (auto n = spool::count_pending(id, at.vekery)) v.pending = *n;
  auto alarms = new_alarm::read_alarms(at.pulse);
  if (!alarms) {
    v.pulse_problem = alarms.error().message;
    return v;
  }
  for (const auto& a : *alarms)
    if (!v.next_alarm || a.epoch < *v.next_alarm) v.next_alarm = a.epoch;
  return v;
}

// A listing that could not learn every agent's alarms says so, and does not count as done.
int report_unreadable(const std::vector<AgentView>& agents) {
  int code = 0;
  for (const auto& a : agents)
    if (a.pulse_problem) {
      os::write_stderr(fmt::format("vek: the alarms of {} cannot be known: {}\n", a.id, *a.pulse_problem));
      code = 1;
    }
  return code;
}

}  // namespace

int list_agents(bool json) {
  // Checked as every command checks the home (by the caller); a missing one lists nothing.
  const fs::path home = vekery::home_path();
  std::vector<AgentView> agents;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vekery::vekery_folder(home), ec)) {
    std::error_code dir_ec;
    if (!e.is_directory(dir_ec)) continue;
    auto id = text::path_utf8(e.path().filename());
    if (!id || vekery::agent_id_problem(*id)) continue;
    agents.push_back(view_of(*id, home));
  }
  std::sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto or_null = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    for (const auto& a : agents)
      out.push_back({{"id", a.id},
                     {"running", a.running},
                     {"pid", or_null(a.pid)},
                     {"state", a.state},
                     {"mode", a.mode},
                     {"address", or_null(a.address)},
                     {"pending", or_null(a.pending)},
                     {"next_alarm", or_null(a.next_alarm)},
                     {"alarms_unreadable", or_null(a.pulse_problem)}});
    os::write_stdout(out.dump() + "\n");
    return report_unreadable(agents);
  }
  std::vector<std::vector<std::string>> table{
      {"ID", "RUNNING", "PID", "STATE", "MODE", "ADDRESS", "PENDING", "NEXT ALARM"}};
  for (const auto& a : agents)
    table.push_back({a.id, a.running ? "yes" : "no", a.pid ? std::to_string(*a.pid) : "-",
                     a.state.empty() ? "-" : a.state, a.mode.empty() ? "-" : a.mode,
                     a.address.value_or("-"), a.pending ? std::to_string(*a.pending) : "-",
                     a.pulse_problem ? "unreadable"
                     : a.next_alarm  ? trace::local_datetime(*a.next_alarm)
                                     : "-"});
  std::vector<size_t> width(table[0].size(), 0);
  for (const auto& row : table)
    for (size_t i = 0; i < row.size(); ++i)
      width[i] = std::max(width[i], columns(row[i]));
  std::string out;
  for (const auto& row : table) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - columns(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  os::write_stdout(out);
  return report_unreadable(agents);
}

int stop(const std::string& id, uint64_t wait_secs) {
  const vekery::AgentPaths at = vekery::agent_paths(vekery::home_path(), id);
  const Liveness live = liveness(id, at);
  if (!live.running) {
    os::write_stderr(fmt::format("vek: agent {} is not running\n", id));
    return 1;
  }
  // Its end: the process gone, or, for an agent of the other platform, its listener closed.
  const auto still_running = [&] {
    return live.pid ? types::process_alive(*live.pid) : listener_answers(id, at.vekery);
  };
  const fs::path& marker = at.stop;
  // Into the agent's own folder only, never through a link planted in its place.
  if (const os::Entry e = os::look_at(at.perch); e.kind != os::EntryKind::own_folder) {
    os::write_stderr(fmt::format("vek: cannot ask {} to stop: {} {}\n", id,
                                 text::path_lossy(at.perch), e.why.empty() ? "is gone" : e.why));
    return 1;
  }
  if (auto r = os::write_in_place(marker, ""); !r) {
    os::write_stderr(fmt::format("vek: cannot ask {} to stop: {}\n", id, r.error()));
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::min<uint64_t>(wait_secs, 1ull << 31));
  while (still_running()) {
    if (std::chrono::steady_clock::now() >= until) {
      // Left behind, the marker would stop the next agent of this id the moment it starts.
      std::error_code ec;
      fs::remove(marker, ec);
      os::write_stderr(fmt::format("vek: agent {} did not stop within {} s\n", id, wait_secs));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  os::write_stdout(fmt::format("stopped {}\n", id));
  return 0;
}

}  // namespace kiv::cli
