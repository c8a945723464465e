#pragma once
// Server-side bindings for the truncated HMAC and sealed datagrams.

#include <cstdint>

#include "net/byte_string.h"
#include "net/wire/message_kind.h"
#include "net/wire/sealing.h"

namespace qz::net {

// The first 16 bytes of HMAC-SHA-256(key, message); any key length.
Bytes16 mac16(ByteView key, ByteView message);

// Constant-time equality of two 16-byte values.
bool tags_equal(const Bytes16& a, const Bytes16& b);

// The sealed datagram. Throws std::length_error "Quorel datagram exceeds the
// wire limit" for a payload over 979 bytes or a refused kind.
Bytes seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const Bytes16& key);
inline Bytes seal_datagram(MessageKind kind, const PacketStamp& stamp, ByteView payload, const Bytes16& key) {
    return seal_datagram(kind_byte(kind), stamp, payload, key);
}

// Opens a sealed datagram whose header names `expected_kind`. On success sets
// the stamp and points `payload` into `datagram`. Never throws; untrusted
// input is fine. On failure the out-parameters are left as they were.
bool open_datagram(std::uint8_t expected_kind, ByteView datagram, const Bytes16& key, PacketStamp& stamp,
                   ByteView& payload);

}  // namespace qz::net
