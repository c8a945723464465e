#pragma once
// Sealed datagrams: header, PacketStamp, clear payload, then a 16-byte tag =
// mac16(session key, every byte before it). Sealing authenticates the whole
// datagram; it does not encipher.

#include <cstddef>
#include <cstdint>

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

// Opens a sealed datagram of 16 to 1,024 bytes whose header names
// `expected_kind`: checks the stamp (non-zero session id and sequence) and the
// tag in constant time. On success writes the stamp, the payload offset and
// its length through the pointers that are not null. Safe for untrusted input.
bool wire_open(std::uint8_t expected_kind, WireSlice datagram, const std::uint8_t* key,
               PacketStamp* stamp, std::uint64_t* payload_offset,
               std::uint64_t* payload_length) noexcept;

}  // namespace qz::net
