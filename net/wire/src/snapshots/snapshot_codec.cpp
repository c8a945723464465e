// The snapshot payload codec behind wire_encode_snapshot and
// wire_decode_snapshot: header, event block, change mask, player deltas and
// the duel block.

#include <cstddef>
#include <cstring>

#include "net/wire/src/events/event_block.h"
#include "net/wire/src/snapshots/duel_block.h"
#include "net/wire/src/snapshots/fixed_writer.h"
#include "net/wire/src/snapshots/player_fields.h"
#include "net/wire/wire_reader.h"
#include "net/wire/wire_snapshot.h"
#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {

using snapshots::default_wire_player;

// The baseline players of a payload naming `sequence` into `out`: the
// default players for sequence 0; else the callback's snapshot (the default
// snapshot filled first), refused (false) when there is no callback, it
// holds nothing, its duel state does not convert or it is of another
// generation, and its players sanitized. Only the players of `out` are
// meaningful afterwards. (Inlined into both forms of the decoder, as the
// compiler chose to while there was one.)
[[gnu::always_inline]] inline bool fetch_baseline_players(BaselineFetch fetch, void* user, std::uint64_t sequence,
                                                          std::uint32_t generation, WireSnapshot& out) {
    wire_default_snapshot(&out);
    if (sequence == 0) return true;
    if (fetch == nullptr || !fetch(user, sequence, &out)) return false;
    if (out.duel_present == 1 && !snapshots::duel_enumerations_valid(out.duel)) return false;
    if (out.generation != generation) return false;
    snapshots::sanitize_player(out.players[0]);
    snapshots::sanitize_player(out.players[1]);
    return true;
}

// The event budget for a payload whose part after the event block is
// `delta_size` bytes: what keeps a payload with events within 947 bytes.
std::size_t event_budget(std::size_t delta_size) {
    constexpr std::size_t kHeadAndBlockHead = kSnapshotHeadSize + kEventBlockHeadSize;  // 30
    if (delta_size + kHeadAndBlockHead > kSnapshotPayloadWithEventsMax) return 0;
    return kSnapshotPayloadWithEventsMax - kHeadAndBlockHead - delta_size;
}

// The snapshot being encoded as the encoder sends it: players sanitized, the
// duel state (when present) normalized, copying only what is sent, since the
// record is neither kept nor handed out. The players are sanitized before
// the duel state is looked at, so they are ready also when the duel state
// refuses.
struct Outgoing {
    std::uint64_t tick;
    WirePlayer players[2];
    bool has_duel;
    WireDuelState duel;
    std::uint32_t generation;
    std::uint8_t pod;
};

bool outgoing_from_wire(const WireSnapshot& in, Outgoing& out) {
    out.tick = in.tick;
    out.generation = in.generation;
    out.pod = in.pod != 0 ? 1 : 0;
    for (int seat = 0; seat < 2; ++seat) {
        out.players[seat] = in.players[seat];
        snapshots::sanitize_player(out.players[seat]);
    }
    out.has_duel = in.duel_present == 1;
    if (!out.has_duel) return true;
    out.duel = in.duel;
    return snapshots::normalize_duel(out.duel);
}

// What the delta and payload writers read of the snapshot being sent: its
// sanitized players and normalized duel state (null when absent), wherever
// they lie.
struct Sent {
    std::uint64_t tick;
    const WirePlayer* players;
    const WireDuelState* duel;
    std::uint32_t generation;
    std::uint8_t pod;
};

Sent sent_of(const Outgoing& current) {
    return Sent{current.tick, current.players, current.has_duel ? &current.duel : nullptr, current.generation,
                current.pod};
}

// The mask, both players' changed fields against the packed baseline players
// and the duel block into `delta`; returns the delta part's length.
std::size_t write_delta(const Sent& current, const std::uint8_t* const baseline[2], std::uint8_t* delta) {
    std::uint64_t mask[2] = {0, 0};
    std::size_t delta_size = kSnapshotMaskSize;
    for (unsigned seat = 0; seat < 2; ++seat) {
        delta_size += snapshots::write_player_delta(current.players[seat], baseline[seat],
                                                    seat * static_cast<unsigned>(kSnapshotPlayerFields), mask,
                                                    delta + delta_size);
    }
    snapshots::FixedWriter head(delta);
    head.u64(mask[0]);
    head.u64(mask[1]);
    if (current.duel != nullptr) {
        delta_size += snapshots::write_duel_block(*current.duel, delta + delta_size);
    }
    return delta_size;
}

