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

// Little-endian integers, as the server's payloads carry them.
inline std::uint64_t load_le64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}
inline void append_le32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void append_le64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Copies the library's buffer into an owned byte string (empty when its
// pointer is null or its length 0) and gives the buffer back to the library.
Bytes take_wire_bytes(WireBytes bytes);

}  // namespace qz::net
