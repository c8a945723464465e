#pragma once
// Loopback sockets for the rooms' UDP fixtures: what reaches a socket, read
// the way the server's drain reads it.

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/byte_string.h"
#include "net/rooms/rooms.h"
#include "net/udp_socket.h"
#include "tests/support/loopback_udp.h"

namespace qz::test {

// The datagrams that reach `socket` until `expected` came or about a second
// passed.
inline std::vector<net::Bytes> receive_datagrams(net::UdpSocket& socket, std::size_t expected) {
    std::vector<net::Bytes> got;
    std::array<std::uint8_t, 1'024> buffer{};
    for (int attempt = 0; attempt < 400 && got.size() < expected; ++attempt) {
        net::UdpEndpoint from;
        const net::UdpReceived r = socket.receive(buffer, from);
        if (r.received && r.data != nullptr) {
            got.emplace_back(r.data, r.data + r.length);
            continue;
        }
        ::poll(nullptr, 0, 2);
    }
    return got;
}

// Hands what reaches a server socket to Rooms until `expected` datagrams came
// or about a second passed; returns how many came.
inline std::size_t pump_datagrams(net::UdpSocket& server, net::Rooms& rooms, std::uint64_t now,
                                  std::uint64_t unix_now, const net::SendFunction& send, std::size_t expected) {
    std::array<std::uint8_t, 1'024> buffer{};
    std::size_t seen = 0;
    for (int attempt = 0; attempt < 400 && seen < expected; ++attempt) {
        net::UdpEndpoint from;
        const net::UdpReceived r = server.receive(buffer, from);
        if (r.received && r.data != nullptr) {
            rooms.handle_datagram(from, net::ByteView(r.data, r.length), now, unix_now, send);
            ++seen;
            continue;
        }
        ::poll(nullptr, 0, 2);
    }
    return seen;
}

}  // namespace qz::test
