/*
 * Releases wire buffers through std::free, so their storage must come from malloc's family.
 */
#include "net/wire/wire_bytes.h"

#include <cstdlib>

namespace qz::net {

void wire_free_bytes(WireBytes bytes) noexcept {
    if (bytes.data != nullptr && bytes.capacity != 0) {
        std::free(bytes.data);
    }
}

}  // namespace qz::net
