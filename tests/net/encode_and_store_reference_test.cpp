// encode_and_store_server_snapshot against the form it replaced, kept here
// as the reference: the snapshot converted into a cleared record, sanitized
// in the encoder's own copy, its baseline form made aside and copied into
// the ring. Twin rings fed the same stream of random and spoiled snapshots
// (non-finite, out-of-range and empty-seat players the sanitizer mends, duel
// states it cuts or refuses), acknowledged late, stale, missing, not yet
// sent and from the slot the new sequence replaces, give the same payloads,
// event counts, baseline bytes, ticks, echoes and kept snapshots. The
// library's in-place encoder is compared with the copying one over records
// whose unset members hold garbage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "net/compact_snapshot_ring.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_wire.h"
#include "net/wire/wire_event.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

// The reference: encode_and_store_server_snapshot as it stood.
std::size_t reference_events_to_wire(std::span<const GameEvent> events,
                                     WireEvent (&converted)[kEventBlockMaxEntries]) {
    std::size_t count = 0;
    // The clamp keeps first() within the span and count within the array, whichever is smaller.
    for (const GameEvent& event : events.first(std::min(events.size(), kEventBlockMaxEntries))) {
        WireEvent& out = converted[count];
        // Stops at the first event that cannot be converted and does not skip it, so the result is
        // an unbroken prefix of the input; the failed entry stays outside count.
        if (!event_to_wire(event.body, out)) break;
        out.sequence = event.sequence;
        out.start_tick = event.start_tick;
        out.end_tick = event.end_tick;
        out.generation = event.generation;
        ++count;
    }
    return count;
}

ByteView reference_encode_and_store(const ServerSnapshot& snapshot, std::uint64_t sequence,
                                    std::uint64_t baseline_sequence, CompactSnapshotRing& ring,
                                    std::uint64_t event_base, std::span<const GameEvent> events,
                                    std::uint64_t& events_written, SnapshotPayloadBuffer& out, bool keep_whole) {
    WireSnapshot wire;
    snapshot_to_wire(snapshot, wire);
    WireEvent converted[kEventBlockMaxEntries];
    const std::size_t count = reference_events_to_wire(events, converted);
    events_written = 0;
    WireBaseline made;
    const std::uint64_t size =
        wire_encode_snapshot_into(&wire, baseline_sequence, ring.baseline(baseline_sequence), event_base, converted,
                                  count, &events_written, out.data(), out.size(), &made);
    // Must follow the encode, which reads its baseline straight from the ring: when
    // baseline_sequence is sequence - 128 both share a slot, and storing first would replace the
    // baseline being read.
    ring.store(sequence, snapshot, made, keep_whole);
    return ByteView{out.data(), static_cast<std::size_t>(size)};
}

using test::cue_events;

// Values the encoder mends or refuses, now and then several at once.
void spoil(test::SnapshotSampler& sampler, ServerSnapshot& s) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Each round draws a seat and a kind of damage afresh, so three rounds can pile up on one
    // player or spread over both.
    const int rounds = sampler.chance(10) ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
        PlayerState& p = s.players[sampler.below(2)];
        // Draws run from 0 to 23 and the cases stop at 19, so 20 to 23 leave the snapshot as it
        // is, as do the duel cases when there is no duel.
        switch (sampler.below(24)) {
            case 0: p.movement.yaw = kNaN; break;
            case 1: p.movement.position.y = kInf; break;
            case 2: p.movement.rope_offset_speed = -kInf; break;
            // Equal to 0.0 in a comparison but different in its sign bit, so a change in how it is
            // handled shows only in the byte comparisons.
            case 3: p.movement.crouch = -0.0; break;
            // Gives 4 to 253, above the three slots and still within a byte.
            case 4: p.weapon.weapon_slot = static_cast<std::uint8_t>(4 + sampler.below(250)); break;
            case 5: p.movement.on_ground = static_cast<std::uint8_t>(2 + sampler.below(250)); break;
            case 6: p.movement.in_kill_volume = 255; break;
            case 7: p.movement.tag_kind = static_cast<std::int8_t>(3 + sampler.below(100)); break;
            case 8: p.movement.tag_kind = -7; break;
            case 9: p.player_id = 0; break;  // an empty seat that is not the default player
            case 10: p = PlayerState{}; break;
            case 11:
                p.player_id = 0;
                p.movement.since_landing = kNaN;
                break;
            case 12:
                // Gives 8 to 207. The last named phase is 7, so each of these is out of range.
                if (s.duel) s.duel->phase = static_cast<DuelPhase>(8 + sampler.below(200));
                break;
            case 13:
                if (s.duel) s.duel->last_result.reason = static_cast<DuelEndReason>(4 + sampler.below(200));
                break;
            case 14:
                if (s.duel) {
                    s.duel->map = sampler.text(80) + std::string(40, 'm');  // longer than its array
                    s.duel->opponent_weapon = std::string(30, 'w');
                    s.duel->last_result.scene = std::string(70, 's');
                }
                break;
            case 15:
                if (s.duel) s.duel->smokes.resize(6 + sampler.below(5));
                break;
            case 16:
                if (s.duel) {
                    s.duel->viewer_seat = 7;
                    s.duel->skip_mask = 0xFF;
                    s.duel->kill_zone[1] = 9;
                    s.duel->last_result.winner = 5;
                    s.duel->last_result.round = s.duel->round + 1 + sampler.below(5);
                    s.duel->last_result.shots[0].fired = true;
                }
                break;
            case 17:
                if (s.duel) {
                    s.duel->map.clear();
                    s.duel->next_map.clear();
                    s.duel->own_weapon.clear();
                    s.duel->opponent_weapon.clear();
                    s.duel->smokes.clear();
                }
                break;
            case 18: p.movement.rope = 0x12345678; break;
            case 19: p.movement.rope_ticks = -1; break;
            default: break;
        }
    }
}

