/*
 * Gives tests throwaway folders, file helpers, a polling wait and settings that are put back when
 * their guard object dies. TempHome and ScopedZone both keep a ScopedEnv in an optional, so that
 * reset() decides when the old value returns. The environment belongs to the whole process, so
 * guards on the same variable have to end in reverse order.
 */
#include "support/temp_home.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/os/env.hpp"
#include "common/os/process.hpp"
#include "support/time_scale.hpp"

namespace kiv::testing {

fs::path make_temp_dir(std::string_view tag) {
  // Two calls may read the same clock value under one process id; the counter still keeps their
  // names apart.
  static std::atomic<unsigned> counter{0};
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path dir = fs::temp_directory_path() /
                 ("kiv-test-" + std::string(tag) + "-" + std::to_string(os::current_pid()) + "-" +
                  std::to_string(ns) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (!condition()) {
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// old_ is read through name_, since the parameter has been moved from by then; name_ must stay
// declared before old_.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(os::get_env(name_)) {
  if (value) {
    if (auto set = os::set_env(name_, *value); !set) ADD_FAILURE() << set.error();
  } else
    os::unset_env(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    if (auto set = os::set_env(name_, *old_); !set) ADD_FAILURE() << set.error();
  } else
    os::unset_env(name_);
}

void TempHome::SetUp() {
  root_ = make_temp_dir("home");
  home_ = root_ / "kiv";
  env_.emplace("KIV_HOME", home_.string());
}

void TempHome::TearDown() {
  env_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

#ifndef _WIN32
ScopedZone::ScopedZone(std::string tz) {
  env_.emplace("TZ", std::move(tz));
  ::tzset();
}

ScopedZone::~ScopedZone() {
  env_.reset();  // the old value back first, then read again
  ::tzset();
}
#endif

}  // namespace kiv::testing
