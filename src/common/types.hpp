#pragma once
// The agent record info.json and the process functions around it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/os/process.hpp"

namespace kiv::types {

// A process id, or a text in its place (this system writes "BUSY").
using PidValue = std::variant<uint32_t, std::string>;

enum class PerchState { listener, capsule, live, psyche, spine, touch, working };

std::string_view to_string(PerchState s);
std::optional<PerchState> perch_state_from(std::string_view s);

struct InfoJson {
  std::string vek_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::listener;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
  // Whose process ids `pid` and `parent_pid` are ("posix" or "windows"); a record without it
  // (written by an older version) counts as this platform's.
  std::optional<std::string> platform;

  // True when `pid` is a process id of this platform.
  bool pid_is_local() const;

  // A new record stamped now.
  static InfoJson make(std::string id, std::string mode, uint32_t pid, std::string session_id,
                       PerchState state, std::optional<uint32_t> parent_pid,
                       std::optional<std::string> cwd);

  // Strict reading; the error text names what failed.
  static Result<InfoJson> parse(std::string_view json_text);

  // Compact JSON on one line, keys in record order, optional keys only when present.
  Result<std::string> to_json() const;
};

// The pid recorded in an agent's record (info.json), when it is a number of this platform.
std::optional<uint32_t> read_info_pid(const std::filesystem::path& info);

// The pid recorded in an agent's record when the record says it runs on the other platform of
// a shared home: a number of that platform, which cannot be judged here.
std::optional<uint32_t> read_elsewhere_pid(const std::filesystem::path& info);

// True when the agent's record says it runs on the other platform of a shared home: its pids
// (in the record and in the registry) cannot be judged here.
bool runs_elsewhere(const std::filesystem::path& info);

// True when the process exists and can be queried; any failure answers false.
bool process_alive(uint32_t pid);

// The nearest ancestor among the first 10 whose executable name starts with "claude" in any
// letter case, else the direct parent; none when the process is not in the table.
std::optional<uint32_t> find_host_ancestor(const std::vector<os::ProcessEntry>& table,
                                           uint32_t self_pid);

// find_host_ancestor over the current process and its ancestors.
std::optional<uint32_t> host_ancestor_pid();

}  // namespace kiv::types
