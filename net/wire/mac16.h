#pragma once
// The truncated HMAC used by every tag, cookie, token and key derivation of the
// protocols: HMAC-SHA-256 (RFC 2104 over FIPS 180-4) cut to its first 16 bytes,
// and the constant-time comparison of 16-byte values.
//
// A key that is used many times (a session's key for the session's life, a
// process-wide secret) can be prepared once as a WireMacKey: the hash states
// after its inner and outer pad blocks. A MAC from a prepared key skips the
// two pad blocks and the key digest, and gives the same 16 bytes.

#include <cstdint>

#include "net/wire/wire_bytes.h"

namespace qz::net {

inline constexpr std::size_t kWireTagSize = 16;

// A prepared key: plain record with no pointers, copied freely. It holds
// secret material (its hash states stand for the key); wipe it with
// wire_mac16_forget when it goes out of use.
struct WireMacKey {
    alignas(8) std::uint8_t state[224];
};

// Writes the first 16 bytes of HMAC-SHA-256(key, message) to `out` (skipped
// when null). Keys of any length are accepted, the empty key included; a key
// longer than 64 bytes is first replaced by its SHA-256 digest, as HMAC says.
// Keeps no state between calls, so it is safe from several threads at once.
void wire_mac16(std::uint8_t* out, WireSlice key, WireSlice message) noexcept;

// Prepares `key` (any length, as wire_mac16 takes it) into *out (skipped when
// null).
void wire_mac16_prepare(WireMacKey* out, WireSlice key) noexcept;

// The same 16 bytes as wire_mac16 with the key the record was prepared from;
// a null key is the empty key. Reads the record only, so one prepared key
// serves any number of calls and threads.
void wire_mac16_keyed(std::uint8_t* out, const WireMacKey* key, WireSlice message) noexcept;

// Overwrites the record so that no trace of the key stays in it.
void wire_mac16_forget(WireMacKey* key) noexcept;

// Compares two 16-byte values in constant time; false when either is null.
bool wire_tags_equal(const std::uint8_t* a, const std::uint8_t* b) noexcept;

}  // namespace qz::net
