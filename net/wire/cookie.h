#pragma once
// Stateless handshake cookies: mac16 under the server's secret of the hello's
// header, the sender's IPv4 address and port, its nonce and the 512-tick time
// window. A cookie verifies in its own window and the next one.

#include <cstdint>

#include "net/wire/wire_bytes.h"

namespace qz::net {

inline constexpr std::uint64_t kCookieWindowTicks = 512;

// Writes the cookie for `tick` to `out` (16 bytes; skipped when null); 16 zero
// bytes for a refused kind or a null nonce. `address` is the IPv4 address as
// UdpEndpoint stores it (network byte order), `port` its host-order value.
void wire_make_cookie(std::uint8_t* out, WireSlice secret, std::uint32_t address, std::uint16_t port,
                      const std::uint8_t* nonce, std::uint64_t tick, std::uint8_t kind) noexcept;

// True when `cookie` was made for this address, port, nonce and kind in the
// window of `tick` or the one before; compared in constant time. False for a
// refused kind or a null input. Safe for untrusted input.
bool wire_verify_cookie(WireSlice secret, std::uint32_t address, std::uint16_t port,
                        const std::uint8_t* nonce, const std::uint8_t* cookie, std::uint64_t tick,
                        std::uint8_t kind) noexcept;

// Copies the 32 bytes out (skipped when null) only when the slice holds
// exactly 32 bytes: a hello's nonce and its zero bytes, or nonce and cookie.
bool wire_take_nonce_and_cookie(WireSlice bytes, std::uint8_t* out) noexcept;

}  // namespace qz::net
