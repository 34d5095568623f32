#include "vek/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include "common/os/console.hpp"
#include "common/os/files.hpp"
#include "common/os/net.hpp"
#include "common/os/path.hpp"
#include "common/os/time.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/vekery.hpp"
#include "vek/new_alarm.hpp"
#include "vek/pulse_doc.hpp"
#include "vek/when.hpp"

namespace kiv::cli {
namespace fs = std::filesystem;

namespace {

// The widest a column other than the last may be, in terminal columns: a longer cell (an id of
// 200 characters) is cut short with "…" rather than push the rest of its row (--json has it
// whole). The last column is never padded, so it is never cut.
constexpr size_t kMaxColumn = 40;
// How long `vek busy` waits for a batch the agent is printing to end.
constexpr std::chrono::milliseconds kPrintingWait{10000};

// Rows as columns two spaces apart, aligned by the columns a terminal gives their text.
std::string table_text(std::vector<std::vector<std::string>> table) {
  std::vector<size_t> width(table.empty() ? 0 : table[0].size(), 0);
  for (auto& row : table)
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      row[i] = text::fit_width(row[i], kMaxColumn);
      width[i] = std::max(width[i], text::display_width(row[i]));
    }
  std::string out;
  for (const auto& row : table) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - text::display_width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// How an alarm repeats, in words; empty for a one-shot alarm.
std::string repeat_words(const new_alarm::Alarm& a) {
  if (a.every) return "every " + when::exact_span(*a.every);
  if (a.calendar) return when::describe(*a.calendar, a.epoch);
  return "";
}

using ojson = nlohmann::ordered_json;

template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson();
}

// A time for scripts: epoch seconds, and the same instant as RFC 3339 in the local zone.
void put_time(ojson& o, const std::string& name, std::optional<int64_t> epoch) {
  o[name] = or_null(epoch);
  o[name + "_time"] = epoch ? ojson(trace::local_datetime(*epoch)) : ojson();
}

// One alarm as every command's --json shows it; `id` is null for one not made (a dry run).
ojson alarm_json(const std::string& agent, const new_alarm::Alarm& a,
                 const std::optional<std::string>& id) {
  ojson o;
  o["agent"] = agent;
  o["id"] = or_null(id);
  o["epoch"] = a.epoch;
  o["time"] = trace::local_datetime(a.epoch);
  o["message"] = a.message;
  o["every"] = or_null(a.every);
  const std::string words = repeat_words(a);
  o["repeat"] = words.empty() ? ojson() : ojson(words);
  return o;
}

struct AgentAlarm {
  std::string agent;
  new_alarm::Alarm alarm;
  std::string id;  // unique among the agent's alarms
};

// The rows of one agent's alarms.
void add_rows(std::vector<AgentAlarm>& rows, const std::string& agent,
              std::vector<new_alarm::Alarm> alarms) {
  const std::vector<std::string> ids = new_alarm::alarm_ids(alarms);
  for (size_t k = 0; k < alarms.size(); ++k)
    rows.push_back({agent, std::move(alarms[k]), ids[k]});
}

int print_alarms(std::vector<AgentAlarm> rows, bool json, bool with_agent) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.alarm.epoch < b.alarm.epoch; });
  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [agent, a, id] : rows) out.push_back(alarm_json(agent, a, id));
    os::write_stdout(out.dump() + "\n");
    return 0;
  }
  const int64_t now = new_alarm::now_secs();
  std::vector<std::vector<std::string>> table;
  for (const auto& [agent, a, id] : rows) {
    const std::string left = a.epoch > now ? "in " + when::human_span(a.epoch - now)
                                           : "due " + when::human_span(now - a.epoch) + " ago";
    std::vector<std::string> row{id, trace::local_datetime(a.epoch), left,
                                 repeat_words(a), text::escape_controls(a.message)};
    if (with_agent) row.insert(row.begin(), agent);
    table.push_back(std::move(row));
  }
  std::vector<std::string> head{"ID", "WHEN", "LEFT", "REPEAT", "MESSAGE"};
  if (with_agent) head.insert(head.begin(), "AGENT");
  table.insert(table.begin(), std::move(head));
  os::write_stdout(table_text(table));
  return 0;
}

}  // namespace

