// Fuzzes opening sealed datagrams. Raw input is opened as it is (it must be
// refused unless it carries a valid tag); then the input is sealed as a
// payload, opened again, and opened once more with one byte corrupted. The
// prepared-key forms must give the raw-key forms' bytes and verdicts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire/header.h"
#include "net/wire/message_kind.h"
#include "net/wire/sealing.h"

using namespace qz::net;

namespace {
const std::uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The key is prepared on the first call and reused for every later input.
const WireMacKey& prepared_key() {
    static const WireMacKey key = [] {
        WireMacKey made;
        wire_mac16_prepare(&made, WireSlice{kKey, sizeof kKey});
        return made;
    }();
    return key;
}

// The raw-key and the prepared-key opening agree on the verdict and outputs.
bool open_both(std::uint8_t kind, WireSlice datagram, PacketStamp* stamp, std::uint64_t* offset,
               std::uint64_t* length) {
    // The keyed form gets its own zeroed outputs, so one that leaves them unwritten cannot pass on
    // the raw form's results.
    PacketStamp keyed_stamp{};
    std::uint64_t keyed_offset = 0;
    std::uint64_t keyed_length = 0;
    const bool raw = wire_open(kind, datagram, kKey, stamp, offset, length);
    const bool keyed = wire_open_keyed(kind, datagram, &prepared_key(), &keyed_stamp, &keyed_offset, &keyed_length);
    if (raw != keyed) std::abort();
    // Outputs are compared only after a success. A null stamp means the caller wants the verdict
    // alone; with a stamp, offset and length must be given too, as they are dereferenced here.
    if (raw && stamp != nullptr &&
        (keyed_stamp.session_id != stamp->session_id || keyed_stamp.sequence != stamp->sequence ||
         keyed_stamp.ack != stamp->ack || keyed_offset != *offset || keyed_length != *length)) {
        std::abort();
    }
    return raw;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t kind = 0;
    PacketStamp stamp{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (wire_read_header(WireSlice{data, size}, &kind, nullptr) &&
        open_both(kind, WireSlice{data, size}, &stamp, &offset, &length)) {
        // The payload must end exactly 16 bytes before the end of the datagram, and a zero session
        // or sequence must never be accepted.
        if (offset + length + 16 != size || stamp.session_id == 0 || stamp.sequence == 0) std::abort();
    }

    if (size < 2) return 0;
    // Gives kinds 1 to 33: 32 becomes 33, and 33 wraps to 1. Kinds that are not valid are wanted
    // as well, to see the seal refuse them.
    const std::uint8_t seal_kind = static_cast<std::uint8_t>(1 + data[0] % 33);
    const std::size_t flip_at = data[1];
    const std::uint8_t* payload = data + 2;
    const std::size_t payload_size = size - 2;
    // Session is at least 3 and sequence at least 7 here, so neither is the zero that opening has
    // to refuse. The ack may be zero.
    const PacketStamp sent{1 + static_cast<std::uint64_t>(size), 7 + payload_size, payload_size};
    WireBytes sealed{};
    const bool ok = wire_seal(seal_kind, sent, WireSlice{payload, payload_size}, kKey, &sealed);
    // Sealing must fail for exactly these two reasons and no other.
    if (ok != (wire_kind_valid(seal_kind) && payload_size <= kWireMaxSealedPayload)) std::abort();
    if (!ok) return 0;
    // 24 bytes lie between header and payload and 16 follow it, so a 10-byte payload seals to the
    // header plus 50.
    if (sealed.size != wire_header_length(seal_kind) + 24 + payload_size + 16) std::abort();
    std::uint8_t into[kWireMaxDatagram];
    std::uint64_t into_size = 0;
    // The buffer holds kWireMaxDatagram bytes, so each payload that wire_seal took must fit here
    // too.
    if (!wire_seal_into(seal_kind, sent, WireSlice{payload, payload_size}, &prepared_key(), into, sizeof into,
                        &into_size) ||
        into_size != sealed.size || std::memcmp(into, sealed.data, sealed.size) != 0) {
        std::abort();
    }
    if (!open_both(seal_kind, WireSlice{sealed.data, sealed.size}, &stamp, &offset, &length)) std::abort();
    if (stamp.session_id != sent.session_id || stamp.sequence != sent.sequence || stamp.ack != sent.ack ||
        length != payload_size || std::memcmp(sealed.data + offset, payload, payload_size) != 0) {
        std::abort();
    }
    // One bit changes, anywhere in the first 256 bytes: with flip_at = 10 and a longer datagram,
    // bit 2 of byte 10. Whichever part it hits, opening must fail.
    sealed.data[flip_at % sealed.size] ^= static_cast<std::uint8_t>(1u << (flip_at % 8));
    if (open_both(seal_kind, WireSlice{sealed.data, sealed.size}, nullptr, nullptr, nullptr)) std::abort();
    wire_free_bytes(sealed);
    return 0;
}
