#pragma once
// Server-side bindings for datagram headers and hellos.

#include <cstdint>

#include "net/byte_string.h"
#include "net/wire/message_kind.h"

namespace qz::net {

// The header alone; empty for a kind outside the valid set.
Bytes make_header(std::uint8_t kind);
inline Bytes make_header(MessageKind kind) { return make_header(kind_byte(kind)); }

// The hello datagram (header, nonce, 16 zero bytes); empty for a refused kind.
Bytes make_hello(std::uint8_t kind, const Bytes16& nonce);
inline Bytes make_hello(MessageKind kind, const Bytes16& nonce) { return make_hello(kind_byte(kind), nonce); }

}  // namespace qz::net
