/*
 * Tells which ids of a home have pulse files and whether an agent is running. The second starts
 * from the ready marker, then tries a connection for an agent that runs elsewhere, or else looks
 * for a living process by the id in the info file and then by the registry's.
 */
#include "vek/cli/home_view.hpp"

#include <algorithm>

#include "common/os/net.hpp"
#include "common/os/path.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/text.hpp"
#include "common/types.hpp"

namespace kiv::cli {
namespace fs = std::filesystem;

std::vector<std::string> ids_with_pulse_files(const fs::path& home) {
  std::vector<std::string> ids;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(vekery::pulses_folder(home), ec)) {
    auto name = os::path_utf8(e.path().filename());
    if (!name || !name->ends_with(".json")) continue;
    std::string id = name->substr(0, name->size() - 5);
    if (vekery::agent_id_problem(id)) continue;
    ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool listener_answers(const std::string& id, const fs::path& vekery) {
  auto address = registry::lookup_address(id, vekery).value_or(std::nullopt);
  if (!address) return false;
  auto addr = protocol::parse_ipv4_address(*address);
  if (!addr) return false;
  auto conn = os::connect_tcp(addr->first, addr->second, 1000);
  if (!conn) return false;
  conn->abort();  // nothing sent: the agent drops it at once
  return true;
}

Liveness liveness(const vekery::AgentPaths& at) {
  std::error_code ec;
  if (!fs::exists(at.ready, ec)) return {};
  // A process id from elsewhere says nothing about processes here, so the listener is tried and no
  // pid is given.
  if (types::runs_elsewhere(at.info)) return {listener_answers(at.id, at.vekery), std::nullopt};
  std::optional<uint32_t> pid = types::read_info_pid(at.info);
  if (!pid || !types::process_alive(*pid))
    pid = registry::lookup_pid(at.id, at.vekery).value_or(std::nullopt);
  if (!pid || !types::process_alive(*pid)) return {};
  return {true, pid};
}

}  // namespace kiv::cli
