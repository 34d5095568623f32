// vek: the agent program. Each command lives in its own unit (its options and its handler);
// this file builds the command line from them and runs the one asked for.
//   vek poll <id> [mode] [--fresh] [--live] [--psyche] [--interval-ms N] [--timeout-secs N]
//            [--session-id S] [--once]
//   vek schedule <id> <when> <message | -> [--every PERIOD] [--on DAYS] [--allow-past]
//                [--dry-run [--now EPOCH]] [--json]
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
#include <algorithm>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/vekery.hpp"
#include "common/version.hpp"
#include "vek/cli/command.hpp"

namespace {

using kiv::cli::usage;

// Steps from one word to another (insertions, deletions, substitutions, swaps of neighbours).
size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// " (did you mean 'x'?)" for the nearest candidate within two steps of the word (with
// `prefixes`, one the word begins counts as one step); empty when none is.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates,
                         bool prefixes) {
  std::string best;
  size_t best_steps = 3;
  for (const auto& c : candidates) {
    const size_t steps =
        prefixes && word.size() >= 2 && c.starts_with(word) ? 1 : distance(word, c);
    if (steps < best_steps) best = c, best_steps = steps;
  }
  return best.empty() ? "" : fmt::format(" (did you mean '{}'?)", best);
}

// "unknown command 'pol' (did you mean 'poll'?)": the nearest command within two steps, or one
// that the word begins.
std::string unknown_command(const std::string& word, const std::vector<std::string>& commands) {
  return fmt::format("unknown command '{}'", word) + did_you_mean(word, commands, true);
}

// " (did you mean '--every'?)" for the first word of an option the command does not know
// (`--evry`), when one of its options is within two steps of it; empty otherwise.
std::string nearest_option(CLI::App& app, const std::vector<std::string>& args) {
  if (args.size() < 2) return "";
  const CLI::App* command = nullptr;
  try {
    command = app.get_subcommand(args[1]);
  } catch (const CLI::OptionNotFound&) {
    return "";
  }
  std::vector<std::string> names;
  for (const CLI::Option* o : command->get_options())
    for (const auto& name : o->get_lnames()) names.push_back("--" + name);
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string word = args[i].substr(0, args[i].find('='));
    if (!word.starts_with("--") || std::find(names.begin(), names.end(), word) != names.end())
      continue;
    return did_you_mean(word, names, false);
  }
  return "";
}

// Whether the id names nothing of the home: no perch (where its spool lives) and no pulse file.
bool unknown_agent(const kiv::vekery::AgentPaths& at) {
  return kiv::os::look_at(at.perch).kind == kiv::os::EntryKind::missing &&
         kiv::os::look_at(at.pulse).kind == kiv::os::EntryKind::missing;
}

int run(std::vector<std::string> args, const kiv::cli::Streams& streams) {
  CLI::App app{"vek: the kiv agent", "vek"};
  app.footer("vek help [command] shows this help, or a command's.");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("vek ") + kiv::kVersion);
  app.set_help_all_flag("--help-all", "Show help for every command");
  // A message such as "/status" is text, not a Windows-style option.
  app.allow_windows_style_options(false);
  const std::vector<kiv::cli::Command> all = kiv::cli::all_commands(app, streams);

  // `vek help [command]`, and a first word that is no command, before the parser says only
  // that a command is required.
  std::vector<std::string> commands;
  for (const auto& c : all)
    if (!c.app->get_group().empty()) commands.push_back(c.app->get_name());
  if (args.size() >= 2 && args[1] == "help") {
    if (args.size() == 2) {
      kiv::os::write_stdout(app.help());
      return 0;
    }
    if (args.size() == 3 &&
        std::find(commands.begin(), commands.end(), args[2]) != commands.end()) {
      kiv::os::write_stdout(app.get_subcommand(args[2])->help("vek"));
      return 0;
    }
    return usage(args.size() == 3 ? unknown_command(args[2], commands)
                                  : std::string("help takes one command at most"));
  }
  if (args.size() >= 2 && !args[1].starts_with('-') &&
      std::none_of(all.begin(), all.end(),
                   [&](const auto& c) { return c.app->get_name() == args[1]; }))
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
    kiv::os::write_stdout(std::string("vek ") + kiv::kVersion + "\n");
    return 0;
  } catch (const CLI::ExtrasError& e) {
    return usage(std::string(e.what()) + nearest_option(app, args));
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }

  const auto chosen =
      std::find_if(all.begin(), all.end(), [](const auto& c) { return c.app->parsed(); });
  if (chosen == all.end()) return usage("a command is required");
  // Agent ids become path components; refuse those that cannot be one before anything runs.
  for (const auto& agent : chosen->ids())
    if (auto problem = kiv::vekery::agent_id_problem(agent))
      return usage(fmt::format("invalid agent id '{}': {}", agent, *problem));
  if (auto refused = chosen->check()) return *refused;
  // The home, worked out once for the command and checked before it reads or writes anything
  // in it; those that only read (or change what is already there) make nothing when it does
  // not exist.
  std::filesystem::path home;
  // What of the home the command had to close to other users, said in one line as it ends.
  struct SayClosed {
    ~SayClosed() { kiv::vekery::say_closed(); }
  } say_closed;
  const std::optional<kiv::vekery::HomeUse> use = chosen->home();
  if (use) {
    auto resolved = kiv::vekery::resolve_home(*use);
    if (!resolved) {
      kiv::os::write_stderr(resolved.error().message + "\n");
      return 1;
    }
    home = std::move(*resolved);
  }
  // An id that names nothing of this home is likely a typo: the command does what it does, and
  // says so (its exit code unchanged).
  const std::vector<std::string> named = chosen->ids();
  const bool unknown = chosen->note_unknown_agent && !named.empty() &&
                       use != kiv::vekery::HomeUse::name_only && !home.empty() &&
                       unknown_agent(kiv::vekery::agent_paths(home, named.front()));
  const int code = chosen->run(home);
  if (unknown && code != kiv::cli::kUsageError)  // a usage error stays one line
    kiv::os::write_stderr(
        fmt::format("vek: no agent {} has ever run here (check the id: vek agents lists those "
                    "known)\n",
                    named.front()));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const kiv::os::ClosedStreams closed = kiv::os::guard_standard_streams();
  const kiv::cli::Streams streams{.stdout_closed = closed.out, .stdin_closed = closed.in};
  // Whatever goes wrong ends with one line and exit 1, never a terminate.
  try {
    return run(kiv::os::command_line_arguments(argc, argv), streams);
  } catch (const kiv::Fatal& e) {
    kiv::os::write_stderr(fmt::format("{}\n", e.what()));
  } catch (const std::exception& e) {
    kiv::os::write_stderr(fmt::format("vek: {}\n", e.what()));
  } catch (...) {
    kiv::os::write_stderr("vek: an unknown error\n");
  }
  return 1;
}
