// An agent whose id and texts lie outside ASCII: what a Windows console program gets wrong
// first (ANSI command lines, paths read in the ANSI code page). Runs on every platform.
#include <gtest/gtest.h>

#include <regex>

#include "common/os/path.hpp"
#include "common/spool.hpp"
#include "support/agent_fixture.hpp"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;
using UnicodeScenario = AgentScenario;

constexpr auto kLong = 10s;

TEST_F(UnicodeScenario, NonAsciiIdScheduleAlarmMessageDropFileAndStop) {
  const std::string id = "пульс-é☕";
  const std::string alarm = "café ☕ naïve 𝄞";
  auto scheduled = run_child(vek({"schedule", id, "+0", alarm}), kLong);
  ASSERT_EQ(scheduled.code, 0) << scheduled.err;
  EXPECT_TRUE(fs::exists(home_ / "pulses" / os::utf8_path(id + ".json")));

  auto agent = start_agent(id);
  ASSERT_TRUE(agent->wait_stdout("</EVENT>\n", kLong)) << agent->err();
  const std::regex line(R"(<EVENT type="alarm" target-time="[^"]+" current-time="[^"]+">)" + alarm +
                        "</EVENT>\n");
  EXPECT_TRUE(std::regex_match(agent->out(), line)) << agent->out();
  EXPECT_TRUE(fs::exists(perch(id) / "info.json"));

  auto sent = run_child(vek({"send", id, "grüße ✉", "--from", "отправитель"}), kLong);
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_TRUE(
      agent->wait_stdout("<EVENT type=\"msg\" from=\"отправитель\">grüße ✉</EVENT>\n", kLong))
      << agent->out();

  // A drop file named after the id is seen and forwarded to the psyche agent.
  write_file(work_ / ".claude" / os::utf8_path(id + "-commune.md"), "talk");
  EXPECT_TRUE(eventually([&] {
    auto rows = spool::peek_undelivered(id + "-psyche", home_ / "vekery");
    return rows && !rows->empty();
  }));

  write_file(perch(id) / ".stop", "");
  EXPECT_EQ(agent->wait_exit(kLong), 0) << agent->err();
  EXPECT_NE(agent->err().find("TERMINATED:" + id), std::string::npos) << agent->err();
  EXPECT_FALSE(fs::exists(perch(id) / ".stop"));
}

}  // namespace
}  // namespace kiv::testing
