/*
 * Finds the vek executable named by the plugin index, decides whether it is a different program
 * from the running one, and hands child starting to the os layer. resolve() builds on installed(),
 * which works in two cached stages: the index is examined again when its stamp changes, the
 * executable when its path or stamp does. Both stages keep their findings, refusals included, in
 * the resolver's members, so an unchanged file gives the same answer on the next call. Nothing
 * locks those members, so calls on one resolver must not overlap.
 */
#include "common/win_spawn.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json_read.hpp"
#include "common/os/command_line.hpp"
#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/trace.hpp"

namespace kiv::win_spawn {

// Each level is checked for its type before it is entered, so an index of another shape gives none
// instead of an exception. Later entries are not tried when the first lacks a usable path.
std::optional<std::string> install_path_from_index(std::string_view index_json) {
  const auto parsed = text::parse_json<nlohmann::json>(index_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("kiv@plumex");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = (*entries)[0];
  if (!first.is_object()) return std::nullopt;
  auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

namespace {

std::optional<fs::path> plugin_index_path() {
  auto user = os::get_env("USERPROFILE");
  // HOME counts only when USERPROFILE is not set.
  if (!user) user = os::get_env("HOME");
  if (!user) return std::nullopt;
  return os::utf8_path(*user) / ".claude" / "plugins" / "installed_plugins.json";
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

bool VekExeResolver::refused(const std::optional<std::string>& problem) {
  if (!problem) return false;
  // Only the warning is held back on a repeat; the refusal itself stands on every call. One text
  // is remembered for both stages, so a reason that returns after a different one is told again.
  if (*problem != warned_) {
    warned_ = *problem;
    trace::print_warning(
        fmt::format("HANDOFF-REFUSED: {}; the installed vek is not run", *problem));
  }
  return true;
}

std::optional<fs::path> VekExeResolver::installed() {
  if (!index_known_) {
    // Set before the lookup, so that one that finds no user folder is not repeated either.
    index_known_ = true;
    index_ = plugin_index_path();
  }
  if (!index_) return std::nullopt;
  const auto stamp = os::file_stamp(*index_);
  if (!stamp) return std::nullopt;
  if (stamp != index_stamp_) {
    // The stamp was taken before the reading, so a change made meanwhile shows up as a new stamp
    // at the next call.
    index_stamp_ = stamp;
    // An index another user can change names what this process runs: not read at all.
    index_problem_ = os::untrusted_path(*index_, true);
    // Cleared first: an index that is refused, unreadable or without an entry must not leave the
    // previous executable in force.
    named_.reset();
    if (!index_problem_)
      if (auto text = os::read_file(*index_))
        if (auto install = install_path_from_index(*text))
          named_ = os::utf8_path(*install) / kVekExeName;
  }
  if (refused(index_problem_)) return std::nullopt;
  if (!named_) return std::nullopt;
  const fs::path& exe = *named_;
  // Missing, or there but impossible to examine (a link loop, say): nothing installed.
  const auto exe_stamp = os::file_stamp(exe);
  if (!exe_stamp) return std::nullopt;
  // The path alone is not enough: an update in place keeps it but changes the stamp, and the new
  // file has to be examined afresh.
  if (exe != plugin_ || exe_stamp != plugin_stamp_) {
    plugin_ = exe;
    plugin_stamp_ = exe_stamp;
    plugin_canonical_ = canonical_or_none(exe);
    // Nor is a copy that another user could replace, or a folder on the way to it.
    plugin_problem_ = os::untrusted_path(exe, true);
  }
  if (refused(plugin_problem_)) return std::nullopt;
  return exe;
}

std::optional<fs::path> VekExeResolver::resolve() {
  auto exe = installed();
  if (!exe) return std::nullopt;
  // Worked out once, and only after an installed copy was found.
  if (!self_known_) {
    self_known_ = true;
    self_ = os::current_exe();
    if (self_) self_canonical_ = canonical_or_none(*self_);
  }
  // Without knowing its own path the process cannot rule out handing off to itself, so it names no
  // executable.
  if (!self_ || *exe == *self_) return std::nullopt;
  // Catches one file reached by two spellings, such as through a link. If either canonical path is
  // unknown, the two count as different and the installed copy is returned.
  const bool same = plugin_canonical_ && self_canonical_ && *plugin_canonical_ == *self_canonical_;
  if (same) return std::nullopt;
  return exe;
}

std::u16string build_command_line(const fs::path& exe, const std::vector<std::string>& args) {
  return os::build_command_line(exe, args);
}

std::optional<std::u16string> build_env_block(const EnvPairs& env) {
  return os::build_env_block(env);
}

Result<int> spawn_and_wait(const fs::path& exe, const std::vector<std::string>& args,
                           const EnvPairs& env, std::optional<intptr_t> pass_down) {
  return os::spawn_and_wait(exe, args, env, pass_down);
}

}  // namespace kiv::win_spawn
