/*
 * Keeps snapshots in reused slots, so find must confirm a slot's sequence: once 133 is stored, 5
 * is gone from slot 5.
 */
#include "net/snapshot_ring.h"

namespace qz::net {

const ServerSnapshot* SnapshotRing::find(std::uint64_t sequence) const {
    // Empty slots carry 0 too, so without this a lookup of 0 could match an empty slot 0.
    if (sequence == 0) return nullptr;
    const Entry& entry = entries_[sequence % kSize];
    return entry.sequence == sequence ? &entry.snapshot : nullptr;
}

void SnapshotRing::store(std::uint64_t sequence, const ServerSnapshot& snapshot) {
    Entry& entry = entries_[sequence % kSize];
    entry.sequence = sequence;
    entry.snapshot = snapshot;
}

}  // namespace qz::net
