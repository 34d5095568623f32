// Message delivery, drop files and the agent's ends.
#include <fmt/format.h>

#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "common/os/console.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"
#include "vek/poll/events.hpp"
#include "vek/poll/state.hpp"

namespace kiv::poll {
namespace {

struct DropFile {
  std::string kind;
  std::string path;
};

std::vector<DropFile> find_drop_files(const fs::path& drop_folder, const std::string& id) {
  std::vector<DropFile> out;
  // Its .claude folder too is this user's own, not a link another user put there.
  if (os::look_at(drop_folder / ".claude").kind != os::EntryKind::own_folder) return out;
  for (const char* kind : {"commune", "signoff"}) {
    const fs::path p = drop_folder / ".claude" / os::utf8_path(id + "-" + kind + ".md");
    // Only a regular file of this user: a link would hand its target's path (say
    // /etc/shadow) to the psyche host, and another user's file is not this user's word.
    if (os::look_at(p).kind != os::EntryKind::own_file) continue;
    std::error_code ec;
    fs::path full = fs::canonical(p, ec);
    out.push_back({kind, vekery::normalize_path(ec ? p : full)});
  }
  return out;
}

End terminate(LoopState& s, bool remove_ready, Close how = Close::quiet) {
  if (remove_ready) remove_quietly(s.paths.ready);
  close_listener(s, how);
  trace::print_status(trace::kCross, fmt::format("TERMINATED:{}", s.id));
  return 0;
}

}  // namespace

bool OwnSpool::in_own_perch(const vekery::AgentPaths& at) const {
  return vekery::still_kept(at.perch, perch_);
}

db::Database* OwnSpool::get(const vekery::AgentPaths& at) {
  auto stamp = os::file_stamp(at.spool);
  if (conn_ && stamp && file_ && stamp->id == file_->id) return &*conn_;
  // Opened by its path: a perch swapped in since the turn looked at the folders would give the
  // spool planted there. Looked at before the open, so that nothing is made in such a perch,
  // and after it, so that what was opened is the own one.
  if (!in_own_perch(at)) {
    problem_ = Error(ErrorKind::not_own, "its perch is no longer the agent's own");
    return nullptr;
  }
  conn_.reset();
  auto conn = spool::open_spool(at.id, at.vekery);
  if (!conn) {
    problem_ = conn.error();
    return nullptr;
  }
  if (!in_own_perch(at)) {
    problem_ = Error(ErrorKind::not_own, "its perch is no longer the agent's own");
    return nullptr;
  }
  conn_.emplace(std::move(*conn));
  file_ = os::file_stamp(at.spool);
  return &*conn_;
}

namespace {

// Runs a spool operation on the kept connection; a failure drops it so the next use reopens.
template <typename Op>
auto on_own_spool(LoopState& s, Op op) -> decltype(op(std::declval<db::Database&>())) {
  db::Database* conn = s.spool.get(s.paths);
  if (conn == nullptr) return std::unexpected(Error("spool cannot be opened"));
  auto r = op(*conn);
  if (!r) s.spool.reset();
  return r;
}

// Asked right before a received frame is printed or spooled: its sender may have given up
// waiting meanwhile (the loop was paused, or printing a long batch), and then it has spooled
// the message itself.
bool received_frame_wanted(LoopState& s) {
  if (!s.listener || listener::sender_still_waiting(*s.listener)) return true;
  trace::debug("[LISTENER] a sender gave up on its frame before it was printed; not printed");
  return false;
}

// How long a delivery waits for the print lock: `vek busy` holds it only for a moment; one
// that is paused while it holds it delays the delivery to a later turn, not the loop.
constexpr auto kPrintLockWait = std::chrono::milliseconds(200);

}  // namespace

Printing begin_printing(LoopState& s, PrintWhen when) {
  Printing p;
  auto lock = os::FileLock::acquire_for(s.paths.print_lock, kPrintLockWait);
  if (!lock && lock.error().kind == ErrorKind::locked) {
    p.held_elsewhere = true;
    return p;
  }
  if (lock) p.lock.emplace(std::move(*lock));
  switch (when) {
    case PrintWhen::host_idle:
      p.may_print = host_idle(s);
      break;
    case PrintWhen::host_not_busy:
      p.may_print = !present(s.paths.busy);
      break;
    case PrintWhen::always:
      p.may_print = true;
      break;
  }
  return p;
}

namespace {

// How many spooled rows a delivery reads, prints and marks at a time.
constexpr size_t kDeliveryChunk = 1000;

Result<std::vector<spool::SpoolRow>> collect(LoopState& s, spool::Selection which) {
  return on_own_spool(s, [&](db::Database& c) {
    return spool::collect_undelivered(c, which, kDeliveryChunk, s.delivery.unmarked);
  });
}

// One delivery batch: the rows given, then (when `more` is set) the rest of that selection
// chunk by chunk, each chunk printed before it is marked delivered, then `extra`; outside
// `once` mode the host is marked idle again.
End deliver_batch(LoopState& s, std::vector<spool::SpoolRow> rows,
                  std::optional<spool::Selection> more,
                  const std::optional<std::pair<std::string, std::string>>& extra = std::nullopt) {
  remove_quietly(s.paths.idle);
  for (;;) {
    print_and_mark(s, rows);
    if (!more || rows.size() < kDeliveryChunk) break;
    // More chunks to come: what was printed is marked now rather than with a settle, so that
    // a kill repeats one chunk at most and the rows skipped stay few.
    if (std::exchange(s.delivery.marks_ride_with_settle, false)) print_and_mark(s, {});
    auto next = collect(s, *more);
    if (!next || next->empty()) break;
    rows = std::move(*next);
  }
  if (extra && received_frame_wanted(s)) emit_event(s.id, extra->first, extra->second);
  if (s.once) {
    close_listener(s, Close::busy);
    return 0;
  }
  touch(s.paths.idle);
  return std::nullopt;
}

}  // namespace

void print_and_mark(LoopState& s, const std::vector<spool::SpoolRow>& rows) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size() + s.delivery.unmarked.size());
  for (const auto& row : rows) {
    auto [from, body] = split_reply_to(spool::with_sender_marker(row.from_id, row.body));
    emit_event(s.id, from, body, row.kind);
    ids.push_back(row.id);
  }
  ids.insert(ids.end(), s.delivery.unmarked.begin(), s.delivery.unmarked.end());
  if (ids.empty()) return;
  if (s.delivery.marks_ride_with_settle) {
    s.delivery.unmarked = std::move(ids);
    return;
  }
  auto marked = on_own_spool(s, [&](db::Database& c) { return spool::mark_delivered(c, ids); });
  if (marked)
    s.delivery.unmarked.clear();
  else
    s.delivery.unmarked = std::move(ids);
}

