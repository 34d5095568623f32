#pragma once
// One command of `vek`: its subcommand with its options, the agent ids it names, how it uses
// the home, and its handler. Each command's unit defines its own; main.cpp only dispatches.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/os/console.hpp"
#include "common/vekery.hpp"

namespace kiv::cli {

// Exit code of a command line that cannot be used (EX_USAGE).
inline constexpr int kUsageError = 64;

struct Command {
  CLI::App* app = nullptr;
  // The agent ids the command line names: each is refused (a usage error) before anything
  // runs when it cannot be an id.
  std::function<std::vector<std::string>()> ids = [] { return std::vector<std::string>{}; };
  // What the options cannot mean, refused before the home is looked at: the exit code then.
  std::function<std::optional<int>()> check = [] { return std::optional<int>(); };
  // How the command uses the home; none when it does not (completion scripts, manual page).
  std::function<std::optional<vekery::HomeUse>()> home = [] {
    return std::optional<vekery::HomeUse>();
  };
  // Whether a first id that names nothing of the home (no folder, no alarms) is said on
  // standard error, as a likely typo.
  bool note_unknown_agent = true;
  // Runs it with the home the entry worked out (empty when `home` gives none); gives the exit
  // code.
  std::function<int(const std::filesystem::path& home)> run;
};

// What the process was started with: a closed standard output or input.
struct Streams {
  bool stdout_closed = false;  // an agent's events would reach nobody
  bool stdin_closed = false;   // there is no text to read for "-"
};

// Every command, in the order the help, the manual page and the completions show them.
std::vector<Command> all_commands(CLI::App& app, const Streams& streams);

// Each command's unit.
Command poll_command(CLI::App& app, const Streams& streams);
Command schedule_command(CLI::App& app, const Streams& streams);
Command alarms_command(CLI::App& app);
Command cancel_command(CLI::App& app);
Command snooze_command(CLI::App& app);
Command forget_command(CLI::App& app);
Command agents_command(CLI::App& app);
Command stop_command(CLI::App& app);
Command idle_command(CLI::App& app);
Command busy_command(CLI::App& app);
Command send_command(CLI::App& app, const Streams& streams);
Command completion_command(CLI::App& app);
Command ids_command(CLI::App& app);
Command man_command(CLI::App& app);

// "vek: <what> (see 'vek --help')" on standard error; gives kUsageError. What was typed is
// repeated in the line: shown, never obeyed by the terminal (an escape sequence in an argument
// stays text).
int usage(const std::string& what);

// The text given as "-": all of standard input, less one final line break (what `echo` and a
// here-document add). It never shows on a command line, where every user's `ps` sees it, and
// has no length limit but `limit`. None, with the reason written, when it cannot be had or is
// not UTF-8.
std::optional<std::string> stdin_text(const Streams& streams, const char* what, size_t limit);

// An option's value that is a whole number, 0 or more: one short line when it is not.
CLI::Validator whole_number(const char* unit);

// The time of a new alarm from <when> (any form schedule reads) taken at `now`, or, written as
// a usage error ("<refused>: ..." for a time in the past without `past_ok`), none.
std::optional<int64_t> alarm_time(const std::string& text, int64_t now, bool past_ok,
                                  const char* refused);

}  // namespace kiv::cli