// The baseline form of a sanitized snapshot into *made: the players packed,
// and the bytes between and after the members zeroed, as the whole record's
// clearing in wire_make_baseline leaves them.
void make_baseline_of(const WirePlayer (&players)[2], std::uint32_t generation, bool usable, WireBaseline& made) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(&made);
    std::memset(bytes + sizeof made.players, 0, sizeof made - sizeof made.players);
    snapshots::pack_player(players[0], made.players[0]);
    snapshots::pack_player(players[1], made.players[1]);
    made.generation = generation;
    made.usable = usable ? 1 : 0;
}

// The baseline a delta is coded against: the given one when the request names
// a sequence and it is usable and of the snapshot's generation (then the
// header names that sequence), else the default snapshot (sequence 0).
std::uint64_t choose_baseline(std::uint64_t sequence, const WireBaseline* baseline, std::uint32_t generation,
                              const std::uint8_t* players[2]) {
    if (sequence != 0 && baseline != nullptr && baseline->usable != 0 && baseline->generation == generation) {
        players[0] = baseline->players[0];
        players[1] = baseline->players[1];
        return sequence;
    }
    players[0] = snapshots::default_packed_player();
    players[1] = snapshots::default_packed_player();
    return 0;
}

// Header, event block and delta part into `out`, which has room for the
// head, the event block head, `budget` and the delta part.
std::size_t write_payload(WireWriter& out, const Sent& current, std::uint64_t used_sequence,
                          std::uint64_t event_base, const WireEvent* events, std::uint64_t event_count,
                          std::size_t budget, const std::uint8_t* delta, std::size_t delta_size) {
    out.u64(current.tick);
    out.u64(used_sequence);
    out.u32(current.generation);
    out.u8(current.pod);
    const std::size_t offered = events == nullptr ? 0 : static_cast<std::size_t>(event_count);
    const std::size_t written =
        write_event_block(out, event_base, events, offered, budget, current.tick, current.generation);
    out.bytes(delta, delta_size);
    return written;
}

}  // namespace

void wire_default_snapshot(WireSnapshot* out) noexcept {
    if (out == nullptr) return;
    // Made once and copied whole: every decode against a baseline starts
    // from it.
    static const WireSnapshot made = [] {
        WireSnapshot snapshot;
        std::memset(&snapshot, 0, sizeof snapshot);
        snapshot.players[0] = default_wire_player();
        snapshot.players[1] = default_wire_player();
        return snapshot;
    }();
    std::memcpy(out, &made, sizeof made);
}

void wire_make_baseline(const WireSnapshot* snapshot, WireBaseline* out) noexcept {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    if (snapshot == nullptr) return;
    for (int seat = 0; seat < 2; ++seat) {
        WirePlayer player = snapshot->players[seat];
        snapshots::sanitize_player(player);
        snapshots::pack_player(player, out->players[seat]);
    }
    out->generation = snapshot->generation;
    out->usable = wire_baseline_usable(snapshot);
}

std::uint8_t wire_baseline_usable(const WireSnapshot* snapshot) noexcept {
    if (snapshot == nullptr) return 0;
    // As the decoder judges a fetched baseline: a present duel state that
    // does not convert makes the whole snapshot unfit to serve as one.
    return snapshot->duel_present != 1 || snapshots::duel_enumerations_valid(snapshot->duel) ? 1 : 0;
}

WireBytes wire_encode_snapshot(const WireSnapshot* snapshot, std::uint64_t baseline_sequence, BaselineFetch fetch,
                               void* user, std::uint64_t event_base, const WireEvent* events,
                               std::uint64_t event_count, std::uint64_t* events_written) noexcept {
    if (events_written != nullptr) *events_written = 0;
    if (snapshot == nullptr) return WireBytes{};
    Outgoing current;
    if (!outgoing_from_wire(*snapshot, current)) return WireBytes{};

    // A baseline the callback cannot give, that does not convert or that
    // belongs to another generation is replaced by the default snapshot; the
    // header then says so with sequence 0.
    WireBaseline fetched;
    const WireBaseline* baseline = nullptr;
    if (baseline_sequence != 0 && fetch != nullptr) {
        WireSnapshot stored;
        wire_default_snapshot(&stored);
        if (fetch(user, baseline_sequence, &stored)) {
            wire_make_baseline(&stored, &fetched);
            baseline = &fetched;
        }
    }
    const std::uint8_t* baseline_players[2];
    const std::uint64_t used_sequence =
        choose_baseline(baseline_sequence, baseline, current.generation, baseline_players);

    std::uint8_t delta[kSnapshotDeltaMax];
    const Sent sent = sent_of(current);
    const std::size_t delta_size = write_delta(sent, baseline_players, delta);
    const std::size_t budget = event_budget(delta_size);
    WireWriter out(kSnapshotHeadSize + kEventBlockHeadSize + budget + delta_size);
    const std::size_t written =
        write_payload(out, sent, used_sequence, event_base, events, event_count, budget, delta, delta_size);
    if (events_written != nullptr) *events_written = written;
    return out.release();
}

