#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/os/files.hpp"
#include "common/os/path.hpp"

namespace kiv::os {

namespace {

std::string errno_text(int err) { return std::string(::strerror(err)); }

// A failed file-system step: "<what>: <the system's text>", with its errno.
Error io_error(const std::string& what, int err) {
  return Error(ErrorKind::io, what + ": " + errno_text(err), err);
}

// The error of an open that refused to follow a link (O_NOFOLLOW), or failed otherwise.
Error open_error(const std::filesystem::path& path, int err) {
  if (err == ELOOP) return Error(ErrorKind::not_own, path.string() + " is a link");
  return io_error("cannot open " + path.string(), err);
}

// "0777", as ls and chmod write a mode.
std::string fmt_mode(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// ".<pid>-<sequence>-<time>": unique among this machine's processes and their attempts.
std::string unique_suffix() {
  static std::atomic<uint64_t> sequence{0};
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return "." + std::to_string(::getpid()) + "-" + std::to_string(sequence++) + "-" +
         std::to_string(static_cast<uint64_t>(t) & 0xffffff);
}

// Writes all of `data`; 0, or the errno of the failed write (a full disk among them).
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno != EINTR) return errno;
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

namespace {

// Reads the file open at `fd` (closed here): refused when it is not a regular file, when
// `own` is set and another user owns it, or when it holds more than `limit` bytes.
Result<std::string> read_open_file(int fd, const std::filesystem::path& path, size_t limit,
                                   bool own) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(io_error("cannot examine " + path.string(), e));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        Error(ErrorKind::invalid_data, path.string() + " is not a regular file"));
  if (own && st.st_uid != ::geteuid())
    return std::unexpected(
        Error(ErrorKind::not_own,
              path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")"));
  const auto too_large = [&] {
    return Error(ErrorKind::invalid_data,
                 path.string() + " holds more than the " + std::to_string(limit) + " bytes read");
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return std::unexpected(too_large());
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      return std::unexpected(io_error("cannot read " + path.string(), e));
    }
    if (out.size() + static_cast<size_t>(n) > limit) return std::unexpected(too_large());  // grew
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, size_t limit) {
  // Non-blocking, so that opening a FIFO planted in a file's place does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(io_error("cannot open " + path.string(), e));
  }
  return read_open_file(fd, path, limit, false);
}

Result<std::string> read_own_file(const std::filesystem::path& path, size_t limit) {
  // One open, never through a link, and every check on what it opened: nothing can be swapped
  // in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(open_error(path, e));
  }
  return read_open_file(fd, path, limit, true);
}

Entry look_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {EntryKind::other, "cannot be examined: " + errno_text(errno)};
  }
  if (S_ISLNK(st.st_mode)) return {EntryKind::link, "is a link"};
  if (st.st_uid != ::geteuid())
    return {EntryKind::other, "belongs to another user (uid " + std::to_string(st.st_uid) + ")"};
  if (S_ISREG(st.st_mode)) return {EntryKind::own_file, {}};
  if (S_ISDIR(st.st_mode)) return {EntryKind::own_folder, {}};
  return {EntryKind::other, "is not a regular file or folder"};
}

