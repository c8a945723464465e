#pragma once
// The text form of 16-byte ids and the wall clock in whole seconds, shared by
// the record files, the lobby protocol, the connection diagnostics and the
// arena results line.
//
// Header-only on purpose: the room registry below the server host uses both
// without linking the host's library.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace qz::server {

// 32 lower-case hexadecimal characters: byte 0 first, the high nibble of each
// byte before the low one.
inline std::string hex_id(const std::array<std::uint8_t, 16>& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < id.size(); ++i) {
        text[2 * i] = kDigits[id[i] >> 4];
        text[2 * i + 1] = kDigits[id[i] & 0x0f];
    }
    return text;
}

// The system clock as whole seconds since 1970-01-01 00:00 UTC, truncated
// toward zero.
inline std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace qz::server
