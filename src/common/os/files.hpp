#pragma once
// Durable file replacement and file locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kiv::os {

// The most this system reads of any one file it keeps (pulse files, records, the plugin
// index); a larger file counts as unreadable.
inline constexpr size_t kMaxReadBytes = size_t{16} << 20;

// The whole file, opened without blocking and so that a concurrent replacement of it is not
// blocked; an error when it cannot be read, is not a regular file (a FIFO, a device, a folder:
// `invalid_data`) or holds more than `limit` bytes (`invalid_data`).
Result<std::string> read_file(const std::filesystem::path& path, size_t limit = kMaxReadBytes);

// Like read_file, for a file of the home: an error of kind `not_own` too when the name is a link
// (never followed) or the file belongs to another user (POSIX; on Windows the per-user
// profile's access list keeps other users out, and only links are refused).
Result<std::string> read_own_file(const std::filesystem::path& path, size_t limit = kMaxReadBytes);

// What stands at a path, looked at without following a link.
enum class EntryKind {
  missing,
  own_file,    // a regular file of this user
  own_folder,  // a folder of this user
  link,        // a symbolic link (or, on Windows, a junction), whoever made it
  other        // another user's file or folder, a FIFO, a device...
};
struct Entry {
  EntryKind kind = EntryKind::missing;
  std::string why;  // for `other`: "is a link", "belongs to another user (uid 1001)", ...
};
Entry look_at(const std::filesystem::path& path);

// Whether a path can be trusted not to change under this user: every folder on the way to it,
// from `/` down (the path as given and, when a link is on the way, where it leads), belongs to
// this user or to root and is writable by nobody else, unless it is sticky (as /tmp is) and
// what lies in it on the way belongs to this user or root. With `self` set the last component
// is judged too: it belongs to this user or root and is writable by nobody else. None when it
// can be trusted; otherwise which folder or file is at fault and why. (Windows: none; the
// per-user profile's access list does that work.)
std::optional<std::string> untrusted_path(const std::filesystem::path& path, bool self);

// Creates or truncates `path` and writes `data`, for records and markers rewritten in place.
// A link planted at `path` is refused, never followed, and so is anything that is not a
// regular file. A file another process removes while it is being written is no error (the
// write went to a file no longer named): a marker taken the moment it appears was made.
Result<> write_in_place(const std::filesystem::path& path, std::string_view data);

// Creates the folder (and its missing parents) when it is missing; every folder made here gets
// owner-only access (0700 on POSIX, whatever the umask). On Windows the per-user folders the
// home lives in already carry a private access list, and nothing more is done.
Result<> make_private_dir(const std::filesystem::path& path);

// For an existing folder of the home: refused (an error) when another user owns it; access
// for anyone but the owner removed when it had any. True when it had to be tightened.
Result<bool> tighten_private_dir(const std::filesystem::path& path);

// For an existing file of the home (never followed through a link): access for anyone but
// the owner removed when it had any and this user owns it. True when it had to be tightened;
// an error when that could not be done.
Result<bool> tighten_private_file(const std::filesystem::path& path);

// Creates an empty file with owner-only access when nothing is there yet (never through a
// link); databases made this way give their journal files the same access.
void create_private_file(const std::filesystem::path& path);

// Renames `from` onto `to`, replacing any existing file in one step.
Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `data` to a new temporary file named `tmp` plus a unique suffix (created exclusively,
// never through a link) and flushes it, renames it onto `path` and flushes the rename: when it
// succeeds the new content is on stable storage. When a step before the rename fails, `path`
// is as it was and the temporary is removed; when only the flush of the folder after the
// rename fails, `path` already holds the new content, which may not yet be on stable storage.
// Either way the error says which step failed and why (a full disk among them).
Result<> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                      std::string_view data);
// The same for a file that one writer at a time (under the caller's lock) replaces often: the
// new content goes into `spare`, a file kept beside `path` for this, which then changes places
// with `path` in one step (Linux: RENAME_EXCHANGE), so that no file is made or freed in the
// folder, and the spare then holds the version before. Where the spare cannot be used (something
// else at its name, or no exchange on this system), it falls
// back to replace_file with `tmp`: only a spare this process made itself is ever written, an
// own regular file it did not make there only loses that name, and anything else is left alone.
Result<> replace_file_via_spare(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                const std::filesystem::path& spare, std::string_view data);

// What tells one version of a file from the next: its modification time, size and identity.
// A replacement by rename always gives a new identity, so two replacements within one tick of
// the file-system clock still differ.
struct FileStamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t id = 0;
  // When the file last changed in any way (its ctime on Linux, its change time on Windows),
  // which no writer can set back as `touch -r` or `cp -p` set back the modification time; 0
  // where the system gives none.
  int64_t change_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file; none when it is missing or cannot be queried.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The identity (FileStamp::id) of `path` when it is a folder of this user and no link (see
// look_at), looked at in one call on Linux; none for anything else.
std::optional<uint64_t> own_folder_id(const std::filesystem::path& path);

// The process holding a FileLock on `path`, when the system tells (Linux: /proc/locks, which
// names a Linux holder; a Windows program under Wine holds its locks through the Wine server,
// and is not named); none otherwise, or when nobody holds it.
std::optional<uint32_t> lock_holder(const std::filesystem::path& path);

// An exclusive lock on a whole lock file, released on destruction or when the holder dies. It
// belongs to the open file (Linux: an open-file-description record lock, and a flock for older
// versions), not to the process or thread: a second FileLock on the same file in the same
// process waits like any other; a child that inherits the handle holds it on, and it goes with
// the last handle closed. The Windows build's lock (LockFileEx over the whole file) and the
// Linux build's meet on a home both use: under Wine, LockFileEx becomes a POSIX record lock,
// which conflicts with the Linux record lock.
class FileLock {
 public:
  // Blocks until the lock on `path` (created when missing) is held.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  // Tries for at most `timeout` to take the lock; the error says why it was not had: of kind
  // `locked` when another process held it all along, otherwise the lock file cannot be opened
  // or locked.
  static Result<FileLock> acquire_for(const std::filesystem::path& path,
                                      std::chrono::milliseconds timeout);
  // A lock handle inherited from the parent (see spawn_and_wait's `pass_down`), taken over when
  // it is open, refers to `path` itself and carries the lock; none otherwise (and on Windows,
  // where a child never inherits one).
  static std::optional<FileLock> adopt(const std::filesystem::path& path, intptr_t handle);
  // The system's handle, to pass down to a child.
  intptr_t native() const { return handle_; }
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

}  // namespace kiv::os
