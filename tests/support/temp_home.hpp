#pragma once
// Shared test helpers: temporary folders, an isolated tool home, scoped environment changes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::testing {

namespace fs = std::filesystem;

// A new, empty folder under the system's temporary folder.
fs::path make_temp_dir(std::string_view tag);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);

// Polls `condition` every 10 ms until it holds or `limit` (stretched by time_scale()) passes;
// its last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sets (or, with nullopt, removes) a variable and restores the old value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

#ifndef _WIN32
// Sets the process's time zone (TZ, then tzset) and puts the old one back when it goes out of
// scope, also when the test ends early at a failed assertion.
class ScopedZone {
 public:
  explicit ScopedZone(std::string tz);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};
#endif

// A fixture whose tool home (KIV_HOME) is a fresh temporary folder, removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path root_;  // the temporary folder
  fs::path home_;  // root_/kiv, the tool home
  std::optional<ScopedEnv> env_;
};

}  // namespace kiv::testing