std::uint64_t wire_encode_snapshot_into(const WireSnapshot* snapshot, std::uint64_t baseline_sequence,
                                        const WireBaseline* baseline, std::uint64_t event_base,
                                        const WireEvent* events, std::uint64_t event_count,
                                        std::uint64_t* events_written, std::uint8_t* out, std::uint64_t capacity,
                                        WireBaseline* made) noexcept {
    if (snapshot == nullptr) {
        return wire_encode_snapshot_in_place(nullptr, baseline_sequence, baseline, event_base, events, event_count,
                                             events_written, out, capacity, made);
    }
    // The in-place encoder over a copy, which it may sanitize and normalize.
    WireSnapshot copy;
    std::memcpy(&copy, snapshot, sizeof copy);
    return wire_encode_snapshot_in_place(&copy, baseline_sequence, baseline, event_base, events, event_count,
                                         events_written, out, capacity, made);
}

std::uint64_t wire_encode_snapshot_in_place(WireSnapshot* snapshot, std::uint64_t baseline_sequence,
                                            const WireBaseline* baseline, std::uint64_t event_base,
                                            const WireEvent* events, std::uint64_t event_count,
                                            std::uint64_t* events_written, std::uint8_t* out,
                                            std::uint64_t capacity, WireBaseline* made) noexcept {
    if (events_written != nullptr) *events_written = 0;
    if (snapshot == nullptr) {
        wire_make_baseline(nullptr, made);
        return 0;
    }
    // As outgoing_from_wire, where the record lies: the players sanitized
    // before the duel state is looked at.
    snapshots::sanitize_player(snapshot->players[0]);
    snapshots::sanitize_player(snapshot->players[1]);
    const bool has_duel = snapshot->duel_present == 1;
    const bool sendable = !has_duel || snapshots::normalize_duel(snapshot->duel);
    const Sent sent{snapshot->tick, snapshot->players, has_duel ? &snapshot->duel : nullptr, snapshot->generation,
                    static_cast<std::uint8_t>(snapshot->pod != 0 ? 1 : 0)};
    const bool writing = sendable && out != nullptr;

    // The delta is written before `made`, which may overwrite the baseline.
    // With no events offered the event block is its head alone, so the
    // delta is written straight to its place in the payload rather than
    // aside and copied after the event block.
    const std::size_t offered = events == nullptr ? 0 : static_cast<std::size_t>(event_count);
    constexpr std::size_t kDeltaAt = kSnapshotHeadSize + kEventBlockHeadSize;
    // (A buffer of kSnapshotPayloadMax holds any payload with its full event
    // budget, so the direct form never refuses where the other would not.)
    const bool direct = writing && offered == 0 && capacity >= kSnapshotPayloadMax;
    std::uint8_t aside[kSnapshotDeltaMax];
    std::uint8_t* delta = direct ? out + kDeltaAt : aside;
    std::size_t delta_size = 0;
    std::uint64_t used_sequence = 0;
    if (writing) {
        const std::uint8_t* baseline_players[2];
        used_sequence = choose_baseline(baseline_sequence, baseline, sent.generation, baseline_players);
        delta_size = write_delta(sent, baseline_players, delta);
    }
    if (made != nullptr) make_baseline_of(snapshot->players, sent.generation, sendable, *made);
    if (!writing) return 0;

    const std::size_t budget = event_budget(delta_size);
    const std::size_t room = kSnapshotHeadSize + kEventBlockHeadSize + budget + delta_size;
    static_assert(kDeltaAt + kSnapshotDeltaMax <= kSnapshotPayloadMax);
    if (direct) {
        WireWriter writer(out, kDeltaAt);
        write_payload(writer, sent, used_sequence, event_base, nullptr, 0, budget, nullptr, 0);
        return kDeltaAt + delta_size;
    }
    if (capacity < room) return 0;
    WireWriter writer(out, room);
    const std::size_t written =
        write_payload(writer, sent, used_sequence, event_base, events, event_count, budget, delta, delta_size);
    if (events_written != nullptr) *events_written = written;
    return writer.size();
}