// Two rings that receive the same stores in the same order, so a difference between them comes
// from how each form encodes and stores. Later calls depend on the baselines that earlier ones
// left.
struct Twins {
    std::unique_ptr<CompactSnapshotRing> reference = std::make_unique<CompactSnapshotRing>();
    std::unique_ptr<CompactSnapshotRing> current = std::make_unique<CompactSnapshotRing>();

    // Both forms over their rings; every result compared.
    void encode_and_store(const ServerSnapshot& snapshot, std::uint64_t sequence, std::uint64_t baseline,
                          std::uint64_t event_base, std::span<const GameEvent> events, bool keep_whole) {
        SnapshotPayloadBuffer want_buffer;
        SnapshotPayloadBuffer got_buffer;
        // Different fill patterns, and different start values for the counts below, make a byte or
        // count that both forms leave unwritten show up as a mismatch.
        want_buffer.fill(0xA5);
        got_buffer.fill(0x5A);
        std::uint64_t want_written = 9;
        std::uint64_t got_written = 7;
        const ByteView want = reference_encode_and_store(snapshot, sequence, baseline, *reference, event_base,
                                                         events, want_written, want_buffer, keep_whole);
        const ByteView got = encode_and_store_server_snapshot(snapshot, sequence, baseline, *current, event_base,
                                                              events, got_written, got_buffer, keep_whole);
        // A failed ASSERT leaves only this function, so callers have to look at HasFatalFailure
        // before they go on.
        ASSERT_EQ(Bytes(got.begin(), got.end()), Bytes(want.begin(), want.end())) << "sequence " << sequence;
        ASSERT_EQ(got_written, want_written) << "sequence " << sequence;
        // Sequences 128 apart share a slot, so the last two check what the ring answers for a
        // neighbour in the same slot. The subtractions may wrap for small sequences, which is
        // defined for unsigned values, and both rings are asked for the same number.
        for (std::uint64_t asked : {sequence, baseline, sequence - 1, sequence - 128, sequence + 128}) {
            ASSERT_EQ(current->contains(asked), reference->contains(asked)) << asked;
            ASSERT_EQ(current->tick_of(asked), reference->tick_of(asked)) << asked;
            const WireBaseline* a = current->baseline(asked);
            const WireBaseline* b = reference->baseline(asked);
            ASSERT_EQ(a == nullptr, b == nullptr) << asked;
            if (a != nullptr) {
                // Compares whole objects, any padding included, so both forms must leave the same
                // bytes between members too.
                ASSERT_EQ(std::memcmp(a, b, sizeof *a), 0) << asked;
            }
            const DuelEcho* x = current->echo(asked);
            const DuelEcho* y = reference->echo(asked);
            ASSERT_EQ(x == nullptr, y == nullptr) << asked;
            if (x != nullptr) {
                ASSERT_EQ(*x, *y) << asked;
            }
            const ServerSnapshot* kept = current->find_newest(asked);
            const ServerSnapshot* kept_before = reference->find_newest(asked);
            ASSERT_EQ(kept == nullptr, kept_before == nullptr) << asked;
            if (kept != nullptr) {
                // Players may hold NaN, which is unequal to itself, so the kept snapshots are
                // compared through the bytes of their wire form.
                const WireSnapshot k = snapshot_to_wire(*kept);
                const WireSnapshot l = snapshot_to_wire(*kept_before);
                ASSERT_EQ(std::memcmp(&k, &l, sizeof k), 0);
                // The duel state is compared directly as well, because its texts can be longer
                // than the wire arrays and a difference past the cut would not show in the bytes.
                ASSERT_TRUE(kept->duel == kept_before->duel);
            }
        }
    }
};

