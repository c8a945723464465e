#include "net/bot/client_baseline_ring.h"

#include "net/prefetch.h"
#include "net/snapshot_wire.h"

namespace qz::net {

void ClientBaselineRing::store(std::uint64_t sequence, const ServerSnapshot& snapshot) {
    // The players exactly as fetch_baseline would hand them over from the
    // whole record, and the codec's own judgement of whether it serves.
    WireSnapshot wire;
    snapshot_to_wire(snapshot, wire);
    store(sequence, wire);
}

void ClientBaselineRing::store(std::uint64_t sequence, const WireSnapshot& decoded) {
    Entry& slot = entries_[sequence % kSize];
    slot.sequence = sequence;
    slot.generation = decoded.generation;
    slot.usable = wire_baseline_usable(&decoded);
    slot.players[0] = decoded.players[0];
    slot.players[1] = decoded.players[1];
}

void ClientBaselineRing::prefetch(std::uint64_t sequence) const {
    prefetch_write(&entries_[sequence % kSize], sizeof(Entry));
}

bool ClientBaselineRing::contains(std::uint64_t sequence) const {
    return sequence != 0 && entries_[sequence % kSize].sequence == sequence;
}

bool ClientBaselineRing::fetch(void* ring, std::uint64_t sequence, WireSnapshot* out) {
    if (ring == nullptr || out == nullptr) return false;
    const auto& self = *static_cast<const ClientBaselineRing*>(ring);
    if (!self.contains(sequence)) return false;
    const Entry& slot = self.entries_[sequence % kSize];
    if (slot.usable == 0) return false;
    out->players[0] = slot.players[0];
    out->players[1] = slot.players[1];
    out->generation = slot.generation;
    return true;
}

}  // namespace qz::net
