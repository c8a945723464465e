// Fuzzes the snapshot decoder with a baseline. The first 8 bytes seed a
// random valid baseline that the callback holds under whatever sequence the
// payload names (with the payload's generation unless the seed's low bits
// say otherwise); the rest is the payload. An accepted payload re-encodes
// against the same baseline into one that decodes to the same snapshot.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/snapshot_fuzz_support.h"
#include "net/snapshot_wire.h"
#include "tests/support/snapshot_samples.h"

using namespace qz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t seed = 0;
    std::memcpy(&seed, data, 8);
    const std::uint8_t* payload = data + 8;
    const std::size_t payload_size = size - 8;

    test::SnapshotSampler sampler(seed);
    fuzz::FuzzBaseline store;
    store.snapshot = net::snapshot_to_wire(sampler.snapshot());
    if (payload_size >= 20) {
        std::memcpy(&store.sequence, payload + 8, 8);
        std::uint32_t generation = 0;
        std::memcpy(&generation, payload + 16, 4);
        if ((seed & 7) != 0) store.snapshot.generation = generation;
    }

    net::WireSnapshot snapshot;
    net::WireEventBlock events;
    std::uint64_t consumed = 0;
    if (!net::wire_decode_snapshot(net::WireSlice{payload, payload_size}, &fuzz::fetch_fuzz_baseline, &store,
                                   &snapshot, &events, &consumed)) {
        return 0;
    }
    fuzz::require(consumed == payload_size);
    const net::WireSnapshot again = fuzz::reencode(snapshot, store.sequence, &store, &events);
    fuzz::require(fuzz::same_wire_snapshot(again, snapshot));
    return 0;
}
