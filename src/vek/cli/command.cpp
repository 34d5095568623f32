/*
 * Holds what the subcommands share: reporting wrong usage, reading a text from standard input,
 * checking numbers and times, and building the full list of commands. The helpers that return an
 * optional write their own message before giving none, so a caller only has to pick its exit code
 * and must not report again.
 */
#include "vek/cli/command.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/os/files.hpp"
#include "common/os/utf.hpp"
#include "common/text.hpp"
#include "vek/when/when.hpp"

namespace kiv::cli {

// Returns the exit code so that a caller can report and leave in one statement. The text may quote
// what the user typed, hence the escaping.
int usage(const std::string& what) {
  os::write_stderr(fmt::format("vek: {} (see 'vek --help')\n", text::escape_controls(what)));
  return kUsageError;
}

std::optional<std::string> stdin_text(const Streams& streams, const char* what, size_t limit) {
  auto in = streams.stdin_closed ? Result<std::string>(std::unexpected(Error("it is closed")))
                                 : os::read_stdin(limit);
  if (!in) {
    os::write_stderr(
        fmt::format("vek: cannot read the {} from standard input: {}\n", what, in.error()));
    return std::nullopt;
  }
  // Removes one line end at most, and in this order, so that "a\r\n" becomes "a" while "a\n\n"
  // keeps its first newline.
  if (in->ends_with('\n')) in->pop_back();
  if (in->ends_with('\r')) in->pop_back();
  if (!os::valid_utf8(*in)) {
    os::write_stderr(fmt::format("vek: the {} on standard input is not UTF-8 text\n", what));
    return std::nullopt;
  }
  return std::move(*in);
}

CLI::Validator whole_number(const char* unit) {
  return CLI::Validator(
      [unit](std::string& v) -> std::string {
        // Eighteen digits stay below the largest signed 64-bit value, about 9.2e18, whereas
        // nineteen could pass it. Signs and spaces are refused, and leading zeros count towards
        // the length. An empty result tells CLI11 that the value is accepted.
        const bool digits =
            !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string()
                      : fmt::format("'{}' is not a whole number of {} (0 or more)", v, unit);
      },
      "");
}

std::optional<int64_t> alarm_time(const std::string& text, int64_t now, bool past_ok,
                                  const char* refused) {
  auto epoch = when::parse_when(text, now);
  if (!epoch) {
    usage(fmt::format("invalid time '{}': {}; expected {}", text, epoch.error(), when::kWhenForms));
    return std::nullopt;
  }
  if (auto past = when::refuse_past(*epoch, now, past_ok); !past) {
    usage(fmt::format("{}: {}", refused, past.error()));
    return std::nullopt;
  }
  return *epoch;
}

// A braced list is evaluated from left to right, so the subcommands are added to the app in the
// order written here.
std::vector<Command> all_commands(CLI::App& app, const Streams& streams) {
  return {poll_command(app, streams), schedule_command(app, streams),
          alarms_command(app),        cancel_command(app),
          snooze_command(app),        forget_command(app),
          agents_command(app),        stop_command(app),
          idle_command(app),          busy_command(app),
          send_command(app, streams), completion_command(app),
          ids_command(app),           man_command(app)};
}

}  // namespace kiv::cli
