#include "net/bot/client_baseline_ring.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

#include "net/prefetch.h"
#include "net/snapshot_wire.h"

namespace qz::net {
namespace {

// The runs of a WirePlayer's fields between its paddings, {offset, bytes}:
// from the id to on_ground, still_ticks to tag_kind, tag_time to rope,
// rope_distance to rope_ticks, rope_offset_x to shot_age.
struct Run {
    std::size_t offset;
    std::size_t bytes;
};
constexpr Run kRuns[] = {
    {offsetof(WirePlayer, player_id), offsetof(WirePlayer, on_ground) + 1 - offsetof(WirePlayer, player_id)},
    {offsetof(WirePlayer, still_ticks), offsetof(WirePlayer, tag_kind) + 1 - offsetof(WirePlayer, still_ticks)},
    {offsetof(WirePlayer, tag_time), offsetof(WirePlayer, rope) + 2 - offsetof(WirePlayer, tag_time)},
    {offsetof(WirePlayer, rope_distance), offsetof(WirePlayer, rope_ticks) + 4 - offsetof(WirePlayer, rope_distance)},
    {offsetof(WirePlayer, rope_offset_x), offsetof(WirePlayer, shot_age) + 2 - offsetof(WirePlayer, rope_offset_x)},
};

constexpr std::size_t packed_bytes() {
    std::size_t total = 0;
    for (const Run& run : kRuns) total += run.bytes;
    return total;
}
static_assert(packed_bytes() == ClientBaselineRing::kPackedPlayerBytes);
// Every field lies in a run: the gaps between the runs are no wider than
// the alignment of the field that follows them, so none holds a field.
static_assert(sizeof(WirePlayer) == 240 && offsetof(WirePlayer, on_ground) == 80 &&
                  offsetof(WirePlayer, still_ticks) == 88 && offsetof(WirePlayer, tag_kind) == 128 &&
                  offsetof(WirePlayer, tag_time) == 136 && offsetof(WirePlayer, rope) == 146 &&
                  offsetof(WirePlayer, rope_distance) == 152 && offsetof(WirePlayer, rope_ticks) == 160 &&
                  offsetof(WirePlayer, rope_offset_x) == 168 && offsetof(WirePlayer, shot_age) == 232,
              "the packed slot follows the WirePlayer layout: update kRuns with it");

// Each run copied by a call of fixed size, which the compiler turns into
// a few moves.
template <std::size_t... I>
void pack_runs(const std::uint8_t* from, std::uint8_t* out, std::index_sequence<I...>) {
    std::size_t at = 0;
    ((std::memcpy(out + at, from + kRuns[I].offset, kRuns[I].bytes), at += kRuns[I].bytes), ...);
}

template <std::size_t... I>
void unpack_runs(const std::uint8_t* packed, std::uint8_t* to, std::index_sequence<I...>) {
    std::size_t at = 0;
    ((std::memcpy(to + kRuns[I].offset, packed + at, kRuns[I].bytes), at += kRuns[I].bytes), ...);
}

constexpr auto kRunIndices = std::make_index_sequence<std::size(kRuns)>{};

void pack(const WirePlayer& player, std::uint8_t* out) {
    pack_runs(reinterpret_cast<const std::uint8_t*>(&player), out, kRunIndices);
}

void unpack(const std::uint8_t* packed, WirePlayer& player) {
    unpack_runs(packed, reinterpret_cast<std::uint8_t*>(&player), kRunIndices);
}

}  // namespace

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
    pack(decoded.players[0], slot.players[0]);
    pack(decoded.players[1], slot.players[1]);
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
    unpack(slot.players[0], out->players[0]);
    unpack(slot.players[1], out->players[1]);
    out->generation = slot.generation;
    return true;
}

}  // namespace qz::net