namespace {

std::optional<std::string> untrusted_from(const std::filesystem::path& path, bool self, int links) {
  namespace fs = std::filesystem;
  const uid_t me = ::geteuid();
  std::vector<fs::path> parts;
  for (const auto& part : path) parts.push_back(part);
  fs::path at;
  for (size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    const bool last = i + 1 == parts.size();
    if (last && !self) return std::nullopt;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // Missing: what follows does not exist yet, and is made by this user when it is made.
      if (errno == ENOENT) return std::nullopt;
      return at.string() + " cannot be examined: " + errno_text(errno);
    }
    if (st.st_uid != me && st.st_uid != 0)
      return at.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (S_ISLNK(st.st_mode)) {
      // Its owner (this user or root) alone can change it; where it leads is judged as well,
      // with the rest of the path after it.
      if (++links > 40) return at.string() + ": too many links on the way";
      std::error_code ec;
      const fs::path target = fs::read_symlink(at, ec);
      if (ec) return at.string() + " cannot be read: " + ec.message();
      fs::path next = target.is_absolute() ? target : at.parent_path() / target;
      for (size_t j = i + 1; j < parts.size(); ++j) next /= parts[j];
      return untrusted_from(next, self, links);
    }
    // No way on through something that is no folder: the path cannot be used at all, and
    // whatever uses it says so.
    if (!last && !S_ISDIR(st.st_mode)) return std::nullopt;
    // Writable by others: only a sticky folder (as /tmp is), where nobody can rename or
    // remove what another user owns, and then only on the way to something of this user's
    // or root's (checked at the next step).
    if ((st.st_mode & 022) != 0 && (last || (st.st_mode & S_ISVTX) == 0))
      return at.string() + " can be changed by other users (mode " + fmt_mode(st.st_mode & 07777) +
             ")";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted_path(const std::filesystem::path& path, bool self) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return path.string() + " cannot be examined: " + ec.message();
  return untrusted_from(full, self, 0);
}

namespace {

uint64_t identity_of(const struct stat& st) {
  return (static_cast<uint64_t>(st.st_dev) << 48) ^ static_cast<uint64_t>(st.st_ino);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<uint64_t>(st.st_size);
  s.id = identity_of(st);
  s.change_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

std::optional<uint64_t> own_folder_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::nullopt;
  return identity_of(st);
}

Result<> write_in_place(const std::filesystem::path& path, std::string_view data) {
  // Never through a link planted at the name, never waiting on a FIFO.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(open_error(path, e));
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (::ftruncate(fd, 0) != 0)
    err = errno;
  if (err == 0) err = write_all(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == EINVAL) return std::unexpected(path.string() + " is not a regular file");
  if (err != 0) return std::unexpected(io_error("cannot write " + path.string(), err));
  return {};
}

Result<> make_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  // Each missing folder from the top down, each 0700 whatever the umask: a parent made here is
  // no more open than the folder asked for.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST && std::filesystem::is_directory(*it, ec)) continue;  // made meanwhile
      return std::unexpected(io_error("cannot create " + it->string(), err));
    }
    ::chmod(it->c_str(), 0700);  // the umask may have taken more
  }
  if (!std::filesystem::is_directory(path, ec))
    return std::unexpected("cannot create " + path.string() + ": something else is there");
  return {};
}

Result<bool> tighten_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;  // not there yet: made private when made
  if (!S_ISDIR(st.st_mode)) return std::unexpected(path.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return std::unexpected(path.string() + " belongs to another user (uid " +
                           std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(io_error("cannot restrict " + path.string(), e));
  }
  return true;
}

Result<bool> tighten_private_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) == 0)
    return false;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(io_error("cannot restrict " + path.string(), e));
  }
  return true;
}

void create_private_file(const std::filesystem::path& path) {
  // Never opens a file that exists: closing a descriptor drops every POSIX lock this process
  // holds on the file, and an SQLite connection of this process may hold some on it (the
  // agent keeps its spool open). Losing them let another process's close-time checkpoint
  // delete the WAL under the open connection.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  const int e = errno;  // before anything else can change it
  return std::unexpected(io_error("cannot rename " + from.string() + " to " + to.string(), e));
}

namespace {

// Flushes the folder holding `path`, so that a rename in it is on stable storage.
Result<> flush_folder_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(io_error("cannot flush " + dir.string(), e));
  }
  const int r = ::fsync(dfd);
  const int ferr = errno;
  ::close(dfd);
  if (r != 0) return std::unexpected(io_error("cannot flush " + dir.string(), ferr));
  return {};
}

}  // namespace

Result<> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                      std::string_view data) {
  // A new file under a name nobody else uses, never through a link planted at that name.
  std::filesystem::path made;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    made = tmp;
    made += os::utf8_path(unique_suffix());
    fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) {
      const int e = errno;  // before anything else can change it
      return std::unexpected(io_error("cannot create " + made.string(), e));
    }
  }
  int err = 0;
  if (err == 0) err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(made.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(made.c_str());
    return std::unexpected(io_error("cannot write " + path.string(), err));
  }
  return flush_folder_of(path);
}

