#include "net/snapshot_codec.h"

#include <algorithm>

#include "net/snapshot_wire.h"
#include "net/wire/wire_event.h"

namespace qz::net {

bool fetch_baseline(void* ring, std::uint64_t sequence, WireSnapshot* out) {
    if (ring == nullptr || out == nullptr) return false;
    const ServerSnapshot* stored = static_cast<const SnapshotRing*>(ring)->find(sequence);
    if (stored == nullptr) return false;
    snapshot_to_wire(*stored, *out);
    return true;
}

Bytes encode_server_snapshot(const ServerSnapshot& snapshot, std::uint64_t baseline_sequence,
                             const SnapshotRing& ring, std::uint64_t event_base, std::span<const GameEvent> events,
                             std::uint64_t& events_written) {
    WireSnapshot wire;
    snapshot_to_wire(snapshot, wire);

    // The block takes at most six events and stops at the first it cannot
    // send, so converting more than that would only be thrown away.
    WireEvent converted[kEventBlockMaxEntries];
    std::size_t count = 0;
    for (const GameEvent& event : events.first(std::min(events.size(), kEventBlockMaxEntries))) {
        WireEvent& out = converted[count];
        if (!event_to_wire(event.body, out)) break;
        out.sequence = event.sequence;
        out.start_tick = event.start_tick;
        out.end_tick = event.end_tick;
        out.generation = event.generation;
        ++count;
    }

    events_written = 0;
    const WireBytes payload =
        wire_encode_snapshot(&wire, baseline_sequence, &fetch_baseline, const_cast<SnapshotRing*>(&ring), event_base,
                             converted, count, &events_written);
    return take_wire_bytes(payload);
}

std::optional<ServerSnapshot> decode_server_snapshot(ByteReader& reader, const SnapshotRing& ring,
                                                     SnapshotEvents* events) {
    WireSnapshot wire;
    WireEventBlock block;
    std::uint64_t consumed = 0;
    if (!wire_decode_snapshot(WireSlice{reader.data, reader.remaining}, &fetch_baseline,
                              const_cast<SnapshotRing*>(&ring), &wire, &block, &consumed)) {
        return std::nullopt;
    }
    reader.advance(consumed);
    if (events != nullptr) {
        events->base_sequence = block.base_sequence;
        events->events.clear();
        const std::size_t count = std::min<std::size_t>(block.count, kEventBlockMaxEntries);
        for (std::size_t i = 0; i < count; ++i) {
            events->events.push_back(event_from_wire(block.events[i]));
        }
    }
    return snapshot_from_wire(wire);
}

}  // namespace qz::net
