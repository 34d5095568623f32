// vek alarms [<id>] [--json]
// vek cancel <id> (<alarm-id> | --match TEXT | --all) [--json]
// vek snooze <id> <alarm-id> <when> [--allow-past]
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/text.hpp"
#include "common/trace.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/cli/command.hpp"
#include "vek/cli/home_view.hpp"
#include "vek/cli/output.hpp"
#include "vek/when/when.hpp"

namespace kiv::cli {
namespace {

struct AgentAlarm {
  std::string agent;
  new_alarm::Alarm alarm;
  std::string id;  // unique among the agent's alarms
};

// The rows of one agent's alarms.
void add_rows(std::vector<AgentAlarm>& rows, const std::string& agent,
              std::vector<new_alarm::Alarm> alarms) {
  // The ids are worked out over the whole list before the loop moves the alarms out of it; ids[k]
  // belongs to alarms[k].
  const std::vector<std::string> ids = new_alarm::alarm_ids(alarms);
  for (size_t k = 0; k < alarms.size(); ++k) rows.push_back({agent, std::move(alarms[k]), ids[k]});
}

// Takes the rows by value because it sorts them. Its result is 0 in both forms, so a caller that
// met an error must keep its own code.
int print_alarms(std::vector<AgentAlarm> rows, bool json, bool with_agent) {
  // Stable, so alarms due at the same second stay in the order they were added, agent by agent.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.alarm.epoch < b.alarm.epoch; });
  if (json) {
    ojson out = ojson::array();
    for (const auto& [agent, a, id] : rows) out.push_back(alarm_json(agent, a, id));
    os::write_stdout(out.dump() + "\n");
    return 0;
  }
  // Read once, so that every row is measured against the same instant.
  const int64_t now = new_alarm::now_secs();
  std::vector<std::vector<std::string>> table;
  for (const auto& [agent, a, id] : rows) {
    // An alarm due exactly now counts as due: with now at 1000, an epoch of 1060 gives "in" and a
    // span of 60 seconds, while 1000 gives "due", a span of 0 and "ago".
    const std::string left = a.epoch > now ? "in " + when::human_span(a.epoch - now)
                                           : "due " + when::human_span(now - a.epoch) + " ago";
    std::vector<std::string> row{id, trace::local_datetime(a.epoch), left, repeat_words(a),
                                 text::escape_controls(a.message)};
    if (with_agent) row.insert(row.begin(), agent);
    table.push_back(std::move(row));
  }
  std::vector<std::string> head{"ID", "WHEN", "LEFT", "REPEAT", "MESSAGE"};
  if (with_agent) head.insert(head.begin(), "AGENT");
  // The heading goes in front only after the rows are built, and gets its AGENT cell under the
  // same condition as they do; otherwise the columns would not line up.
  table.insert(table.begin(), std::move(head));
  // The AGENT column pushes the others one place to the right, so the number passed here grows
  // with it from 3 to 4.
  os::write_stdout(table_text(table, /*whole=*/with_agent ? 4 : 3));
  return 0;
}

int list_alarms(const vekery::AgentPaths& at, bool json) {
  auto read = new_alarm::read_alarms(at.pulse);
  if (!read) {
    os::write_stderr(fmt::format("vek: cannot list the alarms of {}: {}\n", at.id, read.error()));
    return 1;
  }
  // Only the plain form has words for an empty list; with --json the empty rows go on to
  // print_alarms, which writes "[]".
  if (read->empty() && !json) {
    os::write_stdout(fmt::format("no alarms for {}\n", at.id));
    return 0;
  }
  std::vector<AgentAlarm> rows;
  add_rows(rows, at.id, std::move(*read));
  return print_alarms(std::move(rows), json, false);
}

// One unreadable pulse file does not hide the other agents' alarms: it is reported, the code
// becomes 1 and the loop goes on. With --json the array still comes out, holding what could be
// read.
int list_all_alarms(const std::filesystem::path& home, bool json) {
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
    // Said only when every file was read; after a failure the alarms of that agent are unknown,
    // and the message on standard error stands alone.
    if (code == 0) os::write_stdout("no alarms\n");
    return code;
  }
  // print_alarms knows nothing of the files that failed, so the larger code wins: 1 from the loop
  // and 0 from printing give 1.
  return std::max(code, print_alarms(std::move(rows), json, true));
}

}  // namespace

Command alarms_command(CLI::App& app) {
  struct Options {
    std::string id;
    bool json = false;
  };
  // The parser writes into these fields after this function has returned, and the callbacks read
  // them later still. The lambdas share ownership, which keeps the fields alive as long as the
  // Command is.
  auto o = std::make_shared<Options>();
  auto* cmd =
      app.add_subcommand("alarms", "List the pending alarms of an agent, or of every agent");
  cmd->add_option("id", o->id, "Agent id (none: every agent)");
  cmd->add_flag("--json", o->json, "As a JSON array");
  Command c;
  c.app = cmd;
  // No id means every agent, and then the list is empty rather than holding one empty id.
  c.ids = [o] { return o->id.empty() ? std::vector<std::string>{} : std::vector{o->id}; };
  c.home = [] { return std::optional(vekery::HomeUse::read); };
  c.run = [o](const std::filesystem::path& home) {
    return o->id.empty() ? list_all_alarms(home, o->json)
                         : list_alarms(vekery::agent_paths(home, o->id), o->json);
  };
  return c;
}

