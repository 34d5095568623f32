/*
 * Waits for sockets and folder changes together on Windows. Each watched folder has an overlapped
 * directory read that signals an event or, while the folder cannot be opened, such a read on its
 * parent; wait_readable waits on those events and on one event for the sockets. When something
 * signals, take_changes collects the finished reads, starts them again and compares the reported
 * names with the watched ones, so that a change to some other file does not end the wait. Folders
 * without a read are tried again by refresh, which take_changes calls itself after a change.
 */
#include "common/os/watch.hpp"

// clang-format off
#include <winsock2.h>
#include "common/os/win32_util.hpp"
// clang-format on

#include <algorithm>
#include <chrono>

namespace kiv::os {

namespace {

// Directory names are needed for the read on a parent: without them the appearance of a missing
// folder would go untold.
constexpr DWORD kFolderChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                 FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

// An outstanding ReadDirectoryChangesW on one folder, signalling its own event.
struct FolderReader {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED ov{};
  // The system writes here and into `ov` while a read is outstanding, so the reader must not move
  // or be freed before `close` has waited for that read. ReadDirectoryChangesW asks for the DWORD
  // alignment.
  alignas(DWORD) unsigned char buf[16384];

  bool open(const std::filesystem::path& folder) {
    dir = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return false;
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr || !arm()) {
      close();
      return false;
    }
    return true;
  }
  bool arm() {
    ResetEvent(event);
    ov = OVERLAPPED{};
    ov.hEvent = event;
    return ReadDirectoryChangesW(dir, buf, sizeof buf, FALSE, kFolderChanges, nullptr, &ov,
                                 nullptr) != 0;
  }
  bool active() const { return dir != INVALID_HANDLE_VALUE; }
  void close() {
    if (dir != INVALID_HANDLE_VALUE) {
      CancelIoEx(dir, &ov);
      DWORD n = 0;
      GetOverlappedResult(dir, &ov, &n, TRUE);  // the buffer must outlive the read
      CloseHandle(dir);
    }
    if (event != nullptr) CloseHandle(event);
    dir = INVALID_HANDLE_VALUE;
    event = nullptr;
  }
  // The names reported since the last call (UTF-8); `lost` when the read failed (the folder
  // went) and `overflow` when the system dropped notifications.
  void take(std::vector<std::string>& names, bool& lost, bool& overflow) {
    if (!active()) return;
    DWORD n = 0;
    if (!GetOverlappedResult(dir, &ov, &n, FALSE)) {
      // The read is still outstanding: it keeps its buffer and is not armed again.
      if (GetLastError() == ERROR_IO_INCOMPLETE) return;
      close();
      lost = true;
      return;
    }
    if (n == 0) overflow = true;
    for (DWORD off = 0; n > 0 && off + sizeof(FILE_NOTIFY_INFORMATION) <= n;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + off);
      // FileNameLength counts bytes and the name has no terminator: 10 bytes are 5 units.
      names.push_back(
          win32::narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t))));
      if (info->NextEntryOffset == 0) break;
      off += info->NextEntryOffset;
    }
    // The names are copied out before this, as the new read may overwrite the buffer.
    if (!arm()) {
      close();
      lost = true;
    }
  }
};

// File names compare without regard to ASCII case, as the file system does.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

struct FolderWatch::Impl {
  struct Watched {
    std::filesystem::path folder;
    std::vector<std::string> names;
    // Held by pointer, so that a growing vector moves the pointers and not the readers, whose `ov`
    // and `buf` the system may be writing to.
    std::unique_ptr<FolderReader> self = std::make_unique<FolderReader>();
    std::unique_ptr<FolderReader> parent = std::make_unique<FolderReader>();
  };
  std::vector<Watched> watched;
  uint64_t notices = 0;

