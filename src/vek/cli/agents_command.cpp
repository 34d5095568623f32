// vek agents [--json]
// vek __ids: the agent ids the shell completion scripts offer
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/cli/command.hpp"
#include "vek/cli/home_view.hpp"
#include "vek/cli/output.hpp"

namespace kiv::cli {
namespace {
namespace fs = std::filesystem;

struct AgentView {
  std::string id;
  bool running = false;
  std::optional<uint32_t> pid;
  std::string state, mode;
  std::optional<std::string> address;
  std::optional<int64_t> pending;
  std::optional<int64_t> next_alarm;
  std::optional<std::string> pulse_problem;  // why its alarms cannot be known
  std::optional<std::string> spool_problem;  // why its waiting messages cannot be counted
  bool host_busy = false;
};

AgentView view_of(const std::string& id, const fs::path& home) {
  AgentView v;
  v.id = id;
  const vekery::AgentPaths at = vekery::agent_paths(home, id);
  const Liveness live = liveness(at);
  v.running = live.running;
  v.pid = live.pid;  // an agent that is not running has no process
  if (auto text = os::read_own_file(at.info))
    if (auto rec = types::InfoJson::parse(*text)) {
      v.state = std::string(types::to_string(rec->state));
      v.mode = rec->mode;
    }
  if (v.running) v.address = registry::lookup_address(id, at.vekery).value_or(std::nullopt);
  // Busy when the host said so; a running agent also holds back while its idle marker is
  // gone (a host that removes it itself, or a batch being printed). One that starts is idle.
  const auto there = [](const fs::path& p) {
    return os::look_at(p).kind != os::EntryKind::missing;
  };
  v.host_busy = there(at.busy) || (v.running && !there(at.idle));
  // No spool is no message; one that is there and cannot be read is said, not taken for none.
  if (there(at.spool)) {
    if (auto n = spool::count_pending(id, at.vekery))
      v.pending = *n;
    else
      v.spool_problem = describe(n.error());
  }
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
  for (const auto& a : agents) {
    if (a.pulse_problem) {
      os::write_stderr(
          fmt::format("vek: the alarms of {} cannot be known: {}\n", a.id, *a.pulse_problem));
      code = 1;
    }
    if (a.spool_problem) {
      os::write_stderr(fmt::format("vek: the waiting messages of {} cannot be counted: {}\n", a.id,
                                   *a.spool_problem));
      code = 1;
    }
  }
  return code;
}

// The ids of the agents known to the home (a folder or a pulse file), one per line.
int print_agent_ids(const fs::path& home) {
  std::vector<std::string> ids = ids_with_pulse_files(home);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vekery::vekery_folder(home), ec))
    if (auto id = os::path_utf8(e.path().filename());
        id && !vekery::agent_id_problem(*id) &&
        os::look_at(e.path()).kind == os::EntryKind::own_folder)
      ids.push_back(std::move(*id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (const auto& id : ids) out += id + "\n";
  os::write_stdout(out);
  return 0;
}

// A missing home lists nothing.
int list_agents(const fs::path& home, bool json) {
  std::vector<AgentView> agents;
  std::error_code ec;
  int refused = 0;
  for (const auto& e : fs::directory_iterator(vekery::vekery_folder(home), ec)) {
    auto id = os::path_utf8(e.path().filename());
    if (!id || vekery::agent_id_problem(*id)) continue;  // the registry, say: no agent's
    const os::Entry perch = os::look_at(e.path());
    if (perch.kind == os::EntryKind::own_file || perch.kind == os::EntryKind::missing) continue;
    if (perch.kind != os::EntryKind::own_folder) {
      // Never read through: what it holds is not this agent's.
      os::write_stderr(fmt::format("vek: agent {} is not listed: {} {}\n", *id,
                                   os::path_lossy(e.path()), perch.why));
      refused = 1;
      continue;
    }
    agents.push_back(view_of(*id, home));
  }
  // Agents that have never run here, or whose perch is gone, but have alarms waiting.
  for (const auto& id : ids_with_pulse_files(home))
    if (std::none_of(agents.begin(), agents.end(), [&](const auto& a) { return a.id == id; }) &&
        os::look_at(vekery::agent_paths(home, id).perch).kind == os::EntryKind::missing)
      agents.push_back(view_of(id, home));
  std::sort(agents.begin(), agents.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (json) {
    ojson out = ojson::array();
    auto text_or_null = [](const std::string& v) { return v.empty() ? ojson() : ojson(v); };
    for (const auto& a : agents) {
      ojson o{{"id", a.id},
              {"running", a.running},
              {"pid", or_null(a.pid)},
              {"state", text_or_null(a.state)},
              {"mode", text_or_null(a.mode)},
              {"address", or_null(a.address)},
              {"pending", or_null(a.pending)}};
      put_time(o, "next_alarm", a.next_alarm);
      o["alarms_unreadable"] = or_null(a.pulse_problem);
      o["spool_unreadable"] = or_null(a.spool_problem);
      o["host"] = a.host_busy ? "busy" : "idle";
      out.push_back(std::move(o));
    }
    os::write_stdout(out.dump() + "\n");
    return std::max(refused, report_unreadable(agents));
  }
  std::vector<std::vector<std::string>> table{
      {"ID", "RUNNING", "PID", "STATE", "HOST", "MODE", "ADDRESS", "PENDING", "NEXT ALARM"}};
  for (const auto& a : agents)
    table.push_back({a.id, a.running ? "yes" : "no", a.pid ? std::to_string(*a.pid) : "-",
                     a.state.empty() ? "-" : text::escape_controls(a.state),
                     a.host_busy ? "busy" : "idle",
                     a.mode.empty() ? "-" : text::escape_controls(a.mode), a.address.value_or("-"),
                     a.spool_problem ? "unreadable"
                     : a.pending     ? std::to_string(*a.pending)
                                     : "-",
                     a.pulse_problem ? "unreadable"
                     : a.next_alarm  ? trace::local_datetime(*a.next_alarm)
                                     : "-"});
  const std::string out = table_text(table);
  os::write_stdout(out);
  return std::max(refused, report_unreadable(agents));
}

}  // namespace

Command agents_command(CLI::App& app) {
  auto json = std::make_shared<bool>(false);
  auto* cmd = app.add_subcommand("agents", "List the agents of the kiv home");
  cmd->add_flag("--json", *json, "As a JSON array");
  Command c;
  c.app = cmd;
  c.home = [] { return std::optional(vekery::HomeUse::read); };
  c.run = [json](const fs::path& home) { return list_agents(home, *json); };
  return c;
}

Command ids_command(CLI::App& app) {
  Command c;
  c.app = app.add_subcommand("__ids")->group("");
  c.home = [] { return std::optional(vekery::HomeUse::read); };
  c.run = [](const fs::path& home) { return print_agent_ids(home); };
  return c;
}

}  // namespace kiv::cli
