#pragma once
// What is written from the command line's own definitions: the shell completion scripts and
// the manual page. A command or option added to the parser shows up in each of them.

#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace kiv::cli {

// The shells a completion script is written for.
inline constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// The completion script for `shell`; none for a shell not in kShells. Agent ids are completed
// by running the same vek with the hidden command `__ids`.
std::optional<std::string> completion_script(const CLI::App& app, std::string_view shell);

// The manual page vek(1), in roff.
std::string man_page(const CLI::App& app);

}  // namespace kiv::cli
