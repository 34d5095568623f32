// vek: the agent program.
//   vek poll <id> [mode] [--fresh] [--live] [--psyche] [--interval-ms N] [--timeout-secs N]
//            [--session-id S] [--once]
//   vek schedule <id> <when> <message | -> [--every PERIOD] [--on DAYS] [--allow-past] [--dry-run]
//                [--json]
//   vek alarms [<id>] [--json]
//   vek cancel <id> (<alarm-id> | --match TEXT | --all) [--json]
//   vek snooze <id> <alarm-id> <when> [--allow-past]
//   vek agents [--json]
//   vek forget <id> [--yes]
//   vek stop <id> [--wait-secs N]
//   vek idle <id>
//   vek busy <id>
//   vek send <target> <body | -> [--from <id>]
//   vek completion bash|zsh|fish
//   vek --version
#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/os/utf.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/cli_doc.hpp"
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
  // What was typed is repeated in the line: shown, never obeyed by the terminal (an escape
  // sequence in an argument stays text), and as UTF-8.
  kiv::os::write_stderr(
      fmt::format("vek: {} (see 'vek --help')\n", kiv::text::escape_controls(what)));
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
  if (!kiv::os::valid_utf8(*in)) {
    kiv::os::write_stderr(fmt::format("vek: the {} on standard input is not UTF-8 text\n", what));
    return std::nullopt;
  }
  return std::move(*in);
}

// Steps from one word to another (insertions, deletions, substitutions, swaps of neighbours).
size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// "unknown command 'pol' (did you mean 'poll'?)": the nearest command within two steps, or one
// that the word begins.
std::string unknown_command(const std::string& word, const std::vector<std::string>& commands) {
  std::string best;
  size_t best_steps = 3;
  for (const auto& c : commands) {
    const size_t steps = word.size() >= 2 && c.starts_with(word) ? 1 : distance(word, c);
    if (steps < best_steps) best = c, best_steps = steps;
  }
  std::string line = fmt::format("unknown command '{}'", word);
  if (!best.empty()) line += fmt::format(" (did you mean '{}'?)", best);
  return line;
}

// An option's value that is a whole number, 0 or more: one short line when it is not.
CLI::Validator whole_number(const char* unit) {
  return CLI::Validator(
      [unit](std::string& v) -> std::string {
        const bool digits = !v.empty() && v.size() <= 18 &&
                            v.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string() : fmt::format("'{}' is not a whole number of {} (0 or more)", v, unit);
      },
      "");
}

