/*
 * Adapts the project's byte types to the wire-level cookie functions, which do the actual making
 * and checking.
 */
#include "net/handshake_cookie.h"

#include "net/wire/cookie.h"

namespace qz::net {

Bytes16 make_cookie(ByteView secret, std::uint32_t address, std::uint16_t port, const Bytes16& nonce,
                    std::uint64_t tick, std::uint8_t kind) {
    Bytes16 out{};
    wire_make_cookie(out.data(), to_slice(secret), address, port, nonce.data(), tick, kind);
    return out;
}

bool verify_cookie(ByteView secret, std::uint32_t address, std::uint16_t port, const Bytes32& nonce_and_cookie,
                   std::uint64_t tick, std::uint8_t kind) {
    // Offset 16 skips the nonce, whose size matches the Bytes16 that make_cookie takes.
    return wire_verify_cookie(to_slice(secret), address, port, nonce_and_cookie.data(),
                              nonce_and_cookie.data() + 16, tick, kind);
}

}  // namespace qz::net
