/*
 * Seals packets and opens them again. A sealed packet is header, stamp, payload and a 16-byte tag
 * computed over everything before it; the payload bytes go in unchanged. Sealing and opening each
 * come in two forms, one taking the raw 16-byte key and one a prepared WireMacKey, with the same
 * layout and tag for the same key. Opening runs the checks that need no key, then computes the
 * tag, then compares it and hands out the results. It keeps no state, so refusing a repeated
 * sequence is left to ReplayWindow.
 */
#include "net/wire/sealing.h"

#include <cstring>

#include "net/wire/header.h"
#include "net/wire/mac16.h"
#include "net/wire/message_kind.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {

// Least significant byte first whatever the host's order: 0x0102 is stored as 02 01 and six zero
// bytes.
void put_u64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Header, stamp and payload into `out`, which has room for them and the tag;
// returns the bytes written (the tag goes right after them).
std::size_t write_body(std::uint8_t kind, const PacketStamp& stamp, WireSlice payload, std::uint64_t payload_size,
                       std::uint8_t* out) {
    const std::size_t header = wire_header_length(kind);
    // The payload first: it may lie where the header and stamp go.
    if (payload_size != 0) std::memmove(out + header + kWireStampSize, payload.data, payload_size);
    wire_header_bytes(kind, out);
    // With a 5-byte game header the session lands at offset 5, the sequence at 13 and the ack at
    // 21; each starts one byte earlier for a lobby kind.
    put_u64(out + header, stamp.session_id);
    put_u64(out + header + 8, stamp.sequence);
    put_u64(out + header + 16, stamp.ack);
    return header + kWireStampSize + payload_size;
}

// The checks of opening up to the tag, which need no key (so junk is cheap):
// the header length of an acceptable datagram, or 0.
std::size_t openable_header(std::uint8_t expected_kind, WireSlice datagram, PacketStamp& read) {
    if (!wire_kind_valid(expected_kind)) {
        return 0;
    }
    const std::uint64_t n = wire_slice_size(datagram);
    if (n < kWireTagSize || n > kWireMaxDatagram) {
        return 0;
    }
    const std::uint8_t* d = datagram.data;
    std::size_t header = 0;
    // 21 is a game header plus the tag. The minimum of 16 checked above already makes d[3] and
    // d[4] readable, so this only turns away game datagrams too short to hold both.
    if (n >= 21 && std::memcmp(d, "QZ20", 4) == 0 && wire_kind_is_game(d[4])) {
        header = 5;
    } else if (std::memcmp(d, "QZ3", 3) == 0 && wire_kind_is_lobby(d[3])) {
        header = 4;
    } else {
        return 0;
    }
    // The kind is the header's last byte, d[4] or d[3]. A well-formed packet of another kind stops
    // here, before any hashing.
    if (d[header - 1] != expected_kind) {
        return 0;
    }
    // Written as a sum: n - 16 - header would wrap for a short lobby datagram.
    if (n < header + kWireStampSize + kWireTagSize) {
        return 0;
    }
    // The length check above guarantees that the stamp's bytes are present. The values are still
    // unverified, so they stay in the caller's local record until finish_open has matched the tag.
    WireReader reader(d + header, kWireStampSize);
    reader.u64(read.session_id);
    reader.u64(read.sequence);
    reader.u64(read.ack);
    // Sealing does not test for these zeros, so a packet stamped with session 0 or sequence 0
    // seals but never opens. Sequences therefore have to start at 1, as the replay window also
    // requires.
    if (read.session_id == 0 || read.sequence == 0) {
        return 0;
    }
    return header;
}

