// CompactSnapshotRing against SnapshotRing: a seat's stream of snapshots,
// with lost packets, late and stale acknowledgements, generation changes and
// values the encoder must mend, encoded over both rings gives the same bytes
// and event counts; the lookups the room step makes agree; and the shot
// rewind finds the same ticks.
#include "net/compact_snapshot_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "net/hitbox_history.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/snapshot_wire.h"
#include "tests/support/debug_capture.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

using test::cue_events;

// Bit for bit in every replicated field (so NaN equals NaN), the duel state
// whole.
bool same_bits(const ServerSnapshot& a, const ServerSnapshot& b) {
    // memcmp looks at every byte of the two structs, padding included, so snapshot_to_wire has to
    // give equal bytes for equal fields. The duel state is compared apart, with its own operator.
    const WireSnapshot x = snapshot_to_wire(a);
    const WireSnapshot y = snapshot_to_wire(b);
    return std::memcmp(&x, &y, sizeof x) == 0 && a.duel == b.duel;
}

// Now and then a value the encoder mends (or a duel state it refuses).
void spoil(test::SnapshotSampler& sampler, ServerSnapshot& s) {
    // Picks 0 to 6 each spoil one thing and the other values leave the snapshot as it is, so most
    // of the stream stays ordinary. Cases 5 and 6 do nothing when the snapshot has no duel state.
    switch (sampler.below(40)) {
        case 0: s.players[0].movement.yaw = std::numeric_limits<double>::quiet_NaN(); break;
        case 1: s.players[1].movement.position.y = std::numeric_limits<double>::infinity(); break;
        // Negative zero equals zero under ==, so only a comparison of bytes can tell whether two
        // encoders treat it alike.
        case 2: s.players[1].movement.crouch = -0.0; break;
        case 3: s.players[0].weapon.weapon_slot = 9; break;
        case 4: s.players[1].player_id = 0; break;
        case 5:
            if (s.duel.has_value()) s.duel->phase = static_cast<DuelPhase>(9);
            break;
        case 6:
            if (s.duel.has_value()) s.duel->last_result.reason = static_cast<DuelEndReason>(4);
            break;
        default: break;
    }
}

