#pragma once
// The agent's loopback listener: bound on 127.0.0.1, published in the registry, waited on by
// the poll loop one slice at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/os/net.hpp"
#include "common/os/watch.hpp"
#include "common/protocol.hpp"
#include "common/vekery.hpp"

namespace kiv::listener {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long an accepted connection may go without delivering another byte of its frame.
inline constexpr std::chrono::milliseconds kFrameTimeout{2000};
// Connections whose frame is still arriving, at most. While the set is full no connection is
// accepted: new ones wait in the system's backlog, so that none is closed unread.
inline constexpr size_t kMaxPending = 128;
// Bytes held for frames still arriving, at most, in all. A frame is read past its length
// prefix only once its whole payload fits; the others wait (their senders' writes block).
inline constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// How long taking a listener down may spend reading the frames still arriving, in all.
inline constexpr std::chrono::milliseconds kCloseReadTime{1000};

// A whole frame and the connection it came on, open until the frame is in safe hands.
struct ReceivedFrame {
  std::string text;
  os::Socket connection;
};

// A connection accepted whose frame has not fully arrived yet.
struct PendingConnection {
  os::Socket socket;
  protocol::FrameReader reader;
  Clock::time_point expires;  // kFrameTimeout after the last progress
  size_t reserved = 0;        // bytes of kMaxPendingBytes held for its payload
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
  size_t reserved_bytes = 0;           // the sum of the pending connections' `reserved`
  size_t reserved_peak = 0;            // the most `reserved_bytes` has been
  uint64_t refused_peers = 0;          // connections from other users, closed unread
  std::deque<ReceivedFrame> received;  // whole frames not yet handed to the loop
  // Connections of frames handed to the loop and not yet acknowledged.
  std::vector<os::Socket> unacknowledged;
};

// Listens on loopback for the agent of `at` and registers the address in its home.
Result<AgentListener> bind_listener(const vekery::AgentPaths& at,
                                    std::chrono::milliseconds poll_slice);

// Waits at most the smaller of the time left until `deadline` and the poll slice for a
// connection or more bytes of a pending one, or for a change `watch` sees; gives the text of
// a message whose frame became whole, if any.
//
// A sender learns that its frame was taken when its connection ends in order, and only then:
// the connection stays open until the caller has printed or spooled the text and calls
// `acknowledge`. Until then a crash of this process resets it (and so does a close), and
// the sender falls back to the spool. A frame whose sender gave up waiting (it reset its
// connection and spooled the message itself) is not handed out.
// `*quiet` (when given) says whether the wait saw nothing at all: no connection, no bytes, no
// change, and no connection left pending. A wait that ends at `deadline` ends there to the
// microsecond when `exact` (see os::wait_readable), on the millisecond after it otherwise.
std::optional<std::string> poll_message(AgentListener& l, Clock::time_point deadline,
                                        os::FolderWatch* watch = nullptr, bool* quiet = nullptr,
                                        bool exact = false);

// Ends the connections of the frames handed out so far in order: their senders count them
// delivered.
void acknowledge(AgentListener& l);

// Resets the connections of the frames handed out and not acknowledged: their senders count
// them not delivered, and keep them (they spool them themselves, or say they could not).
void hand_back(AgentListener& l);

// False when the sender of the frame handed out last has given up waiting since (it reset its
// connection and spooled the message itself): the loop asks right before it prints or spools
// that frame, so that the message is not taken twice. True when no frame is outstanding.
bool sender_still_waiting(AgentListener& l);

// True when a connection waits on the listening socket within `timeout_ms`.
bool wait_readable(const os::Socket& sock, int32_t timeout_ms);

// Unregisters and marks the record busy, then stop_listening.
std::vector<std::string> close_busy(AgentListener& l);
// Unregisters, then stop_listening.
std::vector<std::string> close_quiet(AgentListener& l);
// Closes without a write to the agent's folders, which are no longer its own: the
// registration stays, nothing is spooled, and every connection still open is reset, so that
// each sender keeps its message.
void abandon(AgentListener& l);
// Takes the connections waiting in the backlog, closes the listening socket, reads for at most
// kCloseReadTime what is still arriving, and stores every whole frame not handed to the loop
// in the agent's own spool, acknowledging them (and only them: a frame handed out but never
// acknowledged is reset when its connection closes). Returns the texts that could not be
// stored (the caller prints them, then calls `acknowledge`). Does nothing once the socket is
// closed.
std::vector<std::string> stop_listening(AgentListener& l);
// Rewrites the record at `info_path` with "pid":"BUSY"; every failure is ignored.
void mark_busy(const fs::path& info_path);

}  // namespace kiv::listener
