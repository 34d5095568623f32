// vek poll <id> [mode] [--fresh] [--live] [--psyche] [--interval-ms N] [--timeout-secs N]
//               [--session-id S] [--once]
#include <fmt/format.h>

#include <memory>

#include "common/text.hpp"
#include "vek/cli/command.hpp"
#include "vek/poll/poll.hpp"

namespace kiv::cli {

Command poll_command(CLI::App& app, const Streams& streams) {
  struct Options {
    poll::PollOptions poll;
    uint64_t spool_timeout_ms = 300000;
    uint64_t takeover_wait_ms = 10000;
    bool no_watch = false;
    bool watch_by_looks = false;
    bool stats = false;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("poll", "Run the agent's poll loop");
  cmd->add_option("id", o->poll.id, "Agent id")->required();
  cmd->add_option("mode", o->poll.mode,
                  "Run-mode text recorded in info.json (not the name of an option: 'once' is "
                  "refused, meant as --once)")
      ->capture_default_str();
  cmd->add_flag("--fresh", o->poll.fresh,
                "Take the id over: a running agent of the id is asked to stop, as vek stop "
                "does (what waits for it is kept), and this one starts once it has ended "
                "(DUPLICATE, exit 1, if it does not within 10 s)");
  cmd->add_flag("--live", o->poll.live, "Run in the live state");
  cmd->add_flag("--psyche", o->poll.psyche, "Run in the psyche state (wins over --live)");
  cmd->add_option("--interval-ms", o->poll.interval_ms, "Longest single wait, in milliseconds")
      ->check(whole_number("milliseconds"))
      ->capture_default_str();
  cmd->add_option("--timeout-secs", o->poll.timeout_secs, "End with PULSE_TRIGGER after this long");
  cmd->add_option("--session-id", o->poll.session_id, "Session id for the record");
  cmd->add_flag("--once", o->poll.once, "End after the first delivered batch");
  // Tuning, for hosts that need other figures and for tests that run the long paths quickly.
  cmd->add_option("--spool-timeout-ms", o->spool_timeout_ms,
                  "How long what waits for a busy host is held before it is printed anyway")
      ->check(whole_number("milliseconds"))
      ->capture_default_str();
  cmd->add_option("--takeover-wait-ms", o->takeover_wait_ms,
                  "With --fresh: how long the agent that ran the id has to end")
      ->check(whole_number("milliseconds"))
      ->capture_default_str();
  cmd->add_flag("--no-watch", o->no_watch,
                "Watch no file: each wait ends at the interval (or a connection, an alarm)");
  cmd->add_flag("--watch-by-looks", o->watch_by_looks,
                "Look at every watched name when each wait ends, as without inotify (for file "
                "systems that send no change notifications)");
  cmd->add_flag("--stats", o->stats,
                "At the end, write \"[STATS] turns=N reloads=M full_turns=K notices=W\" on "
                "standard error");
  Command c;
  c.app = cmd;
  c.note_unknown_agent = false;  // a new agent starts so
  c.ids = [o] { return std::vector<std::string>{o->poll.id}; };
  c.check = [o, streams, cmd]() -> std::optional<int> {
    // The word after the id is the run mode, any text the record keeps. An option's name there
    // (`vek poll f once`) was meant as the option: refused, rather than an agent started
    // without it.
    const std::string word = text::ascii_lower(o->poll.mode);
    for (const CLI::Option* opt : cmd->get_options())
      for (const auto& name : opt->get_lnames())
        if (name == word)
          return usage(fmt::format(
              "stray word '{}' after the id (did you mean '--{}'? a word there is the run mode "
              "the agent's record keeps)",
              o->poll.mode, name));
    if (!streams.stdout_closed) return std::nullopt;
    os::write_stderr("vek: standard output is closed: the agent's events would reach nobody\n");
    return 1;
  };
  // The loop's start-up makes and checks the home, as every command that writes does.
  c.home = [] { return std::optional(vekery::HomeUse::make); };
  c.run = [o](const std::filesystem::path& home) {
    poll::PollTuning tuning;
    tuning.spool_timeout =
        std::chrono::milliseconds(std::min<uint64_t>(o->spool_timeout_ms, 1ull << 40));
    poll::PollStats counted;
    if (o->stats) tuning.stats = &counted;
    tuning.watch = !o->no_watch;
    tuning.watch_by_looks = o->watch_by_looks;
    tuning.takeover_wait =
        std::chrono::milliseconds(std::min<uint64_t>(o->takeover_wait_ms, 1ull << 40));
    const int code = poll::poll(home, o->poll, tuning);
    if (o->stats)
      os::write_stderr(fmt::format("[STATS] turns={} reloads={} full_turns={} notices={}\n",
                                   counted.turns, counted.reloads, counted.full_turns,
                                   counted.notices));
    return code;
  };
  return c;
}

}  // namespace kiv::cli
