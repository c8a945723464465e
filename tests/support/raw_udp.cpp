/*
 * Builds an IPv4 packet with its UDP header by hand and sends it over loopback, so the source port
 * is simply a field to fill in.
 */
#include "tests/support/raw_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace qz::test {

bool send_from_raw_source_port(std::uint16_t source_port, std::uint16_t port, std::string_view payload) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    // IPPROTO_RAW means that the caller supplies the IP header; opening such a socket takes a
    // privilege that ordinary processes lack.
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw < 0) return false;
    std::vector<std::uint8_t> packet(20 + 8 + payload.size(), 0);
    const auto put16 = [&](std::size_t at, std::uint16_t value) {
        // High byte first, as network order wants: 5000 (0x1388) is stored as 0x13, 0x88.
        packet[at] = static_cast<std::uint8_t>(value >> 8);
        packet[at + 1] = static_cast<std::uint8_t>(value);
    };
    packet[0] = 0x45;  // IPv4, 20-byte header
    put16(2, static_cast<std::uint16_t>(packet.size()));
    packet[8] = 64;  // time to live
    packet[9] = IPPROTO_UDP;
    std::memcpy(&packet[12], &loopback, 4);  // the kernel fills in the header checksum
    std::memcpy(&packet[16], &loopback, 4);
    put16(20, source_port);
    put16(22, port);
    // This length counts the UDP header but not the IP header: a 5-byte payload gives 13 here and
    // 33 in the IP header.
    put16(24, static_cast<std::uint16_t>(8 + payload.size()));  // UDP checksum 0: none
    if (!payload.empty()) std::memcpy(&packet[28], payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback;
    const ssize_t sent =
        ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(raw);
    return sent == static_cast<ssize_t>(packet.size());
}

}  // namespace qz::test
