/*
 * Copies library buffers into vectors the server owns.
 */
#include "net/byte_string.h"

namespace qz::net {

Bytes take_wire_bytes(WireBytes bytes) {
    Bytes out;
    if (bytes.data != nullptr && bytes.size != 0) {
        try {
            out.assign(bytes.data, bytes.data + bytes.size);
        } catch (...) {
            // A failed allocation skips the free below, so the buffer is released here before
            // rethrowing.
            wire_free_bytes(bytes);
            throw;
        }
    }
    wire_free_bytes(bytes);
    return out;
}

}  // namespace qz::net
