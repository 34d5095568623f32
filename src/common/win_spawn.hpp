#pragma once
// Locating the installed plugin's agent executable and starting a child that inherits only
// the standard streams.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/os/files.hpp"
#include "common/os/process.hpp"

namespace kiv::win_spawn {

namespace fs = std::filesystem;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The agent executable's file name in a plugin folder.
inline constexpr const char* kVekExeName = os::kExeSuffix[0] == '\0' ? "vek" : "vek.exe";

// The installPath of the first "kiv@plumex" entry of a plugin index text.
std::optional<std::string> install_path_from_index(std::string_view index_json);

// The installed copy of vek to hand off to, for a caller that asks on every turn: the plugin
// index (<user folder>/.claude/plugins/installed_plugins.json) is read and parsed again only
// when its stamp changed, and canonical paths are worked out once per file version.
class VekExeResolver {
 public:
  // The installed plugin's executable: none when there is none, or when the index or the copy
  // could be changed by another user (told once per reason, HANDOFF-REFUSED).
  std::optional<fs::path> installed();
  // installed(), unless that is the running executable.
  std::optional<fs::path> resolve();

 private:
  // True (warning once per reason) when there is a problem.
  bool refused(const std::optional<std::string>& problem);
  // Where the index lives, worked out at the first look: the environment of a running agent
  // does not change.
  bool index_known_ = false;
  std::optional<fs::path> index_;
  std::optional<os::FileStamp> index_stamp_;
  // The executable the index names, from its last reading.
  std::optional<fs::path> named_;
  fs::path plugin_;
  std::optional<os::FileStamp> plugin_stamp_;
  std::optional<fs::path> plugin_canonical_;
  // Why the index or the installed copy cannot be trusted (another user could change it),
  // and the last such reason warned about: each is told once.
  std::optional<std::string> index_problem_;
  std::optional<std::string> plugin_problem_;
  std::string warned_;
  bool self_known_ = false;
  std::optional<fs::path> self_;
  std::optional<fs::path> self_canonical_;
};

// The quoted command line, quoted so that Windows programs split it back into exactly these
// arguments; UTF-16 with a final NUL.
std::u16string build_command_line(const fs::path& exe, const std::vector<std::string>& args);
// NAME=VALUE entries, each NUL-terminated, then one more NUL; none for an empty list.
std::optional<std::u16string> build_env_block(const EnvPairs& env);

// Starts the child with only the standard streams (and, on POSIX, `pass_down`) inherited and
// waits for its exit code; the child never outlives this process (os::spawn_and_wait).
Result<int> spawn_and_wait(const fs::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env, std::optional<intptr_t> pass_down = std::nullopt);

}  // namespace kiv::win_spawn
