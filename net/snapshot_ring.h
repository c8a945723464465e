#pragma once
// SnapshotRing: the snapshots sent to (or, in the loopback client, received
// by) one seat, kept under their snapshot sequences in 128 slots by sequence
// mod 128. It supplies the delta baselines and turns the snapshot sequences
// of a shot's rewind reference into ticks.
//
// Fixed storage inside its owner; storing copies into the slot's existing
// snapshot, so once the slots have held duel states of the usual size a
// store allocates nothing. Never fails.

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/server_snapshot.h"

namespace qz::net {

class SnapshotRing {
public:
    static constexpr std::size_t kSize = 128;

    // The snapshot stored under `sequence`, or null when the sequence is 0 or
    // its slot holds another sequence (never stored, or overwritten since).
    const ServerSnapshot* find(std::uint64_t sequence) const;

    // Slot sequence mod 128 := {sequence, a copy of the snapshot}. Storing
    // under sequence 0 leaves the slot unfindable.
    void store(std::uint64_t sequence, const ServerSnapshot& snapshot);

private:
    struct Entry {
        std::uint64_t sequence = 0;  // 0 = empty
        ServerSnapshot snapshot;
    };
    std::array<Entry, kSize> entries_{};
};

}  // namespace qz::net
