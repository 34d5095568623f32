// vek: the agent program.
//   vek poll <id> [mode] [--fresh] [--live] [--psyche] [--interval-ms N] [--timeout-secs N]
//            [--session-id S] [--once]
//   vek schedule <id> <when> <message | -> [--every DURATION]
//   vek alarms <id> [--json]
//   vek cancel <id> (--match TEXT | --all)
//   vek agents [--json]
//   vek stop <id> [--wait-secs N]
//   vek send <target> <body | -> [--from <id>]
//   vek --version
#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/commands.hpp"
#include "vek/new_alarm.hpp"
#include "vek/poll.hpp"
#include "vek/when.hpp"

namespace {

using kiv::cli::kUsageError;

// The process was started without a standard output: an agent's events would reach nobody.
bool stdout_closed = false;
// Or without a standard input: there is no text to read for "-".
bool stdin_closed = false;

int usage(const std::string& what) {
  kiv::os::write_stderr(fmt::format("vek: {} (see 'vek --help')\n", what));
  return kUsageError;
}

// The text given as "-": all of standard input, less one final line break (what `echo` and a
// here-document add). It never shows on a command line, where every user's `ps` sees it, and
// has no length limit but the message's own. None, with the reason written, when it cannot be
// had or is not UTF-8.
std::optional<std::string> stdin_text(const char* what, size_t limit) {
  auto in = stdin_closed ? kiv::Result<std::string>(std::unexpected(kiv::Error("it is closed")))
                         : kiv::os::read_stdin(limit);
  if (!in) {
    kiv::os::write_stderr(
        fmt::format("vek: cannot read the {} from standard input: {}\n", what, in.error()));
    return std::nullopt;
  }
  if (in->ends_with('\n')) in->pop_back();
  if (in->ends_with('\r')) in->pop_back();
  if (!kiv::text::valid_utf8(*in)) {
    kiv::os::write_stderr(fmt::format("vek: the {} on standard input is not UTF-8 text\n", what));
    return std::nullopt;
  }
  return std::move(*in);
}

int run(std::vector<std::string> args) {
  CLI::App app{"vek: the kiv agent"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("vek ") + kiv::poll::kVersion);
  app.set_help_all_flag("--help-all", "Show help for every command");
  // A message such as "/status" is text, not a Windows-style option.
  app.allow_windows_style_options(false);

  // poll
  auto* poll_cmd = app.add_subcommand("poll", "Run the agent's poll loop");
  std::string id, mode = "listen";
  bool fresh = false, live = false, psyche = false, once = false;
  uint64_t interval_ms = 500;
  std::optional<uint64_t> timeout_secs;
  std::optional<std::string> session_id;
  uint64_t spool_timeout_ms = 300000;
  poll_cmd->add_option("id", id, "Agent id")->required();
  poll_cmd->add_option("mode", mode, "Run-mode text recorded in info.json")->capture_default_str();
  poll_cmd->add_flag("--fresh", fresh,
                     "Set the perch up anew (a running agent of the id still makes this one a "
                     "duplicate: two never share an id)");
  poll_cmd->add_flag("--live", live, "Run in the live state");
  poll_cmd->add_flag("--psyche", psyche, "Run in the psyche state (wins over --live)");
  poll_cmd->add_option("--interval-ms", interval_ms, "Longest single wait, in milliseconds")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  poll_cmd->add_option("--timeout-secs", timeout_secs, "End with PULSE_TRIGGER after this long");
  poll_cmd->add_option("--session-id", session_id, "Session id for the record");
  poll_cmd->add_flag("--once", once, "End after the first delivered batch");
  poll_cmd->add_option("--spool-timeout-ms", spool_timeout_ms)->group("");  // for tests
  bool no_watch = false;
  poll_cmd->add_flag("--no-watch", no_watch)->group("");  // for tests: wake on the interval alone
  bool stats = false;
  poll_cmd->add_flag("--stats", stats)->group("");  // for benchmarks and tests: "[STATS] turns=N reloads=M" at the end

  // schedule
  auto* schedule_cmd = app.add_subcommand("schedule", "Append an alarm to an agent's pulse file");
  std::string sched_id, when, message;
  schedule_cmd->add_option("id", sched_id, "Agent id")->required();
  schedule_cmd
      ->add_option("when", when,
                   "+N, +90s, +5m, +1h30m, +2d from now; 18:00 for the next time the clock "
                   "shows it; 2026-12-24T18:00[:SS] (local, or with Z / +01:00); @N epoch "
                   "seconds (N alone from 1000000000 on)")
      ->required();
  schedule_cmd->add_option("message", message, "Alarm text; - reads it from standard input")
      ->required();
  bool allow_past = false;
  schedule_cmd->add_flag("--allow-past", allow_past,
                         "Take a time more than a minute in the past (the alarm fires at once)");
  std::optional<std::string> every_text;
  schedule_cmd->add_option("--every", every_text, "Repeat with this period: 90s, 5m, 1h30m, 1d");
  // For load tests: N alarms "<message>-<i>", each reported on stdout once it is written.
  uint64_t count = 0;
  schedule_cmd->add_option("--count", count)->group("");

  // alarms, cancel, agents, stop
  auto* alarms_cmd = app.add_subcommand("alarms", "List an agent's pending alarms");
  std::string alarms_id;
  bool alarms_json = false;
  alarms_cmd->add_option("id", alarms_id, "Agent id")->required();
  alarms_cmd->add_flag("--json", alarms_json, "As a JSON array");
  auto* cancel_cmd = app.add_subcommand("cancel", "Remove pending alarms of an agent");
  std::string cancel_id;
  std::optional<std::string> cancel_match;
  bool cancel_all = false;
  cancel_cmd->add_option("id", cancel_id, "Agent id")->required();
  auto* match_opt =
      cancel_cmd->add_option("--match", cancel_match, "Alarms whose message holds TEXT");
  auto* all_opt = cancel_cmd->add_flag("--all", cancel_all, "Every alarm");
  match_opt->excludes(all_opt);
  auto* agents_cmd = app.add_subcommand("agents", "List the agents of the kiv home");
  bool agents_json = false;
  agents_cmd->add_flag("--json", agents_json, "As a JSON array");
  auto* stop_cmd = app.add_subcommand("stop", "Ask a running agent to stop and wait for its end");
  std::string stop_id;
  int64_t wait_secs = 10;
  stop_cmd->add_option("id", stop_id, "Agent id")->required();
  stop_cmd->add_option("--wait-secs", wait_secs, "How long to wait for the end")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  // send
  auto* send_cmd = app.add_subcommand("send", "Send a message to an agent");
  std::string target, body, from;
  send_cmd->add_option("target", target, "Agent id of the recipient")->required();
  send_cmd->add_option("body", body, "Message text; - reads it from standard input")->required();
  send_cmd->add_option("--from", from, "Sender's agent id");

  try {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion&) {
    // Through the agent's own writer: one line feed on every platform.
    kiv::os::write_stdout(std::string("vek ") + kiv::poll::kVersion + "\n");
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }

  // Agent ids become path components; refuse those that cannot be one before anything runs.
  std::vector<std::string> ids;
  if (*poll_cmd) ids = {id};
  if (*schedule_cmd) ids = {sched_id};
  if (*send_cmd) ids = from.empty() ? std::vector{target} : std::vector{target, from};
  if (*alarms_cmd) ids = {alarms_id};
  if (*cancel_cmd) ids = {cancel_id};
  if (*stop_cmd) ids = {stop_id};
  for (const auto& agent : ids)
    if (auto problem = kiv::vekery::agent_id_problem(agent))
      return usage(fmt::format("invalid agent id '{}': {}", agent, *problem));

  if (*cancel_cmd && !cancel_all && !cancel_match)
    return usage("cancel needs --match TEXT or --all");
  // Every command checks the home before it reads or writes anything in it; those that only
  // read (or change what is already there) make nothing when it does not exist.
  if (*alarms_cmd || *cancel_cmd || *agents_cmd || *stop_cmd)
    (void)kiv::vekery::existing_home();
  else if (*schedule_cmd || *send_cmd)
    (void)kiv::vekery::home_dir();
  if (*alarms_cmd) return kiv::cli::list_alarms(alarms_id, alarms_json);
  if (*cancel_cmd) return kiv::cli::cancel(cancel_id, cancel_all ? std::nullopt : cancel_match);
  if (*agents_cmd) return kiv::cli::list_agents(agents_json);
  if (*stop_cmd) return kiv::cli::stop(stop_id, static_cast<uint64_t>(wait_secs));

  if (*poll_cmd) {
    if (stdout_closed) {
      kiv::os::write_stderr(
          "vek: standard output is closed: the agent's events would reach nobody\n");
      return 1;
    }
    kiv::poll::PollTuning tuning;
    tuning.spool_timeout =
        std::chrono::milliseconds(std::min<uint64_t>(spool_timeout_ms, 1ull << 40));
    kiv::poll::PollStats counted;
    if (stats) tuning.stats = &counted;
    tuning.watch = !no_watch;
    const int code = kiv::poll::poll(id, mode, fresh, live, psyche, interval_ms, session_id,
                                     timeout_secs, once, tuning);
    if (stats)
      kiv::os::write_stderr(
          fmt::format("[STATS] turns={} reloads={}\n", counted.turns, counted.reloads));
    return code;
  }
  if (*schedule_cmd) {
    const int64_t now = kiv::new_alarm::now_secs();
    auto epoch = kiv::when::parse_when(when, now);
    if (!epoch)
      return usage(fmt::format("invalid time '{}': {}; expected {}", when, epoch.error(),
                               kiv::when::kWhenForms));
    if (auto past = kiv::when::refuse_past(*epoch, now, allow_past); !past)
      return usage(fmt::format("alarm not scheduled: {}", past.error()));
    std::optional<int64_t> every;
    if (every_text) {
      // At most a century: a longer period would overflow the next occurrence.
      constexpr int64_t kLongestPeriod = int64_t{100} * 366 * 86400;
      auto period = kiv::when::parse_duration(*every_text);
      if (!period || *period < 1 || *period > kLongestPeriod)
        return usage(
            fmt::format("invalid period '{}': expected from one second to 100 years, "
                        "as 90s, 5m, 1h30m, 1d or plain seconds",
                        *every_text));
      every = *period;
    }
    if (message == "-") {
      auto text = stdin_text("alarm text", kiv::os::kMaxReadBytes);
      if (!text) return 1;
      message = std::move(*text);
    }
    auto schedule = [&](const std::string& text) {
      auto r = kiv::new_alarm::schedule_alarm_checked(sched_id, *epoch, text, every);
      if (!r) kiv::os::write_stderr(fmt::format("vek: alarm not scheduled: {}\n", r.error()));
      return r.has_value();
    };
    if (count == 0) {
      if (!schedule(message)) return 1;
      kiv::os::write_stdout(fmt::format("{} {}\n", *epoch, kiv::trace::local_datetime(*epoch)));
      return 0;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const std::string text = fmt::format("{}-{}", message, i);
      if (!schedule(text)) return 1;
      kiv::os::write_stdout(fmt::format("scheduled {}\n", text));
    }
    return 0;
  }
  if (body == "-") {
    auto text = stdin_text("message", kiv::protocol::MAX_MESSAGE_BYTES);
    if (!text) return 1;
    body = std::move(*text);
  }
  auto sent = kiv::protocol::send_message_checked(target, from, body);
  if (!sent) {
    kiv::os::write_stderr(fmt::format("vek: message not sent: {}\n", sent.error()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const kiv::os::ClosedStreams closed = kiv::os::guard_standard_streams();
  stdout_closed = closed.out;
  stdin_closed = closed.in;
  // Whatever goes wrong ends with one line and exit 1, never a terminate.
  try {
    return run(kiv::os::command_line_arguments(argc, argv));
  } catch (const kiv::Fatal& e) {
    kiv::os::write_stderr(fmt::format("{}\n", e.what()));
  } catch (const std::exception& e) {
    kiv::os::write_stderr(fmt::format("vek: {}\n", e.what()));
  } catch (...) {
    kiv::os::write_stderr("vek: an unknown error\n");
  }
  return 1;
}
