#pragma once
// Windows command lines and environment blocks. Pure text work, built and tested on every
// platform; the Windows process backend passes their results to CreateProcessW.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::os {

// The executable in double quotes, then each argument, quoted so that the child's command
// line splitter gives it back unchanged; UTF-16 with a final NUL.
std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args);

// The handles a child is to inherit, from its standard input, output and error: each once, in
// that order, leaving out null and invalid (-1) handles. Windows refuses an inherit list that
// names a handle twice, which happens when output and error share one console handle.
std::vector<void*> handles_to_inherit(void* in, void* out, void* err);

// NAME=VALUE entries, each NUL-terminated, then one more NUL; none for an empty list.
std::optional<std::u16string> build_env_block(
    const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace kiv::os
