#pragma once
// Server-side bindings for handshake cookies. The address is the IPv4 address
// as UdpEndpoint stores it (network byte order), the port its host value.

#include <cstdint>

#include "net/byte_string.h"
#include "net/udp_endpoint.h"
#include "net/wire/message_kind.h"

namespace qz::net {

// The cookie for the window of `tick`; 16 zero bytes for a refused kind.
Bytes16 make_cookie(ByteView secret, std::uint32_t address, std::uint16_t port, const Bytes16& nonce,
                    std::uint64_t tick, std::uint8_t kind);

// `nonce_and_cookie` holds the nonce, then the cookie. False for a refused kind.
bool verify_cookie(ByteView secret, std::uint32_t address, std::uint16_t port, const Bytes32& nonce_and_cookie,
                   std::uint64_t tick, std::uint8_t kind);

// The same for the peer's endpoint (its address as stored, its port).
inline Bytes16 make_cookie(ByteView secret, UdpEndpoint peer, const Bytes16& nonce, std::uint64_t tick,
                           std::uint8_t kind) {
    return make_cookie(secret, peer.address, peer.port, nonce, tick, kind);
}
inline bool verify_cookie(ByteView secret, UdpEndpoint peer, const Bytes32& nonce_and_cookie, std::uint64_t tick,
                          std::uint8_t kind) {
    return verify_cookie(secret, peer.address, peer.port, nonce_and_cookie, tick, kind);
}

}  // namespace qz::net