TEST(EncodeAndStoreReference, RandomAndSpoiledStreamsGiveWhatTheCopyingFormGave) {
    test::SnapshotSampler sampler(9117);
    Twins twins;
    ServerSnapshot current = sampler.snapshot();
    std::uint64_t acknowledged = 0;
    int delta_coded = 0;
    for (std::uint64_t sequence = 2; sequence <= 6000; ++sequence) {
        sampler.advance(current);
        if (sampler.chance(2)) current.generation += 1;
        if (sampler.chance(1)) current = sampler.chance(50) ? test::SnapshotSampler::worst_case() : sampler.snapshot();
        // Damage goes into a copy, so the running state stays undamaged for the next advance.
        ServerSnapshot sent = current;
        if (sampler.chance(30)) spoil(sampler, sent);
        // Draws of 17 and above keep the earlier acknowledgement, which then falls further behind.
        // Below 12 it lands on one of the last six sequences and not under 1: at sequence 3,
        // min(2, 6) gives 2, so the result is 2 or 1.
        const std::uint64_t pick = sampler.below(24);
        if (pick < 12) acknowledged = sequence - 1 - sampler.below(std::min<std::uint64_t>(sequence - 1, 6));
        else if (pick == 12) acknowledged = sequence > 200 ? sequence - 150 : 0;   // stale: slot reused
        else if (pick == 13) acknowledged = sequence + 3;                          // never sent
        else if (pick == 14) acknowledged = 0;
        else if (pick == 15) acknowledged = sequence > 128 ? sequence - 128 : 0;   // the slot being replaced
        else if (pick == 16) acknowledged = sampler.below(3);                      // long gone or none
        const std::uint64_t base = sampler.below(3);
        const std::vector<GameEvent> events =
            cue_events(sent.tick, sent.generation, base, static_cast<std::size_t>(sampler.below(9)));
        // Now and then stored out of order (a slot's older or later sequence).
        const std::uint64_t pick_store = sampler.below(40);
        // Both alternatives fall in the slot of sequence: 300, 428 and 172 all leave 44 when
        // divided by 128. The test for more than 128 keeps the subtraction from wrapping.
        const std::uint64_t stored_under =
            pick_store == 0 ? sequence + 128 : pick_store == 1 && sequence > 128 ? sequence - 128 : sequence;
        SnapshotPayloadBuffer probe;
        std::uint64_t probe_written = 0;
        // An extra encode against the reference ring, made before the twins store this snapshot,
        // only to learn whether it is delta-coded.
        const ByteView payload = encode_server_snapshot(sent, acknowledged, *twins.reference, base, events,
                                                        probe_written, probe);
        // The size test guards the two reads. The bytes are added as int, so 128 + 128 is 256 and
        // cannot come out as zero.
        if (payload.size() > 9 && payload[8] + payload[9] != 0) ++delta_coded;
        twins.encode_and_store(sent, stored_under, acknowledged, base, events, sampler.chance(50));
        if (HasFatalFailure()) return;
    }
    // Of 5,999 snapshots more than 2,500 must be coded against a baseline; otherwise equal
    // payloads would say little about the delta path.
    EXPECT_GT(delta_coded, 2500) << "most snapshots should be delta-coded";
}