namespace {

// The spares this process made itself (by O_EXCL), by path: the only files it writes through a
// spare's name. A file found there that it did not make (one an older run left, the version a
// scheduler wrote, anything put there meanwhile) is never written: an own regular file only
// loses that name, and anything else is left alone.
struct MadeSpares {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<uint64_t>> made;
  bool has(const std::string& spare, uint64_t id) {
    std::lock_guard hold(mutex);
    const auto it = made.find(spare);
    return it != made.end() &&
           std::find(it->second.begin(), it->second.end(), id) != it->second.end();
  }
  void add(const std::string& spare, uint64_t id) {
    std::lock_guard hold(mutex);
    auto& ids = made[spare];
    ids.push_back(id);
    if (ids.size() > 4) ids.erase(ids.begin());  // two alternate; a few more cost nothing
  }
};
MadeSpares& made_spares() {
  static MadeSpares spares;
  return spares;
}

// The spare open for writing: one this process made earlier, still at its name, or a new one.
// -1 when the name holds anything else that it may not take away.
int open_spare(const std::filesystem::path& spare) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat st {};
  if (::lstat(spare.c_str(), &st) == 0) {
    // Never opened unless it is a regular file of this user: a FIFO or a device found there is
    // not even opened.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return -1;
    const uint64_t id = identity_of(st);
    if (made_spares().has(spare.native(), id)) {
      const int fd = ::open(spare.c_str(), kFlags);
      struct stat opened {};
      if (fd >= 0 && ::fstat(fd, &opened) == 0 && identity_of(opened) == id &&
          S_ISREG(opened.st_mode))
        return fd;
      if (fd >= 0) ::close(fd);
      return -1;  // swapped meanwhile
    }
    // An own file this process did not make: its name goes, whatever else it may be known by.
    if (::unlink(spare.c_str()) != 0) return -1;
  } else if (errno != ENOENT) {
    return -1;
  }
  const int fd = ::open(spare.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  struct stat made {};
  if (fd >= 0 && ::fstat(fd, &made) == 0) made_spares().add(spare.native(), identity_of(made));
  return fd;
}

}  // namespace

Result<> replace_file_via_spare(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                const std::filesystem::path& spare, std::string_view data) {
  const int fd = open_spare(spare);
  if (fd < 0) return replace_file(path, tmp, data);
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  const uint64_t ours = identity_of(st);
  // The new version gets the access a new temporary would have, whatever the old one had.
  if (err == 0 && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0 && ::ftruncate(fd, 0) != 0) err = errno;
  if (err == 0) err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // Until the exchange, `path` is as it was: a failure above only leaves the spare half written.
  if (err != 0) return std::unexpected(io_error("cannot write " + spare.string(), err));
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;  // before anything else can change it
    // No file to exchange with, or a file system that cannot: a new temporary as elsewhere.
    if (e == ENOENT || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)
      return replace_file(path, tmp, data);
    return std::unexpected(io_error("cannot rename " + spare.string() + " to " + path.string(), e));
  }
  // The exchange goes by names: when something else took the spare's name between the write and
  // the exchange, it is put back where it was, and the file replaced the usual way.
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || identity_of(now) != ours) {
    (void)::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    return replace_file(path, tmp, data);
  }
  return flush_folder_of(path);
}