// One stream goes through three rings. The full ring gives the expected bytes, the compact one is
// encoded over and stored to in separate steps, and the combined one does both in one call. After
// every step the compact ring must answer as the full one does, and the combined ring must hold
// the same baseline and tick as the compact one.
TEST(CompactSnapshotRing, StreamEncodesAsOverTheFullRing) {
    test::SnapshotSampler sampler(4242);
    auto full = std::make_unique<SnapshotRing>();
    auto compact = std::make_unique<CompactSnapshotRing>();
    auto combined = std::make_unique<CompactSnapshotRing>();  // filled by encode_and_store
    ServerSnapshot current = sampler.snapshot();
    std::uint64_t acknowledged = 0;
    int delta_coded = 0;
    // The first sequence is 2 because the pick of a late acknowledgement draws from sequence - 1
    // values. At 2 that is one value, giving acknowledgement 1, which was never stored; at 1 the
    // range would be empty.
    for (std::uint64_t sequence = 2; sequence <= 4000; ++sequence) {
        sampler.advance(current);
        if (sampler.chance(2)) current.generation += 1;
        // Only the copy is spoiled. The damage would otherwise stay in current and carry over into
        // every later snapshot.
        ServerSnapshot sent = current;
        spoil(sampler, sent);
        // Acknowledgements a few snapshots late, sometimes long gone from the
        // ring, sometimes not sent yet, sometimes none.
        const std::uint64_t pick = sampler.below(20);
        // At sequence 1000 this gives 994 to 999, pick 12 gives 850, whose slot was taken again at
        // 978, and pick 13 gives 1003. Picks 15 to 19 change nothing, so the last acknowledgement
        // grows older, as it does when packets are lost.
        if (pick < 12) acknowledged = sequence - 1 - sampler.below(std::min<std::uint64_t>(sequence - 1, 6));
        else if (pick == 12) acknowledged = sequence > 200 ? sequence - 150 : 0;
        else if (pick == 13) acknowledged = sequence + 3;
        else if (pick == 14) acknowledged = 0;
        const std::uint64_t base = sampler.below(3);
        const std::vector<GameEvent> events =
            cue_events(sent.tick, sent.generation, base, static_cast<std::size_t>(sampler.below(8)));

        // The counters start at 9 and not at 0, so an encoder that failed to write a count of zero
        // would show.
        std::uint64_t want_written = 9;
        // All the encodings over full and compact come before the stores below, because a store
        // may take the slot of the very baseline they are coded against.
        const Bytes want = encode_server_snapshot(sent, acknowledged, *full, base, events, want_written);
        std::uint64_t got_written = 9;
        const Bytes got = encode_server_snapshot(sent, acknowledged, *compact, base, events, got_written);
        ASSERT_EQ(got, want) << "sequence " << sequence;
        ASSERT_EQ(got_written, want_written) << "sequence " << sequence;
        SnapshotPayloadBuffer buffer;
        std::uint64_t into_written = 9;
        const ByteView into = encode_server_snapshot(sent, acknowledged, *compact, base, events, into_written, buffer);
        // The view is compared now because encode_and_store_server_snapshot writes into the same
        // buffer further down.
        ASSERT_EQ(Bytes(into.begin(), into.end()), want) << "sequence " << sequence;
        ASSERT_EQ(into_written, want_written);
        // Bytes 8 and 9 name the baseline, and both are zero when the default one was used. Byte 8
        // alone would not do: it is zero for baseline 256 too. A refused snapshot gives an empty
        // payload, hence the check before the bytes are read.
        if (!want.empty() && want[8] + want[9] != 0) ++delta_coded;

        // Stored out of order now and then (a slot's older sequence).
        const std::uint64_t stored_under = sampler.chance(3) ? sequence + 128 : sequence;
        // Sequence + 128 falls in the same slot as sequence. If snapshot 1000 is stored under
        // 1128, a later acknowledgement of 1000 finds its slot filled by another sequence and must
        // be treated as missing.
        full->store(stored_under, sent);
        compact->store(stored_under, sent);
        std::uint64_t combined_written = 9;
        const ByteView stored_payload = encode_and_store_server_snapshot(
            sent, stored_under, acknowledged, *combined, base, events, combined_written, buffer);
        ASSERT_EQ(Bytes(stored_payload.begin(), stored_payload.end()), want) << "sequence " << sequence;
        ASSERT_EQ(combined_written, want_written);
        // The baselines are compared as raw bytes, since the next delta is coded against them: a
        // difference here would come out in a later payload, far from its cause.
        ASSERT_EQ(std::memcmp(combined->baseline(stored_under), compact->baseline(stored_under),
                              sizeof(WireBaseline)),
                  0);
        ASSERT_EQ(combined->tick_of(stored_under), compact->tick_of(stored_under));
        ASSERT_NE(combined->find_newest(stored_under), nullptr);

        // These cover a hit and several kinds of miss. Sequence itself is absent when the snapshot
        // went in under sequence + 128, and 0 stands for no acknowledgement.
        for (std::uint64_t asked : {acknowledged, sequence, sequence - 1, stored_under, std::uint64_t{0}}) {
            const ServerSnapshot* found = full->find(asked);
            ASSERT_EQ(compact->contains(asked), found != nullptr) << asked;
            const std::optional<std::uint64_t> tick = compact->tick_of(asked);
            ASSERT_EQ(tick.has_value(), found != nullptr);
            if (found != nullptr) {
                ASSERT_EQ(*tick, found->tick);
                // The echo carries what the full record's duel state says.
                const DuelEcho* echo = compact->echo(asked);
                ASSERT_NE(echo, nullptr);
                ASSERT_EQ(echo->present, found->duel.has_value());
                if (found->duel) {
                    ASSERT_EQ(echo->phase, found->duel->phase);
                    ASSERT_EQ(echo->round, found->duel->round);
                    ASSERT_EQ(echo->map_generation, found->duel->map_generation);
                    ASSERT_EQ(echo->map_changes, found->duel->map_changes);
                } else {
                    // Without a duel state the echo must equal a fresh one, so nothing may stay
                    // behind from the snapshot that held the slot before.
                    ASSERT_EQ(*echo, DuelEcho{});
                }
            } else {
                ASSERT_EQ(compact->echo(asked), nullptr);
            }
        }
        const ServerSnapshot* newest = compact->find_newest(stored_under);
        ASSERT_NE(newest, nullptr);
        ASSERT_TRUE(same_bits(*newest, *full->find(stored_under)));
        // same_bits sees only what the wire form carries and the duel state, so contact is
        // compared by itself, against the snapshot that was sent.
        ASSERT_EQ(newest->players[0].movement.contact, sent.players[0].movement.contact) << "kept whole";
    }
    // Without this floor the test could pass with every snapshot coded against the default
    // baseline. The loop makes 3999 snapshots, so more than half must name a real one.
    EXPECT_GT(delta_coded, 2000) << "most snapshots should be delta-coded";
}

