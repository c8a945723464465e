// Fuzzes the datagram header reader: any accepted header must be exactly the
// header the writer makes for that kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire/header.h"
#include "net/wire/message_kind.h"

using namespace qz::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    if (!wire_read_header(WireSlice{data, size}, &kind, &length)) {
        return 0;
    }
    if (!wire_kind_valid(kind) || length != wire_header_length(kind) || size < length) std::abort();
    WireBytes made = wire_make_header(kind);
    if (made.size != length || std::memcmp(made.data, data, length) != 0) std::abort();
    std::uint8_t again = 0;
    if (!wire_read_header(WireSlice{made.data, made.size}, &again, nullptr) || again != kind) std::abort();
    wire_free_bytes(made);
    return 0;
}
