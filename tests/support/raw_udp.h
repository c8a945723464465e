#pragma once
// A UDP datagram sent through a raw socket, which can write source ports an
// ordinary socket never uses (port 0): for the tests of the receive rules.

#include <cstdint>
#include <string_view>

namespace qz::test {

// Sends `payload` to 127.0.0.1:port from 127.0.0.1:source_port. False when
// the process may not open raw sockets (or the send fails).
bool send_from_raw_source_port(std::uint16_t source_port, std::uint16_t port, std::string_view payload);

}  // namespace qz::test
