#pragma once
// Wakes a waiting loop when files it cares about appear, change or go: inotify on Linux,
// ReadDirectoryChangesW on Windows. Folders are watched rather than files, since files are
// replaced by rename; changes are filtered by file name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kiv::os {

class FolderWatch {
 public:
  FolderWatch();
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
  // Sets the watches that are missing; cheap when none is.
  void refresh();
  // False when the system gives no watch at all (Linux: no inotify instance left).
  bool available() const;
  // True when every folder added is watched itself.
  bool complete() const;
  // Reads the notifications waiting, without blocking; true when one concerned a watched
  // name, a folder being watched through its parent appeared, a watch was lost, or the
  // system dropped notifications.
  bool take_changes();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Waits at most `timeout_ms` until a socket has data or a connection to take, or `watch`
// (when given) sees a change. Returns one flag per socket and sets `changed`; a timeout or a
// failure of the wait gives all false.
std::vector<bool> wait_readable_or_changed(std::span<const intptr_t> sockets, int timeout_ms,
                                           FolderWatch* watch, bool& changed);

}  // namespace kiv::os
