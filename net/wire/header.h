#pragma once
// Datagram headers: "QZ20" + kind (5 bytes) for game kinds, "QZ3" + kind
// (4 bytes) for lobby kinds, and the hello datagram built on them.
// Every function refuses a kind outside the valid set before anything else.

#include <cstddef>
#include <cstdint>

#include "net/wire/wire_bytes.h"
#include "net/wire/wire_writer.h"

namespace qz::net {

// Reads the header of a datagram of 4 to 1,024 bytes. On success writes the
// kind and the header length (4 or 5) through the pointers that are not null.
// Looks only at the header. Safe for untrusted input.
bool wire_read_header(WireSlice datagram, std::uint8_t* kind, std::uint64_t* header_length) noexcept;

// The header alone; empty for a refused kind.
WireBytes wire_make_header(std::uint8_t kind) noexcept;

// Header, the 16-byte nonce, then 16 zero bytes (37 bytes for a game kind,
// 36 for a lobby kind); empty for a refused kind or a null nonce.
WireBytes wire_make_hello(std::uint8_t kind, const std::uint8_t* nonce) noexcept;

// Library-internal: writes the header of a valid kind.
void wire_write_header(WireWriter& out, std::uint8_t kind);

// Library-internal: the header bytes of a valid kind into `out` (5 bytes of
// room); returns their length.
std::size_t wire_header_bytes(std::uint8_t kind, std::uint8_t* out);

}  // namespace qz::net