namespace {

// The decoder's body. Over a record (`image` then not null), *snapshot is
// the record the last call with that image wrote: a duel block equal to the
// image's is taken as read, since the record's duel state is what reading it
// gave. (Made twice, so that the plain decoder carries none of the tests.)
template <bool Over>
bool decode(WireSlice payload, BaselineFetch fetch, void* user, WireSnapshot* snapshot, WireDuelImage* image,
            WireEventBlock* events, std::uint64_t* consumed) {
    WireReader in(payload);
    std::uint64_t tick = 0;
    std::uint64_t baseline_sequence = 0;
    std::uint32_t generation = 0;
    std::uint8_t pod = 0;
    if (!in.u64(tick) || !in.u64(baseline_sequence) || !in.u32(generation) || !in.u8(pod) || pod > 1) {
        return false;
    }
    WireEventBlock block;
    if (!read_event_block(in, tick, generation, block)) return false;

    std::uint64_t mask[2];
    if (!in.u64(mask[0]) || !in.u64(mask[1]) || mask[1] > 0xFFFF) return false;

    // The snapshot is built in one local record, starting from its baseline's
    // players: the callback fills the record itself, which is then cleared
    // past the players, rather than a copy that is converted and copied
    // again. It is handed out only on success.
    WireSnapshot result;
    if (!fetch_baseline_players(fetch, user, baseline_sequence, generation, result)) return false;

    for (unsigned seat = 0; seat < 2; ++seat) {
        if (!snapshots::read_player_delta(in, mask, seat * static_cast<unsigned>(kSnapshotPlayerFields),
                                          result.players[seat])) {
            return false;
        }
    }
    // Everything past the players is cleared (whatever the callback left
    // there, padding included), the duel state by the block's reader when a
    // block follows, so that it is not cleared twice.
    constexpr std::size_t kTail = offsetof(WireSnapshot, duel_present);
    constexpr std::size_t kDuel = offsetof(WireSnapshot, duel);
    constexpr std::size_t kAfterDuel = kDuel + sizeof(WireDuelState);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&result);
    // The duel block ends the payload, so it is all that remains.
    const std::size_t block_size = in.remaining();
    const std::uint8_t* block_bytes = in.position();
    // (An image's size is at most a block's, but it is not trusted to be.)
    bool kept = false;
    if constexpr (Over) {
        kept = block_size != 0 && block_size <= kDuelBlockMax && image->size == block_size &&
               std::memcmp(image->bytes, block_bytes, block_size) == 0;
    }
    if (block_size != 0) {
        std::memset(bytes + kTail, 0, kDuel - kTail);
        std::memset(bytes + kAfterDuel, 0, sizeof result - kAfterDuel);
        if (kept) {
            in.skip(block_size);
        } else if (!snapshots::read_duel_block(in, result.duel) || in.remaining() != 0) {
            return false;
        }
        result.duel_present = 1;
    } else {
        std::memset(bytes + kTail, 0, sizeof result - kTail);
    }
    result.tick = tick;
    result.generation = generation;
    result.pod = pod;

    if (kept) {
        // All but the duel state, which the record holds already.
        auto* to = reinterpret_cast<std::uint8_t*>(snapshot);
        std::memcpy(to, bytes, kDuel);
        std::memcpy(to + kAfterDuel, bytes + kAfterDuel, sizeof result - kAfterDuel);
    } else if (snapshot != nullptr) {
        std::memcpy(snapshot, &result, sizeof result);
    }
    if constexpr (Over) {
        if (!kept) {
            image->size = static_cast<std::uint16_t>(block_size);
            if (block_size != 0) std::memcpy(image->bytes, block_bytes, block_size);
        }
    }
    if (events != nullptr) {
        // Only the entries the block holds: the rest of the record was never
        // written.
        events->base_sequence = block.base_sequence;
        events->count = block.count;
        std::memcpy(events->events, block.events, std::size_t{block.count} * sizeof(WireEvent));
    }
    if (consumed != nullptr) *consumed = in.consumed();
    return true;
}

}  // namespace

bool wire_decode_snapshot(WireSlice payload, BaselineFetch fetch, void* user, WireSnapshot* snapshot,
                          WireEventBlock* events, std::uint64_t* consumed) noexcept {
    return decode<false>(payload, fetch, user, snapshot, nullptr, events, consumed);
}

bool wire_decode_snapshot_over(WireSlice payload, BaselineFetch fetch, void* user, WireSnapshot* snapshot,
                               WireDuelImage* image, WireEventBlock* events, std::uint64_t* consumed) noexcept {
    if (snapshot == nullptr || image == nullptr) return false;
    return decode<true>(payload, fetch, user, snapshot, image, events, consumed);
}

}  // namespace qz::net