Command cancel_command(CLI::App& app) {
  struct Options {
    std::string id;
    std::optional<std::string> alarm, match;
    bool all = false;
    bool json = false;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("cancel", "Remove pending alarms of an agent");
  cmd->add_option("id", o->id, "Agent id")->required();
  auto* alarm_opt = cmd->add_option("alarm-id", o->alarm, "The alarm (or series) with this id");
  auto* match_opt =
      cmd->add_option("--match", o->match, "Alarms whose message holds TEXT (letters in any case)");
  auto* all_opt = cmd->add_flag("--all", o->all, "Every alarm");
  cmd->add_flag("--json", o->json, "Print the alarms removed as a JSON object");
  // These three exclusions allow at most one way of choosing alarms, and the check below asks for
  // at least one, so together exactly one is given.
  match_opt->excludes(all_opt);
  alarm_opt->excludes(all_opt);
  alarm_opt->excludes(match_opt);
  Command c;
  c.app = cmd;
  c.ids = [o] { return std::vector<std::string>{o->id}; };
  c.check = [o]() -> std::optional<int> {
    if (!o->all && !o->match && !o->alarm)
      return usage("cancel needs an alarm id, --match TEXT or --all");
    // Every text contains the empty text, so --match "" would act as --all without the user having
    // said so.
    if (o->match && o->match->empty())
      return usage("--match needs a text: an empty one would match every alarm (use --all)");
    return std::nullopt;
  };
  c.home = [] { return std::optional(vekery::HomeUse::read); };
  c.run = [o](const std::filesystem::path& home) {
    // Both parts are empty only for --all, since the check turns away a call that names no choice.
    // Anyone who loosens that check must keep this in mind: a forgotten argument would look the
    // same here as --all.
    const new_alarm::Which which{o->alarm, o->all ? std::nullopt : o->match};
    auto removed = new_alarm::cancel_alarms(vekery::agent_paths(home, o->id), which);
    if (!removed) {
      os::write_stderr(fmt::format("vek: nothing cancelled: {}\n", removed.error()));
      return 1;
    }
    if (which.alarm_id && removed->empty()) {
      os::write_stderr(
          fmt::format("vek: nothing cancelled: {} has no alarm {}\n", o->id, *which.alarm_id));
      // With --json the run goes on, so that a reader of standard output still gets an object,
      // with an empty "cancelled" array; the last return then gives 1 as well.
      if (!o->json) return 1;
    }
    if (o->json) {
      ojson out{{"agent", o->id}, {"cancelled", ojson::array()}};
      for (const auto& a : *removed)
        out["cancelled"].push_back(alarm_json(o->id, a, new_alarm::alarm_id(a)));
      os::write_stdout(out.dump() + "\n");
    } else {
      os::write_stdout(fmt::format("cancelled {}\n", removed->size()));
    }
    // Finding nothing to remove counts as failure for --match and --all too: they print "cancelled
    // 0" and return 1.
    return removed->empty() ? 1 : 0;
  };
  return c;
}

Command snooze_command(CLI::App& app) {
  struct Options {
    std::string id, alarm, when;
    bool allow_past = false;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("snooze", "Move a pending alarm to another time");
  cmd->add_option("id", o->id, "Agent id")->required();
  cmd->add_option("alarm-id", o->alarm,
                  "The alarm, as vek alarms shows it. Of a series one occurrence moves, as an "
                  "alarm of its own (a new id, printed): the one that rang, within a minute after "
                  "it rang, and the series' next occurrence stays; else the series' next "
                  "occurrence, which standard error names, and the series goes on from the one "
                  "after")
      ->required();
  cmd->add_option("when", o->when, "Its new time, in any form schedule reads")->required();
  cmd->add_flag("--allow-past", o->allow_past, "Take a time more than a minute ago");
  Command c;
  c.app = cmd;
  c.ids = [o] { return std::vector<std::string>{o->id}; };
  c.home = [] { return std::optional(vekery::HomeUse::read); };
  c.run = [o](const std::filesystem::path& home) {
    auto epoch = alarm_time(o->when, new_alarm::now_secs(), o->allow_past, "not snoozed");
    // alarm_time has already told the user why, and the pulse file has not been touched yet.
    if (!epoch) return kUsageError;
    auto moved = new_alarm::snooze_alarm(vekery::agent_paths(home, o->id), o->alarm, *epoch);
    if (!moved) {
      os::write_stderr(fmt::format("vek: not snoozed: {}\n", moved.error()));
      return 1;
    }
    // Standard output gets this single line, epoch, local time and id, for scripts to read; what
    // happened to a series goes to standard error below.
    os::write_stdout(fmt::format("{} {} {}\n", *epoch, trace::local_datetime(*epoch), moved->id));
    // Of a series, which occurrence moved: never a later one without saying so.
    if (moved->occurrence) {
      // Completes either sentence below; a series with no further occurrence "ends with it".
      const std::string goes_on = moved->series_next
                                      ? "goes on at " + trace::local_datetime(*moved->series_next)
                                      : "ends with it";
      // Tells the two cases of a series apart: the occurrence that just rang was moved, or, when
      // none rang recently enough, the coming one was.
      if (moved->rang)
        os::write_stderr(fmt::format(
            "vek: moved the occurrence of {}, which just rang, to {} as alarm {}; series {} {} "
            "as before\n",
            trace::local_datetime(*moved->occurrence), trace::local_datetime(*epoch), moved->id,
            o->alarm, goes_on));
      else
        os::write_stderr(fmt::format(
            "vek: moved the occurrence of {} to {} as alarm {} (series {} did not ring within "
            "the last minute); it {}\n",
            trace::local_datetime(*moved->occurrence), trace::local_datetime(*epoch), moved->id,
            o->alarm, goes_on));
    }
    return 0;
  };
  return c;
}

}  // namespace kiv::cli