// The ring answers contains, echo, tick_of and baseline for each slot it holds, but find_newest
// only for the last snapshot stored. Storing 6 therefore ends find_newest(5) while contains(5)
// stays true.
TEST(CompactSnapshotRing, OnlyTheNewestIsKeptWholeAndClearForgetsEverything) {
    auto ring = std::make_unique<CompactSnapshotRing>();
    ServerSnapshot a = test::SnapshotSampler::typical();
    ServerSnapshot b = test::SnapshotSampler::worst_case();
    b.tick = 777;
    ring->store(5, a);
    ASSERT_NE(ring->find_newest(5), nullptr);
    EXPECT_EQ(*ring->find_newest(5)->duel, *a.duel);
    ring->store(6, b);
    EXPECT_EQ(ring->find_newest(5), nullptr);
    EXPECT_TRUE(ring->contains(5));
    ASSERT_NE(ring->find_newest(6), nullptr);
    EXPECT_EQ(ring->find_newest(6)->tick, 777u);
    b.duel->map = "changed after storing";  // the kept snapshot is a copy
    EXPECT_NE(ring->find_newest(6)->duel->map, b.duel->map);
    // 134 is 6 + 128, so it takes the slot of 6, and both lookups of 6 must fail from here on.
    ring->store(134, a);  // slot 6 again
    EXPECT_FALSE(ring->contains(6));
    EXPECT_EQ(ring->find_newest(6), nullptr);
    EXPECT_NE(ring->find_newest(134), nullptr);

    ring->clear();
    for (std::uint64_t s : {5u, 6u, 134u}) {
        EXPECT_FALSE(ring->contains(s));
        EXPECT_EQ(ring->baseline(s), nullptr);
        EXPECT_EQ(ring->find_newest(s), nullptr);
    }
}

