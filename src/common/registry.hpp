#pragma once
// The home-wide agent registry: <base>/.registry maps an agent id to its listener address.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/sqlite_db.hpp"

namespace kiv::registry {

namespace fs = std::filesystem;

Result<db::Database> open_registry(const fs::path& base);
// Registers (replacing) the agent's address "127.0.0.1:<port>" with this process's id and
// the wall-clock stamp.
Result<> register_agent(std::string_view id, std::string_view address, const fs::path& base);
// An agent's registered address, or its pid: none when it has no row, an error when the
// registry cannot be read.
Result<std::optional<std::string>> lookup_address(std::string_view id, const fs::path& base);
Result<std::optional<uint32_t>> lookup_pid(std::string_view id, const fs::path& base);
Result<> unregister_agent(std::string_view id, const fs::path& base);

// An agent's row: its address and the process that registered it, read together.
struct Entry {
  std::string address;
  uint32_t pid = 0;
};
Result<std::optional<Entry>> lookup_entry(std::string_view id, const fs::path& base);
// Removes the agent's row only while it still holds `address`: a row that an agent registered
// meanwhile stays.
Result<> unregister_stale(std::string_view id, std::string_view address, const fs::path& base);

}  // namespace kiv::registry
