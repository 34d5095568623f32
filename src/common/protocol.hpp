#pragma once
// One message per loopback TCP connection: a 4-byte big-endian length, then UTF-8 text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/os/net.hpp"

namespace kiv::protocol {

inline constexpr uint32_t MAX_MESSAGE_BYTES = 16777216;

// "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" when there is no sender.
std::string build_payload(std::string_view from_id, std::string_view body);

// Sender and body of a payload or spool text carrying the "__REPLY_TO__:" marker (no sender
// when it carries none); trailing line feeds of the body are dropped.
std::pair<std::string, std::string> split_payload(std::string_view text);

// The length prefix and payload of one frame.
std::string encode_frame(std::string_view payload);

Result<> write_message(os::Socket& stream, std::string_view from_id, std::string_view body);
// Reads one frame; on a blocking socket, waits until it is whole or the stream fails.
Result<std::string> read_message(os::Socket& stream);

// How long `vek send` waits for the listener to show that it has the frame in safe hands: the
// listener closes the connection in order once the text is printed or spooled, while one
// closed unread (or by a crash) is reset. A sender that gives up resets its side and spools.
inline constexpr int kConfirmTimeoutMs = 10000;
// The same wait for messages an agent forwards from inside its loop, kept short.
inline constexpr int kForwardConfirmMs = 1000;

enum class Delivery { direct, spooled };

// Delivers to the target's listener, or falls back to the target's spool; the error says why
// neither was done. A listener is written to only when it belongs to the agent that registered
// it (os::listener_owner). With `confirm_ms` > 0 a frame counts as delivered only once the
// listener has closed the connection in order within that time; otherwise it goes to the spool
// (at least once rather than lost; the listener drops a frame whose sender gave up, so a second
// copy is printed only when that happens between its check and its close). Finding the address
// writes nothing, so a full disk does not stop a direct delivery.
// `home` is the kiv home the target's agent lives in (checked and made by the caller).
Result<Delivery> send_message_checked(const std::filesystem::path& home, std::string_view target,
                                      std::string_view from_id, std::string_view body,
                                      int confirm_ms = kConfirmTimeoutMs);

// send_message_checked with the short wait of a message forwarded from inside the loop, for a
// caller that cannot act on a failure: what the wire refuses (over the frame limit, not UTF-8)
// goes to the target's spool, with bytes that are not UTF-8 replaced (a trace line says so);
// a message neither delivered nor spooled is told on standard error.
void send_message(const std::filesystem::path& home, std::string_view target,
                  std::string_view from_id, std::string_view body);

// "a.b.c.d:port" as the listener registers it; none when it does not parse.
std::optional<std::pair<std::string, uint16_t>> parse_ipv4_address(std::string_view text);

// Decodes one frame from bytes as they arrive, never asking for bytes past the frame's end.
class FrameReader {
 public:
  // Room for the next bytes of the frame (empty once it is whole).
  std::span<char> want();
  // Records `n` bytes written into want(). True once the frame is whole; an error for a
  // refused length or invalid text.
  Result<bool> advance(size_t n);
  bool whole() const { return whole_; }
  // The payload length, once the prefix has arrived.
  std::optional<uint32_t> length() const { return length_; }
  // The payload text, once whole.
  std::string take_text() { return std::move(payload_); }

 private:
  char header_[4] = {};
  size_t header_filled_ = 0;
  std::optional<uint32_t> length_;
  std::string payload_;
  size_t payload_filled_ = 0;
  bool whole_ = false;
};

}  // namespace kiv::protocol
