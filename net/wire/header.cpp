/*
 * Writes and recognises the header that starts a datagram, the kind alone choosing between the two
 * protocols' forms. Writing ends in wire_header_bytes, which does not check the kind, so the
 * functions that build whole datagrams test it first. Reading accepts a kind only under its own
 * protocol's magic and sets its outputs only on success.
 */
#include "net/wire/header.h"

#include <cstring>

#include "net/wire/message_kind.h"

namespace qz::net {

std::size_t wire_header_bytes(std::uint8_t kind, std::uint8_t* out) {
    if (wire_kind_is_lobby(kind)) {
        std::memcpy(out, "QZ3", 3);
        out[3] = kind;
        return 4;
    }
    std::memcpy(out, "QZ20", 4);
    out[4] = kind;
    return 5;
}

void wire_write_header(WireWriter& out, std::uint8_t kind) {
    std::uint8_t header[5];
    out.bytes(header, wire_header_bytes(kind, header));
}

bool wire_read_header(WireSlice datagram, std::uint8_t* kind, std::uint64_t* header_length) noexcept {
    const std::uint64_t n = wire_slice_size(datagram);
    if (n > kWireMaxDatagram || n < 4) {
        return false;
    }
    const std::uint8_t* d = datagram.data;
    std::uint8_t found = 0;
    std::uint64_t length = 0;
    // The size test comes first because a 4-byte datagram has no d[4]. The magics differ in their
    // third byte, so at most one branch can match; "QZ3" followed by 5 is refused, since 5 is a
    // game kind.
    if (n >= 5 && std::memcmp(d, "QZ20", 4) == 0 && wire_kind_is_game(d[4])) {
        found = d[4];
        length = 5;
    } else if (std::memcmp(d, "QZ3", 3) == 0 && wire_kind_is_lobby(d[3])) {
        found = d[3];
        length = 4;
    } else {
        return false;
    }
    if (kind != nullptr) *kind = found;
    if (header_length != nullptr) *header_length = length;
    return true;
}

WireBytes wire_make_header(std::uint8_t kind) noexcept {
    if (!wire_kind_valid(kind)) {
        return WireBytes{};
    }
    WireWriter out(wire_header_length(kind));
    wire_write_header(out, kind);
    return out.release();
}

WireBytes wire_make_hello(std::uint8_t kind, const std::uint8_t* nonce) noexcept {
    if (!wire_kind_valid(kind) || nonce == nullptr) {
        return WireBytes{};
    }
    WireWriter out(wire_header_length(kind) + 32);
    wire_write_header(out, kind);
    out.bytes(nonce, 16);
    // These zeros stand where a cookie would, which gives the hello the same 32-byte body that
    // wire_take_nonce_and_cookie expects.
    out.zeros(16);
    return out.release();
}

}  // namespace qz::net
