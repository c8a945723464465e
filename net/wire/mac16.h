#pragma once
// The truncated HMAC used by every tag, cookie, token and key derivation of the
// protocols: HMAC-SHA-256 (RFC 2104 over FIPS 180-4) cut to its first 16 bytes,
// and the constant-time comparison of 16-byte values.

#include <cstdint>

#include "net/wire/wire_bytes.h"

namespace qz::net {

inline constexpr std::size_t kWireTagSize = 16;

// Writes the first 16 bytes of HMAC-SHA-256(key, message) to `out` (skipped
// when null). Keys of any length are accepted, the empty key included; a key
// longer than 64 bytes is first replaced by its SHA-256 digest, as HMAC says.
// Safe to call from several threads at once: each thread keeps one reusable
// HMAC context (made on its first call, freed when the thread ends), which
// holds nothing a later call can observe.
void wire_mac16(std::uint8_t* out, WireSlice key, WireSlice message) noexcept;

// Compares two 16-byte values in constant time; false when either is null.
bool wire_tags_equal(const std::uint8_t* a, const std::uint8_t* b) noexcept;

}  // namespace qz::net