void close_listener(LoopState& s, Close how) {
  if (!s.listener) return;
  std::vector<std::string> left;
  switch (how) {
    case Close::busy:
      left = listener::close_busy(*s.listener);
      break;
    case Close::quiet:
      left = listener::close_quiet(*s.listener);
      break;
    case Close::keep_registration:
      left = listener::stop_listening(*s.listener);
      s.listener->closed = true;
      break;
    case Close::abandon:
      listener::abandon(*s.listener);
      break;
  }
  for (const auto& text : left) {
    auto [from, body] = split_reply_to(text);
    emit_event(s.id, from, body);
  }
  listener::acknowledge(*s.listener);
}

bool host_idle(const LoopState& s) { return present(s.paths.idle) && !present(s.paths.busy); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void touch(const fs::path& p) { (void)os::write_in_place(p, ""); }

End check_drop_files(LoopState& s) {
  s.delivery.commune_lying = false;
  if (!s.folders.drop_folder) return std::nullopt;
  for (const auto& drop : find_drop_files(*s.folders.drop_folder, s.id)) {
    if (drop.kind == "commune") s.delivery.commune_lying = true;
    // A commune file is forwarded once per interval while it lies there, however often
    // other changes wake the loop in between.
    const auto now = Clock::now();
    if (drop.kind == "commune" && s.delivery.last_commune &&
        now - *s.delivery.last_commune <
            std::chrono::milliseconds(std::min<uint64_t>(s.interval_ms, 1ull << 40)))
      continue;
    if (drop.kind == "commune") s.delivery.last_commune = now;
    try {
      protocol::send_message(s.paths.home, s.id + "-psyche", s.id,
                             file_drop_event(drop.kind, drop.path, s.id));
    } catch (...) {
      // Forwarding is best effort; the loop goes on.
    }
    if (drop.kind == "signoff") {
      trace::print_status(trace::kCross, fmt::format("STOP:{} (signoff dropped)", s.id));
      remove_quietly(s.paths.ready);
      close_listener(s, Close::quiet);
      vekery::clear_agent_markers(s.paths);
      return 0;
    }
  }
  return std::nullopt;
}

End check_exit_deadline(LoopState& s) {
  if (!s.exit_deadline || Clock::now() < *s.exit_deadline) return std::nullopt;
  const std::string stamp = trace::wall_clock_stamp();
  remove_quietly(s.paths.idle);
  close_listener(s, Close::busy);
  if (!os::write_stdout(fmt::format("PULSE_TRIGGER ({})\n", stamp)))
    throw Fatal("Failed to write event", "standard output is closed");
  return 0;
}

End check_spool_deadline(LoopState& s) {
  if (!s.delivery.spool_deadline) return std::nullopt;
  if (host_idle(s)) {
    s.delivery.spool_deadline.reset();
    return std::nullopt;
  }
  if (Clock::now() < *s.delivery.spool_deadline) return std::nullopt;
  // Due: the spool is read now, and only now (not on every turn while the deadline runs). A
  // quiet turn comes here without having looked at the folders: the spool must be the agent's
  // own.
  if (End end = check_kept_folders(s)) return end;
  const int64_t count =
      on_own_spool(s, [](db::Database& c) { return spool::count_pending(c); }).value_or(1);
  if (count == 0) {
    s.delivery.spool_deadline.reset();
    return std::nullopt;
  }
  const Printing printing = begin_printing(s, PrintWhen::always);
  if (printing.held_elsewhere) return std::nullopt;
  trace::print_status(trace::kCheck,
                      fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", s.id));
  auto rows = collect(s, spool::Selection::all_undelivered);
  if (rows) {
    if (End end = deliver_batch(s, std::move(*rows), spool::Selection::all_undelivered)) return end;
  } else if (s.once) {
    remove_quietly(s.paths.idle);
    close_listener(s, Close::busy);
    return 0;
  }
  s.delivery.spool_deadline.reset();
  return std::nullopt;
}

End check_interrupted(LoopState& s) {
  if (s.interrupted->load(std::memory_order_seq_cst)) return terminate(s, true);
  return std::nullopt;
}

End check_stop_markers(LoopState& s) {
  if (End end = check_interrupted(s)) return end;
  if (present(s.paths.ready) && !present(s.paths.stop)) return std::nullopt;
  // A perch swapped in for the agent's own (without the ready marker, or with a stop request)
  // asks nothing of the agent: the swap is what it tells. Looked at after the markers, and the
  // markers again after that, so that what stops the agent in order was found in its own perch.
  if (End end = check_kept_folders(s)) return end;
  if (!present(s.paths.ready)) return terminate(s, false);
  if (present(s.paths.stop)) {
    // Whoever wrote the marker may still hold it open for a moment (Windows then refuses to
    // delete it); a marker left behind would stop the next agent at once.
    for (int attempt = 0; attempt < 50 && (remove_quietly(s.paths.stop), present(s.paths.stop));
         ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return terminate(s, true);
  }
  return std::nullopt;
}

End handle_received(LoopState& s, const std::string& text) {
  auto [from, body] = split_reply_to(text);
  if (host_idle(s)) {
    const Printing printing = begin_printing(s, PrintWhen::host_idle);
    if (printing.may_print) {
      auto queued = collect(s, spool::Selection::all_undelivered);
      if (!queued) return deliver_batch(s, {}, std::nullopt, std::pair{from, body});
      return deliver_batch(s, std::move(*queued), spool::Selection::all_undelivered,
                           std::pair{from, body});
    }
  }
  if (!received_frame_wanted(s)) return std::nullopt;
  // On the agent's own spool (its connection, or one opened again only in its own perch).
  const auto spooled = on_own_spool(s, [&](db::Database& c) {
    trace::debug("[POLL-DEBUG] spooling a received message: the host is not idle");
    return spool::spool_message(c, from, body);
  });
  if (!spooled) {
    // It cannot wait in the spool (a full disk), and a host that did not say it is idle gets
    // nothing printed: the sender gets its message back, and spools it itself or says that it
    // could not.
    trace::debug("[LISTENER] a received message could not be spooled; handed back to its sender");
    listener::hand_back(*s.listener);
    return std::nullopt;
  }
  if (s.spool.in_own_perch(s.paths)) spool::touch_has_messages(s.paths.has_messages);
  start_spool_timeout(s);
  return std::nullopt;
}

void start_spool_timeout(LoopState& s) {
  if (!s.delivery.spool_deadline) s.delivery.spool_deadline = Clock::now() + s.tuning.spool_timeout;
}

End drain_queued(LoopState& s) {
  db::Database* conn = s.spool.get(s.paths);
  if (conn == nullptr) return std::nullopt;
  auto records = spool::collect_undelivered(*conn, spool::Selection::all_undelivered, 0, {});
  if (!records || records->empty()) return std::nullopt;
  listener::mark_busy(s.paths.info);
  remove_quietly(s.paths.idle);
  if (records->size() > 1) {
    std::set<std::string> senders;
    for (const auto& r : *records)
      if (!r.from_id.empty()) senders.insert(r.from_id);
    std::string list;
    for (const auto& name : senders) list += (list.empty() ? "" : ", ") + name;
    if (list.empty()) list = "anonymous";
    trace::print_status(trace::kCheck, fmt::format("DRAIN:{} queued messages (senders: {})",
                                                   records->size(), list));
  }
  std::vector<int64_t> ids;
  ids.reserve(records->size());
  for (const auto& r : *records) {
    emit_event(s.id, r.from_id, r.body, r.kind);
    ids.push_back(r.id);
  }
  if (!spool::mark_delivered(*conn, ids)) {
    s.spool.reset();
    s.delivery.unmarked = std::move(ids);
  }
  if (s.once) return 0;
  return std::nullopt;
}

End deliver_fired(LoopState& s, std::optional<new_alarm::Fired>& fired) {
  // A fired alarm is delivered as soon as its spool row is written; the pulse file is
  // rewritten after, under the lock held since the firing, and what was printed is marked
  // delivered in the transaction that then forgets the fired alarms' keys.
  s.delivery.marks_ride_with_settle = fired && fired->unsettled;
  const End end = deliver_idle(s);
  s.delivery.marks_ride_with_settle = false;
  // An alarm that went into the spool for a busy host is printed after the same five minutes
  // as a message, so that a host that never says idle again still gets it.
  if (!end && fired && fired->out.stored > 0 && !host_idle(s)) start_spool_timeout(s);
  if (fired) {
    s.alarms.settle(s, *fired, s.delivery.unmarked);
    if (!s.delivery.unmarked.empty()) print_and_mark(s, {});  // the settle could not mark them
  }
  return end;
}

End deliver_idle(LoopState& s) {
  s.delivery.delivery_owed = false;
  if (!host_idle(s)) return std::nullopt;
  auto rows = collect(s, spool::Selection::pending);
  if (!rows) {
    s.delivery.delivery_owed = true;
    return std::nullopt;
  }
  if (rows->empty() && !s.delivery.unmarked.empty()) print_and_mark(s, {});  // retry a failed mark
  if (!rows->empty()) {
    const Printing printing = begin_printing(s, PrintWhen::host_idle);
    if (printing.held_elsewhere) s.delivery.delivery_owed = true;
    if (!printing.may_print) return std::nullopt;
    if (End end = deliver_batch(s, std::move(*rows), spool::Selection::pending)) return end;
  }
  s.delivery.spool_deadline.reset();
  return std::nullopt;
}

}  // namespace kiv::poll
