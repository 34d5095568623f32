#include "common/protocol.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "common/error.hpp"
#include "common/os/utf.hpp"
#include "common/os/watch.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/vekery.hpp"

namespace kiv::protocol {
namespace {

using Kind = ErrorKind;

constexpr size_t kChunk = 64 * 1024;

Result<> write_all(os::Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = s.write_some(bytes.data(), bytes.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(Error{Kind::write_zero, "failed to write whole buffer"});
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace

std::string build_payload(std::string_view from_id, std::string_view body) {
  std::string out;
  // A body that itself begins with the marker gets an empty one in front, so that it cannot
  // name a sender of its own choosing.
  if (!from_id.empty() || body.starts_with("__REPLY_TO__:"))
    out.append("__REPLY_TO__:").append(from_id).append("\n");
  out.append(body).append("\n");
  return out;
}

std::pair<std::string, std::string> split_payload(std::string_view text) {
  auto trim_lf = [](std::string_view s) {
    while (s.ends_with('\n')) s.remove_suffix(1);
    return std::string(s);
  };
  constexpr std::string_view kMarker = "__REPLY_TO__:";
  if (text.starts_with(kMarker)) {
    const std::string_view rest = text.substr(kMarker.size());
    const size_t lf = rest.find('\n');
    if (lf != std::string_view::npos)
      return {std::string(rest.substr(0, lf)), trim_lf(rest.substr(lf + 1))};
  }
  return {std::string(), trim_lf(text)};
}

std::string encode_frame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(payload);
  return out;
}

std::span<char> FrameReader::want() {
  if (whole_) return {};
  if (!length_) return {header_ + header_filled_, 4 - header_filled_};
  // Grow towards the announced length as bytes arrive, so that a peer that announces much
  // and sends little costs little.
  const size_t target = std::min<size_t>(*length_, payload_filled_ + kChunk);
  if (payload_.size() < target) payload_.resize(target);
  return {payload_.data() + payload_filled_, target - payload_filled_};
}

Result<bool> FrameReader::advance(size_t n) {
  if (!length_) {
    header_filled_ += n;
    if (header_filled_ < 4) return false;
    const auto b = [&](int i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(header_[i]));
    };
    const uint32_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (len > MAX_MESSAGE_BYTES)
      return std::unexpected(
          Error{Kind::invalid_data, "Message too large: " + std::to_string(len) + " bytes"});
    length_ = len;
  } else {
    payload_filled_ += n;
  }
  if (payload_filled_ < *length_) return false;
  payload_.resize(*length_);
  if (!os::valid_utf8(payload_))
    return std::unexpected(Error{Kind::invalid_data, "stream did not contain valid UTF-8"});
  whole_ = true;
  return true;
}

Result<> write_message(os::Socket& stream, std::string_view from_id, std::string_view body) {
  const std::string payload = build_payload(from_id, body);
  const std::string frame = encode_frame(payload);
  if (auto r = write_all(stream, std::string_view(frame).substr(0, 4)); !r) return r;
  return write_all(stream, std::string_view(frame).substr(4));
}

Result<std::string> read_message(os::Socket& stream) {
  FrameReader reader;
  while (!reader.whole()) {
    std::span<char> room = reader.want();
    size_t got = 0;
    if (!room.empty()) {
      auto n = stream.read_some(room.data(), room.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0)
        return std::unexpected(Error{Kind::unexpected_eof, "failed to fill whole buffer"});
      got = *n;
    }
    auto r = reader.advance(got);
    if (!r) return std::unexpected(r.error());
  }
  return reader.take_text();
}

std::optional<std::pair<std::string, uint16_t>> parse_ipv4_address(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty())
    return std::nullopt;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    const size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    unsigned v = 0;
    auto [q, ec2] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || part.size() > 3 || ec2 != std::errc() || q != part.data() + part.size() ||
        v > 255)
      return std::nullopt;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return std::pair{std::string(host), static_cast<uint16_t>(port)};
}

namespace {

// After the frame: the listener closes in order once it has read it all; a reset (or no end
// within the time) means it may not have.
bool confirmed(os::Socket& conn, int confirm_ms) {
  if (confirm_ms <= 0) return true;
  if (!conn.shutdown_write()) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(confirm_ms);
  char sink[256];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    const intptr_t h = conn.native();
    if (!os::wait_readable(std::span<const intptr_t>(&h, 1), static_cast<int>(left))[0]) continue;
    auto n = conn.read_some(sink, sizeof sink);
    if (!n) return false;  // reset: the frame may not have been read
    if (*n == 0) return true;
  }
}

}  // namespace

