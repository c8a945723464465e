#pragma once
// The snapshot codec's former private record and its conversions, kept
// literally for the reference encoder and decoder of the codec's tests. The
// one difference between the two users is how a player is sanitised (the
// encoder's reference keeps its own copy of the old rule), so the
// conversions take it as a parameter.

#include <cstdint>
#include <cstring>

#include "net/wire/src/snapshots/duel_block.h"
#include "net/wire/src/snapshots/player_fields.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net::snapshot_reference {

struct SnapshotRecord {
    std::uint64_t tick;
    WirePlayer players[2];
    bool has_duel;
    WireDuelState duel;
    std::uint32_t generation;
    std::uint8_t pod;
};

inline void default_record(SnapshotRecord& out) {
    std::memset(&out, 0, sizeof out);
    out.players[0] = snapshots::default_wire_player();
    out.players[1] = snapshots::default_wire_player();
}

template <typename Sanitize>
bool record_from_wire(const WireSnapshot& in, SnapshotRecord& out, Sanitize sanitize_player) {
    std::memset(&out, 0, sizeof out);
    out.tick = in.tick;
    out.generation = in.generation;
    out.pod = in.pod != 0 ? 1 : 0;
    for (int seat = 0; seat < 2; ++seat) {
        out.players[seat] = in.players[seat];
        sanitize_player(out.players[seat]);
    }
    out.has_duel = in.duel_present == 1;
    if (out.has_duel) {
        out.duel = in.duel;
        if (!snapshots::normalize_duel(out.duel)) return false;
    }
    return true;
}

template <typename Sanitize>
bool fetch_record(BaselineFetch fetch, void* user, std::uint64_t sequence, SnapshotRecord& out,
                  Sanitize sanitize_player) {
    if (fetch == nullptr) return false;
    WireSnapshot fetched;
    wire_default_snapshot(&fetched);
    if (!fetch(user, sequence, &fetched)) return false;
    return record_from_wire(fetched, out, sanitize_player);
}

}  // namespace qz::net::snapshot_reference
