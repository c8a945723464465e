// Fuzzes the move batch decoder: an accepted batch consumes all its bytes,
// re-encodes to exactly those bytes and decodes again to a record that
// encodes the same.
// The input is also taken as a raw record: whatever the encoder accepts, the
// decoder must accept and read back to the same bytes, and the encoder into a
// buffer must write those bytes too. The sparse decode, over a record full
// of junk, gives the full decode's verdict and consumed bytes, and a record
// that encodes to the input (the encoder reads only what it writes).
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
    std::uint8_t buffer[kMoveBatchMaxSize];
    if (wire_encode_move_batch_into(&raw, buffer, sizeof buffer) != encoded.size ||
        std::memcmp(buffer, encoded.data, encoded.size) != 0) {
        std::abort();
    }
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
    WireMoveBatch sparse;
    std::memset(&sparse, size == 0 ? 0xA5 : data[0], sizeof sparse);
    std::uint64_t sparse_consumed = 0;
    const bool sparse_accepted = wire_decode_move_batch_sparse(WireSlice{data, size}, &sparse, &sparse_consumed);
    if (!wire_decode_move_batch(WireSlice{data, size}, &batch, &consumed)) {
        if (sparse_accepted) std::abort();
        return 0;
    }
    if (!sparse_accepted || sparse_consumed != consumed) std::abort();
    if (consumed != size || size < kMoveBatchMinSize || size > kMoveBatchMaxSize) std::abort();
    WireBytes from_sparse{};
    if (!wire_encode_move_batch(&sparse, &from_sparse) || from_sparse.size != size ||
        std::memcmp(from_sparse.data, data, size) != 0) {
        std::abort();
    }
    wire_free_bytes(from_sparse);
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
