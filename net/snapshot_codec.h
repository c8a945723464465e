#pragma once
// The server side of the snapshot codec: encodes a seat's ServerSnapshot with
// its pending game events against the baseline the client acknowledged, and
// decodes one (the loopback client's side), both through the wire library
// with the seat's SnapshotRing supplying baselines.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/byte_reader.h"
#include "net/byte_string.h"
#include "net/compact_snapshot_ring.h"
#include "net/game_event.h"
#include "net/server_snapshot.h"
#include "net/snapshot_ring.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net {

// The event block of a decoded snapshot.
struct SnapshotEvents {
    std::uint64_t base_sequence = 0;
    std::vector<GameEvent> events;  // sequences base + 1, base + 2, ...
};

// The snapshot payload for `snapshot`, coded against the ring's snapshot
// under `baseline_sequence` when the ring still holds it with the same
// generation, else against the default snapshot. The events are offered in
// order after `event_base` (at most 6 go in, and none from the first that the
// receiver would refuse); `events_written` says how many went in. Returns an
// empty string only when the duel state has a phase or end reason outside
// its enumeration.
Bytes encode_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                             const SnapshotRing& ring, std::uint64_t event_base, std::span<const GameEvent> events,
                             std::uint64_t& events_written);

// Room for any snapshot payload, for encoding without allocating.
using SnapshotPayloadBuffer = std::array<std::uint8_t, kSnapshotPayloadMax>;

// The same payload with the baseline taken from a CompactSnapshotRing (the
// server's per-seat ring): the bytes and events_written that the SnapshotRing
// form gives when both rings hold the same snapshots.
Bytes encode_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                             const CompactSnapshotRing& ring, std::uint64_t event_base,
                             std::span<const GameEvent> events, std::uint64_t& events_written);

// The same, written into `out`, allocating nothing: the returned view points
// into `out` and stays valid until `out` is reused; it is empty where the
// string form is.
ByteView encode_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                                const CompactSnapshotRing& ring, std::uint64_t event_base,
                                std::span<const GameEvent> events, std::uint64_t& events_written,
                                SnapshotPayloadBuffer& out);

// The room step's two calls in one: encode_server_snapshot into `out` (the
// same payload and events_written), then CompactSnapshotRing::store of the
// snapshot under `sequence` with `keep_whole` (also when the payload is
// empty), reusing what the encoding made of the snapshot instead of
// converting it again.
ByteView encode_and_store_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t sequence,
                                          std::uint64_t baseline_sequence, CompactSnapshotRing& ring,
                                          std::uint64_t event_base, std::span<const GameEvent> events,
                                          std::uint64_t& events_written, SnapshotPayloadBuffer& out,
                                          bool keep_whole = true);

// Decodes the rest of the reader as one snapshot payload, with baselines from
// the receiver's ring. On success advances the reader past all of it and,
// when `events` is given, replaces it with the block's base and events. On
// failure returns nothing and leaves the reader and `events` as they were.
// Safe for untrusted input.
std::optional<ServerSnapshot> decode_server_snapshot(ByteReader& reader, const SnapshotRing& ring,
                                                     SnapshotEvents* events = nullptr);

// The BaselineFetch over a SnapshotRing (the user data): fills `out` with the
// stored snapshot and returns true, or returns false and leaves `out` as it
// was.
bool fetch_baseline(void* ring, std::uint64_t sequence, WireSnapshot* out);

}  // namespace qz::net
