// vek idle <id>, vek busy <id>: what the host says of itself. Set whether or not the agent
// runs, and kept across its restarts.
#include <fmt/format.h>

#include <memory>

#include "common/os/files.hpp"
#include "vek/cli/command.hpp"

namespace kiv::cli {
namespace {
namespace fs = std::filesystem;

// How long `vek busy` waits for a batch the agent is printing to end.
constexpr std::chrono::milliseconds kPrintingWait{10000};

int set_host_busy(const vekery::AgentPaths& at, bool busy) {
  const std::string& id = at.id;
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

Command host_command(CLI::App& app, const char* name, const char* about, bool busy) {
  auto id = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(name, about);
  cmd->add_option("id", *id, "Agent id")->required();
  Command c;
  c.app = cmd;
  c.ids = [id] { return std::vector<std::string>{*id}; };
  c.home = [] { return std::optional(vekery::HomeUse::make); };
  c.run = [id, busy](const fs::path& home) {
    return set_host_busy(vekery::agent_paths(home, *id), busy);
  };
  return c;
}

}  // namespace

Command idle_command(CLI::App& app) {
  return host_command(
      app, "idle",
      "The host is ready for events: the agent prints what waits, and then each at once", false);
}

Command busy_command(CLI::App& app) {
  return host_command(app, "busy",
                      "The host is busy: the agent keeps events until vek idle (a batch it is "
                      "printing ends before this returns)",
                      true);
}

}  // namespace kiv::cli