  Impl() = default;
  ~Impl() {
    // FolderReader has no destructor, so the outstanding reads are ended here, before their
    // buffers are freed.
    for (auto& w : watched) {
      w.self->close();
      w.parent->close();
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Reads the folder itself where it can be opened, else its parent. The parent's read is closed
  // only after the folder's own is running.
  void set(Watched& w) {
    if (w.self->active()) return;
    if (w.self->open(w.folder)) {
      w.parent->close();
      return;
    }
    if (!w.parent->active()) w.parent->open(w.folder.parent_path());
  }
};

FolderWatch::FolderWatch(bool) : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

void FolderWatch::add(const std::filesystem::path& folder, std::vector<std::string> names) {
  impl_->watched.push_back({folder, std::move(names)});
  impl_->set(impl_->watched.back());
}

void FolderWatch::add_file(const std::filesystem::path& file) {
  add(file.parent_path(), {win32::narrow(file.filename().native())});
}

void FolderWatch::refresh() {
  for (auto& w : impl_->watched) impl_->set(w);
}

bool FolderWatch::available() const { return true; }

// A missing folder is looked for again at every refresh here: only a watch on every folder
// itself sees all.
bool FolderWatch::sees_all() const {
  return std::all_of(impl_->watched.begin(), impl_->watched.end(),
                     [](const Impl::Watched& w) { return w.self->active(); });
}

// A directory's own rename is told only to a watch on its parent, among every other change
// there: the loop looks at its folders itself.
void FolderWatch::keep(const std::filesystem::path&, bool) {}

void FolderWatch::add_socket(intptr_t) {}

bool FolderWatch::short_of_room() const { return false; }

bool FolderWatch::keeps_all() const { return false; }

uint64_t FolderWatch::notices() const { return impl_->notices; }

bool FolderWatch::take_changes() {
  bool changed = false;
  bool told = false;
  for (auto& w : impl_->watched) {
    std::vector<std::string> names;
    bool lost = false, overflow = false;
    w.self->take(names, lost, overflow);
    // Any name reported here counts towards `notices`, while only a watched name, a lost read or
    // dropped notifications count as a change.
    told |= lost || overflow || !names.empty();
    changed |= lost || overflow;
    for (const auto& n : names)
      for (const auto& want : w.names) changed |= same_name(n, want);
    // Tested after the take above, which closes the reader of a folder that went. In the parent's
    // reports the name looked for is the folder's own.
    if (!w.self->active()) {
      std::vector<std::string> parent_names;
      bool parent_lost = false;
      w.parent->take(parent_names, parent_lost, overflow);
      const std::string folder_name = win32::narrow(w.folder.filename().native());
      for (const auto& n : parent_names) changed |= same_name(n, folder_name);
      told |= !parent_names.empty();
    }
  }
  if (told) ++impl_->notices;
  // Tries to open a folder that has just appeared, and to put a read on the parent in place of one
  // just lost.
  if (changed) refresh();
  return changed;
}

std::vector<bool> wait_readable(std::span<const intptr_t> sockets,
                                std::chrono::steady_clock::time_point until, FolderWatch* watch,
                                bool* changed_out, bool /*exact*/) {
  // Windows waits in milliseconds: the first one after `until`.
  const auto ms_left = [&] {
    return std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
               .count());
  };
  const int timeout_ms = static_cast<int>(std::min<int64_t>(ms_left(), 2147483647));
  if (changed_out != nullptr) *changed_out = false;
  std::vector<bool> ready(sockets.size(), false);
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (intptr_t s : sockets) fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s), POLLRDNORM, 0});
  if (watch == nullptr) {
    // Sockets alone: WSAPoll waits on them itself and leaves them blocking or not as they were
    // (selecting events for a socket makes it non-blocking).
    if (fds.empty() ||
        WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), std::max(0, timeout_ms)) <= 0)
      return ready;
    for (size_t i = 0; i < fds.size(); ++i)
      ready[i] = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    return ready;
  }
  bool changed = false;
  auto poll_now = [&] {
    if (fds.empty()) return false;
    for (auto& f : fds) f.revents = 0;
    if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) <= 0) return false;
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i)
      any |= ready[i] = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    return any;
  };
  // Sockets that are ready already end the call before the watch is read; a folder change stays
  // with its reader for the next call.
  if (poll_now()) return ready;
  // Read before the events are gathered, since this may close readers and open others.
  if ((changed = watch->take_changes())) {
    if (changed_out != nullptr) *changed_out = true;
    return ready;
  }

  // One event for every socket, one per folder read; WaitForMultipleObjects takes at most 64.
  static thread_local WSAEVENT socket_event = WSACreateEvent();
  std::vector<HANDLE> handles;
  // First in the list, so that WAIT_OBJECT_0 below stands for the sockets and the cut to the
  // system's limit spares their event.
  if (!sockets.empty() && socket_event != WSA_INVALID_EVENT) handles.push_back(socket_event);
  for (auto& w : watch->impl_->watched) {
    if (w.self->active())
      handles.push_back(w.self->event);
    else if (w.parent->active())
      handles.push_back(w.parent->event);
  }
  handles.resize(std::min<size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS));
  // Data that came after poll_now is not missed: WSAEventSelect signals the event at once for a
  // condition that already holds.
  for (intptr_t s : sockets)
    WSAEventSelect(static_cast<SOCKET>(s), socket_event, FD_READ | FD_ACCEPT | FD_CLOSE);
  for (;;) {
    // Measured afresh on each turn, so that changes to other files do not push the end back.
    const int64_t left = ms_left();
    const DWORD wait = static_cast<DWORD>(std::min<int64_t>(left, 0x7fffffff));
    DWORD r = WAIT_TIMEOUT;
    // WaitForMultipleObjects refuses an empty list; after the Sleep, `r` is still WAIT_TIMEOUT and
    // the loop ends.
    if (handles.empty())
      Sleep(wait);
    else
      r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED) break;
    if ((changed = watch->take_changes())) break;
    if (!sockets.empty() && r == WAIT_OBJECT_0) break;
    // Some other file of a watched folder changed: keep waiting.
    if (left <= 0) break;
  }
  for (intptr_t s : sockets) WSAEventSelect(static_cast<SOCKET>(s), nullptr, 0);
  // The sockets are detached first, so that none of them signals the event again after this reset.
  if (socket_event != WSA_INVALID_EVENT) WSAResetEvent(socket_event);
  // The event does not tell which socket signalled it; this look at each one fills the flags,
  // after a timeout as well.
  poll_now();
  if (changed_out != nullptr) *changed_out = changed;
  return ready;
}

}  // namespace kiv::os
