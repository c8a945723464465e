#pragma once
// Checks shared by the snapshot fuzz targets.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire/src/snapshots/duel_block.h"
#include "net/wire/src/snapshots/player_fields.h"
#include "net/wire/wire_snapshot.h"

namespace qz::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// Same players (floats as numbers) and the same duel block bytes.
inline bool same_wire_snapshot(const net::WireSnapshot& a, const net::WireSnapshot& b) {
    if (a.tick != b.tick || a.generation != b.generation || a.pod != b.pod || a.duel_present != b.duel_present) {
        return false;
    }
    for (int seat = 0; seat < 2; ++seat) {
        for (const net::snapshots::PlayerField& field : net::snapshots::kPlayerFields) {
            if (net::snapshots::field_changed(field, a.players[seat], b.players[seat])) return false;
        }
    }
    if (a.duel_present == 0) return true;
    std::uint8_t left[net::kDuelBlockMax];
    std::uint8_t right[net::kDuelBlockMax];
    const std::size_t left_size = net::snapshots::write_duel_block(a.duel, left);
    const std::size_t right_size = net::snapshots::write_duel_block(b.duel, right);
    return left_size == right_size && std::memcmp(left, right, left_size) == 0;
}

// A baseline store for the boundary callback.
struct FuzzBaseline {
    std::uint64_t sequence = 0;  // 0 = holds nothing
    net::WireSnapshot snapshot{};
};

inline bool fetch_fuzz_baseline(void* user, std::uint64_t sequence, net::WireSnapshot* out) {
    const auto* store = static_cast<const FuzzBaseline*>(user);
    if (store->sequence == 0 || sequence != store->sequence) return false;
    *out = store->snapshot;
    return true;
}

// The decoder into a record it last wrote (wire_decode_snapshot_over)
// against the plain one, on the same input: the same verdict and, on
// success, the same record, events and bytes consumed, with the image the
// input's duel block; on failure neither record written. `record` and
// `image` are what the last call left (kept across a target's inputs).
inline void compare_decode_over(net::WireSlice payload, net::BaselineFetch fetch, void* user,
                                net::WireSnapshot& record, net::WireDuelImage& image) {
    net::WireSnapshot plain;
    net::WireEventBlock plain_events;
    std::uint64_t plain_consumed = 0;
    const bool ok = net::wire_decode_snapshot(payload, fetch, user, &plain, &plain_events, &plain_consumed);
    net::WireSnapshot record_before;
    std::memcpy(&record_before, &record, sizeof record);
    net::WireDuelImage image_before;
    std::memcpy(&image_before, &image, sizeof image);
    net::WireEventBlock events;
    std::uint64_t consumed = 0;
    require(net::wire_decode_snapshot_over(payload, fetch, user, &record, &image, &events, &consumed) == ok);
    if (!ok) {
        require(std::memcmp(&record, &record_before, sizeof record) == 0);
        require(std::memcmp(&image, &image_before, sizeof image) == 0);
        return;
    }
    require(std::memcmp(&record, &plain, sizeof record) == 0);
    require(consumed == plain_consumed);
    require(events.base_sequence == plain_events.base_sequence && events.count == plain_events.count);
    require(std::memcmp(events.events, plain_events.events, events.count * sizeof(net::WireEvent)) == 0);
    require((image.size != 0) == (plain.duel_present == 1) && image.size <= net::kDuelBlockMax);
    require(std::memcmp(image.bytes, payload.data + payload.size - image.size, image.size) == 0);
}

// Encodes and decodes against the same baseline store; the decoder must
// accept whatever the encoder wrote. Returns the decoded record.
inline net::WireSnapshot reencode(const net::WireSnapshot& snapshot, std::uint64_t baseline_sequence,
                                  FuzzBaseline* store, const net::WireEventBlock* events) {
    std::uint64_t written = 0;
    const net::WireBytes bytes = net::wire_encode_snapshot(
        &snapshot, baseline_sequence, store ? &fetch_fuzz_baseline : nullptr, store,
        events ? events->base_sequence : 0, events ? events->events : nullptr, events ? events->count : 0, &written);
    require(bytes.data != nullptr);
    if (written != 0) require(bytes.size <= net::kSnapshotPayloadWithEventsMax);
    net::WireSnapshot decoded;
    net::WireEventBlock block;
    std::uint64_t consumed = 0;
    require(net::wire_decode_snapshot(net::WireSlice{bytes.data, bytes.size}, store ? &fetch_fuzz_baseline : nullptr,
                                      store, &decoded, &block, &consumed));
    require(consumed == bytes.size);
    require(block.count == written);
    net::wire_free_bytes(bytes);
    return decoded;
}

}  // namespace qz::fuzz
