// The folders the agent lives in and the watch on them: set at start-up and looked after here,
// and nowhere else.
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/os/path.hpp"
#include "common/trace.hpp"
#include "vek/poll/state.hpp"

namespace kiv::poll {

void keep_folders(LoopState& s) {
  for (const fs::path& folder : {s.paths.home, s.paths.vekery, s.paths.pulses, s.paths.perch}) {
    const auto stamp = os::file_stamp(folder);
    if (!stamp) throw Fatal("The kiv home cannot be examined", os::path_lossy(folder));
    s.folders.kept_folders.emplace_back(folder, stamp->id);
  }
}

End check_kept_folders(LoopState& s) {
  // Each folder of the agent's files must still be the one the agent started in, and no link:
  // one removed, or renamed away with another (or a link to another) put in its place, holds
  // nothing of this agent's, and what it holds must not be taken for its alarms and messages.
  for (const auto& [folder, identity] : s.folders.kept_folders) {
    const bool home = &folder == &s.folders.kept_folders.front().first;
    // The home itself may be a link (checked at start-up); the folders in it are never links.
    const auto stamp = home ? os::file_stamp(folder) : std::nullopt;
    if (home ? stamp && stamp->id == identity : vekery::still_kept(folder, identity)) continue;
    trace::print_warning(
        fmt::format("HOME-REPLACED:{} {}{} was removed or replaced while the agent ran; stopping",
                    s.id, home ? "the kiv home " : "", os::path_lossy(folder)));
    // Nothing goes into the folder found there, not even what still waits to be spooled.
    // Not the TERMINATED of an orderly end: this one is exit 1.
    close_listener(s, Close::abandon);
    return 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> kept_identity(const LoopState& s, const fs::path& folder) {
  for (const auto& [kept, identity] : s.folders.kept_folders)
    if (kept == folder) return identity;
  return std::nullopt;
}

void find_drop_folder(LoopState& s) {
  std::error_code ec;
  if (auto here = fs::current_path(ec); !ec) s.folders.drop_folder = here;
}

void watch_files(LoopState& s) {
  if (!s.tuning.watch) return;
  auto& watch = s.folders.watch.emplace(s.tuning.watch_by_looks);
  // The listening socket lives as long as the loop: waited on with the watch as one set.
  watch.add_socket(s.listener->socket.native());
  watch.add_file(s.paths.pulse);
  // .has-messages: written by whoever puts a message straight into the spool.
  watch.add(s.paths.perch,
            {os::path_lossy(s.paths.idle.filename()), os::path_lossy(s.paths.busy.filename()),
             os::path_lossy(s.paths.stop.filename()), os::path_lossy(s.paths.ready.filename()),
             os::path_lossy(s.paths.has_messages.filename())});
  if (s.folders.drop_folder)
    watch.add(*s.folders.drop_folder / ".claude", {s.id + "-commune.md", s.id + "-signoff.md"});
  // A folder swapped or changed in place wakes the agent, which then finds it at once; the
  // first turn checks that each is still the one the agent started in.
  for (const auto& [folder, identity] : s.folders.kept_folders)
    watch.keep(folder, &folder == &s.folders.kept_folders.front().first);
  if (!watch.available() || watch.short_of_room())
    trace::print_warning(
        fmt::format("WATCH-UNAVAILABLE:{} the system gives {}; changes are seen every {} ms", s.id,
                    watch.available() ? "no more file watches" : "no file watch", s.interval_ms));
}

os::FolderWatch* watch_for_wait(LoopState& s) {
  if (!s.folders.watch) return nullptr;
  s.folders.watch->refresh();
  return &*s.folders.watch;
}

}  // namespace kiv::poll