int run(std::vector<std::string> args) {
  CLI::App app{"vek: the kiv agent", "vek"};
  app.footer("vek help [command] shows this help, or a command's.");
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
                     "Take the id over: a running agent of the id is asked to stop, as vek stop "
                     "does (what waits for it is kept), and this one starts once it has ended "
                     "(DUPLICATE, exit 1, if it does not within 10 s)");
  poll_cmd->add_flag("--live", live, "Run in the live state");
  poll_cmd->add_flag("--psyche", psyche, "Run in the psyche state (wins over --live)");
  poll_cmd->add_option("--interval-ms", interval_ms, "Longest single wait, in milliseconds")
      ->check(whole_number("milliseconds"))
      ->capture_default_str();
  poll_cmd->add_option("--timeout-secs", timeout_secs, "End with PULSE_TRIGGER after this long");
  poll_cmd->add_option("--session-id", session_id, "Session id for the record");
  poll_cmd->add_flag("--once", once, "End after the first delivered batch");
  poll_cmd->add_option("--spool-timeout-ms", spool_timeout_ms)->group("");  // for tests
  uint64_t takeover_wait_ms = 10000;
  poll_cmd->add_option("--takeover-wait-ms", takeover_wait_ms)->group("");  // for tests
  bool no_watch = false;
  poll_cmd->add_flag("--no-watch", no_watch)->group("");  // for tests: wake on the interval alone
  bool watch_by_looks = false;
  // For tests: watch as when the system gives no inotify instance (a user's 129th agent).
  poll_cmd->add_flag("--watch-by-looks", watch_by_looks)->group("");
  bool stats = false;
  // For benchmarks and tests: "[STATS] turns=N reloads=M full_turns=K notices=W" at the end.
  poll_cmd->add_flag("--stats", stats)->group("");

  // schedule
  auto* schedule_cmd = app.add_subcommand("schedule", "Append an alarm to an agent's pulse file");
  std::string sched_id, when, message;
  schedule_cmd->add_option("id", sched_id, "Agent id")->required();
  schedule_cmd
      ->add_option("when", when,
                   "+90s, +5m, +1h30m, +1w or now + 5 minutes from now; 18:00, 9am or 6:30pm "
                   "for the next time the clock shows it; today 18:00, tomorrow 9:00, fri "
                   "17:30; 2026-12-24 or 2026-12-24 18:00[:SS] (local, or with Z, +01:00, "
                   "+0100, +01); @N epoch seconds (N alone from 1000000000 on)")
      ->required();
  schedule_cmd->add_option("message", message, "Alarm text; - reads it from standard input")
      ->required();
  bool allow_past = false;
  schedule_cmd->add_flag("--allow-past", allow_past,
                         "Take a time more than a minute in the past (the alarm fires at once)");
  std::optional<std::string> every_text, on_text;
  schedule_cmd->add_option("--every", every_text,
                           "Repeat: 90s, 5m, 1h30m are fixed periods; 1d, 2d, 1w follow the "
                           "local calendar (the same clock time, daylight saving or not)");
  schedule_cmd->add_option("--on", on_text,
                           "Repeat every week on these days at the time of <when>: mon-fri, "
                           "sat,sun, weekdays, weekends");
  bool dry_run = false;
  schedule_cmd->add_flag("--dry-run", dry_run,
                         "Show when it would fire (and how it repeats); schedule nothing");
  bool sched_json = false;
  schedule_cmd->add_flag("--json", sched_json, "Print the alarm as a JSON object");
  std::optional<int64_t> now_override;
  schedule_cmd->add_option("--now", now_override)->group("");  // for tests: the time taken as now
  // For load tests: N alarms "<message>-<i>", each reported on stdout once it is written.
  uint64_t count = 0;
  schedule_cmd->add_option("--count", count)->group("");

  // alarms, cancel, snooze, agents, forget, stop
  auto* alarms_cmd =
      app.add_subcommand("alarms", "List the pending alarms of an agent, or of every agent");
  std::string alarms_id;
  bool alarms_json = false;
  alarms_cmd->add_option("id", alarms_id, "Agent id (none: every agent)");
  alarms_cmd->add_flag("--json", alarms_json, "As a JSON array");
  auto* cancel_cmd = app.add_subcommand("cancel", "Remove pending alarms of an agent");
  std::string cancel_id;
  std::optional<std::string> cancel_alarm, cancel_match;
  bool cancel_all = false;
  cancel_cmd->add_option("id", cancel_id, "Agent id")->required();
  auto* alarm_opt =
      cancel_cmd->add_option("alarm-id", cancel_alarm, "The alarm (or series) with this id");
  auto* match_opt = cancel_cmd->add_option(
      "--match", cancel_match, "Alarms whose message holds TEXT (letters in any case)");
  auto* all_opt = cancel_cmd->add_flag("--all", cancel_all, "Every alarm");
  bool cancel_json = false;
  cancel_cmd->add_flag("--json", cancel_json, "Print the alarms removed as a JSON object");
  match_opt->excludes(all_opt);
  alarm_opt->excludes(all_opt);
  alarm_opt->excludes(match_opt);
  auto* snooze_cmd = app.add_subcommand("snooze", "Move a pending alarm to another time");
  std::string snooze_id, snooze_alarm, snooze_when;
  bool snooze_past = false;
  snooze_cmd->add_option("id", snooze_id, "Agent id")->required();
  snooze_cmd->add_option("alarm-id", snooze_alarm, "The alarm, as vek alarms shows it")
      ->required();
  snooze_cmd->add_option("when", snooze_when, "Its new time, in any form schedule reads")
      ->required();
  snooze_cmd->add_flag("--allow-past", snooze_past, "Take a time more than a minute ago");
  auto* forget_cmd = app.add_subcommand(
      "forget", "Remove an agent that is not running, with its alarms and waiting messages");
  std::string forget_id;
  bool forget_yes = false;
  forget_cmd->add_option("id", forget_id, "Agent id")->required();
  forget_cmd->add_flag("--yes", forget_yes, "Do not ask");
  auto* agents_cmd = app.add_subcommand("agents", "List the agents of the kiv home");
  bool agents_json = false;
  agents_cmd->add_flag("--json", agents_json, "As a JSON array");
  auto* stop_cmd = app.add_subcommand("stop", "Ask a running agent to stop and wait for its end");
  std::string stop_id;
  int64_t wait_secs = 10;
  stop_cmd->add_option("id", stop_id, "Agent id")->required();
  stop_cmd->add_option("--wait-secs", wait_secs, "How long to wait for the end")
      ->check(whole_number("seconds"))
      ->capture_default_str();

  // idle, busy: what the host says of itself
  auto* idle_cmd = app.add_subcommand(
      "idle", "The host is ready for events: the agent prints what waits, and then each at once");
  auto* busy_cmd = app.add_subcommand(
      "busy", "The host is busy: the agent keeps events until vek idle (a batch it is printing "
              "ends before this returns)");
  std::string host_id;
  for (auto* cmd : {idle_cmd, busy_cmd}) cmd->add_option("id", host_id, "Agent id")->required();

  // send
  auto* send_cmd = app.add_subcommand("send", "Send a message to an agent");
  std::string target, body, from;
  send_cmd->add_option("target", target, "Agent id of the recipient")->required();
  send_cmd->add_option("body", body, "Message text; - reads it from standard input")->required();
  send_cmd->add_option("--from", from, "Sender's agent id");
  auto* completion_cmd =
      app.add_subcommand("completion", "Print a shell completion script (bash, zsh or fish)");
  std::string shell;
  completion_cmd->add_option("shell", shell, "The shell: bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kiv::cli::kShells),
                                                     std::end(kiv::cli::kShells))));
  // For the completion scripts and the build: the agent ids, and the manual page.
  auto* ids_cmd = app.add_subcommand("__ids")->group("");
  auto* man_cmd = app.add_subcommand("__man")->group("");

  // `vek help [command]`, and a first word that is no command, before the parser says only
  // that a command is required.
  std::vector<std::string> commands;
  for (const auto* sub : app.get_subcommands([](CLI::App*) { return true; }))
    if (!sub->get_group().empty()) commands.push_back(sub->get_name());
  if (args.size() >= 2 && args[1] == "help") {
    if (args.size() == 2) {
      kiv::os::write_stdout(app.help());
      return 0;
    }
    if (args.size() == 3 && std::find(commands.begin(), commands.end(), args[2]) != commands.end()) {
      kiv::os::write_stdout(app.get_subcommand(args[2])->help("vek"));
      return 0;
    }
    return usage(args.size() == 3 ? unknown_command(args[2], commands)
                                  : std::string("help takes one command at most"));
  }
  if (args.size() >= 2 && !args[1].starts_with('-') && args[1] != "__ids" && args[1] != "__man" &&
      std::find(commands.begin(), commands.end(), args[1]) == commands.end())
    return usage(unknown_command(args[1], commands));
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
  if (*alarms_cmd && !alarms_id.empty()) ids = {alarms_id};
  if (*cancel_cmd) ids = {cancel_id};
  if (*snooze_cmd) ids = {snooze_id};
  if (*forget_cmd) ids = {forget_id};
  if (*stop_cmd) ids = {stop_id};
  if (*idle_cmd || *busy_cmd) ids = {host_id};
  for (const auto& agent : ids)
    if (auto problem = kiv::vekery::agent_id_problem(agent))
      return usage(fmt::format("invalid agent id '{}': {}", agent, *problem));

  if (*cancel_cmd && !cancel_all && !cancel_match && !cancel_alarm)
    return usage("cancel needs an alarm id, --match TEXT or --all");
  if (cancel_match && cancel_match->empty())
    return usage("--match needs a text: an empty one would match every alarm (use --all)");
  const int64_t now = now_override.value_or(kiv::new_alarm::now_secs());
  // The time of a new alarm, or why it cannot be taken (written; none).
  auto time_of = [&](const std::string& text, bool past_ok,
                     const char* refused = "alarm not scheduled") -> std::optional<int64_t> {
    auto epoch = kiv::when::parse_when(text, now);
    if (!epoch) {
      usage(fmt::format("invalid time '{}': {}; expected {}", text, epoch.error(),
                        kiv::when::kWhenForms));
      return std::nullopt;
    }
    if (auto past = kiv::when::refuse_past(*epoch, now, past_ok); !past) {
      usage(fmt::format("{}: {}", refused, past.error()));
      return std::nullopt;
    }
    return *epoch;
  };
  // Every command checks the home before it reads or writes anything in it; those that only
  // read (or change what is already there) make nothing when it does not exist.
  if (*completion_cmd) {
    kiv::os::write_stdout(*kiv::cli::completion_script(app, shell));
    return 0;
  }
  if (*man_cmd) {
    kiv::os::write_stdout(kiv::cli::man_page(app));
    return 0;
  }
  if (*alarms_cmd || *cancel_cmd || *snooze_cmd || *agents_cmd || *stop_cmd || *forget_cmd ||
      *ids_cmd)
    (void)kiv::vekery::existing_home();
  else if ((*schedule_cmd && !dry_run) || *send_cmd || *idle_cmd || *busy_cmd)
    (void)kiv::vekery::home_dir();
  if (*alarms_cmd)
    return alarms_id.empty() ? kiv::cli::list_all_alarms(alarms_json)
                             : kiv::cli::list_alarms(alarms_id, alarms_json);
  if (*cancel_cmd)
    return kiv::cli::cancel(cancel_id, {cancel_alarm, cancel_all ? std::nullopt : cancel_match},
                            cancel_json);
  if (*snooze_cmd) {
    auto epoch = time_of(snooze_when, snooze_past, "not snoozed");
    if (!epoch) return kUsageError;
    return kiv::cli::snooze(snooze_id, snooze_alarm, *epoch);
  }
  if (*agents_cmd) return kiv::cli::list_agents(agents_json);
  if (*ids_cmd) return kiv::cli::print_agent_ids();
  if (*forget_cmd) return kiv::cli::forget(forget_id, forget_yes);
  if (*stop_cmd) return kiv::cli::stop(stop_id, static_cast<uint64_t>(wait_secs));
  if (*idle_cmd || *busy_cmd) return kiv::cli::set_host_busy(host_id, busy_cmd->parsed());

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
    tuning.watch_by_looks = watch_by_looks;
    tuning.takeover_wait =
        std::chrono::milliseconds(std::min<uint64_t>(takeover_wait_ms, 1ull << 40));
    const int code = kiv::poll::poll(id, mode, fresh, live, psyche, interval_ms, session_id,
                                     timeout_secs, once, tuning);
    if (stats)
      kiv::os::write_stderr(
          fmt::format("[STATS] turns={} reloads={} full_turns={} notices={}\n", counted.turns,
                      counted.reloads, counted.full_turns, counted.notices));
    return code;
  }
  if (*schedule_cmd) {
    auto epoch = time_of(when, allow_past);
    if (!epoch) return kUsageError;
    std::optional<int64_t> every;
    std::optional<kiv::when::Calendar> calendar;
    if (every_text) {
      auto period = kiv::when::parse_period(*every_text);
      if (!period)
        return usage(fmt::format("invalid period '{}': {}; expected a fixed period as 90s, 5m, "
                                 "1h30m or plain seconds, or a calendar one as 1d, 2d, 1w",
                                 *every_text, period.error()));
      if (auto* fixed = std::get_if<kiv::when::FixedPeriod>(&*period))
        every = fixed->seconds;
      else
        calendar = std::get<kiv::when::Calendar>(*period);
    }
    if (on_text) {
      auto days = kiv::when::parse_weekdays(*on_text);
      if (!days) return usage(fmt::format("invalid --on '{}': {}", *on_text, days.error()));
      if (every || (calendar && calendar->n != 1))
        return usage("--on repeats every week on its days: it goes with no --every, or with "
                     "--every 1d or 1w");
      calendar = kiv::when::Calendar{.n = 1, .weeks = false, .days = *days, .at = 0};
    }
    if (calendar) {
      auto first = kiv::when::first_on_calendar(*calendar, *epoch);
      if (!first) return usage("alarm not scheduled: its first day is after the year 9999");
      *epoch = *first;
    }
    kiv::new_alarm::Alarm alarm{.epoch = *epoch, .every = every, .calendar = calendar};
    if (dry_run) {
      alarm.message = message;
      return kiv::cli::print_alarm(sched_id, alarm, std::nullopt, sched_json);
    }
    if (message == "-") {
      auto text = stdin_text("alarm text", kiv::os::kMaxReadBytes);
      if (!text) return 1;
      message = std::move(*text);
    }
    auto schedule = [&](const std::string& text) {
      auto r = kiv::new_alarm::schedule_alarm_checked(sched_id, *epoch, text, every, calendar);
      if (!r) kiv::os::write_stderr(fmt::format("vek: alarm not scheduled: {}\n", r.error()));
      return r ? *r : std::string();
    };
    if (count == 0) {
      const std::string made = schedule(message);
      if (made.empty()) return 1;
      alarm.message = message;
      return kiv::cli::print_alarm(sched_id, alarm, made, sched_json);
    }
    for (uint64_t i = 0; i < count; ++i) {
      const std::string text = fmt::format("{}-{}", message, i);
      if (schedule(text).empty()) return 1;
      kiv::os::write_stdout(fmt::format("scheduled {}\n", text));
    }
    return 0;
  }
  if (body == "-") {
    auto text = stdin_text("message", kiv::protocol::MAX_MESSAGE_BYTES);
    if (!text) return 1;
    body = std::move(*text);
  }
  // A target that has never run here is likely a typo; the message still waits for it (an
  // agent may start later), but the sender hears of it.
  const kiv::vekery::AgentPaths target_at =
      kiv::vekery::agent_paths(kiv::vekery::home_path(), target);
  const bool never_ran = kiv::os::look_at(target_at.info).kind == kiv::os::EntryKind::missing;
  auto sent = kiv::protocol::send_message_checked(target, from, body);
  if (!sent) {
    kiv::os::write_stderr(fmt::format("vek: message not sent: {}\n", sent.error()));
    return 1;
  }
  if (never_ran)
    kiv::os::write_stderr(fmt::format(
        "vek: no agent {} has ever run here; the message waits in its spool for one that "
        "starts later (check the id: vek agents lists those known)\n",
        target));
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