// Needs a header length from openable_header, whose size check keeps the payload length from
// wrapping; an empty payload gives 0. The outputs are written only after the tag matches, so a
// refused datagram leaves them as they were. The offset counts from the start of the datagram, and
// nothing is copied.
bool finish_open(WireSlice datagram, std::size_t header, const std::uint8_t* tag, const PacketStamp& read,
                 PacketStamp* stamp, std::uint64_t* payload_offset, std::uint64_t* payload_length) {
    const std::uint64_t n = datagram.size;
    if (!wire_tags_equal(tag, datagram.data + n - kWireTagSize)) {
        return false;
    }
    if (stamp != nullptr) *stamp = read;
    if (payload_offset != nullptr) *payload_offset = header + kWireStampSize;
    if (payload_length != nullptr) *payload_length = n - kWireTagSize - header - kWireStampSize;
    return true;
}

}  // namespace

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
    // The tag is computed before it is appended, so it covers header, stamp and payload but not
    // itself. The key must point to 16 readable bytes.
    wire_mac16(tag, WireSlice{key, kWireTagSize}, WireSlice{writer.data(), writer.size()});
    writer.bytes(tag, sizeof tag);
    WireBytes sealed = writer.release();
    // On success the buffer passes to the caller; with nowhere to put it, it is freed here, or it
    // would leak.
    if (out != nullptr) {
        *out = sealed;
    } else {
        wire_free_bytes(sealed);
    }
    return true;
}

bool wire_seal_into(std::uint8_t kind, PacketStamp stamp, WireSlice payload, const WireMacKey* key,
                    std::uint8_t* out, std::uint64_t capacity, std::uint64_t* size) noexcept {
    if (!wire_kind_valid(kind)) {
        return false;
    }
    const std::uint64_t payload_size = wire_slice_size(payload);
    if (payload_size > kWireMaxSealedPayload || key == nullptr || out == nullptr) {
        return false;
    }
    const std::size_t total = wire_header_length(kind) + kWireStampSize + payload_size + kWireTagSize;
    // Tested before the first write, so a buffer that is too small is left untouched. The total
    // cannot overflow, because the payload size was limited above.
    if (capacity < total) {
        return false;
    }
    const std::size_t body = write_body(kind, stamp, payload, payload_size, out);
    // The tag goes straight behind the bytes it covers, so the MAC's input and output do not
    // overlap.
    wire_mac16_keyed(out + body, key, WireSlice{out, body});
    if (size != nullptr) *size = total;
    return true;
}

bool wire_open(std::uint8_t expected_kind, WireSlice datagram, const std::uint8_t* key,
               PacketStamp* stamp, std::uint64_t* payload_offset,
               std::uint64_t* payload_length) noexcept {
    PacketStamp read{};
    // A null key yields header length 0, the same result as a failed check, so one test below
    // refuses both.
    const std::size_t header = key == nullptr ? 0 : openable_header(expected_kind, datagram, read);
    if (header == 0) {
        return false;
    }
    std::uint8_t tag[kWireTagSize];
    // The subtraction cannot wrap once openable_header has accepted the size. Since header and
    // stamp are under the tag too, a changed kind, sequence or ack fails just as a changed payload
    // does.
    wire_mac16(tag, WireSlice{key, kWireTagSize}, WireSlice{datagram.data, datagram.size - kWireTagSize});
    return finish_open(datagram, header, tag, read, stamp, payload_offset, payload_length);
}

bool wire_open_keyed(std::uint8_t expected_kind, WireSlice datagram, const WireMacKey* key,
                     PacketStamp* stamp, std::uint64_t* payload_offset,
                     std::uint64_t* payload_length) noexcept {
    PacketStamp read{};
    const std::size_t header = key == nullptr ? 0 : openable_header(expected_kind, datagram, read);
    if (header == 0) {
        return false;
    }
    std::uint8_t tag[kWireTagSize];
    // Starts from the prepared hash states, which saves hashing the key's two pad blocks for each
    // packet.
    wire_mac16_keyed(tag, key, WireSlice{datagram.data, datagram.size - kWireTagSize});
    return finish_open(datagram, header, tag, read, stamp, payload_offset, payload_length);
}

}  // namespace qz::net
