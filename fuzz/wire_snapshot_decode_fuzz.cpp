// Fuzzes the snapshot decoder without a baseline: the input is one payload.
// An accepted payload must re-encode (against the default snapshot, with the
// same events) into a payload that decodes to the same snapshot. The decoder
// into the record it last wrote agrees with the plain one, on the input and
// on the input again (its duel block then the image's).
#include <cstddef>
#include <cstdint>

#include "fuzz/snapshot_fuzz_support.h"

using namespace qz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept across inputs, as a receiver keeps them between payloads.
    static net::WireSnapshot record{};
    static net::WireDuelImage image{};
    fuzz::compare_decode_over(net::WireSlice{data, size}, nullptr, nullptr, record, image);
    fuzz::compare_decode_over(net::WireSlice{data, size}, nullptr, nullptr, record, image);
    net::WireSnapshot snapshot;
    net::WireEventBlock events;
    std::uint64_t consumed = 0;
    if (!net::wire_decode_snapshot(net::WireSlice{data, size}, nullptr, nullptr, &snapshot, &events, &consumed)) {
        return 0;
    }
    fuzz::require(consumed == size);
    fuzz::require(events.count <= net::kEventBlockMaxEntries);
    const net::WireSnapshot again = fuzz::reencode(snapshot, 0, nullptr, &events);
    fuzz::require(fuzz::same_wire_snapshot(again, snapshot));
    return 0;
}
