#pragma once
// How much more time the tests give the code under test than a Release build needs.
//
// A sanitizer build runs many times slower than a Release one (ThreadSanitizer up to twenty
// times on a loaded machine), so every budget a test sets for its own waits and clocks is
// multiplied by this factor: how long it waits for a line, an exit or a file, how long its own
// senders may take. What a test asserts stays the same, and the product's own timeouts are never
// scaled. The build sets the factor (KIV_TEST_TIME_SCALE, 1 for Release); the environment
// variable of the same name overrides it, for a machine that is slower still.

#include <chrono>
#include <cstdlib>
#include <string>

#ifndef KIV_TEST_TIME_SCALE
#define KIV_TEST_TIME_SCALE 1
#endif

namespace kiv::testing {

inline double time_scale() {
  static const double factor = [] {
    if (const char* v = std::getenv("KIV_TEST_TIME_SCALE")) {
      char* end = nullptr;
      const double d = std::strtod(v, &end);
      if (end != v && *end == '\0' && d >= 1 && d <= 1000) return d;
    }
    return static_cast<double>(KIV_TEST_TIME_SCALE);
  }();
  return factor;
}

// A test's own budget, stretched by the factor.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(ms.count()) * time_scale()));
}

// True in a ThreadSanitizer build.
constexpr bool under_thread_sanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace kiv::testing
