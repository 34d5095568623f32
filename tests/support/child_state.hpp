#pragma once
// What both platforms' Child collect from a running child; shared by child_common.cpp and the
// platform files.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::testing {

struct ChildState {
  std::mutex m;
  std::condition_variable cv;
  std::string out, err;
  size_t out_scanned = 0;
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> lines;
  std::optional<int> code;

  // Appends bytes read from the child's standard output (or error) and wakes waiters.
  void append(bool is_out, const char* data, size_t n) {
    const auto arrived = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> g(m);
    std::string& into = is_out ? out : err;
    into.append(data, n);
    if (is_out) {
      for (size_t lf; (lf = out.find('\n', out_scanned)) != std::string::npos; out_scanned = lf + 1)
        lines.emplace_back(arrived, out.substr(out_scanned, lf - out_scanned));
    }
    cv.notify_all();
  }

  void finish(int exit_code) {
    std::lock_guard<std::mutex> g(m);
    code = exit_code;
    cv.notify_all();
  }

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, pred);
  }
};

}  // namespace kiv::testing
