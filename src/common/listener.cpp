#include "common/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/os/files.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/vekery.hpp"

namespace kiv::listener {
namespace {

enum class ReadState { pending, waiting, done, dropped };

// True when the connection's frame cannot be read on until other frames free their bytes.
bool over_budget(const AgentListener& l, const PendingConnection& c) {
  const auto len = c.reader.length();
  return len && *len > 0 && c.reserved == 0 && l.reserved_bytes + *len > kMaxPendingBytes;
}

// Reads what has arrived without blocking. A whole frame goes to `l.received`.
ReadState read_available(AgentListener& l, PendingConnection& c, Clock::time_point now) {
  for (;;) {
    if (const auto len = c.reader.length(); len && *len > 0 && c.reserved == 0) {
      if (over_budget(l, c)) return ReadState::waiting;
      c.reserved = *len;
      l.reserved_bytes += *len;
      l.reserved_peak = std::max(l.reserved_peak, l.reserved_bytes);
    }
    std::span<char> room = c.reader.want();
    auto n = c.socket.read_some(room.data(), room.size());
    if (!n) {
      return n.error().kind == ErrorKind::would_block ? ReadState::pending : ReadState::dropped;
    }
    if (*n == 0) return ReadState::dropped;  // closed before the frame ended
    c.expires = now + kFrameTimeout;
    auto r = c.reader.advance(*n);
    if (!r) return ReadState::dropped;
    if (*r) {
      l.received.push_back({c.reader.take_text(), std::move(c.socket)});
      return ReadState::done;
    }
  }
}

// Closes the connections whose state is done or dropped and gives their bytes back. Closing
// one whose frame was not read makes the sender's wait for the end of the stream fail, so a
// sender of this system falls back to the spool.
void retire(AgentListener& l, const std::vector<bool>& finished) {
  size_t i = 0;
  std::erase_if(l.pending, [&](PendingConnection& c) {
    const bool gone = finished[i++];
    if (gone) {
      l.reserved_bytes -= c.reserved;
      if (!c.reader.whole()) c.socket.abort();
    }
    return gone;
  });
}

// Only the agent's own user may have a message printed into its host's session. A connection
// whose sender closed it before it was looked at has no owner left to ask: refused. Where the
// system cannot say who connected, Linux refuses; Windows accepts (Wine's TCP table names no
// process) and says so in a trace line.
bool peer_allowed(AgentListener& l, const os::Socket& conn) {
  const os::PeerOwner owner = os::peer_owner(conn);
  if (owner == os::PeerOwner::same_user) return true;
  if (owner == os::PeerOwner::unknown && os::kUnknownPeerAccepted) {
    trace::debug("[LISTENER] the owner of a connection is unknown; accepted");
    return true;
  }
  ++l.refused_peers;
  trace::debug(fmt::format("[LISTENER] refused a connection from {} ({} refused so far)",
                           owner == os::PeerOwner::other_user ? "another user"
                           : owner == os::PeerOwner::closed   ? "a closed socket"
                                                              : "an unknown owner",
                           l.refused_peers));
  return false;
}

// Accepts waiting connections (at most `room`) and reads what each has sent.
void accept_some(AgentListener& l, size_t room) {
  for (size_t n = 0; n < room; ++n) {
    auto conn = os::accept_connection(l.socket);
    if (!conn) return;  // the backlog is empty (or the accept failed)
    if (!peer_allowed(l, *conn)) {
      conn->abort();  // unread: its sender learns that nothing was taken
      continue;
    }
    if (!conn->set_nonblocking(true)) continue;
    conn->reset_on_close(true);  // until its frame is acknowledged
    const auto now = Clock::now();
    l.pending.push_back(PendingConnection{std::move(*conn), {}, now + kFrameTimeout, 0});
    const ReadState st = read_available(l, l.pending.back(), now);
    if (st == ReadState::done || st == ReadState::dropped) {
      l.reserved_bytes -= l.pending.back().reserved;
      if (st == ReadState::dropped) l.pending.back().socket.abort();
      l.pending.pop_back();
    }
  }
}

// Waits until `until` (to the microsecond when `exact`) for bytes on the pending connections
// that may read (and on the listening socket when `with_listener`), or a change `watch` sees,
// then reads them. True when the listening socket had a connection waiting; `changed` tells
// whether the watch woke it.
bool wait_and_read(AgentListener& l, Clock::time_point until, bool with_listener,
                   os::FolderWatch* watch = nullptr, bool* changed = nullptr, bool exact = false) {
  std::vector<intptr_t> handles;
  std::vector<size_t> which;
  handles.reserve(1 + l.pending.size());
  if (with_listener) handles.push_back(l.socket.native());
  for (size_t i = 0; i < l.pending.size(); ++i) {
    if (over_budget(l, l.pending[i])) continue;
    handles.push_back(l.pending[i].socket.native());
    which.push_back(i);
  }
  if (handles.empty() && watch == nullptr) {
    std::this_thread::sleep_until(until);
    return false;
  }
  const std::vector<bool> ready = os::wait_readable(handles, until, watch, changed, exact);
  const size_t first = with_listener ? 1 : 0;
  const auto now = Clock::now();
  std::vector<bool> finished(l.pending.size(), false);
  for (size_t k = 0; k < which.size(); ++k) {
    if (!ready[first + k]) continue;
    const ReadState st = read_available(l, l.pending[which[k]], now);
    finished[which[k]] = st == ReadState::done || st == ReadState::dropped;
  }
  retire(l, finished);
  return with_listener && ready[0];
}

// Drops the connections that made no progress for kFrameTimeout, after reading whatever they
// have sent meanwhile (the loop may have been busy elsewhere for a while). A connection that
// waits for bytes to be freed is not judged.
void judge(AgentListener& l) {
  const auto now = Clock::now();
  std::vector<bool> finished(l.pending.size(), false);
  for (size_t i = 0; i < l.pending.size(); ++i) {
    auto& c = l.pending[i];
    if (over_budget(l, c)) {
      c.expires = now + kFrameTimeout;
      continue;
    }
    if (c.expires > now) continue;
    const ReadState st = read_available(l, c, now);
    finished[i] = st == ReadState::done || st == ReadState::dropped ||
                  (st == ReadState::pending && c.expires <= now);
  }
  retire(l, finished);
}

// True when the sender reset its connection after sending the frame: it gave up waiting and
// spooled the message itself.
bool sender_gave_up(os::Socket& conn) {
  char c;
  auto n = conn.read_some(&c, 1);
  return !n && n.error().kind != ErrorKind::would_block;
}

// Takes the next whole frame whose sender still waits, and its connection.
std::optional<ReceivedFrame> take_frame(AgentListener& l) {
  while (!l.received.empty()) {
    ReceivedFrame frame = std::move(l.received.front());
    l.received.pop_front();
    if (sender_gave_up(frame.connection)) {
      trace::debug("[LISTENER] a sender gave up on its frame and spooled it; not handed out");
      continue;
    }
    return frame;
  }
  return std::nullopt;
}

std::optional<std::string> take_received(AgentListener& l) {
  auto frame = take_frame(l);
  if (!frame) return std::nullopt;
  l.unacknowledged.push_back(std::move(frame->connection));
  return std::move(frame->text);
}

// The orderly end that tells a sender its frame is in safe hands.
void end_in_order(os::Socket& conn) {
  conn.reset_on_close(false);
  conn.close();
}

}  // namespace

AgentListener::AgentListener(std::string agent_id_, fs::path vekery_dir_, fs::path info_path_,
                             uint32_t poll_slice_ms_, os::Socket socket_)
    : agent_id(std::move(agent_id_)),
      vekery_dir(std::move(vekery_dir_)),
      info_path(std::move(info_path_)),
      poll_slice_ms(poll_slice_ms_),
      socket(std::move(socket_)) {}

AgentListener::AgentListener(AgentListener&& o) noexcept
    : agent_id(std::move(o.agent_id)),
      vekery_dir(std::move(o.vekery_dir)),
      info_path(std::move(o.info_path)),
      poll_slice_ms(o.poll_slice_ms),
      socket(std::move(o.socket)),
      closed(o.closed),
      pending(std::move(o.pending)),
      reserved_bytes(o.reserved_bytes),
      reserved_peak(o.reserved_peak),
      refused_peers(o.refused_peers),
      received(std::move(o.received)),
      unacknowledged(std::move(o.unacknowledged)) {
  o.closed = true;  // the moved-from shell owns nothing to take down
  o.reserved_bytes = 0;
}

AgentListener::~AgentListener() {
  try {
    if (!closed) {
      (void)registry::unregister_agent(agent_id, vekery_dir);
      mark_busy(info_path);
    }
    (void)stop_listening(*this);
  } catch (...) {
    // Unwinding already: what could not be spooled is gone with the process.
  }
}

Result<AgentListener> bind_listener(const vekery::AgentPaths& at,
                                    std::chrono::milliseconds poll_slice) {
  const std::string& id = at.id;
  vekery::ensure_folder(at.vekery, "Failed to create vekery directory");
  const fs::path& base = at.vekery;
  const fs::path& info = at.info;
  auto sock = os::listen_loopback();
  if (!sock) return std::unexpected("Failed to bind TCP listener: " + sock.error().message);
  auto port = os::local_port(*sock);
  if (!port) return std::unexpected("Failed to get local address: " + port.error().message);
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  if (auto r = registry::register_agent(id, address, base); !r)
    return std::unexpected("Failed to register address: " + describe(r.error()));
  if (!sock->set_nonblocking(true)) {
    (void)registry::unregister_agent(id, base);
    return std::unexpected(std::string("Failed to bind TCP listener: cannot make it non-blocking"));
  }
  const auto ms = std::clamp<int64_t>(poll_slice.count(), 0, UINT32_MAX);
  return AgentListener(id, base, info, static_cast<uint32_t>(ms), std::move(*sock));
}

bool wait_readable(const os::Socket& sock, int32_t timeout_ms) {
  const intptr_t h = sock.native();
  return os::wait_readable(std::span<const intptr_t>(&h, 1), timeout_ms)[0];
}

std::optional<std::string> poll_message(AgentListener& l, Clock::time_point deadline,
                                        os::FolderWatch* watch, bool* quiet, bool exact) {
  if (quiet != nullptr) *quiet = false;
  if (auto text = take_received(l)) return text;
  if (!l.socket.valid()) return std::nullopt;
  judge(l);
  const auto now = Clock::now();
  auto until = std::min(deadline, now + std::chrono::milliseconds(l.poll_slice_ms));
  // Wake in time to judge a connection that has stopped making progress.
  for (const auto& c : l.pending)
    if (!over_budget(l, c)) until = std::min(until, c.expires);
  // While the pending set is full, new connections stay in the backlog.
  const bool room = l.pending.size() < kMaxPending;
  bool changed = false;
  const bool incoming = wait_and_read(l, until, room, watch, &changed, exact && until == deadline);
  if (incoming) accept_some(l, kMaxPending - l.pending.size());
  judge(l);
  auto text = take_received(l);
  if (quiet != nullptr) *quiet = !text && !incoming && !changed && l.pending.empty();
  return text;
}

std::vector<std::string> stop_listening(AgentListener& l) {
  if (!l.socket.valid()) return {};
  // Connections already in the backlog were made to this agent: read them too, then close
  // the socket so that no new one arrives.
  accept_some(l, 4096);
  l.socket.close();
  const auto until = Clock::now() + kCloseReadTime;
  while (!l.pending.empty() && Clock::now() < until) wait_and_read(l, until, false);
  for (auto& c : l.pending) c.socket.abort();  // not arrived by now: its sender sees a reset
  l.pending.clear();
  l.reserved_bytes = 0;
  // Only the frames taken here are acknowledged here. A frame handed to the loop earlier and
  // not acknowledged by it was never printed (the loop is leaving through a failure): its
  // connection is reset when it closes, and its sender spools it.
  std::vector<ReceivedFrame> frames;
  while (auto frame = take_frame(l)) frames.push_back(std::move(*frame));
  if (frames.empty()) return {};
  std::vector<spool::NewMessage> messages;
  messages.reserve(frames.size());
  for (const auto& f : frames) {
    auto [from, body] = protocol::split_payload(f.text);
    messages.push_back({std::move(from), std::move(body)});
  }
  if (spool::spool_messages(l.agent_id, messages, l.vekery_dir)) {
    for (auto& f : frames) end_in_order(f.connection);
    return {};
  }
  // The caller prints them and then acknowledges.
  std::vector<std::string> texts;
  for (auto& f : frames) {
    texts.push_back(std::move(f.text));
    l.unacknowledged.push_back(std::move(f.connection));
  }
  return texts;
}

void acknowledge(AgentListener& l) {
  for (auto& conn : l.unacknowledged) end_in_order(conn);
  l.unacknowledged.clear();
}

void hand_back(AgentListener& l) {
  for (auto& conn : l.unacknowledged) conn.abort();
  l.unacknowledged.clear();
}

bool sender_still_waiting(AgentListener& l) {
  return l.unacknowledged.empty() || !sender_gave_up(l.unacknowledged.back());
}

void mark_busy(const fs::path& info_path) {
  auto text_in = os::read_own_file(info_path);
  if (!text_in) return;
  auto rec = types::InfoJson::parse(*text_in);
  if (!rec) return;
  rec->pid = std::string("BUSY");
  auto text = rec->to_json();
  if (!text) return;
  (void)os::replace_file(info_path, fs::path(info_path) += ".tmp", *text);
}

std::vector<std::string> close_busy(AgentListener& l) {
  (void)registry::unregister_agent(l.agent_id, l.vekery_dir);
  mark_busy(l.info_path);
  l.closed = true;
  return stop_listening(l);
}

void abandon(AgentListener& l) {
  l.closed = true;
  l.socket.close();
  for (auto& c : l.pending) c.socket.abort();
  for (auto& f : l.received) f.connection.abort();
  for (auto& c : l.unacknowledged) c.abort();
  l.pending.clear();
  l.received.clear();
  l.unacknowledged.clear();
  l.reserved_bytes = 0;
}

std::vector<std::string> close_quiet(AgentListener& l) {
  (void)registry::unregister_agent(l.agent_id, l.vekery_dir);
  l.closed = true;
  return stop_listening(l);
}

}  // namespace kiv::listener
