/*
 * Both functions have the wire layer build the bytes, then turn its result into Bytes through
 * take_wire_bytes.
 */
#include "net/datagram_header.h"

#include "net/wire/header.h"

namespace qz::net {

Bytes make_header(std::uint8_t kind) { return take_wire_bytes(wire_make_header(kind)); }

Bytes make_hello(std::uint8_t kind, const Bytes16& nonce) {
    return take_wire_bytes(wire_make_hello(kind, nonce.data()));
}

}  // namespace qz::net
