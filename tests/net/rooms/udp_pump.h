#pragma once
// Hands what has reached a server socket on 127.0.0.1 to Rooms, the way the
// server's drain does, until `expected` datagrams came or about a second
// passed; returns how many came.

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/rooms/rooms.h"
#include "net/udp_socket.h"

namespace qz::test {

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
