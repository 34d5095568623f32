#pragma once
// The one wait of the system, and the folder watches it can wait on: inotify on Linux,
// ReadDirectoryChangesW on Windows. Folders are watched rather than files, since files are
// replaced by rename; changes are filtered by file name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kiv::os {

class FolderWatch;

// Waits until `until` for a socket to have data, a connection to take or its peer gone, or for
// `watch` (when given) to see a change. Returns one flag per socket and sets `*changed` (when
// given); a timeout or a failure of the wait gives all false. A change to some other file of a
// watched folder does not end the wait.
// The wait ends on the millisecond after `until`, or, when `exact` and the system waits that
// finely (Linux, with a watch), at `until` to the microsecond whatever stops the process
// meanwhile: an exact end costs two more calls into the system per wait.
std::vector<bool> wait_readable(std::span<const intptr_t> sockets,
                                std::chrono::steady_clock::time_point until,
                                FolderWatch* watch = nullptr, bool* changed = nullptr,
                                bool exact = false);
// This one waits `timeout_ms` from now.
inline std::vector<bool> wait_readable(std::span<const intptr_t> sockets, int timeout_ms,
                                       FolderWatch* watch = nullptr, bool* changed = nullptr) {
  const auto wait = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  return wait_readable(sockets, std::chrono::steady_clock::now() + wait, watch, changed);
}

// Wakes a waiting loop when files it cares about appear, change or go.
class FolderWatch {
 public:
  // `by_looks`: without inotify, as when the system gives no instance (Linux; for tests).
  explicit FolderWatch(bool by_looks = false);
  ~FolderWatch();
  FolderWatch(FolderWatch&&) noexcept;
  FolderWatch& operator=(FolderWatch&&) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folder` for the files named in `names` (UTF-8) appearing, changing or going.
  // A folder that cannot be watched yet (missing, or a system limit reached) is watched
  // through its parent until it appears, and set again by `refresh`.
  void add(const std::filesystem::path& folder, std::vector<std::string> names);
  // Watches one file, which may be replaced by rename (Linux watches the file itself, so that
  // the other files of a shared folder never wake the wait; Windows watches its folder).
  void add_file(const std::filesystem::path& file);
  // Watches `folder` itself, not what it holds, for being moved or removed (and, when it is
  // also added for its files, given another owner or access); `follow`: through a link, for a
  // folder that may be one. Linux only: on Windows a folder cannot be watched for its own
  // rename, and `keeps_all` stays false.
  void keep(const std::filesystem::path& folder, bool follow);
  // Keeps `socket` (a listening socket that lives as long as the watch) in the wait's set: a
  // wait on it alone with the watch then costs the system no look at each descriptor (Linux:
  // epoll, the descriptors registered once). Elsewhere nothing changes.
  void add_socket(intptr_t socket);
  // Sets the watches that are missing; cheap when none is.
  void refresh();
  // False when the system gives no watch at all (Linux: no inotify instance left). Then every
  // wait ends with a look at each watched name, which tells of a change made meanwhile; a
  // change does not end a wait early.
  bool available() const;
  // True when the system refused a watch for want of room (Linux: the user's limit of watches
  // reached); the changes it would have seen wait for the end of each wait.
  bool short_of_room() const;
  // True when every change a wait ends on is seen: each folder is watched itself or, while it
  // is missing, through its parent (Linux), or each name is looked at when a wait ends (no
  // inotify), so that a wait that saw nothing means nothing changed.
  bool sees_all() const;
  // True when every folder kept is watched, so that one moved, removed or changed in place
  // ends a wait.
  bool keeps_all() const;
  // Reads the notifications waiting, without blocking; true when one concerned a watched
  // name, a folder being watched through its parent appeared, a watch was lost, or the
  // system dropped notifications.
  bool take_changes();
  // How many times the system told of changes in the watched folders, whether or not they
  // concerned a watched name: each time, a wait woke.
  uint64_t notices() const;

 private:
  struct Impl;  // each backend's own
  std::unique_ptr<Impl> impl_;
  // The wait on the socket kept with the watch alone (Linux).
  std::vector<bool> wait_on_set(std::chrono::steady_clock::time_point until, bool* changed,
                                bool exact);
  friend std::vector<bool> wait_readable(std::span<const intptr_t>,
                                         std::chrono::steady_clock::time_point, FolderWatch*, bool*,
                                         bool);
};

}  // namespace kiv::os
