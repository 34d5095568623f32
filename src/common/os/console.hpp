#pragma once
// The standard streams and the interrupt handler.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::os {

// Writes the whole text to standard error in one write under a process-wide lock.
void write_stderr(std::string_view text);

// Writes the whole text to standard output in one write under a process-wide lock; the
// bytes reach the pipe or terminal before it returns. False when the write failed.
bool write_stdout(std::string_view text);

// Which standard streams the process was started without.
struct ClosedStreams {
  bool in = false, out = false, err = false;
};

// Gives each standard stream the process was started without the null device, so that no file
// this process opens later takes its place (and receives what was meant for the host), and
// tells which were missing. Called first thing.
ClosedStreams guard_standard_streams();

// All of standard input up to its end, as bytes; an error when it cannot be read or holds more
// than `limit` bytes (`invalid_input`).
Result<std::string> read_stdin(size_t limit);

// Whether a person can be asked: standard input and standard error are a terminal (console).
bool interactive();

// One line typed on standard input, without its line break; at most `limit` bytes are kept.
// None at the end of the input or on an error.
std::optional<std::string> read_stdin_line(size_t limit);

// The error of read_stdin for an input longer than `limit`.
inline Error stdin_too_long(size_t limit) {
  return Error(ErrorKind::invalid_input, "it holds more than " + std::to_string(limit) + " bytes");
}

// Makes Ctrl-C (and, on POSIX, SIGTERM and SIGHUP) store true into `flag`, and (POSIX) a
// write to a closed pipe fail instead of killing the process. Only the first registration of
// a process succeeds; later ones return false and change nothing.
bool install_interrupt_handler(std::atomic<bool>* flag);

}  // namespace kiv::os
