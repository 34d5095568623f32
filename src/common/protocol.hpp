#pragma once
// One message per loopback TCP connection: a 4-byte big-endian length, then UTF-8 text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/os/net.hpp"

namespace kiv::protocol {

inline constexpr uint32_t MAX_MESSAGE_BYTES = 16777216;

// "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" when there is no sender.
std::string build_payload(std::string_view from_id, std::string_view body);

// The length prefix and payload of one frame.
std::string encode_frame(std::string_view payload);

std::expected<void, os::IoError> write_message(os::Socket& stream, std::string_view from_id,
                                               std::string_view body);
// Reads one frame; blocks until it is whole or the stream fails.
std::expected<std::string, os::IoError> read_message(os::Socket& stream);

// Delivers to the target's listener, or falls back to the target's spool. Never fails.
void send_message(std::string_view target, std::string_view from_id, std::string_view body);

// "a.b.c.d:port" as the listener registers it; none when it does not parse.
std::optional<std::pair<std::string, uint16_t>> parse_ipv4_address(std::string_view text);

// Decodes one frame from bytes as they arrive, never asking for bytes past the frame's end.
class FrameReader {
 public:
  // Room for the next bytes of the frame (empty once it is whole).
  std::span<char> want();
  // Records `n` bytes written into want(). True once the frame is whole; an error for a
  // refused length or invalid text.
  std::expected<bool, os::IoError> advance(size_t n);
  bool whole() const { return whole_; }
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
