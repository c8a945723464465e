/*
 * Turns a snapshot and its pending events into flat wire records, passes them to the wire encoder
 * with a delta baseline, and does the reverse for decoding. With a SnapshotRing the wire library
 * calls back into fetch_baseline when it wants the baseline; with a CompactSnapshotRing the
 * baseline is looked up beforehand and passed as a pointer. The encoders differ mainly in where
 * the payload ends up: an owned string, the caller's buffer, or that buffer together with a new
 * entry in the ring.
 */
#include "net/snapshot_codec.h"

#include <algorithm>

#include "net/snapshot_wire.h"
#include "net/wire/wire_event.h"

namespace qz::net {

// Writes out only once the lookup has succeeded. Sequence 0 is a miss like an overwritten one,
// because the ring never finds it.
bool fetch_baseline(void* ring, std::uint64_t sequence, WireSnapshot* out) {
    if (ring == nullptr || out == nullptr) return false;
    const ServerSnapshot* stored = static_cast<const SnapshotRing*>(ring)->find(sequence);
    if (stored == nullptr) return false;
    snapshot_to_wire(*stored, *out);
    return true;
}

namespace {

// The block takes at most six events and stops at the first it cannot send,
// so converting more than that would only be thrown away. Returns how many
// were converted.
std::size_t events_to_wire(std::span<const GameEvent> events, WireEvent (&converted)[kEventBlockMaxEntries]) {
    std::size_t count = 0;
    for (const GameEvent& event : events.first(std::min(events.size(), kEventBlockMaxEntries))) {
        WireEvent& out = converted[count];
        // A failure ends the loop instead of skipping the event, since the receiver numbers events
        // without gaps from the base. If the third of five cannot be converted, count stays at 2
        // and the last three are not offered, even if they would convert.
        if (!event_to_wire(event.body, out)) break;
        out.sequence = event.sequence;
        out.start_tick = event.start_tick;
        out.end_tick = event.end_tick;
        out.generation = event.generation;
        ++count;
    }
    return count;
}

}  // namespace

Bytes encode_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                             const SnapshotRing& ring, std::uint64_t event_base, std::span<const GameEvent> events,
                             std::uint64_t& events_written) {
    WireSnapshot wire;
    snapshot_to_wire(snapshot, wire);
    WireEvent converted[kEventBlockMaxEntries];
    const std::size_t count = events_to_wire(events, converted);
    events_written = 0;
    // The const_cast only fits the ring through the callback's void pointer; fetch_baseline casts
    // it back to const and just reads.
    const WireBytes payload =
        wire_encode_snapshot(&wire, baseline_sequence, &fetch_baseline, const_cast<SnapshotRing*>(&ring), event_base,
                             converted, count, &events_written);
    return take_wire_bytes(payload);
}

ByteView encode_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                                const CompactSnapshotRing& ring, std::uint64_t event_base,
                                std::span<const GameEvent> events, std::uint64_t& events_written,
                                SnapshotPayloadBuffer& out) {
    WireSnapshot wire;
    snapshot_to_wire(snapshot, wire);
    WireEvent converted[kEventBlockMaxEntries];
    const std::size_t count = events_to_wire(events, converted);
    events_written = 0;
    const std::uint64_t size =
        wire_encode_snapshot_into(&wire, baseline_sequence, ring.baseline(baseline_sequence), event_base, converted,
                                  count, &events_written, out.data(), out.size());
    // A size of 0 gives an empty view, which is how a refused snapshot shows.
    return ByteView{out.data(), static_cast<std::size_t>(size)};
}

ByteView encode_and_store_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t sequence,
                                          std::uint64_t baseline_sequence, CompactSnapshotRing& ring,
                                          std::uint64_t event_base, std::span<const GameEvent> events,
                                          std::uint64_t& events_written, SnapshotPayloadBuffer& out,
                                          bool keep_whole) {
    // Only the encoder reads this record: it is neither cleared first nor
    // copied again to be sanitized, and the baseline form is made straight
    // into the ring's slot.
    WireSnapshot wire;
    snapshot_members_to_wire(snapshot, wire);
    WireEvent converted[kEventBlockMaxEntries];
    const std::size_t count = events_to_wire(events, converted);
    events_written = 0;
    const WireBaseline* baseline = ring.baseline(baseline_sequence);
    std::uint64_t size = 0;
    // The encoding runs inside the store: while it writes the payload to out, it also fills made,
    // the baseline form kept under this sequence. The length is declared outside the lambda
    // because the returned view needs it after the store has finished.
    ring.store_making(sequence, snapshot, keep_whole, [&](WireBaseline& made) {
        size = wire_encode_snapshot_in_place(&wire, baseline_sequence, baseline, event_base, converted, count,
                                             &events_written, out.data(), out.size(), &made);
    });
    return ByteView{out.data(), static_cast<std::size_t>(size)};
}

Bytes encode_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                             const CompactSnapshotRing& ring, std::uint64_t event_base,
                             std::span<const GameEvent> events, std::uint64_t& events_written) {
    SnapshotPayloadBuffer buffer;
    const ByteView payload = encode_server_snapshot(snapshot, baseline_sequence, ring, event_base, events,
                                                    events_written, buffer);
    // Copied because payload points into the local buffer, which ends with this call.
    return Bytes(payload.begin(), payload.end());
}

std::optional<ServerSnapshot> decode_server_snapshot(ByteReader& reader, const SnapshotRing& ring,
                                                     SnapshotEvents* events) {
    WireSnapshot wire;
    WireEventBlock block;
    std::uint64_t consumed = 0;
    // The library reads from a slice and reports the length through consumed, so the reader moves
    // only after the whole payload has been accepted.
    if (!wire_decode_snapshot(WireSlice{reader.data, reader.remaining}, &fetch_baseline,
                              const_cast<SnapshotRing*>(&ring), &wire, &block, &consumed)) {
        return std::nullopt;
    }
    reader.advance(consumed);
    if (events != nullptr) {
        events->base_sequence = block.base_sequence;
        // Drops the events of an earlier decode, so a reused record holds this block's events
        // alone.
        events->events.clear();
        // Bounds the loop whatever count the block carries: with a limit of 6, a count of 9 would
        // still read 6 entries.
        const std::size_t count = std::min<std::size_t>(block.count, kEventBlockMaxEntries);
        for (std::size_t i = 0; i < count; ++i) {
            events->events.push_back(event_from_wire(block.events[i]));
        }
    }
    return snapshot_from_wire(wire);
}

}  // namespace qz::net
