#include <atomic>

#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/win32_util.hpp"

namespace kiv::os {
namespace {

// A failed file-system step: "<what>: <the system's text>", with the system's error number.
Error io_error(const std::string& what, DWORD err) {
  return Error(ErrorKind::io, what + ": " + win32::system_text(err), static_cast<int>(err));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ".<pid>-<sequence>-<time>": unique among this machine's processes and their attempts.
std::wstring unique_suffix() {
  static std::atomic<uint64_t> sequence{0};
  return L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(sequence++) + L"-" +
         std::to_wstring(GetTickCount64() & 0xffffff);
}

// Writes all of `data`; 0, or the error of the failed write (a full disk among them).
DWORD write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_DISK_FULL;
    data.remove_prefix(n);
  }
  return 0;
}

// True when the open handle is an ordinary file on disk, not a link, a pipe or a device.
bool plain_disk_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// Opens an existing file and asks the system to flush it.
bool flush_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(h) != 0;
  CloseHandle(h);
  return ok;
}

}  // namespace

namespace {

// Reads the file open at `h` (closed here): refused when it is not a file on disk, when `own`
// is set and it is a link (a symbolic link or a junction, opened as itself), or when it holds
// more than `limit` bytes.
Result<std::string> read_open_file(HANDLE h, const std::filesystem::path& path, size_t limit,
                                   bool own) {
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  // Only a file on disk: not a pipe, a console or another device.
  if (GetFileType(h) != FILE_TYPE_DISK)
    return std::unexpected(
        Error(ErrorKind::invalid_data, os::path_lossy(path) + " is not a regular file"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    const DWORD e = GetLastError();  // before anything else can change it
    return std::unexpected(io_error("cannot examine " + os::path_lossy(path), e));
  }
  if (own && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(Error(ErrorKind::not_own, os::path_lossy(path) + " is a link"));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::unexpected(
        Error(ErrorKind::invalid_data, os::path_lossy(path) + " is not a regular file"));
  const auto too_large = [&] {
    return Error(ErrorKind::invalid_data, os::path_lossy(path) + " holds more than the " +
                                              std::to_string(limit) + " bytes read");
  };
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return std::unexpected(too_large());
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD e = GetLastError();
      return std::unexpected(io_error("cannot read " + os::path_lossy(path), e));
    }
    if (out.size() + n > limit) return std::unexpected(too_large());  // grew past the limit
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<std::string> open_and_read(const std::filesystem::path& path, size_t limit, bool own) {
  // Another user cannot write into the per-user profile the home lives in; for a file of the
  // home a link is opened as itself and refused, never followed.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();  // before anything else can change it
    return std::unexpected(io_error("cannot open " + os::path_lossy(path), e));
  }
  return read_open_file(h, path, limit, own);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, size_t limit) {
  return open_and_read(path, limit, false);
}

Result<std::string> read_own_file(const std::filesystem::path& path, size_t limit) {
  return open_and_read(path, limit, true);
}

Entry look_at(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return {EntryKind::other, "cannot be examined: " + win32::error_text(err)};
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return {EntryKind::link, "is a link"};
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {EntryKind::own_folder, {}};
  if (attrs & FILE_ATTRIBUTE_DEVICE) return {EntryKind::other, "is not a regular file or folder"};
  return {EntryKind::own_file, {}};
}

std::optional<std::string> untrusted_path(const std::filesystem::path&, bool) {
  return std::nullopt;  // the per-user profile's access list keeps other users out
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  // The change time, which no writer can set back as it can the write time.
  FILE_BASIC_INFO basic{};
  const bool changed = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  FileStamp s;
  if (changed) s.change_ns = basic.ChangeTime.QuadPart * 100;
  const uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
  s.mtime_ns = static_cast<int64_t>(ticks) * 100;
  s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return s;
}

std::optional<uint64_t> own_folder_id(const std::filesystem::path& path) {
  if (look_at(path).kind != EntryKind::own_folder) return std::nullopt;
  const auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return stamp->id;
}

Result<> write_in_place(const std::filesystem::path& path, std::string_view data) {
  // The link itself is opened, never what it names, and refused.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();  // before anything else can change it
    return std::unexpected(io_error("cannot open " + os::path_lossy(path), e));
  }
  if (!plain_disk_file(h)) {
    // Removed by another process between the open and this look (a marker its agent takes the
    // moment it appears; under Wine a Linux process removes it while it is open here): as on
    // POSIX, it was made, and is gone again.
    const bool gone = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
                      GetLastError() == ERROR_FILE_NOT_FOUND;
    CloseHandle(h);
    if (gone) return {};
    return std::unexpected(os::path_lossy(path) + " is not a regular file");
  }
  DWORD err = SetEndOfFile(h) ? 0 : GetLastError();
  if (err == 0) err = write_all(h, data);
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err != 0) return std::unexpected(io_error("cannot write " + os::path_lossy(path), err));
  return {};
}

