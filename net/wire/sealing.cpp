#include "net/wire/sealing.h"

#include <cstring>

#include "net/wire/header.h"
#include "net/wire/mac16.h"
#include "net/wire/message_kind.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {

bool wire_seal(std::uint8_t kind, PacketStamp stamp, WireSlice payload, const std::uint8_t* key,
               WireBytes* out) noexcept {
    if (!wire_kind_valid(kind)) {
        return false;
    }
    const std::uint64_t payload_size = wire_slice_size(payload);
    if (payload_size > kWireMaxSealedPayload || key == nullptr) {
        return false;
    }
    const std::size_t body = wire_header_length(kind) + kWireStampSize + payload_size;
    WireWriter writer(body + kWireTagSize);
    wire_write_header(writer, kind);
    writer.u64(stamp.session_id);
    writer.u64(stamp.sequence);
    writer.u64(stamp.ack);
    writer.bytes(payload.data, payload_size);
    std::uint8_t tag[kWireTagSize];
    wire_mac16(tag, WireSlice{key, kWireTagSize}, WireSlice{writer.data(), writer.size()});
    writer.bytes(tag, sizeof tag);
    WireBytes sealed = writer.release();
    if (out != nullptr) {
        *out = sealed;
    } else {
        wire_free_bytes(sealed);
    }
    return true;
}

bool wire_open(std::uint8_t expected_kind, WireSlice datagram, const std::uint8_t* key,
               PacketStamp* stamp, std::uint64_t* payload_offset,
               std::uint64_t* payload_length) noexcept {
    if (!wire_kind_valid(expected_kind) || key == nullptr) {
        return false;
    }
    const std::uint64_t n = wire_slice_size(datagram);
    if (n < kWireTagSize || n > kWireMaxDatagram) {
        return false;
    }
    const std::uint8_t* d = datagram.data;
    std::size_t header = 0;
    if (n >= 21 && std::memcmp(d, "QZ20", 4) == 0 && wire_kind_is_game(d[4])) {
        header = 5;
    } else if (std::memcmp(d, "QZ3", 3) == 0 && wire_kind_is_lobby(d[3])) {
        header = 4;
    } else {
        return false;
    }
    if (d[header - 1] != expected_kind) {
        return false;
    }
    // Every check that needs no key comes before the MAC, so junk is cheap.
    // Written as a sum: n - 16 - header would wrap for a short lobby datagram.
    if (n < header + kWireStampSize + kWireTagSize) {
        return false;
    }
    WireReader reader(d + header, kWireStampSize);
    PacketStamp read{};
    reader.u64(read.session_id);
    reader.u64(read.sequence);
    reader.u64(read.ack);
    if (read.session_id == 0 || read.sequence == 0) {
        return false;
    }
    std::uint8_t tag[kWireTagSize];
    wire_mac16(tag, WireSlice{key, kWireTagSize}, WireSlice{d, n - kWireTagSize});
    if (!wire_tags_equal(tag, d + n - kWireTagSize)) {
        return false;
    }
    if (stamp != nullptr) *stamp = read;
    if (payload_offset != nullptr) *payload_offset = header + kWireStampSize;
    if (payload_length != nullptr) *payload_length = n - kWireTagSize - header - kWireStampSize;
    return true;
}

}  // namespace qz::net
