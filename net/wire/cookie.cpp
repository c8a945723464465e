/*
 * Makes and checks handshake cookies without storing any: the tag is worked out again from the
 * sender's data, the secret and the time window. Making and verifying go through one helper, so
 * the bytes under the MAC are laid out the same way in both. A last function takes the fixed
 * 32-byte body that holds nonce and cookie out of a slice.
 */
#include "net/wire/cookie.h"

#include <cstring>

#include "net/wire/header.h"
#include "net/wire/mac16.h"
#include "net/wire/message_kind.h"

namespace qz::net {
namespace {

// Precondition: valid kind, non-null nonce.
void cookie_for_window(std::uint8_t* out, WireSlice secret, std::uint32_t address, std::uint16_t port,
                       const std::uint8_t* nonce, std::uint64_t window, std::uint8_t kind) {
    // Room for the longest input: 5 header, 4 address, 2 port, 16 nonce and 8 window bytes make
    // 35. A lobby kind has a 4-byte header and uses 34, so the MAC is given the count in at, not
    // the array size.
    std::uint8_t input[35];
    std::size_t at = wire_header_bytes(kind, input);
    for (int i = 0; i < 4; ++i) input[at++] = static_cast<std::uint8_t>(address >> (8 * i));
    for (int i = 0; i < 2; ++i) input[at++] = static_cast<std::uint8_t>(port >> (8 * i));
    std::memcpy(input + at, nonce, 16);
    at += 16;
    for (int i = 0; i < 8; ++i) input[at++] = static_cast<std::uint8_t>(window >> (8 * i));
    wire_mac16(out, secret, WireSlice{input, at});
}

}  // namespace

void wire_make_cookie(std::uint8_t* out, WireSlice secret, std::uint32_t address, std::uint16_t port,
                      const std::uint8_t* nonce, std::uint64_t tick, std::uint8_t kind) noexcept {
    if (out == nullptr) {
        return;
    }
    if (!wire_kind_valid(kind) || nonce == nullptr) {
        std::memset(out, 0, kWireTagSize);
        return;
    }
    cookie_for_window(out, secret, address, port, nonce, tick / kCookieWindowTicks, kind);
}

bool wire_verify_cookie(WireSlice secret, std::uint32_t address, std::uint16_t port,
                        const std::uint8_t* nonce, const std::uint8_t* cookie, std::uint64_t tick,
                        std::uint8_t kind) noexcept {
    if (!wire_kind_valid(kind) || nonce == nullptr || cookie == nullptr) {
        return false;
    }
    std::uint8_t expected[kWireTagSize];
    cookie_for_window(expected, secret, address, port, nonce, tick / kCookieWindowTicks, kind);
    if (wire_tags_equal(expected, cookie)) {
        return true;
    }
    // Window 0 has no window before it, and the subtraction below would wrap. Past it, a cookie
    // made at tick 1,000 (window 1) still verifies at tick 1,535 (window 2) but not at 1,536
    // (window 3).
    if (tick < kCookieWindowTicks) {
        return false;
    }
    cookie_for_window(expected, secret, address, port, nonce, (tick - kCookieWindowTicks) / kCookieWindowTicks,
                      kind);
    return wire_tags_equal(expected, cookie);
}

bool wire_take_nonce_and_cookie(WireSlice bytes, std::uint8_t* out) noexcept {
    if (wire_slice_size(bytes) != 32) {
        return false;
    }
    if (out != nullptr) {
        std::memcpy(out, bytes.data, 32);
    }
    return true;
}

}  // namespace qz::net
