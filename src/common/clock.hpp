#pragma once
// Epoch seconds from the system clock.

#include <chrono>
#include <cstdint>

#include "common/error.hpp"

namespace kiv {

// Whole seconds since 1970 (fractions dropped); fatal when the clock reads before 1970.
inline int64_t epoch_now_secs() {
  using namespace std::chrono;
  const auto d = system_clock::now().time_since_epoch();
  if (d.count() < 0) throw Fatal("System clock before UNIX epoch");
  return duration_cast<seconds>(d).count();
}

}  // namespace kiv