namespace {

// The lock file, made when missing: never through a link, and only a regular file (a FIFO or a
// device planted at the name is refused, not locked).
Result<int> open_lock_file(const std::filesystem::path& path) {
  // Opened as it is first, made only when missing: a making takes the folder's own lock, which a
  // thousand agents firing in one shared folder would queue on at every firing.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT, 0600);
  if (fd < 0) {
    const int e = errno;  // before anything else can change it
    return std::unexpected(open_error(path, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(ErrorKind::not_own, path.string() + " is not a regular file"));
  }
  return fd;
}

}  // namespace

namespace {

// Takes the whole-file lock on `fd`, waiting for it or not: 0 when held, else the errno (EAGAIN
// when another holds it). Two locks, both kept by the open file description and not by the
// process: inherited with the descriptor by a child, released when its last descriptor closes,
// and refused to another open of the file in this process as in any other. The record lock
// (F_OFD_SETLK, the whole file) is the one every build meets: under Wine, LockFileEx becomes a
// POSIX record lock on the file, which conflicts with it. The flock is the one older versions
// of vek take, which never meets a record lock; a flock is also what names the holder in
// /proc/locks (a record lock of an open file description shows there with no pid).
int lock_whole(int fd, bool wait) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however far the file grows
  bool ranged = true;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EACCES || e == EAGAIN) return EAGAIN;
    // A file system without record locks (some network and mapped drives) keeps the flock
    // alone, as older versions did, rather than no lock at all.
    if (e == EINVAL || e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS) {
      ranged = false;
      break;
    }
    return e;
  }
  // Only an older vek holds the flock without the record lock: it never waits for the record
  // lock, so waiting for its flock while holding the record lock cannot deadlock.
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    range.l_type = F_UNLCK;
    if (ranged) ::fcntl(fd, F_OFD_SETLK, &range);
    return e;
  }
  return 0;
}

}  // namespace

Result<FileLock> FileLock::acquire_for(const std::filesystem::path& path,
                                       std::chrono::milliseconds timeout) {
  auto opened = open_lock_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int err = lock_whole(fd, false);
    if (err == 0) return FileLock(fd);
    if (err != EAGAIN) {
      ::close(fd);
      return std::unexpected(io_error("cannot lock " + path.string(), err));
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return std::unexpected(
          Error(ErrorKind::locked, "another process holds the lock " + path.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {

// Whether the process is a Wine server, which holds the record locks of every Windows program
// it runs: the program that asked for one is not known from here.
bool wine_server(unsigned long pid) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%lu/comm", pid);
  std::FILE* comm = std::fopen(name, "re");
  if (comm == nullptr) return false;
  char text[32] = {};
  const bool read = std::fgets(text, sizeof text, comm) != nullptr;
  std::fclose(comm);
  return read && std::strncmp(text, "wineserver", 10) == 0;
}

}  // namespace

std::optional<uint32_t> lock_holder(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // "3: FLOCK  ADVISORY  WRITE 29019 fe:00:10953105 0 EOF": the holder's pid, then the file as
  // major:minor:inode (hexadecimal device numbers); a waiter's line has "->" before the kind.
  // A flock names the process that took it (its handoff child holds it on with the
  // descriptor); a record lock of an open file description shows pid -1 and names nobody; a
  // POSIX record lock names its process, unless that is a Wine server. Read a bounded number of
  // lines.
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return std::nullopt;
  std::optional<uint32_t> holder;
  char line[256];
  for (int n = 0; n < 100000 && !holder && std::fgets(line, sizeof line, locks) != nullptr; ++n) {
    char kind[16];
    long pid = 0;
    unsigned long ino = 0;
    unsigned major_no = 0, minor_no = 0;
    if (std::sscanf(line, "%*[^:]: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major_no, &minor_no,
                    &ino) != 5 ||
        ino != st.st_ino || major_no != major(st.st_dev) || minor_no != minor(st.st_dev) ||
        pid <= 0 || pid > 0xFFFFFFFFl)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 ||
        (std::strcmp(kind, "POSIX") == 0 && !wine_server(static_cast<unsigned long>(pid))))
      holder = static_cast<uint32_t>(pid);
  }
  std::fclose(locks);
  return holder;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto opened = open_lock_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  if (const int e = lock_whole(fd, true); e != 0) {
    ::close(fd);
    return std::unexpected(io_error("cannot lock " + path.string(), e));
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::adopt(const std::filesystem::path& path, intptr_t handle) {
  if (handle < 3 || handle > INT32_MAX) return std::nullopt;
  const int fd = static_cast<int>(handle);
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return std::nullopt;
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return std::nullopt;
  // Asking again for a lock this open file already carries succeeds at once; a file opened
  // anew, or one whose lock another process holds, does not carry it. (A parent of an older
  // version passes down its flock alone: the record lock is added here.)
  if (lock_whole(fd, false) != 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing releases both locks, unless a child still holds the descriptor.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

}  // namespace kiv::os
