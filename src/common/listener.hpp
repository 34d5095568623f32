#pragma once
// The agent's loopback listener: bound on 127.0.0.1, published in the registry, waited on by
// the poll loop one slice at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/net.hpp"
#include "common/protocol.hpp"

namespace kiv::listener {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long an accepted connection may take to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameTimeout{2000};
// Connections whose frame is still arriving, at most; more are refused.
inline constexpr size_t kMaxPending = 128;

// A connection accepted whose frame has not fully arrived yet.
struct PendingConnection {
  os::Socket socket;
  protocol::FrameReader reader;
  Clock::time_point expires;
};

class AgentListener {
 public:
  AgentListener(std::string agent_id, fs::path vekery_dir, fs::path info_path,
                uint32_t poll_slice_ms, os::Socket socket);
  AgentListener(AgentListener&& other) noexcept;
  AgentListener& operator=(AgentListener&&) = delete;
  AgentListener(const AgentListener&) = delete;
  AgentListener& operator=(const AgentListener&) = delete;
  // When not closed, does what close_busy does; then closes the socket.
  ~AgentListener();

  std::string agent_id;
  fs::path vekery_dir;
  fs::path info_path;
  uint32_t poll_slice_ms = 0;
  os::Socket socket;
  bool closed = false;
  std::vector<PendingConnection> pending;
};

std::expected<AgentListener, std::string> bind_listener(std::string_view id,
                                                        std::chrono::milliseconds poll_slice);

// Waits at most the smaller of the time left until `deadline` and the poll slice for a
// connection or more bytes of a pending one; gives the text of a message whose frame became
// whole, if any.
std::optional<std::string> poll_message(AgentListener& l, Clock::time_point deadline);

// Accepts one waiting connection and reads what has arrived of its frame; gives the text
// when the frame is already whole, otherwise keeps the connection pending.
std::optional<std::string> accept_message(AgentListener& l);

// True when a connection waits on the listening socket within `timeout_ms`.
bool wait_readable(const os::Socket& sock, int32_t timeout_ms);

void close_busy(AgentListener& l);
void close_quiet(AgentListener& l);
// Rewrites the record at `info_path` with "pid":"BUSY"; every failure is ignored.
void mark_busy(const fs::path& info_path);

}  // namespace kiv::listener
