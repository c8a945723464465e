#pragma once
// Sealed datagrams: header, PacketStamp, clear payload, then a 16-byte tag =
// mac16(session key, every byte before it). Sealing authenticates the whole
// datagram; it does not encipher.
//
// Each operation comes in two forms that give the same bytes and verdicts:
// with the raw 16-byte session key, and with that key prepared once as a
// WireMacKey (wire_mac16_prepare), which a session keeps for its life.

#include <cstddef>
#include <cstdint>

#include "net/wire/mac16.h"
#include "net/wire/wire_bytes.h"

namespace qz::net {

// Session id, packet sequence and acknowledgement; 24 little-endian bytes on
// the wire after the header.
struct PacketStamp {
    std::uint64_t session_id;
    std::uint64_t sequence;
    std::uint64_t ack;
};

inline constexpr std::size_t kWireStampSize = 24;
inline constexpr std::size_t kWireMaxSealedPayload = 979;
// A sealed game datagram is payload + 45 bytes.
inline constexpr std::size_t kWireSealOverhead = 5 + kWireStampSize + 16;

// Seals `payload` under the 16-byte key into *out (released inside when `out`
// is null). Writes the stamp as given. False for a refused kind, a payload over
// 979 bytes or a null key.
bool wire_seal(std::uint8_t kind, PacketStamp stamp, WireSlice payload, const std::uint8_t* key,
               WireBytes* out) noexcept;

// The same datagram as wire_seal, written into the caller's buffer of
// `capacity` bytes (1,024 always suffice) with its length in *size (skipped
// when null); allocates nothing. The payload may lie inside `out` (it is
// moved into place). False, with nothing written, for a refused kind, a
// payload over 979 bytes, a null key or buffer, or too small a buffer.
bool wire_seal_into(std::uint8_t kind, PacketStamp stamp, WireSlice payload, const WireMacKey* key,
                    std::uint8_t* out, std::uint64_t capacity, std::uint64_t* size) noexcept;

// Opens a sealed datagram of 16 to 1,024 bytes whose header names
// `expected_kind`: checks the stamp (non-zero session id and sequence) and the
// tag in constant time. On success writes the stamp, the payload offset and
// its length through the pointers that are not null. Safe for untrusted input.
bool wire_open(std::uint8_t expected_kind, WireSlice datagram, const std::uint8_t* key,
               PacketStamp* stamp, std::uint64_t* payload_offset,
               std::uint64_t* payload_length) noexcept;

// wire_open with the prepared key; false for a null key. Safe for untrusted
// input.
bool wire_open_keyed(std::uint8_t expected_kind, WireSlice datagram, const WireMacKey* key,
                     PacketStamp* stamp, std::uint64_t* payload_offset,
                     std::uint64_t* payload_length) noexcept;

}  // namespace qz::net
