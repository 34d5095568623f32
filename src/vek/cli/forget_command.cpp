// vek forget <id> [--yes]: an agent that is not running, with its alarms and waiting messages.
#include <fmt/format.h>

#include <memory>
#include <tuple>

#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/alarms/pulse_doc.hpp"
#include "vek/cli/command.hpp"
#include "vek/cli/home_view.hpp"

namespace kiv::cli {
namespace {
namespace fs = std::filesystem;

// Goes from what changes nothing to what cannot be undone: refusals, then the counts and the
// question, then the pulse file, the registry entry and last the folder. If the folder cannot be
// removed completely, a later run can still find it and go on. Gives 0 when done, 1 when refused,
// declined or failed, and kUsageError when it would have to ask but cannot.
int forget(const vekery::AgentPaths& at, bool yes) {
  const std::string& id = at.id;
  // An early answer only: the agent may start while the question waits, which the agent lock
  // further down catches when there is a folder.
  if (liveness(at).running) {
    os::write_stderr(
        fmt::format("vek: agent {} is running; stop it first (vek stop {})\n", id, id));
    return 1;
  }
  // Either one is enough to go on: an id may have alarms and no folder, or a folder and no alarms.
  const os::Entry perch = os::look_at(at.perch), pulse = os::look_at(at.pulse);
  if (perch.kind == os::EntryKind::missing && pulse.kind == os::EntryKind::missing) {
    os::write_stderr(fmt::format("vek: no agent {} here\n", id));
    return 1;
  }
  // Nothing is removed through a link, or from what another user owns.
  for (const auto& [entry, path, kind] : {std::tuple{perch, at.perch, os::EntryKind::own_folder},
                                          std::tuple{pulse, at.pulse, os::EntryKind::own_file}})
    if (entry.kind != os::EntryKind::missing && entry.kind != kind) {
      os::write_stderr(fmt::format("vek: {} is not forgotten: {} {}\n", id, os::path_lossy(path),
                                   entry.why.empty() ? "is not its own" : entry.why));
      return 1;
    }
  // The counts only feed the question and the closing line. One that cannot be read stays 0 and
  // does not stop the command.
  size_t alarms = 0;
  if (auto read = new_alarm::read_alarms(at.pulse)) alarms = read->size();
  int64_t messages = 0;
  std::error_code ec;
  if (fs::exists(at.spool, ec))
    if (auto n = spool::count_pending(id, at.vekery)) messages = *n;
  const std::string what = fmt::format("{} alarm{} and {} waiting message{}", alarms,
                                       alarms == 1 ? "" : "s", messages, messages == 1 ? "" : "s");
  if (!yes) {
    if (!os::interactive()) {
      os::write_stderr(fmt::format(
          "vek: forgetting {} removes its {}; add --yes to go on (see 'vek --help')\n", id, what));
      return kUsageError;
    }
    os::write_stderr(fmt::format("Forget agent {} and its {}? [y/N] ", id, what));
    // No line at all counts as an empty answer, and so as no; only y or yes, in either case, goes
    // on.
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
    // Does not wait: a running agent keeps this lock, so waiting would gain nothing.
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
    // Held only to the end of this block, so it is let go before the lock file itself is removed
    // below. This one is waited for, up to kScheduleLockWait.
    auto lock = os::FileLock::acquire_for(at.pulse_lock, new_alarm::kScheduleLockWait);
    if (!lock || !fs::remove(at.pulse, ec)) {
      os::write_stderr(
          fmt::format("vek: {} is not forgotten: its pulse file {} cannot be "
                      "removed: {}\n",
                      id, os::path_lossy(at.pulse), lock ? ec.message() : describe(lock.error())));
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
    // The entries are gathered first so that nothing is deleted from a folder still being walked.
    // The lock file is left out because the lock is held until the rest has been dealt with.
    std::vector<fs::path> inside;
    for (const auto& e : fs::directory_iterator(at.perch, ec))
      if (e.path() != at.lock) inside.push_back(e.path());
    for (const auto& p : inside) fs::remove_all(p, ec);  // a link goes, never what it names
    // Let go only now, so that the last remove_all can take the lock file along with the folder.
    agent_lock.reset();
    fs::remove_all(at.perch, ec);
    // `ec` tells of the last remove_all alone: an entry that resisted in the loop matters only if
    // the folder still cannot go.
    if (ec || os::look_at(at.perch).kind != os::EntryKind::missing) {
      os::write_stderr(fmt::format("vek: {} is forgotten in part: {} cannot be removed: {}\n", id,
                                   os::path_lossy(at.perch), ec.message()));
      return 1;
    }
  }
  os::write_stdout(fmt::format("forgot {} ({})\n", id, what));
  return 0;
}

}  // namespace

Command forget_command(CLI::App& app) {
  struct Options {
    std::string id;
    bool yes = false;
  };
  // Filled in by the parser and read by the lambdas, whose copies of the pointer keep it alive
  // after this function returns.
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand(
      "forget", "Remove an agent that is not running, with its alarms and waiting messages");
  cmd->add_option("id", o->id, "Agent id")->required();
  cmd->add_flag("--yes", o->yes, "Do not ask");
  Command c;
  c.app = cmd;
  c.note_unknown_agent = false;  // "no agent ... here" is its own answer
  c.ids = [o] { return std::vector<std::string>{o->id}; };
  c.home = [] { return std::optional(vekery::HomeUse::read); };
  // The id has been through the check on `ids` by now, so the paths are built from something that
  // can be an id.
  c.run = [o](const fs::path& home) { return forget(vekery::agent_paths(home, o->id), o->yes); };
  return c;
}

}  // namespace kiv::cli
