#pragma once
// Server-side bindings for the truncated HMAC and sealed datagrams.
//
// Each comes with the raw key, and with the key prepared once as a MacKey:
// the form for a key used many times (a session's key, which is fixed for
// the session's life; the lobby secret). Both give the same bytes.

#include <array>
#include <cstdint>

#include "net/byte_string.h"
#include "net/wire/mac16.h"
#include "net/wire/message_kind.h"
#include "net/wire/sealing.h"

namespace qz::net {

// A mac16 key with its HMAC keyed state prepared, so that each MAC skips
// re-keying. A value: copy and move freely; it wipes its state when
// destroyed. The default is the 16 zero bytes (the same key as the empty one,
// since HMAC pads every key with zeros), what a free seat's zero session key
// prepares to.
class MacKey {
public:
    MacKey();
    explicit MacKey(ByteView key);
    explicit MacKey(const Bytes16& key) : MacKey(ByteView{key}) {}
    MacKey(const MacKey&) = default;
    MacKey& operator=(const MacKey&) = default;
    ~MacKey();

    const WireMacKey& wire() const { return state_; }

private:
    WireMacKey state_;
};

// Room for any datagram, for sealing without allocating.
using DatagramBuffer = std::array<std::uint8_t, kWireMaxDatagram>;

// The first 16 bytes of HMAC-SHA-256(key, message); any key length.
Bytes16 mac16(ByteView key, ByteView message);
Bytes16 mac16(const MacKey& key, ByteView message);

// Constant-time equality of two 16-byte values.
bool tags_equal(const Bytes16& a, const Bytes16& b);

// The sealed datagram. Throws std::length_error "Quorel datagram exceeds the
// wire limit" for a payload over 979 bytes or a refused kind.
Bytes seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const Bytes16& key);
inline Bytes seal_datagram(MessageKind kind, const PacketStamp& stamp, ByteView payload, const Bytes16& key) {
    return seal_datagram(kind_byte(kind), stamp, payload, key);
}
Bytes seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const MacKey& key);
inline Bytes seal_datagram(MessageKind kind, const PacketStamp& stamp, ByteView payload, const MacKey& key) {
    return seal_datagram(kind_byte(kind), stamp, payload, key);
}

// The same datagram written into `out`, allocating nothing: the returned
// view points into `out` and stays valid until `out` is reused. The payload
// may itself lie in `out`. Throws the same length error on the same refusals.
ByteView seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const MacKey& key,
                       DatagramBuffer& out);
inline ByteView seal_datagram(MessageKind kind, const PacketStamp& stamp, ByteView payload, const MacKey& key,
                              DatagramBuffer& out) {
    return seal_datagram(kind_byte(kind), stamp, payload, key, out);
}

// Opens a sealed datagram whose header names `expected_kind`. On success sets
// the stamp and points `payload` into `datagram`. Never throws; untrusted
// input is fine. On failure the out-parameters are left as they were.
bool open_datagram(std::uint8_t expected_kind, ByteView datagram, const Bytes16& key, PacketStamp& stamp,
                   ByteView& payload);
bool open_datagram(std::uint8_t expected_kind, ByteView datagram, const MacKey& key, PacketStamp& stamp,
                   ByteView& payload);

}  // namespace qz::net
