// vek: the agent program.
//   vek poll <id> [mode] [--fresh] [--live] [--psyche] [--interval-ms N] [--timeout-secs N]
//            [--session-id S] [--once]
//   vek schedule <id> <when> <message>
//   vek send <target> <body> [--from <id>]
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/protocol.hpp"
#include "common/vekery.hpp"
#include "vek/new_alarm.hpp"
#include "vek/poll.hpp"

namespace {

constexpr int kUsageError = 2;

// Epoch seconds, or "+N" for N seconds from now.
std::optional<int64_t> parse_when(const std::string& when) {
  const bool relative = when.starts_with('+');
  const std::string_view digits = relative ? std::string_view(when).substr(1) : when;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    return std::nullopt;
  if (!relative) return v;
  int64_t out = 0;
  if (v < 0 || __builtin_add_overflow(kiv::new_alarm::now_secs(), v, &out)) return std::nullopt;
  return out;
}

int run(std::vector<std::string> args) {
  CLI::App app{"vek: the kiv agent"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show help for every command");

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
  poll_cmd->add_flag("--fresh", fresh, "Skip the duplicate check and set the perch up anew");
  poll_cmd->add_flag("--live", live, "Run in the live state");
  poll_cmd->add_flag("--psyche", psyche, "Run in the psyche state (wins over --live)");
  poll_cmd->add_option("--interval-ms", interval_ms, "Longest single wait, in milliseconds")
      ->capture_default_str();
  poll_cmd->add_option("--timeout-secs", timeout_secs, "End with PULSE_TRIGGER after this long");
  poll_cmd->add_option("--session-id", session_id, "Session id for the record");
  poll_cmd->add_flag("--once", once, "End after the first delivered batch");
  poll_cmd->add_option("--spool-timeout-ms", spool_timeout_ms)->group("");  // for tests
  bool no_watch = false;
  poll_cmd->add_flag("--no-watch", no_watch)->group("");  // for tests: wake on the interval alone
  bool stats = false;
  poll_cmd->add_flag("--stats", stats)->group("");  // for benchmarks: "[STATS] turns=N" at the end

  // schedule
  auto* schedule_cmd = app.add_subcommand("schedule", "Append an alarm to an agent's pulse file");
  std::string sched_id, when, message;
  schedule_cmd->add_option("id", sched_id, "Agent id")->required();
  schedule_cmd->add_option("when", when, "Epoch seconds, or +N for N seconds from now")->required();
  schedule_cmd->add_option("message", message, "Alarm text")->required();
  // For load tests: N alarms "<message>-<i>", each reported on stdout once it is written.
  uint64_t count = 0;
  schedule_cmd->add_option("--count", count)->group("");

  // send
  auto* send_cmd = app.add_subcommand("send", "Send a message to an agent");
  std::string target, body, from;
  send_cmd->add_option("target", target, "Agent id of the recipient")->required();
  send_cmd->add_option("body", body, "Message text")->required();
  send_cmd->add_option("--from", from, "Sender's agent id");

  try {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    kiv::os::write_stderr(fmt::format("vek: {} (see 'vek --help')\n", e.what()));
    return kUsageError;
  }

  // Agent ids become path components; refuse those that cannot be one before anything runs.
  std::vector<std::string> ids;
  if (*poll_cmd) ids = {id};
  if (*schedule_cmd) ids = {sched_id};
  if (*send_cmd) ids = from.empty() ? std::vector{target} : std::vector{target, from};
  for (const auto& agent : ids) {
    if (auto problem = kiv::vekery::agent_id_problem(agent)) {
      kiv::os::write_stderr(fmt::format("vek: invalid agent id '{}': {}\n", agent, *problem));
      return kUsageError;
    }
  }

  if (*poll_cmd) {
    kiv::poll::PollTuning tuning;
    tuning.spool_timeout = std::chrono::milliseconds(std::min<uint64_t>(spool_timeout_ms, 1ull << 40));
    uint64_t turns = 0;
    if (stats) tuning.turns = &turns;
    tuning.watch = !no_watch;
    const int code = kiv::poll::poll(id, mode, fresh, live, psyche, interval_ms, session_id,
                                     timeout_secs, once, tuning);
    if (stats) kiv::os::write_stderr(fmt::format("[STATS] turns={}\n", turns));
    return code;
  }
  if (*schedule_cmd) {
    auto epoch = parse_when(when);
    if (!epoch) {
      kiv::os::write_stderr(
          fmt::format("vek: invalid time '{}': expected epoch seconds or +N\n", when));
      return kUsageError;
    }
    auto schedule = [&](const std::string& text) {
      auto r = kiv::new_alarm::schedule_alarm_checked(sched_id, *epoch, text);
      if (!r) kiv::os::write_stderr(fmt::format("vek: alarm not scheduled: {}\n", r.error()));
      return r.has_value();
    };
    if (count == 0) return schedule(message) ? 0 : 1;
    for (uint64_t i = 0; i < count; ++i) {
      const std::string text = fmt::format("{}-{}", message, i);
      if (!schedule(text)) return 1;
      kiv::os::write_stdout(fmt::format("scheduled {}\n", text));
    }
    return 0;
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
  try {
    return run(kiv::os::command_line_arguments(argc, argv));
  } catch (const kiv::Fatal& e) {
    kiv::os::write_stderr(fmt::format("{}\n", e.what()));
    return 1;
  }
}
