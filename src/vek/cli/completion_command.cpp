// vek completion bash|zsh|fish; vek __man (the manual page, for the build)
#include <memory>

#include "vek/cli/command.hpp"
#include "vek/cli/doc.hpp"

namespace kiv::cli {

Command completion_command(CLI::App& app) {
  // The parser writes into this string later, so the handler's copy of the pointer has to keep it
  // alive after this function returns.
  auto shell = std::make_shared<std::string>();
  auto* cmd =
      app.add_subcommand("completion", "Print a shell completion script (bash, zsh or fish)");
  cmd->add_option("shell", *shell, "The shell: bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kShells), std::end(kShells))));
  Command c;
  c.app = cmd;
  c.run = [&app, shell](const std::filesystem::path&) {
    // The dereference relies on IsMember above: it admits only names in kShells, and
    // completion_script has a script for each.
    os::write_stdout(*completion_script(app, *shell));
    return 0;
  };
  return c;
}

Command man_command(CLI::App& app) {
  Command c;
  // The empty group hides the command from the help, and commands_of skips it.
  c.app = app.add_subcommand("__man")->group("");
  c.run = [&app](const std::filesystem::path&) {
    os::write_stdout(man_page(app));
    return 0;
  };
  return c;
}

}  // namespace kiv::cli