Result<> make_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  std::filesystem::create_directories(path, ec);
  if (ec && !std::filesystem::is_directory(path))
    return std::unexpected("cannot create " + os::path_lossy(path) + ": " + ec.message());
  return {};
}

// Windows names no holder of a byte-range lock.
std::optional<uint32_t> lock_holder(const std::filesystem::path&) { return std::nullopt; }

Result<bool> tighten_private_dir(const std::filesystem::path&) {
  return false;  // the per-user profile's access list already keeps other users out
}

Result<bool> tighten_private_file(const std::filesystem::path&) { return false; }

void create_private_file(const std::filesystem::path&) {}

Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A reader that opened the target without FILE_SHARE_DELETE blocks the replacement for a
  // moment; try again briefly rather than lose the write.
  DWORD err = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
    Sleep(10);
  }
  return std::unexpected(
      io_error("cannot rename " + os::path_lossy(from) + " to " + os::path_lossy(to), err));
}

Result<> replace_file_via_spare(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                const std::filesystem::path&, std::string_view data) {
  return replace_file(path, tmp, data);
}

Result<> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                      std::string_view data) {
  // A new file under a name nobody else uses; CREATE_NEW never opens what is already there,
  // a link included.
  std::filesystem::path made;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; ++attempt) {
    made = tmp;
    made += unique_suffix();
    h = CreateFileW(made.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD err = GetLastError();
    if (h == INVALID_HANDLE_VALUE && (err != ERROR_FILE_EXISTS || attempt == 100))
      return std::unexpected(io_error("cannot create " + os::path_lossy(made), err));
  }
  DWORD err = 0;
  if (err == 0) err = write_all(h, data);
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err == 0)
    if (auto r = rename_replace(made, path); !r) err = static_cast<DWORD>(r.error().code);
  if (err != 0) {
    DeleteFileW(made.c_str());
    return std::unexpected(io_error("cannot write " + os::path_lossy(path), err));
  }
  flush_file(path);  // MOVEFILE_WRITE_THROUGH already waited for the rename to reach the disk
  return {};
}

Result<FileLock> FileLock::acquire_for(const std::filesystem::path& path,
                                       std::chrono::milliseconds timeout) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();  // before anything else can change it
    return std::unexpected(io_error("cannot open " + os::path_lossy(path), e));
  }
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    OVERLAPPED ov{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &ov))
      return FileLock(reinterpret_cast<intptr_t>(h));
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      CloseHandle(h);
      return std::unexpected(io_error("cannot lock " + os::path_lossy(path), err));
    }
    if (GetTickCount64() >= until) {
      CloseHandle(h);
      return std::unexpected(
          Error(ErrorKind::locked, "another process holds the lock " + os::path_lossy(path)));
    }
    Sleep(2);
  }
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();  // before anything else can change it
    return std::unexpected(io_error("cannot open " + os::path_lossy(path), e));
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    return std::unexpected(io_error("cannot lock " + os::path_lossy(path), e));
  }
  return FileLock(reinterpret_cast<intptr_t>(h));
}

std::optional<FileLock> FileLock::adopt(const std::filesystem::path&, intptr_t) {
  return std::nullopt;  // a child never inherits a lock here: the job ends it with its parent
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock; so does the end of the process.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace kiv::os