int list_alarms(const std::string& id, bool json) {
  auto read = new_alarm::read_alarms(new_alarm::pulse_path(id));
  if (!read) {
    os::write_stderr(fmt::format("vek: cannot list the alarms of {}: {}\n", id, read.error()));
    return 1;
  }
  if (read->empty() && !json) {
    os::write_stdout(fmt::format("no alarms for {}\n", id));
    return 0;
  }
  std::vector<AgentAlarm> rows;
  add_rows(rows, id, std::move(*read));
  return print_alarms(std::move(rows), json, false);
}

namespace {

// The ids of the agents that have a pulse file, in order; a name that is no agent's is
// passed over.
std::vector<std::string> ids_with_pulse_files(const fs::path& home) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vekery::pulses_folder(home), ec)) {
    auto name = os::path_utf8(e.path().filename());
    if (!name || !name->ends_with(".json")) continue;
    std::string id = name->substr(0, name->size() - 5);
    if (vekery::agent_id_problem(id)) continue;
    ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

int list_all_alarms(bool json) {
  const fs::path home = vekery::home_path();
  std::vector<AgentAlarm> rows;
  int code = 0;
  for (const auto& id : ids_with_pulse_files(home)) {
    auto read = new_alarm::read_alarms(vekery::agent_paths(home, id).pulse);
    if (!read) {
      os::write_stderr(fmt::format("vek: cannot list the alarms of {}: {}\n", id, read.error()));
      code = 1;
      continue;
    }
    add_rows(rows, id, std::move(*read));
  }
  if (rows.empty() && !json) {
    if (code == 0) os::write_stdout("no alarms\n");
    return code;
  }
  return std::max(code, print_alarms(std::move(rows), json, true));
}

int cancel(const std::string& id, const new_alarm::Which& which, bool json) {
  auto removed = new_alarm::cancel_alarms(id, which);
  if (!removed) {
    os::write_stderr(fmt::format("vek: nothing cancelled: {}\n", removed.error()));
    return 1;
  }
  if (which.alarm_id && removed->empty()) {
    os::write_stderr(fmt::format("vek: nothing cancelled: {} has no alarm {}\n", id,
                                 *which.alarm_id));
    if (!json) return 1;
  }
  if (json) {
    ojson out{{"agent", id}, {"cancelled", ojson::array()}};
    for (const auto& a : *removed) out["cancelled"].push_back(alarm_json(id, a, new_alarm::alarm_id(a)));
    os::write_stdout(out.dump() + "\n");
  } else {
    os::write_stdout(fmt::format("cancelled {}\n", removed->size()));
  }
  return removed->empty() ? 1 : 0;
}

int print_alarm(const std::string& agent, const new_alarm::Alarm& alarm,
                const std::optional<std::string>& id, bool json) {
  if (json) {
    os::write_stdout(alarm_json(agent, alarm, id).dump() + "\n");
    return 0;
  }
  std::string line = fmt::format("{} {}", alarm.epoch, trace::local_datetime(alarm.epoch));
  if (id) line += " " + *id;
  // A dry run says how the alarm would repeat.
  if (!id && !repeat_words(alarm).empty()) line += " " + repeat_words(alarm);
  os::write_stdout(line + "\n");
  return 0;
}

int snooze(const std::string& id, const std::string& alarm, int64_t epoch) {
  auto moved = new_alarm::snooze_alarm(id, alarm, epoch);
  if (!moved) {
    os::write_stderr(fmt::format("vek: not snoozed: {}\n", moved.error()));
    return 1;
  }
  os::write_stdout(fmt::format("{} {} {}\n", epoch, trace::local_datetime(epoch), *moved));
  return 0;
}

namespace {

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

// True when something takes connections at the agent's registered address.
bool listener_answers(const std::string& id, const fs::path& vekery) {
  auto address = registry::lookup_address(id, vekery).value_or(std::nullopt);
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
  if (!pid || !types::process_alive(*pid)) pid = registry::lookup_pid(id, at.vekery).value_or(std::nullopt);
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
      os::write_stderr(fmt::format("vek: the waiting messages of {} cannot be counted: {}\n",
                                   a.id, *a.spool_problem));
      code = 1;
    }
  }
  return code;
}

}  // namespace