TEST(EncodeAndStoreReference, CodedAgainstTheBaselineItsOwnSlotHoldsAndAcrossWraps) {
    test::SnapshotSampler sampler(77);
    Twins twins;
    ServerSnapshot snapshot = test::SnapshotSampler::worst_case();
    const std::vector<GameEvent> events = cue_events(snapshot.tick, snapshot.generation, 0, 6);
    twins.encode_and_store(snapshot, 40, 0, 0, events, true);
    ASSERT_FALSE(HasFatalFailure());
    // 168 shares the slot of 40, which it is coded against; then 296 against
    // 168, and a refused duel state stored as a baseline that never serves.
    for (std::uint64_t sequence : {168u, 296u, 424u}) {
        sampler.advance(snapshot);
        // Only 296 is stored with keep_whole off, so 424 is coded against a baseline whose
        // snapshot was not asked to be kept.
        twins.encode_and_store(snapshot, sequence, sequence - 128, 0, events, sequence != 296);
        ASSERT_FALSE(HasFatalFailure());
    }
    ServerSnapshot refused = snapshot;
    if (!refused.duel) refused.duel = sampler.duel();
    refused.duel->phase = static_cast<DuelPhase>(200);
    twins.encode_and_store(refused, 552, 424, 0, events, true);
    ASSERT_FALSE(HasFatalFailure());
    twins.encode_and_store(snapshot, 680, 552, 0, events, true);
    ASSERT_FALSE(HasFatalFailure());
    // A wrapped sequence counter and the empty snapshot.
    twins.encode_and_store(ServerSnapshot{}, ~std::uint64_t{0}, 680, 0, {}, true);
    ASSERT_FALSE(HasFatalFailure());
    // Here the baseline number is larger than the sequence coded against it.
    twins.encode_and_store(snapshot, 1, ~std::uint64_t{0}, 0, {}, false);
}

// The in-place encoder over records whose members it does not read hold
// garbage, against the copying encoder over the cleared conversion.
TEST(EncodeInPlace, GivesTheCopyingEncodersPayloadAndBaselineWhateverTheUnsetMembersHold) {
    test::SnapshotSampler sampler(5150);
    std::unique_ptr<CompactSnapshotRing> ring = std::make_unique<CompactSnapshotRing>();
    ServerSnapshot current = sampler.snapshot();
    for (std::uint64_t sequence = 1; sequence <= 3000; ++sequence) {
        sampler.advance(current);
        ServerSnapshot sent = current;
        if (sampler.chance(40)) spoil(sampler, sent);
        // Either the previous sequence or a draw from 0 to sequence + 1, which also asks for
        // entries replaced long ago or not stored yet.
        const std::uint64_t baseline = sampler.chance(80) ? sequence - 1 : sampler.below(sequence + 2);
        // Both encoders read through this pointer into the ring, so the store has to wait until
        // the end of the pass.
        const WireBaseline* stored = ring->baseline(baseline);
        const std::vector<GameEvent> events = cue_events(sent.tick, sent.generation, 0, sampler.below(8));
        WireEvent converted[kEventBlockMaxEntries];
        const std::size_t count = reference_events_to_wire(events, converted);

        const WireSnapshot cleared = snapshot_to_wire(sent);
        std::uint8_t want[kSnapshotPayloadMax];
        std::uint64_t want_written = 0;
        WireBaseline want_made;
        // The two baselines start from different bytes, 0x33 here and 0x44 below, so a byte that
        // neither encoder writes cannot match.
        std::memset(&want_made, 0x33, sizeof want_made);
        const std::uint64_t want_size = wire_encode_snapshot_into(&cleared, baseline, stored, 0, converted, count,
                                                                  &want_written, want, sizeof want, &want_made);

        WireSnapshot garbage;
        // One random byte value fills the record before its members are set, so an encoder that
        // read an unset member would be likely to give a different payload.
        std::memset(&garbage, static_cast<int>(sampler.below(256)), sizeof garbage);
        snapshot_members_to_wire(sent, garbage);
        std::uint8_t got[kSnapshotPayloadMax];
        std::uint64_t got_written = 0;
        WireBaseline got_made;
        std::memset(&got_made, 0x44, sizeof got_made);
        // Now and then with a buffer too small or none.
        const std::uint64_t capacity = sampler.chance(3) ? sampler.below(want_size + 1) : sizeof got;
        const bool given = !sampler.chance(1);
        const std::uint64_t got_size = wire_encode_snapshot_in_place(&garbage, baseline, stored, 0, converted, count,
                                                                     &got_written, given ? got : nullptr, capacity,
                                                                     &got_made);
        // Checked before the size is looked at: the baseline has to be complete even when the
        // payload does not fit or there is no buffer.
        ASSERT_EQ(std::memcmp(&got_made, &want_made, sizeof got_made), 0) << sequence;
        if (given && capacity >= want_size) {
            ASSERT_EQ(got_size, want_size) << sequence;
            ASSERT_EQ(got_written, want_written) << sequence;
            ASSERT_EQ(std::memcmp(got, want, static_cast<std::size_t>(want_size)), 0) << sequence;
        } else {
            // With no payload delivered, no event may be reported as written.
            ASSERT_EQ(got_written, 0u);
        }
        ring->store(sequence, sent);
    }
}

}  // namespace
}  // namespace qz::net
