// vek stop <id> [--wait-secs N]
#include <fmt/format.h>

#include <memory>
#include <thread>

#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "vek/cli/command.hpp"
#include "vek/cli/home_view.hpp"

namespace kiv::cli {
namespace {

int stop(const vekery::AgentPaths& at, uint64_t wait_secs) {
  const std::string& id = at.id;
  const Liveness live = liveness(at);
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
      os::write_stderr(
          fmt::format("vek: agent {} is ending, but had not within {} s\n", id, wait_secs));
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
  // A request asked again just before the end stays unread: taken back, so that nothing is
  // left behind for the next agent of the id to find.
  (void)vekery::withdraw_stop(at);
  os::write_stdout(fmt::format("stopped {}\n", id));
  return 0;
}

}  // namespace

Command stop_command(CLI::App& app) {
  struct Options {
    std::string id;
    int64_t wait_secs = 10;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("stop", "Ask a running agent to stop and wait for its end");
  cmd->add_option("id", o->id, "Agent id")->required();
  cmd->add_option("--wait-secs", o->wait_secs, "How long to wait for the end")
      ->check(whole_number("seconds"))
      ->capture_default_str();
  Command c;
  c.app = cmd;
  c.ids = [o] { return std::vector<std::string>{o->id}; };
  c.home = [] { return std::optional(vekery::HomeUse::read); };
  c.run = [o](const std::filesystem::path& home) {
    return stop(vekery::agent_paths(home, o->id), static_cast<uint64_t>(o->wait_secs));
  };
  return c;
}

}  // namespace kiv::cli
