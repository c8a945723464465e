/*
 * Keeps a seat's sent snapshots in reduced form, found again by sequence. Lookups of ticks,
 * baselines and echoes go through entry, while stores set a slot's sequence and baseline and leave
 * the rest to finish_store. The pointers handed out point into the ring itself, so a later store
 * to the same slot changes what they show.
 */
#include "net/compact_snapshot_ring.h"

#include "net/prefetch.h"
#include "net/snapshot_wire.h"

namespace qz::net {

DuelEcho duel_echo(const ServerSnapshot& snapshot) {
    if (!snapshot.duel) return {};
    const DuelState& duel = *snapshot.duel;
    return DuelEcho{true, duel.phase, duel.round, duel.map_generation, duel.map_changes};
}

const CompactSnapshotRing::Entry* CompactSnapshotRing::entry(std::uint64_t sequence) const {
    // Empty slots carry sequence 0, so without this check a lookup of 0 would match an empty slot
    // 0.
    if (sequence == 0) return nullptr;
    const Entry& slot = entries_[sequence % kSize];
    // Sequences 5 and 133 share slot 5 (133 mod 128 = 5): once 133 is stored, a lookup of 5 fails
    // this comparison and gives null.
    return slot.sequence == sequence ? &slot : nullptr;
}

bool CompactSnapshotRing::contains(std::uint64_t sequence) const { return entry(sequence) != nullptr; }

std::optional<std::uint64_t> CompactSnapshotRing::tick_of(std::uint64_t sequence) const {
    const Entry* found = entry(sequence);
    if (found == nullptr) return std::nullopt;
    return found->tick;
}

const ServerSnapshot* CompactSnapshotRing::find_newest(std::uint64_t sequence) const {
    // The zero test matters because newest_sequence_ is 0 while no whole snapshot is kept.
    return sequence != 0 && sequence == newest_sequence_ ? &newest_ : nullptr;
}

const WireBaseline* CompactSnapshotRing::baseline(std::uint64_t sequence) const {
    const Entry* found = entry(sequence);
    return found == nullptr ? nullptr : &found->baseline;
}

const DuelEcho* CompactSnapshotRing::echo(std::uint64_t sequence) const {
    const Entry* found = entry(sequence);
    return found == nullptr ? nullptr : &found->echo;
}

void CompactSnapshotRing::store(std::uint64_t sequence, const ServerSnapshot& snapshot, bool keep_whole) {
    WireSnapshot wire;
    snapshot_to_wire(snapshot, wire);
    WireBaseline made;
    wire_make_baseline(&wire, &made);
    store(sequence, snapshot, made, keep_whole);
}

void CompactSnapshotRing::store(std::uint64_t sequence, const ServerSnapshot& snapshot, const WireBaseline& baseline,
                                bool keep_whole) {
    Entry& slot = entries_[sequence % kSize];
    slot.sequence = sequence;
    slot.baseline = baseline;
    finish_store(slot, snapshot, keep_whole);
}

void CompactSnapshotRing::finish_store(Entry& slot, const ServerSnapshot& snapshot, bool keep_whole) {
    slot.tick = snapshot.tick;
    slot.echo = duel_echo(snapshot);
    if (!keep_whole) {
        // The record keeps its old contents (and their capacity) unseen.
        newest_sequence_ = 0;
        return;
    }
    newest_ = snapshot;
    // Taken from the slot, so a store must set slot.sequence before it calls finish_store.
    newest_sequence_ = slot.sequence;
}

void CompactSnapshotRing::prefetch(std::uint64_t store_sequence, std::uint64_t baseline_sequence) const {
    prefetch_write(&entries_[store_sequence % kSize], sizeof(Entry));
    prefetch_read(&entries_[baseline_sequence % kSize], sizeof(Entry));
    prefetch_write(&newest_sequence_, sizeof newest_sequence_);
}

void CompactSnapshotRing::clear() {
    // Zeroing the sequences is enough: the old ticks, baselines and echoes stay in place, but
    // entry no longer finds them.
    for (Entry& slot : entries_) slot.sequence = 0;
    newest_sequence_ = 0;
}

}  // namespace qz::net
