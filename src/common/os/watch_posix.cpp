#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/os/path.hpp"
#include "common/os/watch.hpp"

namespace kiv::os {

namespace {

// A file replaced by rename loses its link (IN_ATTRIB) and, once closed, its inode
// (IN_DELETE_SELF); either way the watch is set again on whatever the name holds next.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// In a folder, a file is seen made, removed, renamed, closed after writing or touched, not at
// each write: the agent's folder also holds its spool, whose every page written would otherwise
// queue a notification the wait wakes to and reads for nothing. A file written and held open is
// seen by the next full turn.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                   IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
// A kept folder's own move or removal. Not IN_ATTRIB: it would also tell every agent of a home
// of each file or folder given an owner or access in it (a new agent's folder, SQLite's
// journals of the registry), waking all of them for nothing. A folder watched for its files
// as well (the perch) gets it all the same, and its own change of owner is seen.
constexpr uint32_t kKeptEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

}  // namespace

namespace {

// What a name holds, as far as a change to it goes: missing, or the file and its stamps.
struct Look {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Look&) const = default;
};

Look look_at_name(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return {true, st.st_dev, st.st_ino, st.st_mode, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

struct FolderWatch::Impl {
  struct Watched {
    std::filesystem::path folder;
    std::vector<std::string> names;
    int wd = -1;         // the watch on the folder itself
    int parent_wd = -1;  // while the folder cannot be watched: the watch on its parent
    bool file = false;   // a single file rather than a folder
    // A folder watched for itself alone (see keep), on the inode it had when kept: never set
    // again on whatever its path holds later.
    bool kept = false;
    bool follow = false;  // kept through a link
    // The folder was missing at the last try and its parent is watched: it is tried again
    // when the parent says it appeared, not on every refresh.
    bool missing = false;
    // Without inotify: what each watched name (or the file) held at the last look.
    std::vector<Look> seen = {};
  };
  // No inotify instance (a user's processes beyond the system's limit of instances, 128 by
  // default, as a home of a thousand agents has): every wait ends with a look at each watched
  // name, and a name that then holds something else counts as a change seen. A change does
  // not end a wait early; the interval bounds every wait.
  bool by_looks() const { return fd < 0; }
  std::vector<Look> looks_of(const Watched& w) const {
    std::vector<Look> now;
    if (w.file) {
      now.push_back(look_at_name(w.folder));
    } else {
      now.reserve(w.names.size());
      for (const auto& name : w.names) now.push_back(look_at_name(w.folder / os::utf8_path(name)));
    }
    return now;
  }
  int fd = -1;
  std::vector<Watched> watched;
  // The end of a wait, as a timer set to that instant of the monotonic clock (the clock of
  // std::chrono::steady_clock): a wait's own timeout counts afresh from where the wait is
  // taken up again after the process was stopped (SIGSTOP, a debugger), and would end late by
  // as long as it was stopped.
  int timer = -1;
  // The watch, its timer and the socket kept with them (add_socket), registered once.
  int waits = -1;
  int held = -1;
  // The system refused a watch for want of room (its limit of watches reached).
  bool short_of_room = false;
  uint64_t notices = 0;

  explicit Impl(bool by_looks)
      : fd(by_looks ? -1 : inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        timer(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (timer >= 0) ::close(timer);
    if (waits >= 0) ::close(waits);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool shared(int wd, const Watched* except) const {
    for (const auto& w : watched)
      if (&w != except && (w.wd == wd || w.parent_wd == wd)) return true;
    return false;
  }
  void drop_parent(Watched& w) {
    if (w.parent_wd >= 0 && !shared(w.parent_wd, &w)) inotify_rm_watch(fd, w.parent_wd);
    w.parent_wd = -1;
  }
  // Every watch adds to what its inode is watched for: two entries may share one (a folder
  // kept and watched for its files, a parent watched for a missing folder), and each gets
  // the events it asked for.
  int add_watch(const std::filesystem::path& p, uint32_t events) {
    const int wd = inotify_add_watch(fd, p.c_str(), events | IN_MASK_ADD);
    if (wd < 0 && (errno == ENOSPC || errno == ENOMEM)) short_of_room = true;
    return wd;
  }
  void set(Watched& w) {
    if (by_looks() && !w.kept && w.seen.empty()) w.seen = looks_of(w);
    if (fd < 0 || w.wd >= 0) return;
    if (w.kept) {
      w.wd = add_watch(w.folder, kKeptEvents | (w.follow ? 0 : IN_DONT_FOLLOW));
      return;
    }
    // A file is watched as the name holds it, a link itself: what a link leads to may change
    // or go without a word to the watch, and the link put back by a file of the agent's own.
    w.wd = add_watch(w.folder, w.file ? kFileEvents | IN_DONT_FOLLOW : kFolderEvents);
    if (w.wd >= 0) {
      w.missing = false;
      drop_parent(w);
      return;
    }
    const bool gone = errno == ENOENT || errno == ENOTDIR;
    if (w.parent_wd < 0)
      w.parent_wd = add_watch(w.folder.parent_path(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    w.missing = gone && w.parent_wd >= 0;
  }
};

FolderWatch::FolderWatch(bool by_looks) : impl_(std::make_unique<Impl>(by_looks)) {}
FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

void FolderWatch::add(const std::filesystem::path& folder, std::vector<std::string> names) {
  impl_->watched.push_back({folder, std::move(names)});
  impl_->set(impl_->watched.back());
}

void FolderWatch::add_file(const std::filesystem::path& file) {
  impl_->watched.push_back({file, {}, -1, -1, true});
  impl_->set(impl_->watched.back());
}

void FolderWatch::keep(const std::filesystem::path& folder, bool follow) {
  Impl::Watched w{folder, {}};
  w.kept = true;
  w.follow = follow;
  impl_->watched.push_back(std::move(w));
  impl_->set(impl_->watched.back());
}

void FolderWatch::add_socket(intptr_t socket) {
  Impl& m = *impl_;
  if (m.waits >= 0 || m.fd < 0 || m.timer < 0 || socket < 0) return;
  m.waits = epoll_create1(EPOLL_CLOEXEC);
  for (const int one : {m.fd, m.timer, static_cast<int>(socket)}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = one;
    if (m.waits >= 0 && epoll_ctl(m.waits, EPOLL_CTL_ADD, one, &e) != 0) {
      ::close(m.waits);  // every wait polls, as without it
      m.waits = -1;
    }
  }
  if (m.waits >= 0) m.held = static_cast<int>(socket);
}

void FolderWatch::refresh() {
  for (auto& w : impl_->watched)
    if (!w.missing && !w.kept) impl_->set(w);
}

bool FolderWatch::available() const { return impl_->fd >= 0; }

bool FolderWatch::short_of_room() const { return impl_->short_of_room; }

uint64_t FolderWatch::notices() const { return impl_->notices; }

bool FolderWatch::sees_all() const {
  if (impl_->by_looks()) return true;  // each wait ends with a look at every name
  return std::all_of(impl_->watched.begin(), impl_->watched.end(), [](const Impl::Watched& w) {
    return w.kept || w.wd >= 0 || (w.missing && w.parent_wd >= 0);
  });
}

bool FolderWatch::keeps_all() const {
  if (impl_->fd < 0) return false;
  return std::all_of(impl_->watched.begin(), impl_->watched.end(),
                     [](const Impl::Watched& w) { return !w.kept || w.wd >= 0; });
}

bool FolderWatch::take_changes() {
  Impl& m = *impl_;
  if (m.by_looks()) {
    bool changed = false;
    for (auto& w : m.watched) {
      if (w.kept) continue;  // looked at by the loop's full turns
      std::vector<Look> now = m.looks_of(w);
      if (now == w.seen) continue;
      w.seen = std::move(now);
      changed = true;
    }
    if (changed) ++m.notices;
    return changed;
  }
  bool changed = false;
  alignas(inotify_event) char buf[16384];
  // Bounded: a folder that changes without pause cannot hold the loop here.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::read(m.fd, buf, sizeof buf);
    if (n <= 0) break;
    if (reads == 0) ++m.notices;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        changed = true;
        continue;
      }
      const std::string name = e->len > 0 ? std::string(e->name) : std::string();
      for (auto& w : m.watched) {
        if (w.wd == e->wd && w.kept) {
          // Moved, removed or (watched for its files too) changed itself: the loop looks at its
          // folders. The watch stays on the inode (a folder moved back is still the one kept)
          // until the system drops it.
          if (e->mask & IN_IGNORED) w.wd = -1;
          changed |= e->len == 0;
        } else if (w.wd == e->wd && w.file) {
          // Any change to the file: look again, and watch whatever the name now holds.
          if (!(e->mask & IN_IGNORED) && !m.shared(w.wd, &w)) inotify_rm_watch(m.fd, w.wd);
          w.wd = -1;
          changed = true;
        } else if (w.wd == e->wd) {
          if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            // The folder went: watch for it through its parent again.
            if (!(e->mask & IN_IGNORED) && !m.shared(w.wd, &w)) inotify_rm_watch(m.fd, w.wd);
            w.wd = -1;
            changed = true;
          } else if (std::find(w.names.begin(), w.names.end(), name) != w.names.end()) {
            changed = true;
          }
        } else if (w.parent_wd == e->wd && w.wd < 0) {
          if (e->mask & IN_IGNORED) w.parent_wd = -1;
          if (name == w.folder.filename().native() || w.parent_wd < 0) {
            w.missing = false;  // tried again by the refresh below
            changed = true;
          }
        }
      }
    }
    if (n < static_cast<ssize_t>(sizeof buf)) break;
  }
  if (changed) refresh();
  return changed;
}

namespace {

using std::chrono::steady_clock;

// Sets `timer` to go off at `until`; false when it cannot be set.
bool set_timer(int timer, steady_clock::time_point until) {
  const auto ns = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count(), 1);
  itimerspec at{};
  at.it_value = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
}

// The milliseconds a wait may block: none once its end has passed, and no end of its own
// while the timer ends it.
int block_for(int64_t left_ms, bool on_timer) {
  if (on_timer) return left_ms <= 0 ? 0 : -1;
  return static_cast<int>(std::clamp<int64_t>(left_ms, 0, 2147483647));
}

}  // namespace

// The loop's usual wait, on the socket kept with the watch (see add_socket): the same as the
// one below, but the system keeps the set between waits.
std::vector<bool> FolderWatch::wait_on_set(steady_clock::time_point until, bool* changed_out,
                                           bool exact) {
  Impl& m = *impl_;
  bool changed = false;
  std::vector<bool> ready(1, false);
  const bool on_timer = exact && until > steady_clock::now() && set_timer(m.timer, until);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now()).count();
    std::array<epoll_event, 3> events;
    const int r = epoll_wait(m.waits, events.data(), events.size(), block_for(left, on_timer));
    if (r <= 0) return ready;  // the time is up, or the wait failed
    bool timer_ended = false;
    for (int i = 0; i < r; ++i) {
      const int one = events[i].data.fd;
      if (one == m.timer) {
        // Read even when an earlier exact wait set it and ended before it went off.
        uint64_t expirations = 0;
        (void)!::read(m.timer, &expirations, sizeof expirations);
        timer_ended = on_timer;
      } else if (one == m.fd) {
        changed = take_changes();
      } else {
        ready[0] = (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
      }
    }
    if (changed_out != nullptr) *changed_out = changed;
    if (ready[0] || changed || left <= 0 || timer_ended) return ready;
  }
}

std::vector<bool> wait_readable(std::span<const intptr_t> sockets,
                                std::chrono::steady_clock::time_point until, FolderWatch* watch,
                                bool* changed_out, bool exact) {
  if (watch != nullptr && watch->impl_->waits >= 0 && sockets.size() == 1 &&
      sockets[0] == watch->impl_->held)
    return watch->wait_on_set(until, changed_out, exact);
  bool changed = false;
  if (changed_out != nullptr) *changed_out = false;
  // The loop's wait has a socket or two besides the watch and its timer: those fit on the
  // stack, and a wait that ends on its own allocates nothing but its answer.
  std::array<pollfd, 8> few;
  std::vector<pollfd> many;
  const size_t most = sockets.size() + 2;
  if (most > few.size()) many.resize(most);
  const std::span<pollfd> fds =
      most > few.size() ? std::span<pollfd>(many) : std::span<pollfd>(few);
  size_t used = 0;
  for (intptr_t s : sockets) fds[used++] = pollfd{static_cast<int>(s), POLLIN, 0};
  const int watch_fd = watch != nullptr ? watch->impl_->fd : -1;
  const size_t watch_at = used;
  if (watch_fd >= 0) fds[used++] = pollfd{watch_fd, POLLIN, 0};
  // An exact end is the watch's timer, set to that instant. Other waits count milliseconds,
  // which the system keeps as an end instant too (a wait taken up again after a stop still
  // ends then), only rounded. A wait whose end has passed already only looks (the loop at
  // interval 0 does so on every turn): no timer to set.
  const int timer =
      exact && watch != nullptr && until > steady_clock::now() ? watch->impl_->timer : -1;
  const size_t timer_at = used;
  if (timer >= 0 && set_timer(timer, until)) fds[used++] = pollfd{timer, POLLIN, 0};
  const bool on_timer = used > timer_at;
  std::vector<bool> ready(sockets.size(), false);
  [&] {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now()).count();
      const int r = ::poll(fds.data(), used, block_for(left, on_timer));
      if (r <= 0) return;  // the time is up, or the wait failed
      bool any = false;
      for (size_t i = 0; i < sockets.size(); ++i)
        any |= ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (watch_fd >= 0 && fds[watch_at].revents != 0) changed = watch->take_changes();
      // A change to some other file in a watched folder (the agent's own spool, say) does not
      // end the wait.
      if (any || changed || left <= 0) return;
      if (on_timer && fds[timer_at].revents != 0) {
        uint64_t expirations = 0;
        (void)!::read(timer, &expirations, sizeof expirations);
        return;
      }
    }
  }();
  // Without inotify, what changed meanwhile is seen now.
  if (watch != nullptr && watch->impl_->by_looks()) changed = watch->take_changes();
  if (changed_out != nullptr) *changed_out = changed;
  return ready;
}

}  // namespace kiv::os
