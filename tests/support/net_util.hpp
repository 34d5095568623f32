#pragma once
// Loopback helpers for tests: a connected pair and raw sends.

#include <string>
#include <string_view>
#include <utility>

#include "common/os/net.hpp"

namespace kiv::testing {

// A client socket and the server side accepted from a fresh loopback listener.
std::pair<os::Socket, os::Socket> connected_pair();

// Connects to 127.0.0.1:<port> and writes `bytes`; the socket stays open with the caller.
os::Socket connect_and_send(uint16_t port, std::string_view bytes);

// A loopback port on which nothing listens (connections are refused).
uint16_t refused_port();

// Writes all bytes or fails the current test.
void send_all(os::Socket& s, std::string_view bytes);

}  // namespace kiv::testing