int print_agent_ids() {
  const fs::path home = vekery::home_path();
  std::vector<std::string> ids = ids_with_pulse_files(home);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(vekery::vekery_folder(home), ec))
    if (auto id = os::path_utf8(e.path().filename());
        id && !vekery::agent_id_problem(*id) && os::look_at(e.path()).kind == os::EntryKind::own_folder)
      ids.push_back(std::move(*id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (const auto& id : ids) out += id + "\n";
  os::write_stdout(out);
  return 0;
}

int list_agents(bool json) {
  // Checked as every command checks the home (by the caller); a missing one lists nothing.
  const fs::path home = vekery::home_path();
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
                     a.mode.empty() ? "-" : text::escape_controls(a.mode),
                     a.address.value_or("-"),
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
  // Into the agent's own folder only, never through a link planted in its place.
  if (const os::Entry e = os::look_at(at.perch); e.kind != os::EntryKind::own_folder) {
    os::write_stderr(fmt::format("vek: cannot ask {} to stop: {} {}\n", id,
                                 os::path_lossy(at.perch), e.why.empty() ? "is gone" : e.why));
    return 1;
  }
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::min<uint64_t>(wait_secs, 1ull << 31));
  while (still_running()) {
    if (std::chrono::steady_clock::now() >= until) {
      // Not obeyed in time: the request goes, so that the agent does not end later, unasked.
      if (vekery::withdraw_stop(at)) {
        os::write_stderr(fmt::format("vek: agent {} did not stop within {} s\n", id, wait_secs));
        return 1;
      }
      // It took the request at the last moment, and is ending.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (!still_running()) break;
      os::write_stderr(fmt::format("vek: agent {} is ending, but had not within {} s\n", id,
                                   wait_secs));
      return 1;
    }
    // Asked again whenever the marker is gone while the agent runs: another requester that
    // gave up may have taken it back.
    if (auto r = vekery::request_stop(at); !r) {
      os::write_stderr(fmt::format("vek: cannot ask {} to stop: {}\n", id, r.error()));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  os::write_stdout(fmt::format("stopped {}\n", id));
  return 0;
}

int set_host_busy(const std::string& id, bool busy) {
  const vekery::AgentPaths at = vekery::agent_paths(vekery::home_path(), id);
  const char* state = busy ? "busy" : "idle";
  auto fail = [&](const std::string& why) {
    os::write_stderr(fmt::format("vek: the host of {} is not marked {}: {}\n", id, state, why));
    return 1;
  };
  // Into the agent's own folder only (made when the agent has not run yet), never through a
  // link planted in its place.
  for (const fs::path& folder : {at.vekery, at.perch})
    if (auto made = vekery::own_folder(folder); !made) return fail(describe(made.error()));
  std::error_code ec;
  // A marker that is there already (whatever it is: the agent only asks whether it is there)
  // needs no writing.
  const auto mark = [](const fs::path& marker) -> Result<> {
    if (os::look_at(marker).kind != os::EntryKind::missing) return {};
    return os::write_in_place(marker, "");
  };
  if (!busy) {
    // The idle marker first: an agent that sees the busy mark go finds it there.
    if (auto r = mark(at.idle); !r) return fail(describe(r.error()));
    if (!fs::remove(at.busy, ec) && ec) return fail(ec.message());
    return 0;
  }
  if (auto r = mark(at.busy); !r) return fail(describe(r.error()));
  // An agent of an older version knows only the idle marker.
  fs::remove(at.idle, ec);
  // A batch the agent began before the mark ends before this returns: from then on nothing is
  // printed until `vek idle`.
  auto lock = os::FileLock::acquire_for(at.print_lock, kPrintingWait);
  if (!lock)
    os::write_stderr(fmt::format(
        "vek: the host of {} is marked busy, but {}; that batch may still be printed\n", id,
        lock.error().kind == ErrorKind::locked
            ? fmt::format("its print lock has been held for {} s (by the agent printing a "
                          "batch that is not read, or by another process)",
                          std::chrono::duration_cast<std::chrono::seconds>(kPrintingWait).count())
            : "whether the agent is printing cannot be known: " + describe(lock.error())));
  return 0;
}

int forget(const std::string& id, bool yes) {
  const vekery::AgentPaths at = vekery::agent_paths(vekery::home_path(), id);
  if (liveness(id, at).running) {
    os::write_stderr(
        fmt::format("vek: agent {} is running; stop it first (vek stop {})\n", id, id));
    return 1;
  }
  const os::Entry perch = os::look_at(at.perch), pulse = os::look_at(at.pulse);
  if (perch.kind == os::EntryKind::missing && pulse.kind == os::EntryKind::missing) {
    os::write_stderr(fmt::format("vek: no agent {} here\n", id));
    return 1;
  }
  // Nothing is removed through a link, or from what another user owns.
  for (const auto& [entry, path, kind] :
       {std::tuple{perch, at.perch, os::EntryKind::own_folder},
        std::tuple{pulse, at.pulse, os::EntryKind::own_file}})
    if (entry.kind != os::EntryKind::missing && entry.kind != kind) {
      os::write_stderr(fmt::format("vek: {} is not forgotten: {} {}\n", id,
                                   os::path_lossy(path), entry.why.empty() ? "is not its own"
                                                                           : entry.why));
      return 1;
    }
  size_t alarms = 0;
  if (auto read = new_alarm::read_alarms(at.pulse)) alarms = read->size();
  int64_t messages = 0;
  std::error_code ec;
  if (fs::exists(at.spool, ec))
    if (auto n = spool::count_pending(id, at.vekery)) messages = *n;
  const std::string what =
      fmt::format("{} alarm{} and {} waiting message{}", alarms, alarms == 1 ? "" : "s", messages,
                  messages == 1 ? "" : "s");
  if (!yes) {
    if (!os::interactive()) {
      os::write_stderr(fmt::format(
          "vek: forgetting {} removes its {}; add --yes to go on (see 'vek --help')\n", id,
          what));
      return kUsageError;
    }
    os::write_stderr(fmt::format("Forget agent {} and its {}? [y/N] ", id, what));
    const std::string answer = text::ascii_lower(os::read_stdin_line(16).value_or(""));
    if (answer != "y" && answer != "yes") {
      os::write_stderr("vek: nothing forgotten\n");
      return 1;
    }
  }
  // Held while its folder is emptied: an agent of this id that starts meanwhile waits for it,
  // and one that runs already holds it.
  std::optional<os::FileLock> agent_lock;
  if (perch.kind == os::EntryKind::own_folder) {
    auto lock = os::FileLock::acquire_for(at.lock, std::chrono::milliseconds(0));
    if (!lock) {
      os::write_stderr(fmt::format("vek: {} is not forgotten: {}\n", id,
                                   lock.error().kind == ErrorKind::locked
                                       ? "an agent of this id has just started"
                                       : describe(lock.error())));
      return 1;
    }
    agent_lock.emplace(std::move(*lock));
  }
  if (pulse.kind == os::EntryKind::own_file) {
    auto lock = os::FileLock::acquire_for(at.pulse_lock, new_alarm::kScheduleLockWait);
    if (!lock || !fs::remove(at.pulse, ec)) {
      os::write_stderr(fmt::format("vek: {} is not forgotten: its pulse file {} cannot be "
                                   "removed: {}\n",
                                   id, os::path_lossy(at.pulse),
                                   lock ? ec.message() : describe(lock.error())));
      return 1;
    }
  }
  // The spare the agent rewrote its pulse file through holds an older version of its alarms.
  if (const fs::path spare = new_alarm::doc::spare_path_for(at.pulse);
      os::look_at(spare).kind == os::EntryKind::own_file)
    fs::remove(spare, ec);
  fs::remove(at.pulse_lock, ec);
  (void)registry::unregister_agent(id, at.vekery);
  if (agent_lock) {
    std::vector<fs::path> inside;
    for (const auto& e : fs::directory_iterator(at.perch, ec))
      if (e.path() != at.lock) inside.push_back(e.path());
    for (const auto& p : inside) fs::remove_all(p, ec);  // a link goes, never what it names
    agent_lock.reset();
    fs::remove_all(at.perch, ec);
    if (ec || os::look_at(at.perch).kind != os::EntryKind::missing) {
      os::write_stderr(fmt::format("vek: {} is forgotten in part: {} cannot be removed: {}\n",
                                   id, os::path_lossy(at.perch), ec.message()));
      return 1;
    }
  }
  os::write_stdout(fmt::format("forgot {} ({})\n", id, what));
  return 0;
}

}  // namespace kiv::cli
