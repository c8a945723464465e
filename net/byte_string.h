#pragma once
// The server's byte types at the wire boundary: owned byte strings, views of
// them, 16-byte values, and the hand-over of library buffers.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "net/wire/wire_bytes.h"

namespace qz::net {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

inline WireSlice to_slice(ByteView bytes) { return WireSlice{bytes.data(), bytes.size()}; }

// Copies the library's buffer into an owned byte string (empty when its
// pointer is null or its length 0) and gives the buffer back to the library.
Bytes take_wire_bytes(WireBytes bytes);

}  // namespace qz::net
