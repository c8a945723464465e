/*
 * Walks a cursor through a received datagram, handing the unread bytes to the wire library's
 * decoders. The read methods call advance only after their decode or length check has passed, so
 * the next read starts where the last success ended.
 */
#include "net/byte_reader.h"

#include <cstring>

#include "net/wire/cookie.h"
#include "net/wire/header.h"
#include "net/wire/wire_profile.h"

namespace qz::net {

// Unchecked: a count above remaining would wrap the unsigned subtraction to a huge value, and
// later length checks would pass.
void ByteReader::advance(std::uint64_t count) {
    data += count;
    remaining -= count;
}

std::optional<std::uint8_t> ByteReader::read_header() {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    if (!wire_read_header(WireSlice{data, remaining}, &kind, &length)) {
        return std::nullopt;
    }
    advance(length);
    return kind;
}

bool ByteReader::take16(Bytes16& out) {
    if (remaining < 16) {
        return false;
    }
    std::memcpy(out.data(), data, 16);
    advance(16);
    return true;
}

std::optional<Bytes32> ByteReader::take_nonce_and_cookie() {
    Bytes32 out{};
    if (!wire_take_nonce_and_cookie(WireSlice{data, remaining}, out.data())) {
        return std::nullopt;
    }
    advance(32);
    return out;
}

bool ByteReader::read_profile(PlayerProfile& out) {
    // Decoding into a local record keeps a failed decode from touching out.
    WireProfile wire{};
    std::uint64_t consumed = 0;
    if (!wire_decode_profile(WireSlice{data, remaining}, &wire, &consumed)) {
        return false;
    }
    out = profile_from_wire(wire);
    advance(consumed);
    return true;
}

}  // namespace qz::net
