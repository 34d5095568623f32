#pragma once
// What the commands see of a home: the agents it knows, and whether one runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/vekery.hpp"

namespace kiv::cli {

// The ids of the agents that have a pulse file, in order; a name that is no agent's is passed
// over.
std::vector<std::string> ids_with_pulse_files(const std::filesystem::path& home);

// True when something takes connections at the agent's registered address.
bool listener_answers(const std::string& id, const std::filesystem::path& vekery);

// Whether an agent runs, by what this platform can see, and the pid it runs under when that
// is a process of this platform (its record, else its registration), with its ready marker
// there. An agent of the other platform of a shared home (its record says so) is judged by its
// listener answering at the registered address; its pid means nothing here.
struct Liveness {
  bool running = false;
  std::optional<uint32_t> pid;
};
Liveness liveness(const vekery::AgentPaths& at);

}  // namespace kiv::cli
