/*
 * Builds loopback TCP connections for tests on ports taken from a fresh listener, and reports
 * failures through gtest expectations.
 */
#include "support/net_util.hpp"

#include <gtest/gtest.h>

namespace kiv::testing {

std::pair<os::Socket, os::Socket> connected_pair() {
  auto l = os::listen_loopback();
  EXPECT_TRUE(l.has_value());
  auto port = os::local_port(*l);
  auto client = os::connect_tcp("127.0.0.1", *port, 2000);
  EXPECT_TRUE(client.has_value());
  auto server = os::accept_connection(*l);
  EXPECT_TRUE(server.has_value());
  return {std::move(*client), std::move(*server)};
}

// One write may take only part of the bytes, so the rest is sent in further rounds. A failed
// ASSERT leaves only this function; the caller carries on.
void send_all(os::Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = s.write_some(bytes.data(), bytes.size());
    ASSERT_TRUE(n.has_value() && *n > 0) << (n ? "wrote 0" : n.error().message);
    bytes.remove_prefix(*n);
  }
}

os::Socket connect_and_send(uint16_t port, std::string_view bytes) {
  auto s = os::connect_tcp("127.0.0.1", port, 2000);
  EXPECT_TRUE(s.has_value());
  // EXPECT does not return, so a failed connection must leave here with an empty socket.
  if (!s) return {};
  send_all(*s, bytes);
  return std::move(*s);
}

uint16_t refused_port() {
  auto l = os::listen_loopback();
  EXPECT_TRUE(l.has_value());
  return *os::local_port(*l);  // closed when `l` goes
}

}  // namespace kiv::testing
