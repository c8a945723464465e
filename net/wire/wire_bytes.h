#pragma once
// The byte types of the wire boundary: read-only slices of caller memory going
// in, library-allocated buffers coming out.

#include <cstdint>

namespace qz::net {

// A read-only view of caller memory. A null pointer or a size of 0 is an empty
// slice; the library never reads through a null pointer, whatever the size says.
struct WireSlice {
    const std::uint8_t* data;
    std::uint64_t size;
};

// A buffer the library allocated and handed to the caller, who must give it
// back exactly once to wire_free_bytes. A refusal is all zero; a success has a
// non-null pointer even when it holds no bytes.
struct WireBytes {
    std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t capacity;
};

// Releases the buffer when both its pointer and its capacity are non-zero;
// does nothing otherwise (so an all-zero refusal may be passed safely).
void wire_free_bytes(WireBytes bytes) noexcept;

// The slice's size as the library reads it: 0 for a null pointer.
inline std::uint64_t wire_slice_size(WireSlice slice) noexcept {
    return slice.data == nullptr ? 0 : slice.size;
}

}  // namespace qz::net
