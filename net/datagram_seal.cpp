#include "net/datagram_seal.h"

#include <algorithm>
#include <stdexcept>

#include "net/wire/mac16.h"

namespace qz::net {

Bytes16 mac16(ByteView key, ByteView message) {
    Bytes16 out{};
    wire_mac16(out.data(), to_slice(key), to_slice(message));
    return out;
}

bool tags_equal(const Bytes16& a, const Bytes16& b) { return wire_tags_equal(a.data(), b.data()); }

Bytes seal_datagram(std::uint8_t kind, const PacketStamp& stamp, ByteView payload, const Bytes16& key) {
    WireBytes sealed{};
    if (!wire_seal(kind, stamp, to_slice(payload), key.data(), &sealed)) {
        throw std::length_error("Quorel datagram exceeds the wire limit");
    }
    return take_wire_bytes(sealed);
}

bool open_datagram(std::uint8_t expected_kind, ByteView datagram, const Bytes16& key, PacketStamp& stamp,
                   ByteView& payload) {
    PacketStamp opened{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (!wire_open(expected_kind, to_slice(datagram), key.data(), &opened, &offset, &length)) {
        return false;
    }
    stamp = opened;
    const std::size_t start = std::min<std::size_t>(offset, datagram.size());
    payload = datagram.subspan(start, std::min<std::size_t>(length, datagram.size() - start));
    return true;
}

}  // namespace qz::net
