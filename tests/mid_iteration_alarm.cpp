// Alarm regression tests: the real poll loop, in-process, must fire an alarm within 5 s.
//
// Both tests are ignored by default (their suite carries GoogleTest's DISABLED_ prefix); run
// them with --gtest_also_run_disabled_tests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/os/process.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/vekery.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/poll/poll.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string nanos_since_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ns < 0 ? 0 : ns);
}

// The system's folder for temporary files, whether or not it exists yet: TMPDIR (TMP, TEMP on
// Windows) may name one that does not, and then the test root is made with its parents.
fs::path temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) return tmp;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"})
    if (auto v = kiv::os::get_env(name); v && !v->empty()) return fs::path(*v);
  return fs::path("/tmp");
}

// Where ensure_test_home put the test root; removed with all it holds when the process ends.
fs::path g_test_root;
// The home in it, worked out once from the environment as every entry of the agent does.
fs::path g_home;

// Sets up the isolated home and the environment once per process; false (a fatal failure of
// the test, through ASSERT_TRUE) when that failed, then and at every later call.
bool ensure_test_home() {
  static std::once_flag once;
  static bool ok = false;
  static std::string failure;
  std::call_once(once, [] {
    // Nothing thrown here may leave the flag unset: the setup runs once, whatever happens.
    try {
      const fs::path root =
          temp_folder() /
          fmt::format("kiv-18.7.1-test-{}-{}", kiv::os::current_pid(), nanos_since_epoch());
      std::error_code ec;
      fs::create_directories(root, ec);
      fs::create_directories(root / "kiv", ec);
      g_test_root = root;
      std::atexit([] {
        std::error_code ignored;
        fs::remove_all(g_test_root, ignored);
      });
      const std::pair<const char*, std::string> vars[] = {{"HOME", root.string()},
                                                          {"USERPROFILE", root.string()},
                                                          {"KIV_HOME", (root / "kiv").string()},
                                                          {"KIV_TRAMPOLINE_GUARD", "1"}};
      for (const auto& [name, value] : vars) {
        if (auto set = kiv::os::set_env(name, value); !set) {
          failure = kiv::describe(set.error());
          return;
        }
      }
      auto home = kiv::vekery::resolve_home(kiv::vekery::HomeUse::make);
      if (!home) {
        failure = home.error().message;
        return;
      }
      g_home = std::move(*home);
      ok = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!ok) ADD_FAILURE() << "test environment setup failed: " << failure;
  return ok;
}

std::string make_agent_id(const std::string& prefix) {
  return fmt::format("{}-{}-{}", prefix, kiv::os::current_pid(), nanos_since_epoch());
}

void cleanup_agent(const std::string& id) {
  std::error_code ec;
  const auto at = kiv::vekery::agent_paths(g_home, id);
  fs::remove(at.pulse, ec);
  fs::remove_all(at.perch, ec);
}

// The loop's thread. It ends by itself once the final cleanup removes its ready marker.
std::thread start_poll_worker(const std::string& id) {
  return std::thread([id] {
    try {
      kiv::poll::PollOptions options{.id = id, .mode = "msg", .fresh = true, .live = true};
      options.timeout_secs = 30;
      kiv::poll::poll(g_home, options);
    } catch (const kiv::Fatal& e) {
      kiv::os::write_stderr(fmt::format("poll worker for {} failed: {}\n", id, e.what()));
    }
  });
}

// Asks `done` every 20 ms until it holds or `limit` passes.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool wait_for_fire(const std::string& id, std::chrono::milliseconds limit) {
  const auto at = kiv::vekery::agent_paths(g_home, id);
  const fs::path& base = at.vekery;
  const fs::path& pulse = at.pulse;
  return poll_until(
      [&] {
        std::error_code ec;
        if (fs::exists(pulse, ec)) {
          const std::string text = kiv::os::read_file(pulse).value_or("");
          const auto ws = " \t\r\n\v\f";
          const size_t b = text.find_first_not_of(ws);
          const size_t e = text.find_last_not_of(ws);
          if (b != std::string::npos && text.substr(b, e - b + 1) == "[]") return true;
        }
        if (auto rows = kiv::spool::peek_undelivered(id, base)) {
          for (const auto& row : *rows)
            if (row.body.find("TIMED PULSE ") != std::string::npos) return true;
        }
        return false;
      },
      limit);
}

// Returns once the loop runs its turns: its start-up ends with the idle marker, and a message
// over the wire is taken only by a turn, after its wait.
bool wait_for_turns(const std::string& id, std::chrono::milliseconds limit) {
  const auto at = kiv::vekery::agent_paths(g_home, id);
  if (!poll_until([&] { return fs::exists(at.idle); }, limit)) return false;
  const auto sent = kiv::protocol::send_message_checked(g_home, id, "", "turning",
                                                        static_cast<int>(limit.count()));
  return sent && *sent == kiv::protocol::Delivery::direct;
}

TEST(DISABLED_mid_iteration_alarm, mid_iteration_alarm_fires_within_5s) {
  ASSERT_TRUE(ensure_test_home());
  const std::string id = make_agent_id("mid-iter");
  cleanup_agent(id);
  std::thread worker = start_poll_worker(id);
  const bool turning = wait_for_turns(id, 5s);
  // Checked once the loop has ended: a failed assertion here would leave its thread running.
  const auto scheduled = kiv::new_alarm::schedule_alarm_checked(
      kiv::vekery::agent_paths(g_home, id), kiv::new_alarm::now_secs() + 2, "mid-iter-fire-me");
  std::error_code ec;
  fs::remove(kiv::vekery::agent_paths(g_home, id).idle, ec);
  const bool fired = wait_for_fire(id, 5s);
  cleanup_agent(id);  // its ready marker gone, the loop ends
  worker.join();
  cleanup_agent(id);  // what the loop held open until it ended (Windows keeps an open file)
  EXPECT_TRUE(turning) << "the loop took no message within 5s of its start";
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
  if (!fired) FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
}

TEST(DISABLED_mid_iteration_alarm, startup_scan_still_fires_within_5s) {
  ASSERT_TRUE(ensure_test_home());
  const std::string id = make_agent_id("startup-scan");
  cleanup_agent(id);
  ASSERT_TRUE(kiv::new_alarm::schedule_alarm_checked(kiv::vekery::agent_paths(g_home, id),
                                                     kiv::new_alarm::now_secs() - 5,
                                                     "startup-scan-fire-me")
                  .has_value());
  std::thread worker = start_poll_worker(id);
  const bool fired = wait_for_fire(id, 5s);
  cleanup_agent(id);  // its ready marker gone, the loop ends
  worker.join();
  cleanup_agent(id);  // what the loop held open until it ended (Windows keeps an open file)
  if (!fired)
    FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
}

}  // namespace
