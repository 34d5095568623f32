#include "common/listener.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/os/files.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "common/vekery.hpp"

namespace kiv::listener {
namespace {

enum class ReadState { pending, done, dropped };

// Reads what has arrived without blocking. A whole frame leaves its text in `out`.
ReadState read_available(PendingConnection& c, std::optional<std::string>& out) {
  for (;;) {
    std::span<char> room = c.reader.want();
    auto n = c.socket.read_some(room.data(), room.size());
    if (!n) {
      return n.error().kind == os::IoError::Kind::would_block ? ReadState::pending
                                                              : ReadState::dropped;
    }
    if (*n == 0 && !room.empty()) return ReadState::dropped;  // closed before the frame ended
    auto r = c.reader.advance(*n);
    if (!r) return ReadState::dropped;
    if (*r) {
      out = c.reader.take_text();
      return ReadState::done;
    }
  }
}

void drop_expired(AgentListener& l, Clock::time_point now) {
  std::erase_if(l.pending, [&](const PendingConnection& c) { return c.expires <= now; });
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
      pending(std::move(o.pending)) {
  o.closed = true;  // the moved-from shell owns nothing to take down
}

AgentListener::~AgentListener() {
  if (!closed) {
    (void)registry::unregister_agent(agent_id, vekery_dir);
    mark_busy(info_path);
  }
}

std::expected<AgentListener, std::string> bind_listener(std::string_view id,
                                                        std::chrono::milliseconds poll_slice) {
  const fs::path base = vekery::vekery_dir();
  const fs::path info = vekery::info_path(id);
  auto sock = os::listen_loopback();
  if (!sock) return std::unexpected("Failed to bind TCP listener: " + sock.error().text);
  auto port = os::local_port(*sock);
  if (!port) return std::unexpected("Failed to get local address: " + port.error().text);
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  if (auto r = registry::register_agent(id, address, base); !r)
    return std::unexpected("Failed to register address: " + describe(r.error()));
  if (!sock->set_nonblocking(true)) {
    (void)registry::unregister_agent(id, base);
    return std::unexpected(std::string("Failed to bind TCP listener: cannot make it non-blocking"));
  }
  const auto ms = std::clamp<int64_t>(poll_slice.count(), 0, UINT32_MAX);
  return AgentListener(std::string(id), base, info, static_cast<uint32_t>(ms), std::move(*sock));
}

bool wait_readable(const os::Socket& sock, int32_t timeout_ms) {
  const intptr_t h = sock.native();
  return os::wait_readable(std::span<const intptr_t>(&h, 1), timeout_ms)[0];
}

std::optional<std::string> accept_message(AgentListener& l) {
  auto conn = os::accept_connection(l.socket);
  if (!conn) return std::nullopt;
  if (l.pending.size() >= kMaxPending || !conn->set_nonblocking(true)) return std::nullopt;
  PendingConnection c{std::move(*conn), {}, Clock::now() + kFrameTimeout};
  std::optional<std::string> out;
  if (read_available(c, out) == ReadState::pending) l.pending.push_back(std::move(c));
  return out;
}

std::optional<std::string> poll_message(AgentListener& l, Clock::time_point deadline) {
  auto now = Clock::now();
  drop_expired(l, now);
  const auto remaining = std::clamp<int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 0, 2147483647);
  int64_t timeout = std::min<int64_t>(remaining, l.poll_slice_ms);
  // Wake in time to drop a connection whose frame is overdue.
  for (const auto& c : l.pending)
    timeout = std::min<int64_t>(
        timeout, std::max<int64_t>(
                     0, std::chrono::ceil<std::chrono::milliseconds>(c.expires - now).count()));

  std::vector<intptr_t> handles;
  handles.reserve(1 + l.pending.size());
  handles.push_back(l.socket.native());
  for (const auto& c : l.pending) handles.push_back(c.socket.native());
  const std::vector<bool> ready = os::wait_readable(handles, static_cast<int>(timeout));

  std::optional<std::string> message;
  // Pending connections first: they were here before any new one.
  std::vector<size_t> finished;
  for (size_t i = 0; i < l.pending.size(); ++i) {
    if (!ready[i + 1] || message) continue;
    if (read_available(l.pending[i], message) != ReadState::pending) finished.push_back(i);
  }
  for (auto it = finished.rbegin(); it != finished.rend(); ++it)
    l.pending.erase(l.pending.begin() + static_cast<std::ptrdiff_t>(*it));
  if (!message && ready[0]) message = accept_message(l);
  drop_expired(l, Clock::now());
  return message;
}

void mark_busy(const fs::path& info_path) {
  auto text_in = os::read_file(info_path);
  if (!text_in) return;
  auto rec = types::InfoJson::parse(*text_in);
  if (!rec) return;
  rec->pid = std::string("BUSY");
  auto text = rec->to_json();
  if (!text) return;
  std::ofstream out(info_path, std::ios::binary | std::ios::trunc);
  out << *text;
}

void close_busy(AgentListener& l) {
  (void)registry::unregister_agent(l.agent_id, l.vekery_dir);
  mark_busy(l.info_path);
  l.closed = true;
}

void close_quiet(AgentListener& l) {
  (void)registry::unregister_agent(l.agent_id, l.vekery_dir);
  l.closed = true;
}

}  // namespace kiv::listener