TEST(CompactSnapshotRing, AStoreThatKeepsNothingWholeLeavesTheLookupsAndForgetsTheNewest) {
    auto ring = std::make_unique<CompactSnapshotRing>();
    auto twin = std::make_unique<CompactSnapshotRing>();
    const ServerSnapshot a = test::SnapshotSampler::typical();
    ServerSnapshot b = test::SnapshotSampler::worst_case();
    b.tick = 778;
    ring->store(5, a);
    twin->store(5, a);
    // The last argument false stores the lookups without the whole copy. The twin gets the same
    // snapshot with the copy, and serves as the reference for everything that must not depend on
    // it.
    ring->store(6, b, false);
    twin->store(6, b);
    EXPECT_EQ(ring->find_newest(5), nullptr) << "the older whole copy is not handed out";
    EXPECT_EQ(ring->find_newest(6), nullptr);
    for (std::uint64_t s : {5u, 6u}) {
        ASSERT_TRUE(ring->contains(s));
        EXPECT_EQ(ring->tick_of(s), twin->tick_of(s));
        EXPECT_EQ(*ring->echo(s), *twin->echo(s));
        EXPECT_EQ(std::memcmp(ring->baseline(s), twin->baseline(s), sizeof(WireBaseline)), 0);
    }
    // The coded payloads and the stores after it do not depend on the copy.
    SnapshotPayloadBuffer kept_buffer;
    SnapshotPayloadBuffer plain_buffer;
    std::uint64_t kept_written = 0;
    std::uint64_t plain_written = 0;
    // The events carry b.tick + 1 because the snapshot they go with is moved on by one tick just
    // below.
    const std::vector<GameEvent> events = cue_events(b.tick + 1, b.generation, 3, 2);
    b.tick += 1;
    const ByteView plain =
        encode_and_store_server_snapshot(b, 7, 6, *ring, 3, events, plain_written, plain_buffer, false);
    // Each call has its own buffer, so both views are still good when they are compared.
    const ByteView kept = encode_and_store_server_snapshot(b, 7, 6, *twin, 3, events, kept_written, kept_buffer);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), Bytes(kept.begin(), kept.end()));
    EXPECT_EQ(plain_written, kept_written);
    EXPECT_EQ(ring->find_newest(7), nullptr);
    ASSERT_NE(twin->find_newest(7), nullptr);
    // Skipping the copy has no lasting effect: the next ordinary store is kept whole again.
    ring->store(8, a);
    ASSERT_NE(ring->find_newest(8), nullptr);
    EXPECT_TRUE(same_bits(*ring->find_newest(8), a));
}

TEST(CompactSnapshotRing, EncodeAndStoreCodesAgainstTheBaselineItsSequenceReplaces) {
    // Sequence 168 shares slot 40 with the acknowledged baseline 40: the
    // payload is coded against 40 before 168 takes the slot.
    auto ring = std::make_unique<CompactSnapshotRing>();
    ServerSnapshot snapshot = test::SnapshotSampler::typical();
    ring->store(40, snapshot);
    snapshot.tick += 1;
    SnapshotPayloadBuffer buffer;
    std::uint64_t written = 0;
    const ByteView payload = encode_and_store_server_snapshot(snapshot, 168, 40, *ring, 0, {}, written, buffer);
    ASSERT_FALSE(payload.empty());
    // Had 168 been stored first, baseline 40 would be gone and this byte would be 0.
    EXPECT_EQ(payload[8], 40);
    EXPECT_FALSE(ring->contains(40));
    EXPECT_TRUE(ring->contains(168));
    // A snapshot the encoder refuses is stored all the same, as unusable.
    snapshot.duel->phase = static_cast<DuelPhase>(8);
    EXPECT_TRUE(encode_and_store_server_snapshot(snapshot, 169, 168, *ring, 0, {}, written, buffer).empty());
    ASSERT_TRUE(ring->contains(169));
    // The slot is taken even though nothing could be encoded, so baseline gives a record, and its
    // usable flag tells the encoder to pass it over.
    EXPECT_EQ(ring->baseline(169)->usable, 0);
    // The phase has to be valid again, or the encoder would refuse snapshot 170 for its own sake
    // and there would be no byte 8 to read.
    snapshot.duel->phase = DuelPhase::Fight;
    const ByteView next = encode_and_store_server_snapshot(snapshot, 170, 169, *ring, 0, {}, written, buffer);
    EXPECT_EQ(next[8], 0) << "an unusable baseline gives way to the default";
}

