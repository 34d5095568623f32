// Frames arriving in pieces of any size: the decoder must never read past the frame, never
// accept more than the limit, and give back exactly the bytes of a whole frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/os/utf.hpp"
#include "common/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 7 + 1;  // the chunking of the stream
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  kiv::protocol::FrameReader reader;
  size_t pos = 0;
  while (!reader.whole()) {
    auto room = reader.want();
    if (room.empty()) __builtin_trap();
    const size_t n = std::min({room.size(), piece, stream.size() - pos});
    if (n == 0) return 0;  // the stream ended early: "failed to fill whole buffer"
    std::memcpy(room.data(), stream.data() + pos, n);
    pos += n;
    auto r = reader.advance(n);
    if (!r) return 0;
  }
  const std::string text = reader.take_text();
  if (text.size() > kiv::protocol::MAX_MESSAGE_BYTES) __builtin_trap();
  if (pos != 4 + text.size()) __builtin_trap();  // read exactly one frame
  if (!kiv::os::valid_utf8(text)) __builtin_trap();
  if (stream.compare(4, text.size(), text) != 0) __builtin_trap();
  return 0;
}
