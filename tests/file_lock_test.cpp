// The whole-file lock every lock of the home is: held per open file, met by the other build's
// lock on a shared home, inherited by a child with its handle, and its holder named.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/os/files.hpp"
#include "support/temp_home.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kiv::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kiv::testing::make_temp_dir("lock"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Two opens of one lock file in one process (two threads' locks, an agent and a scheduler on a
// test's threads) exclude each other as two processes do: the lock is the open file's.
TEST_F(FileLockTest, ASecondLockInTheSameProcessWaitsForTheFirst) {
  const fs::path path = dir_ / "a.lock";
  auto first = FileLock::acquire_for(path, 0ms);
  ASSERT_TRUE(first) << first.error().message;
  auto second = FileLock::acquire_for(path, 50ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::locked) << second.error().message;
  first = FileLock::acquire_for(dir_ / "other.lock", 0ms);  // the first one is let go
  ASSERT_TRUE(first);
  EXPECT_TRUE(FileLock::acquire_for(path, 0ms)) << "not released with its handle";
}

#ifdef __linux__

// A child process that takes a lock on a file the way another program does and holds it until
// released (or the test ends). Between fork and _exit the child makes only system calls.
class Holder {
 public:
  enum class Kind {
    posix_record,  // fcntl F_SETLK, the whole file: what Wine makes of LockFileEx
    ofd_record,    // F_OFD_SETLK, the whole file
    flock,         // what an older vek takes
  };
  Holder(const fs::path& path, Kind kind, const char* name = nullptr) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the parent's end may keep the release pipe open: its close is the release.
      ::close(release[1]);
      ::close(ready[0]);
      if (name != nullptr) ::prctl(PR_SET_NAME, name);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      int r = -1;
      if (fd >= 0) {
        if (kind == Kind::posix_record) r = ::fcntl(fd, F_SETLK, &whole);
        if (kind == Kind::ofd_record) r = ::fcntl(fd, F_OFD_SETLK, &whole);
        if (kind == Kind::flock) r = ::flock(fd, LOCK_EX | LOCK_NB);
      }
      const char said = r == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &said, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    struct pollfd p {
      ready[0], POLLIN, 0
    };
    char said = 'n';
    if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &said, 1) == 1) held_ = said == 'y';
    ::close(ready[0]);
  }
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Whether another process can take a lock of `kind` on the file now.
bool other_process_can_lock(const fs::path& path, Holder::Kind kind) {
  Holder h(path, kind);
  return h.held();
}

// Each kind of lock another program holds on the file keeps FileLock out while it is held,
// and each is refused to another program while FileLock holds the file: a Windows program
// under Wine (its LockFileEx a POSIX record lock over the whole file), an older vek (flock),
// another open file's record lock.
TEST_F(FileLockTest, EveryKindOfWholeFileLockOfAnotherProcessMeetsIt) {
  const struct {
    Holder::Kind kind;
    const char* what;
  } cases[] = {{Holder::Kind::posix_record, "POSIX record lock (Wine's LockFileEx)"},
               {Holder::Kind::ofd_record, "open-file-description record lock"},
               {Holder::Kind::flock, "flock (an older vek)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / "agent.lock";
    {
      Holder other(path, c.kind);
      ASSERT_TRUE(other.held());
      auto lock = FileLock::acquire_for(path, 50ms);
      ASSERT_FALSE(lock) << "taken while another process held it";
      EXPECT_EQ(lock.error().kind, ErrorKind::locked) << lock.error().message;
    }
    {
      auto lock = FileLock::acquire_for(path, 2s);
      ASSERT_TRUE(lock) << "not had once the other process let go: " << lock.error().message;
      EXPECT_FALSE(other_process_can_lock(path, c.kind)) << "another process took it meanwhile";
    }
    EXPECT_TRUE(other_process_can_lock(path, c.kind)) << "still held after it was let go";
  }
}

// A child that inherits the handle holds the lock on after the parent let its own handle go
// (a handoff child outliving its parent); the lock goes with the child's end. The child can
// take it over as its own (adopt), which a handle of a new open cannot.
TEST_F(FileLockTest, AChildHoldsTheLockOnWithTheInheritedHandle) {
  const fs::path path = dir_ / "agent.lock";
  auto lock = FileLock::acquire_for(path, 0ms);
  ASSERT_TRUE(lock) << lock.error().message;
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const int inherited = static_cast<int>(lock->native());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(release[1]);
    ::close(ready[0]);
    // Asking again on the inherited open file succeeds (as adopt asks); waits for the parent.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool carries =
        ::fcntl(inherited, F_OFD_SETLK, &whole) == 0 && ::flock(inherited, LOCK_EX | LOCK_NB) == 0;
    const char said = carries ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char said = 'n';
  struct pollfd p {
    ready[0], POLLIN, 0
  };
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(said, 'y') << "the inherited handle does not carry the lock";
  lock = FileLock::acquire_for(dir_ / "other.lock", 0ms);  // the parent's handle closed
  ASSERT_TRUE(lock);
  auto again = FileLock::acquire_for(path, 50ms);
  EXPECT_FALSE(again) << "released while the child still held the handle";
  EXPECT_FALSE(other_process_can_lock(path, Holder::Kind::posix_record));
  // A handle of a new open names the file but carries no lock: adopt refuses it.
  {
    const int fresh = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fresh, 3);
    EXPECT_FALSE(FileLock::adopt(path, fresh));
    ::close(fresh);
  }
  ::close(release[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(FileLock::acquire_for(path, 2s)) << "not released with the child's end";
}

// The holder /proc/locks names: the process that took a FileLock (here: this one), the
// process of a POSIX record lock, none for a Wine server's (it holds the locks of every
// Windows program it runs) or for an open file's record lock alone (shown with no pid).
TEST_F(FileLockTest, LockHolderNamesTheProcessWhereItCan) {
  const fs::path path = dir_ / "agent.lock";
  EXPECT_EQ(lock_holder(path), std::nullopt) << "a missing file";
  {
    auto lock = FileLock::acquire_for(path, 0ms);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock_holder(path), static_cast<uint32_t>(::getpid()));
  }
  EXPECT_EQ(lock_holder(path), std::nullopt) << "nobody holds it";
  const struct {
    Holder::Kind kind;
    const char* name;
    bool named;
  } cases[] = {{Holder::Kind::posix_record, nullptr, true},
               {Holder::Kind::posix_record, "wineserver64", false},
               {Holder::Kind::ofd_record, nullptr, false},
               {Holder::Kind::flock, nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.kind) << " " << (c.name ? c.name : ""));
    Holder other(path, c.kind, c.name);
    ASSERT_TRUE(other.held());
    const auto holder = lock_holder(path);
    if (c.named)
      EXPECT_EQ(holder, static_cast<uint32_t>(other.pid()));
    else
      EXPECT_EQ(holder, std::nullopt);
  }
}

#endif  // __linux__

}  // namespace
}  // namespace kiv::os
