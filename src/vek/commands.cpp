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
#include "vek/when.hpp"

namespace kiv::cli {
namespace fs = std::filesystem;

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
    const std::string left = a.epoch > now ? "in " + when::human_span(a.epoch - now)
                                           : "due " + when::human_span(now - a.epoch) + " ago";
    text += fmt::format("{:<25}  {:<12}  {:<12}  {}\n", trace::local_datetime(a.epoch), left,
                        a.every ? "every " + when::human_span(*a.every) : "", a.message);
  }
  if (alarms.empty()) text = fmt::format("no alarms for {}\n", id);
  os::write_stdout(text);
  return 0;
}

int cancel(const std::string& id, std::optional<std::string> match) {
  auto removed =
      new_alarm::cancel_alarms(id, match ? std::optional<std::string_view>(*match) : std::nullopt);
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
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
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
      os::write_stderr(
          fmt::format("vek: the alarms of {} cannot be known: {}\n", a.id, *a.pulse_problem));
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
  int refused = 0;
  for (const auto& e : fs::directory_iterator(vekery::vekery_folder(home), ec)) {
    auto id = text::path_utf8(e.path().filename());
    if (!id || vekery::agent_id_problem(*id)) continue;  // the registry, say: no agent's
    const os::Entry perch = os::look_at(e.path());
    if (perch.kind == os::EntryKind::own_file || perch.kind == os::EntryKind::missing) continue;
    if (perch.kind != os::EntryKind::own_folder) {
      // Never read through: what it holds is not this agent's.
      os::write_stderr(fmt::format("vek: agent {} is not listed: {} {}\n", *id,
                                   text::path_lossy(e.path()), perch.why));
      refused = 1;
      continue;
    }
    agents.push_back(view_of(*id, home));
  }
  std::sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto or_null = [](const auto& v) {
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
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
    return std::max(refused, report_unreadable(agents));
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
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], columns(row[i]));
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
  return std::max(refused, report_unreadable(agents));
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
