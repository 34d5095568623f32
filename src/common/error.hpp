#pragma once
// The one error type of the system, and the exception that ends the agent.

#include <fmt/format.h>

#include <expected>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace kiv {

// What a caller may act on.
enum class ErrorKind {
  other,
  invalid_input,  // an id, a message or a value the system refuses
  invalid_data,   // a file or a frame that does not parse, or holds what is refused
  not_own,        // a link, a FIFO or another user's entry where this user's own belongs
  locked,         // a lock that could not be had (held by another process, or not to be opened)
  io,             // a file-system step failed (a full disk, access denied...)
  store,          // SQLite failed; `code` is its result code
  would_block,    // a non-blocking socket has nothing yet
  timed_out,
  unexpected_eof,  // the peer ended the stream before the frame did
  write_zero       // the peer took no more bytes
};

// What went wrong: its kind, a message for people (it names the file or the step and says
// why), and the system's own code when there is one (an errno, a Windows error, SQLite's result
// code; 0 when none).
struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  int code = 0;

  Error() = default;
  Error(ErrorKind kind_, std::string message_, int code_ = 0)
      : kind(kind_), message(std::move(message_)), code(code_) {}
  // A text alone is an error of kind `other`, so that a step can fail with its message.
  Error(std::string message_) : message(std::move(message_)) {}  // NOLINT: implicit on purpose
  Error(const char* message_) : message(message_) {}             // NOLINT: implicit on purpose
};

// The result of every step that can fail.
template <typename T = void>
using Result = std::expected<T, Error>;

// The message, with the system's code when there is one: the way errors are shown to people.
inline std::string describe(const Error& e) {
  return e.code == 0 ? e.message : e.message + " (code " + std::to_string(e.code) + ")";
}

inline std::ostream& operator<<(std::ostream& out, const Error& e) { return out << describe(e); }

// The error of a step refused because its agent id cannot be a path component.
inline Error invalid_agent_id(const std::string& problem) {
  return Error(ErrorKind::invalid_input, "invalid agent id: " + problem);
}

// A step without which the agent cannot go on, thrown to its top. The text is
// "<step message>: <cause>".
class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Fatal(const std::string& message, const std::string& cause)
      : std::runtime_error(message + ": " + cause) {}
  Fatal(const std::string& message, const char* cause) : Fatal(message, std::string(cause)) {}
  Fatal(const std::string& message, const Error& cause) : Fatal(message, describe(cause)) {}
};

}  // namespace kiv

// An error in a formatted text reads as describe() gives it.
template <>
struct fmt::formatter<kiv::Error> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const kiv::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(kiv::describe(e), ctx);
  }
};