Result<Delivery> send_message_checked(const std::filesystem::path& home, std::string_view target,
                                      std::string_view from_id, std::string_view body,
                                      int confirm_ms) {
  // The target becomes a path component and a registry key; one that cannot be is refused.
  if (auto problem = vekery::agent_id_problem(target))
    return std::unexpected("invalid agent id: " + *problem);
  const std::string payload = build_payload(from_id, body);
  if (payload.size() > MAX_MESSAGE_BYTES)
    return std::unexpected(
        Error(ErrorKind::invalid_input,
              fmt::format("message too large: with its sender line and end it takes {} bytes, more "
                          "than the {} a message may take",
                          payload.size(), MAX_MESSAGE_BYTES)));
  if (!os::valid_utf8(payload))
    return std::unexpected(Error(ErrorKind::invalid_input, "the message is not valid UTF-8"));
  vekery::AgentPaths at;
  try {
    at = vekery::agent_paths(home, target);
    vekery::ensure_folder(at.vekery, "Failed to create vekery directory");
  } catch (const Fatal& e) {  // another user's home, say
    return std::unexpected(Error(ErrorKind::not_own, e.what()));
  }
  const std::filesystem::path& base = at.vekery;
  auto row = registry::lookup_entry(target, base);
  // A registry that cannot be read names no agent to connect to: the spool is the way then.
  if (!row)
    trace::debug(
        fmt::format("[SEND] the registry cannot be read ({}); the message for {} goes "
                    "to its spool",
                    row.error(), text::escape_controls(target)));
  if (auto entry = row.value_or(std::nullopt)) {
    auto addr = parse_ipv4_address(entry->address);
    // An agent registers 127.0.0.1 and nothing else; a row naming another address is no
    // agent's, and whatever listens there is never written to.
    if (addr && addr->first != "127.0.0.1") {
      (void)registry::unregister_stale(target, entry->address, base);
      addr.reset();
    }
    if (addr) {
      auto conn = os::connect_tcp(addr->first, addr->second, 2000);
      // An agent of the other platform of a shared home registered a pid that means nothing
      // here: its listener's owner cannot be told.
      const auto owner = !conn ? os::ListenerOwner::someone_else
                         : types::runs_elsewhere(at.info)
                             ? os::ListenerOwner::unknown
                             : os::listener_owner(addr->second, entry->pid);
      if (conn && (owner == os::ListenerOwner::that_process ||
                   (owner == os::ListenerOwner::unknown && os::kUnknownListenerTrusted))) {
        auto written = write_message(*conn, from_id, body);
        const bool delivered = written && confirmed(*conn, confirm_ms);
        if (delivered) return Delivery::direct;
        // Giving up: the reset tells the agent not to hand the frame out if it reads it
        // after all, since the spool gets it now.
        conn->abort();
      } else if (conn ? owner == os::ListenerOwner::someone_else
                      : !types::process_alive(entry->pid)) {
        // Whatever answers there now (if anything) is not the agent that registered: the row
        // is stale. Nothing was written to it.
        if (conn) conn->abort();
        (void)registry::unregister_stale(target, entry->address, base);
      }
      // Otherwise (the owner cannot be learned here) nothing is written to it either: the
      // message waits in the spool, which the agent reads on its own.
    }
  }
  if (auto r = spool::spool_message(target, from_id, body, base); !r)
    return std::unexpected(
        "the agent did not take it (none runs, or it could not keep it), and its spool cannot "
        "be written: " +
        describe(r.error()));
  return Delivery::spooled;
}

namespace {

// A forward failure that repeats (a commune file forwarded every interval) is told once, and
// again after a forward went through or the cause changed.
std::string forward_key(std::string_view target) { return "forward:" + std::string(target); }

void forward_done(std::string_view target) { (void)trace::telling_ended(forward_key(target)); }

void forward_lost(std::string_view target, const std::string& why) {
  if (trace::first_telling(forward_key(target), why))
    trace::plain(fmt::format("[FORWARD-ERROR] a message for {} is lost: {}",
                             text::escape_controls(target), why));
}

}  // namespace

void send_message(const std::filesystem::path& home, std::string_view target,
                  std::string_view from_id, std::string_view body) {
  auto sent = send_message_checked(home, target, from_id, body, kForwardConfirmMs);
  if (sent) return forward_done(target);
  // What the wire refuses (too long, not UTF-8) still reaches the target: through its spool,
  // which takes any length, with bytes that are not UTF-8 replaced.
  const std::string why = describe(sent.error());
  if (sent.error().kind != ErrorKind::invalid_input || vekery::agent_id_problem(target))
    return forward_lost(target, why);
  try {
    const std::filesystem::path base = vekery::agent_paths(home, target).vekery;
    auto spooled =
        spool::spool_message(target, os::lossy_utf8(from_id), os::lossy_utf8(body), base);
    if (!spooled) return forward_lost(target, "its spool: " + describe(spooled.error()));
  } catch (const Fatal& e) {
    return forward_lost(target, e.what());
  }
  trace::debug(fmt::format("[FORWARD] a message for {} went to its spool: {}", target, why));
  forward_done(target);
}

}  // namespace kiv::protocol