TEST(CompactSnapshotRing, SequenceZeroIsNeverFound) {
    auto ring = std::make_unique<CompactSnapshotRing>();
    EXPECT_FALSE(ring->contains(0));
    // Sequences 0 and 128 share a slot. Storing 0 must make neither of them found, and before the
    // store an empty slot must not pass for sequence 0.
    ring->store(0, test::SnapshotSampler::typical());
    EXPECT_FALSE(ring->contains(0));
    EXPECT_FALSE(ring->tick_of(0).has_value());
    EXPECT_EQ(ring->find_newest(0), nullptr);
    EXPECT_FALSE(ring->contains(128));
}

TEST(CompactSnapshotRing, EncodingIntoABufferAllocatesNothingAndNamesItsBaseline) {
    auto ring = std::make_unique<CompactSnapshotRing>();
    ServerSnapshot snapshot = test::SnapshotSampler::typical();
    ring->store(40, snapshot);
    snapshot.tick += 1;
    snapshot.players[0].movement.position.x += 0.05;
    SnapshotPayloadBuffer buffer;
    std::uint64_t written = 0;
    const ByteView payload = encode_server_snapshot(snapshot, 40, *ring, 0, {}, written, buffer);
    ASSERT_FALSE(payload.empty());
    // The payload starts at the start of the caller's buffer, so the view holds only until the
    // buffer is written again, as the next call does.
    EXPECT_EQ(payload.data(), buffer.data());
    EXPECT_EQ(payload[8], 40);
    // Against a sequence the ring does not hold: the default baseline.
    const ByteView full = encode_server_snapshot(snapshot, 41, *ring, 0, {}, written, buffer);
    EXPECT_EQ(full[8], 0);
    // A duel state with an impossible phase gives an empty view.
    snapshot.duel->phase = static_cast<DuelPhase>(8);
    // Baseline 40 is still in the ring and worked above, so the empty view comes from the phase
    // alone.
    EXPECT_TRUE(encode_server_snapshot(snapshot, 40, *ring, 0, {}, written, buffer).empty());
}

TEST(FrameForShot, CompactRingFindsTheSameTicks) {
    auto history = std::make_unique<HitboxHistory>();
    auto full = std::make_unique<SnapshotRing>();
    auto compact = std::make_unique<CompactSnapshotRing>();
    HitboxFrame frame;
    frame.seats[0].player_id = 7;
    frame.seats[0].valid = 1;
    for (std::uint64_t tick = 90; tick < 100; ++tick) {
        ServerSnapshot s;
        s.tick = tick;
        // Ticks 90 to 99 go in under sequences 10 to 19, and x equals the tick, so the position in
        // a returned frame tells which ticks it was made from.
        full->store(tick - 80, s);
        compact->store(tick - 80, s);
        frame.seats[0].movement.position.x = static_cast<double>(tick);
        history->store(tick, frame);
    }
    // The present frame reads 100, a value no stored frame has, so a result taken from it can be
    // told from a rewound one.
    frame.seats[0].movement.position.x = 100.0;
    // The capture must exist before the first call, since the count of logged lines is checked at
    // the end.
    test::DebugCapture capture;
    // Sequences 16 and 14 hold ticks 96 and 94, 19 and 18 hold 99 and 98. Sequence 3 was never
    // stored, so the third shot is the one with a missing reference.
    for (const ShotRewind& shot : {ShotRewind{95, 16'384, 16, 14}, ShotRewind{98, 0, 19, 18},
                                   ShotRewind{95, 0, 16, 3}, ShotRewind{95, 0, 16, 14}}) {
        for (bool off : {false, true}) {
            std::uint64_t missing_full = 0;
            std::uint64_t missing_compact = 0;
            const HitboxFrame want = frame_for_shot(*history, 100, shot, *full, frame, off, missing_full);
            const HitboxFrame got = frame_for_shot(*history, 100, shot, *compact, frame, off, missing_compact);
            EXPECT_EQ(got.seats[0].movement.position.x, want.seats[0].movement.position.x);
            EXPECT_EQ(missing_compact, missing_full);
        }
    }
    // Both forms logged the one missing reference alike.
    EXPECT_EQ(capture.lines().size(), 2u);
}

}  // namespace
}  // namespace qz::net
