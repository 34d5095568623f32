/*
 * Serves the standard streams through the C runtime's descriptors 0, 1 and 2, and turns console
 * interrupts into a flag. Both writers share one loop and one mutex, so their texts never mix
 * within a call. The readers take no lock, and bytes one of them has read are gone for the other.
 * The interrupt handler and its registration meet only in one atomic pointer.
 */
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/os/console.hpp"
#include "common/os/win32_util.hpp"

namespace kiv::os {
namespace {

std::mutex& stream_lock() {
  static std::mutex m;
  return m;
}

// Writes through the C runtime's descriptors (what test runners redirect), in binary mode so
// that a line feed stays one byte.
bool write_all(int fd, std::string_view text) {
  std::lock_guard<std::mutex> guard(stream_lock());
  static std::once_flag binary;
  std::call_once(binary, [] {
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
  });
  _setmode(fd, _O_BINARY);
  while (!text.empty()) {
    // _write takes an unsigned count but returns an int, so each piece is capped at 1 GiB, which
    // fits both; a 3 GiB text needs at least three rounds.
    const int n =
        _write(fd, text.data(), static_cast<unsigned>(std::min<size_t>(text.size(), 1 << 30)));
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

// Windows calls this on a separate thread, hence the atomics. TRUE stops the default handler from
// ending the process; other events, such as closing the console, pass on with FALSE.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true, std::memory_order_seq_cst);
  return TRUE;
}

}  // namespace

ClosedStreams guard_standard_streams() {
  ClosedStreams closed;
  bool* flags[3] = {&closed.in, &closed.out, &closed.err};
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    const HANDLE h = GetStdHandle(ids[fd]);
    // The Win32 handle and the runtime's descriptor must both be usable; -2 is the runtime's
    // answer for a standard descriptor with no stream behind it.
    const bool usable = h != nullptr && h != INVALID_HANDLE_VALUE && _get_osfhandle(fd) != -1 &&
                        _get_osfhandle(fd) != -2;
    if (usable) continue;
    *flags[fd] = true;
    const int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_fd < 0) continue;
    // When _open already landed on fd, closing it would undo the repair.
    if (null_fd != fd) {
      _dup2(null_fd, fd);
      _close(null_fd);
    }
    SetStdHandle(ids[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  }
  return closed;
}

Result<std::string> read_stdin(size_t limit) {
  // The bytes as they come (a pipe or a file); a console would hand over its code page's.
  _setmode(0, _O_BINARY);
  std::string out;
  char buf[65536];
  for (;;) {
    const int n = _read(0, buf, sizeof buf);
    if (n < 0) {
      const int e = errno;  // before anything else can change it
      return std::unexpected(Error(ErrorKind::io, std::strerror(e), e));
    }
    // Checked before appending, so `out` never exceeds the limit: with a limit of 10 and 8 bytes
    // held, 2 more pass and 3 fail.
    if (out.size() + static_cast<size_t>(n) > limit) return std::unexpected(stdin_too_long(limit));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool interactive() {
  // GetConsoleMode succeeds only on a console handle, so a pipe, a file or NUL counts as not
  // interactive.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<std::string> read_stdin_line(size_t limit) {
  std::string line;
  for (;;) {
    char c = 0;
    const auto n = _read(0, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    // Bytes past the limit are dropped but still read up to the line break, so they do not become
    // the next answer: a limit of 3 turns "abcdef" into "abc".
    if (line.size() < limit) line += c;
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

void write_stderr(std::string_view text) { write_all(2, text); }

bool write_stdout(std::string_view text) { return write_all(1, text); }

bool install_interrupt_handler(std::atomic<bool>* flag) {
  std::atomic<bool>* expected = nullptr;
  // The pointer is set before the handler is registered, so the first event already finds it. It
  // is never cleared, so the flag must live as long as the process.
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

}  // namespace kiv::os
