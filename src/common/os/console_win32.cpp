#include <fcntl.h>
#include <io.h>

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
    const int n =
        _write(fd, text.data(), static_cast<unsigned>(std::min<size_t>(text.size(), 1 << 30)));
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true, std::memory_order_seq_cst);
  return TRUE;
}

}  // namespace

void write_stderr(std::string_view text) { write_all(2, text); }

bool write_stdout(std::string_view text) { return write_all(1, text); }

bool install_interrupt_handler(std::atomic<bool>* flag) {
  std::atomic<bool>* expected = nullptr;
  if (!g_interrupt_flag.compare_exchange_strong(expected, flag)) return false;
  return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

}  // namespace kiv::os
