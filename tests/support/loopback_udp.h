#pragma once
// Loopback UDP for the socket tests: a socket bound to 127.0.0.1 on a port
// the system picks, its endpoint, and datagrams that carry their own index.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/udp_socket.h"

namespace qz::test {

inline const std::uint32_t kLoopbackAddress = htonl(INADDR_LOOPBACK);

inline net::UdpSocket loopback_socket() {
    net::UdpSocket socket = net::UdpSocket::open();
    socket.bind_port(0, true);
    return socket;
}

inline net::UdpEndpoint loopback_at(const net::UdpSocket& socket) {
    return net::UdpEndpoint{kLoopbackAddress, socket.local_port()};
}

// A datagram of `size` bytes that names its index in its first bytes and
// fills the rest from it, so a reorder, a mix-up or a cut is visible.
inline std::vector<std::uint8_t> numbered_datagram(std::uint32_t index, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(index * 31 + i);
    if (size >= sizeof index) std::memcpy(bytes.data(), &index, sizeof index);
    return bytes;
}

}  // namespace qz::test
