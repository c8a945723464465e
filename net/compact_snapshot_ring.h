#pragma once
// CompactSnapshotRing: the server's ring of the snapshots sent to one seat,
// under their snapshot sequences in 128 slots by sequence mod 128, holding
// of each only what the seat's later snapshots and acknowledgements need of
// it: its tick (for the rewind of shots that name it and the ping of an
// acknowledgement), its baseline form (WireBaseline, for coding deltas
// against it) and its duel echo (DuelEcho, for judging what an acknowledging
// client has seen). The snapshot stored last is kept whole only when its
// store asks for that (for the rooms that may follow the seat's view): the
// copy is the largest part of a store. Under half a SnapshotRing's
// size, whatever the snapshots hold, with the same encoder results
// (encode_server_snapshot over either ring gives the same bytes).
//
// Fixed storage inside its owner; a store converts the snapshot once and,
// when asked, copies it into the kept whole one, so once that has held duel
// states of the usual size a store allocates nothing. Never fails.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "net/server_snapshot.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net {

// What a client that acknowledged a snapshot has seen of its duel state: the
// fields by which the room judges whether the client's actions and inputs
// belong to the round or map change the snapshot showed.
struct DuelEcho {
    bool present = false;  // the snapshot carried a duel state; the rest is zero otherwise
    DuelPhase phase = DuelPhase::Waiting;
    std::uint32_t round = 0;
    std::uint32_t map_generation = 0;
    std::uint32_t map_changes = 0;

    friend bool operator==(const DuelEcho&, const DuelEcho&) = default;
};

// The echo of a snapshot's duel state (none present without one).
DuelEcho duel_echo(const ServerSnapshot& snapshot);

class CompactSnapshotRing {
public:
    static constexpr std::size_t kSize = 128;

    // Whether a snapshot is stored under `sequence`: false for 0 and when its
    // slot holds another sequence (never stored, or overwritten since), as
    // SnapshotRing::find says.
    bool contains(std::uint64_t sequence) const;

    // The tick of the snapshot stored under `sequence`; none where contains
    // is false.
    std::optional<std::uint64_t> tick_of(std::uint64_t sequence) const;

    // The snapshot stored last, whole, when it was stored under `sequence`;
    // null otherwise (for 0, for any older sequence, after clear). With
    // sequences stored in increasing order, as a seat sends them, the newest
    // sequence (the seat's next sequence - 1) finds what SnapshotRing::find
    // would.
    const ServerSnapshot* find_newest(std::uint64_t sequence) const;

    // The baseline form of the snapshot stored under `sequence`, for the
    // codec; null where contains is false.
    const WireBaseline* baseline(std::uint64_t sequence) const;

    // The duel echo of the snapshot stored under `sequence`; null where
    // contains is false.
    const DuelEcho* echo(std::uint64_t sequence) const;

    // Slot sequence mod 128 := {sequence, the snapshot's tick, baseline form
    // and duel echo}, replacing whatever it held. With `keep_whole` the
    // snapshot becomes the one kept whole; without it no snapshot is kept
    // whole any more (find_newest gives null until a store keeps one).
    // Storing under sequence 0 leaves the slot unfindable.
    void store(std::uint64_t sequence, const ServerSnapshot& snapshot, bool keep_whole = true);

    // The same store with the snapshot's baseline form already made
    // (wire_make_baseline, or the encoder's `made`), saving the conversion:
    // what encode_and_store_server_snapshot uses. `baseline` must be made
    // from `snapshot`.
    void store(std::uint64_t sequence, const ServerSnapshot& snapshot, const WireBaseline& baseline,
               bool keep_whole = true);

    // The same store with the baseline form made where the slot keeps it:
    // `make(WireBaseline&)` must fill it as wire_make_baseline would from
    // `snapshot` (the encoder's `made`, which wire_encode_snapshot_in_place
    // may write over the baseline it reads), and it runs while the slot still
    // holds what it held, so a lookup of the sequence it replaces still finds
    // that one.
    template <class Make>
    void store_making(std::uint64_t sequence, const ServerSnapshot& snapshot, bool keep_whole, Make&& make) {
        Entry& slot = entries_[sequence % kSize];
        make(slot.baseline);
        slot.sequence = sequence;
        finish_store(slot, snapshot, keep_whole);
    }

    // Every slot empty and no snapshot kept whole, as a fresh ring.
    void clear();

    // Cache hints for a seat's next snapshot (no other effect): the slot a
    // store under `store_sequence` writes and the one `baseline_sequence`
    // reads.
    void prefetch(std::uint64_t store_sequence, std::uint64_t baseline_sequence) const;

private:
    struct Entry {
        std::uint64_t sequence = 0;  // 0 = empty
        std::uint64_t tick = 0;
        DuelEcho echo;
        WireBaseline baseline{};
    };
    const Entry* entry(std::uint64_t sequence) const;
    // The tick, echo and kept whole snapshot of a store into `slot`.
    void finish_store(Entry& slot, const ServerSnapshot& snapshot, bool keep_whole);

    std::array<Entry, kSize> entries_{};
    std::uint64_t newest_sequence_ = 0;  // 0 = none
    ServerSnapshot newest_;
};

}  // namespace qz::net
