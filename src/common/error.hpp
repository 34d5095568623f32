#pragma once
// Error types shared by every module.

#include <stdexcept>
#include <string>

namespace kiv {

// A step without which the agent cannot go on. The text is "<step message>: <cause>".
class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Fatal(const std::string& message, const std::string& cause)
      : std::runtime_error(message + ": " + cause) {}
};

// What a failing store or file operation returns: the SQLite result code (or the
// system error number of a file-system failure) and its text.
struct Error {
  int code = 0;
  std::string text;
};

}  // namespace kiv

namespace kiv {

// The error of a store operation refused because its agent id cannot be a path component.
inline Error invalid_agent_id(const std::string& problem) {
  return Error{22, "invalid agent id: " + problem};  // EINVAL
}

// "<text> (code <code>)", the way store errors are shown to people.
inline std::string describe(const Error& e) {
  return e.text + " (code " + std::to_string(e.code) + ")";
}

}  // namespace kiv
