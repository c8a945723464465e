// Fuzzes the move batch decoder: an accepted batch consumes all its bytes,
// re-encodes to exactly those bytes and decodes again to a record that
// encodes the same.
// The input is also taken as a raw record: whatever the encoder accepts, the
// decoder must accept and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire/wire_move_batch.h"

using namespace qz::net;

namespace {

void check_raw_record(const std::uint8_t* data, std::size_t size) {
    WireMoveBatch raw;
    std::memset(&raw, 0, sizeof raw);
    std::memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
    WireBytes encoded{};
    if (!wire_encode_move_batch(&raw, &encoded)) return;
    WireMoveBatch decoded;
    if (!wire_decode_move_batch(WireSlice{encoded.data, encoded.size}, &decoded, nullptr)) std::abort();
    WireBytes again{};
    if (!wire_encode_move_batch(&decoded, &again) || again.size != encoded.size ||
        std::memcmp(again.data, encoded.data, encoded.size) != 0) {
        std::abort();
    }
    wire_free_bytes(again);
    wire_free_bytes(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_raw_record(data, size);
    WireMoveBatch batch;
    std::uint64_t consumed = 0;
    if (!wire_decode_move_batch(WireSlice{data, size}, &batch, &consumed)) return 0;
    if (consumed != size || size < kMoveBatchMinSize || size > kMoveBatchMaxSize) std::abort();
    WireBytes again{};
    if (!wire_encode_move_batch(&batch, &again)) std::abort();
    if (again.size != size || std::memcmp(again.data, data, size) != 0) std::abort();
    WireMoveBatch twice;
    if (!wire_decode_move_batch(WireSlice{again.data, again.size}, &twice, nullptr)) std::abort();
    // Compared through their encodings: struct copies need not keep padding.
    WireBytes third{};
    if (!wire_encode_move_batch(&twice, &third) || third.size != size || std::memcmp(third.data, data, size) != 0) {
        std::abort();
    }
    wire_free_bytes(third);
    wire_free_bytes(again);
    return 0;
}
