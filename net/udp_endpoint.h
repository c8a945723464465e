#pragma once
// UdpEndpoint: the IPv4 address and UDP port that name a peer everywhere in
// the server. The address is kept in network byte order (as the socket API
// hands it over, so the four octets lie in their usual order in memory), the
// port in host byte order. 0.0.0.0:0 stands for a room's in-process bot client.

#include <cstdint>

namespace qz::net {

struct UdpEndpoint {
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 0;     // host byte order

    // The endpoint as one 64-bit word: the address in the low 32 bits, the
    // port in bits 32 to 47. A total key for maps and comparisons.
    constexpr std::uint64_t word() const {
        return static_cast<std::uint64_t>(address) | (static_cast<std::uint64_t>(port) << 32);
    }
    static constexpr UdpEndpoint from_word(std::uint64_t word) {
        return {static_cast<std::uint32_t>(word), static_cast<std::uint16_t>(word >> 32)};
    }

    // True for 0.0.0.0:0, the address of a room's bot client.
    constexpr bool is_loopback_client() const { return address == 0 && port == 0; }

    friend constexpr bool operator==(const UdpEndpoint&, const UdpEndpoint&) = default;
};

}  // namespace qz::net
