// A load writer for tests: `kiv_schedule_probe <id> <when> <message> <count>` schedules <count>
// alarms "<message>-<i>" for agent <id> of the home (KIV_HOME) one after the other, through the
// same call as `vek schedule`, and writes "scheduled <message>-<i>" once each is written. Tests
// kill it at random moments: every alarm it reported must then be in the pulse file.
#include <fmt/format.h>

#include <charconv>
#include <string>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/vekery.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/when/when.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    kiv::os::write_stderr("usage: kiv_schedule_probe <id> <when> <message> <count>\n");
    return 64;
  }
  const std::string id = argv[1], message = argv[3];
  const std::string count_text = argv[4];
  uint64_t count = 0;
  std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  auto home = kiv::vekery::resolve_home(kiv::vekery::HomeUse::make);
  if (!home) {
    kiv::os::write_stderr(home.error().message + "\n");
    return 1;
  }
  auto epoch = kiv::when::parse_when(argv[2], kiv::new_alarm::now_secs());
  if (!epoch) {
    kiv::os::write_stderr(fmt::format("invalid time: {}\n", epoch.error()));
    return 64;
  }
  const kiv::vekery::AgentPaths at = kiv::vekery::agent_paths(*home, id);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string text = fmt::format("{}-{}", message, i);
    if (auto made = kiv::new_alarm::schedule_alarm_checked(at, *epoch, text); !made) {
      kiv::os::write_stderr(fmt::format("vek: alarm not scheduled: {}\n", made.error()));
      return 1;
    }
    kiv::os::write_stdout(fmt::format("scheduled {}\n", text));
  }
  return 0;
}
