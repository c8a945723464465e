#pragma once
// ClientBaselineRing: the client's ring of the snapshots it accepted, under
// their snapshot sequences in 128 slots by sequence mod 128, holding of each
// only what decoding a later delta against it reads: both players in wire
// form, the generation, and whether the snapshot can serve as a baseline at
// all. Decoding through it gives what decoding through a SnapshotRing of the
// same snapshots (with fetch_baseline) gives, in under half the room (56 KB).
//
// Fixed storage inside its owner; a store converts the snapshot once and
// allocates nothing. Never fails.

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/server_snapshot.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net {

class ClientBaselineRing {
public:
    static constexpr std::size_t kSize = 128;

    // Slot sequence mod 128 := {sequence, what decoding against the
    // snapshot needs}, replacing whatever it held. Storing under sequence 0
    // leaves the slot unfindable.
    void store(std::uint64_t sequence, const ServerSnapshot& snapshot);

    // The same store from the wire record the snapshot was decoded from
    // (snapshot_from_wire(decoded) is the snapshot): skips converting the
    // whole snapshot back, since that gives the record's players, generation
    // and duel enumerations unchanged. `decoded.duel_present` is 0 or 1, as
    // the decoder writes it.
    void store(std::uint64_t sequence, const WireSnapshot& decoded);

    // Whether a snapshot is stored under `sequence` (false for 0 and when its
    // slot holds another sequence).
    bool contains(std::uint64_t sequence) const;

    // The BaselineFetch over a ClientBaselineRing (the user data): writes the
    // stored snapshot's players and generation over the library's default
    // snapshot in `out` and returns true; false (with `out` as it was) where
    // contains is false or the snapshot cannot serve (its duel state does not
    // convert), exactly where the codec would refuse the stored snapshot.
    static bool fetch(void* ring, std::uint64_t sequence, WireSnapshot* out);

    // Cache hints for a store or fetch under `sequence` (no other effect).
    void prefetch(std::uint64_t sequence) const;

    // A player's fields as a slot keeps them: the record's five runs of
    // fields without the padding between them.
    static constexpr std::size_t kPackedPlayerBytes = 212;

private:
    // Seven cache lines a slot, rather than the eight or nine of a slot
    // holding the records whole: a store and a fetch each touch one slot of
    // a ring that has gone cold since its last use 128 snapshots ago.
    struct alignas(64) Entry {
        std::uint64_t sequence = 0;  // 0 = empty
        std::uint32_t generation = 0;
        std::uint8_t usable = 0;
        std::uint8_t players[2][kPackedPlayerBytes]{};
    };
    static_assert(sizeof(Entry) == 7 * 64);
    std::array<Entry, kSize> entries_{};
};

}  // namespace qz::net
