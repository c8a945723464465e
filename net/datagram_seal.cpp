/*
 * Adapts the wire layer's pointer-and-status calls to views, returned values and exceptions.
 * Sealing and opening take either a raw 16-byte key or a MacKey, whose state is prepared in its
 * constructor and handed by pointer to the keyed wire calls. A refused seal becomes a
 * length_error, while a refused open is an ordinary false return.
 */
#include "net/datagram_seal.h"

#include <algorithm>
#include <stdexcept>

namespace qz::net {
namespace {

const Bytes16 kZeroKey{};

[[noreturn]] void throw_wire_limit() { throw std::length_error("Quorel datagram exceeds the wire limit"); }

// Clamps start and length to the datagram, so the view cannot run past its end: for 100 bytes,
// offset 90 and length 20 give the last 10 bytes, and offset 120 gives an empty view.
ByteView payload_view(ByteView datagram, std::uint64_t offset, std::uint64_t length) {
    const std::size_t start = std::min<std::size_t>(offset, datagram.size());
    return datagram.subspan(start, std::min<std::size_t>(length, datagram.size() - start));
}

}  // namespace

MacKey::MacKey() : MacKey(ByteView{kZeroKey}) {}

MacKey::MacKey(ByteView key) { wire_mac16_prepare(&state_, to_slice(key)); }

MacKey::~MacKey() { wire_mac16_forget(&state_); }

Bytes16 mac16(ByteView key, ByteView message) {
    Bytes16 out{};
    wire_mac16(out.data(), to_slice(key), to_slice(message));
    return out;
}

Bytes16 mac16(const MacKey& key, ByteView message) {
    Bytes16 out{};
    wire_mac16_keyed(out.data(), &key.wire(), to_slice(message));
    return out;
}

bool tags_equal(const Bytes16& a, const Bytes16& b) { return wire_tags_equal(a.data(), b.data()); }

Bytes seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const Bytes16& key) {
    WireBytes sealed{};
    if (!wire_seal(kind, stamp, to_slice(payload), key.data(), &sealed)) throw_wire_limit();
    return take_wire_bytes(sealed);
}

Bytes seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const MacKey& key) {
    DatagramBuffer buffer;
    // The view points into the local buffer, so its bytes must be copied out before this function
    // returns.
    const ByteView sealed = seal_datagram(kind, stamp, payload, key, buffer);
    return Bytes(sealed.begin(), sealed.end());
}

ByteView seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const MacKey& key,
                       DatagramBuffer& out) {
    std::uint64_t size = 0;
    if (!wire_seal_into(kind, stamp, to_slice(payload), &key.wire(), out.data(), out.size(), &size)) {
        throw_wire_limit();
    }
    // Covers just the size reported by the wire call, not the whole buffer.
    return ByteView{out.data(), static_cast<std::size_t>(size)};
}

bool open_datagram(std::uint8_t expected_kind, ByteView datagram, const Bytes16& key, PacketStamp& stamp,
                   ByteView& payload) {
    // The wire call fills locals, so a refusal leaves the caller's stamp and payload untouched.
    PacketStamp opened{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (!wire_open(expected_kind, to_slice(datagram), key.data(), &opened, &offset, &length)) {
        return false;
    }
    stamp = opened;
    payload = payload_view(datagram, offset, length);
    return true;
}

bool open_datagram(std::uint8_t expected_kind, ByteView datagram, const MacKey& key, PacketStamp& stamp,
                   ByteView& payload) {
    PacketStamp opened{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (!wire_open_keyed(expected_kind, to_slice(datagram), &key.wire(), &opened, &offset, &length)) {
        return false;
    }
    stamp = opened;
    payload = payload_view(datagram, offset, length);
    return true;
}

}  // namespace qz::net
