// The server's snapshot codec end to end: randomised round trips against
// random baselines through a sender's and a receiver's SnapshotRing, a
// simulated stream with acknowledgements, and the baseline rules as the
// room step meets them.
#include "net/snapshot_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/snapshot_wire.h"
#include "tests/support/snapshot_compare.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

// Reads the eight bytes at offset 8, where the payload names the sequence it was coded against; 0
// means the default snapshot. The copy goes through memcpy because a byte buffer gives no
// alignment promise for a 64-bit load. The payload must hold at least 16 bytes, since nothing here
// checks its length.
std::uint64_t header_baseline(const Bytes& payload) {
    std::uint64_t v = 0;
    std::memcpy(&v, payload.data() + 8, 8);
    return v;
}

// Counts the fields marked as changed, over both seats, by adding the set bits of the two 64-bit
// halves of the mask. Byte order does not matter to a count. The payload must hold at least 46
// bytes, and one that carries events would put other bytes at this offset.
std::uint64_t header_mask_bits(const Bytes& payload) {
    // With an empty event block the mask sits at 30.
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, payload.data() + 30, 8);
    std::memcpy(&high, payload.data() + 38, 8);
    return static_cast<std::uint64_t>(__builtin_popcountll(low) + __builtin_popcountll(high));
}

// Brute force: the bytes the delta of `current` against `baseline` must
// carry, field by field, with floats compared as numbers.
std::size_t expected_field_bytes(const ServerSnapshot& current, const ServerSnapshot& baseline) {
    // Counts field data only: the header, the mask and the duel block are left to the caller. If
    // all 40 fields of a seat differ, it contributes 209 bytes, so the sum lies between 0 and 418.
    std::size_t bytes = 0;
    for (int seat = 0; seat < 2; ++seat) {
        const PlayerState& a = current.players[seat];
        const PlayerState& b = baseline.players[seat];
        const sim::MovementState& m = a.movement;
        const sim::MovementState& n = b.movement;
        const WeaponWireState& v = a.weapon;
        const WeaponWireState& w = b.weapon;
        // Unchanged fields cost nothing here because their cleared mask bit already tells the
        // receiver to keep the baseline's value.
        const auto add = [&bytes](bool differs, std::size_t width) { bytes += differs ? width : 0; };
        add(a.player_id != b.player_id, 8);
        // Twenty doubles, eight bytes each. Their order has no effect on the sum, so a swapped
        // pair would not show here; the per-field cases further down pin the order.
        for (const auto& [x, y] : {std::pair{m.position.x, n.position.x}, {m.position.y, n.position.y},
                                   {m.position.z, n.position.z}, {m.velocity.x, n.velocity.x},
                                   {m.velocity.y, n.velocity.y}, {m.velocity.z, n.velocity.z}, {m.yaw, n.yaw},
                                   {m.pitch, n.pitch}, {m.crouch, n.crouch}, {m.jump_start_y, n.jump_start_y},
                                   {m.apex_y, n.apex_y}, {m.since_landing, n.since_landing},
                                   {m.land_slow, n.land_slow}, {m.tag_time, n.tag_time},
                                   {m.rope_distance, n.rope_distance}, {m.rope_offset.x, n.rope_offset.x},
                                   {m.rope_offset.y, n.rope_offset.y}, {m.rope_offset.z, n.rope_offset.z},
                                   {m.rope_speed, n.rope_speed}, {m.rope_offset_speed, n.rope_offset_speed}}) {
            // Equality by value, not by bits: -0.0 against 0.0 counts as unchanged and adds
            // nothing, though the bit patterns differ. A NaN would count as changed even against
            // itself.
            add(!(x == y), 8);
        }
        add(m.on_ground != n.on_ground, 1);
        add(m.still_ticks != n.still_ticks, 8);
        add(m.tag_kind != n.tag_kind, 1);
        add(m.in_kill_volume != n.in_kill_volume, 1);
        // Compared after narrowing to the two-byte form that travels, so a difference lost in the
        // narrowing is not expected on the wire.
        add(static_cast<std::int16_t>(m.rope) != static_cast<std::int16_t>(n.rope), 2);
        add(m.rope_ticks != n.rope_ticks, 4);
        add(v.spread_state != w.spread_state, 1);
        add(v.weapon_slot != w.weapon_slot, 1);
        add(v.zoom_level != w.zoom_level, 1);
        add(v.burst_left != w.burst_left, 1);
        for (const auto& [x, y] : {std::pair{v.ammo, w.ammo}, {v.zoom_blend, w.zoom_blend},
                                   {v.reload_ticks, w.reload_ticks}, {v.ready_ticks, w.ready_ticks},
                                   {v.zoom_lock_ticks, w.zoom_lock_ticks}, {v.health, w.health},
                                   {v.armor, w.armor}, {v.shot_age, w.shot_age}}) {
            add(x != y, 2);
        }
        // The slot ammunition is one field with one mask bit: a change in any part of it sends all
        // four bytes.
        add(v.slot_ammo != w.slot_ammo, 4);
    }
    return bytes;
}

// Size of the duel block, which depends on the current snapshot alone: it is sent whole whatever
// the baseline. The fixed part is 129 bytes, each string adds its length and each smoke 17 bytes.
// With a six-letter map, two smokes and the other strings empty that gives 129 + 6 + 34 = 169. A
// snapshot without duel state adds nothing.
std::size_t duel_block_size(const ServerSnapshot& s) {
    if (!s.duel.has_value()) return 0;
    const DuelState& d = *s.duel;
    return 129 + d.last_result.scene.size() + d.last_result.map.size() + d.map.size() + d.next_map.size() +
           d.own_weapon.size() + d.opponent_weapon.size() + 17 * d.smokes.size();
}

// The most important property of the codec: whatever the baseline, the
// receiver rebuilds exactly the snapshot that was sent, and the delta
// carries exactly the fields that differ from the baseline actually used.
TEST(SnapshotCodecRoundTrip, RandomSnapshotsAgainstRandomBaselines) {
    // The fixed seed makes a failing iteration number reproducible, as long as the order of the
    // sampler calls in the loop stays the same.
    test::SnapshotSampler sampler(20260101);
    const std::vector<GameEvent> no_events;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const ServerSnapshot baseline = sampler.snapshot();
        ServerSnapshot current;
        switch (sampler.below(3)) {
            case 0:  // unrelated snapshot
                current = sampler.snapshot();
                // Unrelated content, but the same generation; otherwise the encoder would turn the
                // baseline down and this case would not exercise a delta with many changed fields.
                current.generation = baseline.generation;
                break;
            case 1:  // a few ticks on
                current = baseline;
                for (std::uint64_t n = sampler.below(5); n > 0; --n) sampler.advance(current);
                break;
            default:  // the baseline itself, perhaps of another generation
                current = baseline;
                // Content stays equal while the generation moves on, so the payload must be coded
                // against the default although a delta against the baseline would have been empty.
                if (sampler.chance(30)) current.generation += 1;
                break;
        }

        SnapshotRing sender;
        SnapshotRing receiver;
        // Starts at 1 because sequence 0 stands for no baseline.
        const std::uint64_t stored_under = 1 + sampler.below(400);
        sender.store(stored_under, baseline);
        // The receiver keeps the baseline as it looks after passing through the wire record, while
        // the sender keeps the original. The two rings must still lead to the same result, since a
        // real client can only store what it decoded.
        receiver.store(stored_under, snapshot_from_wire(snapshot_to_wire(baseline)));
        std::uint64_t asked = stored_under;
        if (sampler.chance(10)) asked = 0;
        else if (sampler.chance(10)) asked = stored_under + SnapshotRing::kSize;  // same slot, other sequence

        // A non-zero start shows that the encoder sets the count itself, even with no events to
        // write.
        std::uint64_t written = 7;
        const Bytes payload = encode_server_snapshot(current, asked, sender, 0, no_events, written);
        ASSERT_FALSE(payload.empty());
        EXPECT_EQ(written, 0u);

        // A baseline counts only if the slot holds exactly the sequence asked for and its
        // generation equals the current one. Failing either, the payload must name 0 and be coded
        // against the default snapshot.
        const bool usable = asked == stored_under && baseline.generation == current.generation;
        ASSERT_EQ(header_baseline(payload), usable ? stored_under : 0u) << "iteration " << iteration;
        // One arm is a temporary, so the conditional yields a temporary in both cases, with the
        // baseline copied into it; binding it to a const reference keeps it alive to the end of
        // the iteration.
        const ServerSnapshot& used = usable ? baseline : ServerSnapshot{};
        // The fixed 46 bytes are the 30 before the mask, empty event block included, and the 16 of
        // the mask itself. An exact size catches both a field sent needlessly and one left out.
        EXPECT_EQ(payload.size(), 46 + expected_field_bytes(current, used) + duel_block_size(current))
            << "iteration " << iteration;

        ByteReader reader(payload.data(), payload.size());
        SnapshotEvents events;
        // Three stale entries, so that the later check for an empty list proves the decoder
        // replaces what the caller's list held.
        events.events.resize(3);
        const std::optional<ServerSnapshot> decoded = decode_server_snapshot(reader, receiver, &events);
        ASSERT_TRUE(decoded.has_value()) << "iteration " << iteration;
        EXPECT_EQ(reader.remaining, 0u);
        EXPECT_TRUE(events.events.empty());
        ASSERT_TRUE(test::same_snapshot(*decoded, current)) << "iteration " << iteration;
    }
}

// A stream as a room sends it: the client acknowledges some snapshots late
// or never, the server codes each one against the newest acknowledged
// sequence, generations change, and the client's ring holds what it decoded.
TEST(SnapshotCodecRoundTrip, StreamWithLostPacketsLateAcksAndGenerationChanges) {
    test::SnapshotSampler sampler(77);
    SnapshotRing server;
    SnapshotRing client;
    ServerSnapshot current = sampler.snapshot();
    // Until the first acknowledgement the server asks for baseline 0, so the stream opens with
    // snapshots coded against the default.
    std::uint64_t acknowledged = 0;
    std::vector<std::uint64_t> in_flight;
    int delta_coded = 0;
    for (std::uint64_t sequence = 1; sequence <= 2000; ++sequence) {
        sampler.advance(current);
        if (sampler.chance(2)) current.generation += 1;

        std::uint64_t written = 0;
        const Bytes payload = encode_server_snapshot(current, acknowledged, server, 0, {}, written);
        // Stored after encoding and before the loss is decided: the server cannot tell which
        // packets arrive, so it keeps lost ones too. They are harmless as baselines because their
        // sequences are never acknowledged.
        server.store(sequence, current);
        if (header_baseline(payload) != 0) ++delta_coded;

        if (sampler.chance(15)) continue;  // lost on the way
        ByteReader reader(payload.data(), payload.size());
        const std::optional<ServerSnapshot> decoded = decode_server_snapshot(reader, client);
        ASSERT_TRUE(decoded.has_value()) << "sequence " << sequence;
        ASSERT_TRUE(test::same_snapshot(*decoded, current)) << "sequence " << sequence;
        // The client stores its own decoded copy, not the server's snapshot, so an error in one
        // decode would carry into later deltas instead of being hidden.
        client.store(sequence, *decoded);
        // Only decoded sequences are queued for acknowledgement, so every baseline the server may
        // name has been stored by the client first.
        in_flight.push_back(sequence);
        // Acknowledgements arrive a few snapshots late.
        while (in_flight.size() > 3 || (!in_flight.empty() && sampler.chance(30))) {
            // Sequences are queued in rising order and the newest acknowledgement wins, so the
            // baseline never moves backwards. At most three stay unacknowledged after this loop,
            // and one released here serves the next sequence at the earliest.
            acknowledged = std::max(acknowledged, in_flight.front());
            in_flight.erase(in_flight.begin());
        }
    }
    // Guards against a codec that passes every comparison by always falling back to the default.
    // The bound leaves room for the opening snapshots and for those after each generation change,
    // which have no usable baseline until one of the new generation is acknowledged.
    EXPECT_GT(delta_coded, 1000) << "most snapshots should be delta-coded";
}

// Sequences 5 and 133 lie 128 apart and share a ring slot. The stored sequence has to be compared
// as well as the slot, or a request for 5 would be coded against 133 while the payload named 5.
TEST(SnapshotCodec, RequestForASequenceWhoseSlotHoldsAnotherOneUsesTheDefault) {
    SnapshotRing ring;
    ServerSnapshot stored = test::SnapshotSampler::typical();
    ring.store(133, stored);
    std::uint64_t written = 0;
    const Bytes against_5 = encode_server_snapshot(stored, 5, ring, 0, {}, written);
    EXPECT_EQ(header_baseline(against_5), 0u);
    // One seat has 40 mask bits, so more than 40 set means that fields of both seats differ from
    // the default.
    EXPECT_GT(header_mask_bits(against_5), 40u) << "coded against the default snapshot";
    const Bytes against_133 = encode_server_snapshot(stored, 133, ring, 0, {}, written);
    EXPECT_EQ(header_baseline(against_133), 133u);
    EXPECT_EQ(header_mask_bits(against_133), 0u);
}

// The encoder falls back quietly, while the decoder has to refuse: once a payload names a
// baseline, the bytes make sense only against that one, and the client's snapshot 10 belongs to
// generation 3.
TEST(SnapshotCodec, BaselineOfAnotherGenerationIsIgnoredByTheEncoderAndRefusedByTheDecoder) {
    SnapshotRing server;
    ServerSnapshot old = test::SnapshotSampler::typical();
    old.generation = 3;
    server.store(10, old);
    ServerSnapshot next = old;
    next.generation = 4;
    std::uint64_t written = 0;
    const Bytes payload = encode_server_snapshot(next, 10, server, 0, {}, written);
    EXPECT_EQ(header_baseline(payload), 0u);

    // A payload that names the old-generation baseline anyway.
    server.store(10, ServerSnapshot{next});
    // Sequence 10 on the server now holds generation 4, so the encoder accepts it, and the payload
    // names a sequence the client also has, but with other content.
    Bytes named = encode_server_snapshot(next, 10, server, 0, {}, written);
    ASSERT_EQ(header_baseline(named), 10u);
    SnapshotRing client;
    client.store(10, old);
    ByteReader reader(named.data(), named.size());
    EXPECT_FALSE(decode_server_snapshot(reader, client).has_value());
    EXPECT_EQ(reader.remaining, named.size()) << "a refusal leaves the reader where it was";
}

TEST(SnapshotCodec, EventsGoInAfterTheBaseAndComeBackWhole) {
    std::vector<GameEvent> events;
    for (std::uint64_t i = 0; i < 8; ++i) {
        GameEvent e;
        // Sequences run from 41 to 48, directly after the base of 40 passed to the encoder below.
        e.sequence = 41 + i;
        e.start_tick = 900 + i;
        e.generation = 2;
        if (i % 2 == 0) {
            ShotEvent shot;
            shot.shot_id = 5;
            shot.shooter_seat = 1;
            shot.weapon_slot = 1;
            shot.direction = {0, 0, -1};
            shot.has_impact = true;
            e.body = shot;
            e.end_tick = e.start_tick + 32;
        } else {
            e.body = PhaseEvent{static_cast<std::uint8_t>(i % 8)};
        }
        events.push_back(e);
    }
    ServerSnapshot snapshot = test::SnapshotSampler::typical();
    snapshot.tick = 1000;
    snapshot.generation = 2;
    SnapshotRing ring;
    std::uint64_t written = 0;
    const Bytes payload = encode_server_snapshot(snapshot, 0, ring, 40, events, written);
    // Six of the eight events travel; the count tells the caller how far it got, here up to
    // sequence 46, so 47 and 48 remain to be sent.
    EXPECT_EQ(written, 6u);
    EXPECT_LE(payload.size(), kSnapshotPayloadWithEventsMax);

    ByteReader reader(payload.data(), payload.size());
    SnapshotEvents received;
    // A value the payload does not contain, to show that the decoder overwrites the base.
    received.base_sequence = 99;
    ASSERT_TRUE(decode_server_snapshot(reader, ring, &received).has_value());
    EXPECT_EQ(received.base_sequence, 40u);
    ASSERT_EQ(received.events.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(received.events[i], events[i]) << i;

    // Events that do not follow the base go nowhere; the snapshot still does.
    const Bytes gap = encode_server_snapshot(snapshot, 0, ring, 45, events, written);
    // With base 45 the next event would have to be 46, but the list starts at 41. The encoder does
    // not search further along for 46, so a caller must pass a list that begins right after its
    // base.
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(gap.empty());
}

// Event 1 goes out, event 2 is invalid, and event 3, though valid, must wait: sent without event 2
// it would leave a gap in sequences that have to follow one another.
TEST(SnapshotCodec, EventTheReceiverWouldRefuseHoldsBackItselfAndWhatFollows) {
    std::vector<GameEvent> events(3);
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].sequence = 1 + i;
        events[i].start_tick = 10;
        events[i].body = PauseEvent{1};
    }
    events[1].body = DamageEvent{1, 1, 1, 0, 100, 0, {}, {}};  // victim is the attacker
    ServerSnapshot snapshot;
    snapshot.tick = 10;
    SnapshotRing ring;
    std::uint64_t written = 0;
    encode_server_snapshot(snapshot, 0, ring, 0, events, written);
    EXPECT_EQ(written, 1u);
}

// An empty payload is how the encoder reports a snapshot it cannot code, and the event count is
// reset from 3 to 0 so that a caller does not take any event as sent.
TEST(SnapshotCodec, DuelStateWithImpossiblePhaseGivesAnEmptyPayload) {
    ServerSnapshot snapshot = test::SnapshotSampler::typical();
    snapshot.duel->phase = static_cast<DuelPhase>(8);
    SnapshotRing ring;
    std::uint64_t written = 3;
    EXPECT_TRUE(encode_server_snapshot(snapshot, 0, ring, 0, {}, written).empty());
    EXPECT_EQ(written, 0u);
}

// The decoder starts at the reader's current position, here past three foreign bytes, and on
// success consumes everything up to the end.
TEST(SnapshotCodec, DecoderReadsTheRestOfTheReaderOnly) {
    ServerSnapshot snapshot = test::SnapshotSampler::typical();
    SnapshotRing ring;
    std::uint64_t written = 0;
    const Bytes payload = encode_server_snapshot(snapshot, 0, ring, 0, {}, written);
    Bytes datagram = {0xEE, 0xEE, 0xEE};
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    ByteReader reader(datagram.data(), datagram.size());
    reader.advance(3);
    SnapshotEvents events;
    events.base_sequence = 5;
    ASSERT_TRUE(decode_server_snapshot(reader, ring, &events).has_value());
    EXPECT_EQ(reader.remaining, 0u);
    EXPECT_EQ(events.base_sequence, 0u);

    ByteReader broken(datagram.data(), datagram.size() - 1);
    broken.advance(3);
    events.base_sequence = 5;
    EXPECT_FALSE(decode_server_snapshot(broken, ring, &events).has_value());
    // One byte was cut off and three were skipped, hence size minus 4: the failed decode consumed
    // nothing.
    EXPECT_EQ(broken.remaining, datagram.size() - 4);
    EXPECT_EQ(events.base_sequence, 5u) << "a refusal leaves the events as they were";
}

// The server's ring keeps the NaN while the client's holds 0.0, and from sequence 2 on each
// snapshot is coded against the previous one. The decoded yaw must stay 0.0 through all five, so
// the differing stored copies must not disturb later deltas.
TEST(SnapshotCodec, NonFinitePlayerFieldIsSentAsZeroSoEverySnapshotStillDecodes) {
    SnapshotRing server;
    SnapshotRing client;
    ServerSnapshot snapshot = test::SnapshotSampler::typical();
    snapshot.players[0].movement.yaw = std::nan("");
    for (std::uint64_t sequence = 1; sequence <= 5; ++sequence) {
        snapshot.tick += 1;
        std::uint64_t written = 0;
        const Bytes payload = encode_server_snapshot(snapshot, sequence - 1, server, 0, {}, written);
        server.store(sequence, snapshot);
        ByteReader reader(payload.data(), payload.size());
        const std::optional<ServerSnapshot> decoded = decode_server_snapshot(reader, client);
        ASSERT_TRUE(decoded.has_value()) << sequence;
        EXPECT_EQ(decoded->players[0].movement.yaw, 0.0);
        client.store(sequence, *decoded);
    }
}

TEST(FetchBaseline, FillsFromTheRingOrLeavesTheRecordAsItWas) {
    SnapshotRing ring;
    ServerSnapshot stored;
    stored.tick = 77;
    stored.players[0].player_id = 3;
    ring.store(9, stored);
    WireSnapshot out;
    wire_default_snapshot(&out);
    out.tick = 1;
    // The tick of 1 set just above is a marker: a failed fetch must leave it, since the caller
    // goes on with the record it prepared. Sequence 10 was never stored, and 0 never names a
    // baseline.
    EXPECT_FALSE(fetch_baseline(&ring, 10, &out));
    EXPECT_EQ(out.tick, 1u);
    EXPECT_FALSE(fetch_baseline(&ring, 0, &out));
    EXPECT_TRUE(fetch_baseline(&ring, 9, &out));
    EXPECT_EQ(out.tick, 77u);
    EXPECT_EQ(out.players[0].player_id, 3u);
}

}  // namespace
}  // namespace qz::net

namespace qz::net {
namespace {

// Each replicated field, set on its own, travels under its own mask bit in
// its own width: the field order and widths of the wire, checked against
// the record fields one by one (so a swapped pair of fields shows).
struct FieldCase {
    // Position within one seat's 40 bits, from 0 to 39; the second seat's bits follow at an offset
    // of 40.
    unsigned bit;
    // Bytes the field takes in the payload when its bit is set.
    std::size_t width;
    // Changes exactly one field, to a value other than the baseline's. A plain function pointer is
    // enough because the lambdas capture nothing.
    void (*set)(PlayerState&);
    // Label for failure messages and the source of the test's name, so it must be unique in the
    // table. It need not equal the member's name: landing_slow sets land_slow.
    const char* name;
};

// One row for each of a seat's 40 bits, in wire order. A setter that wrote the value already in
// the baseline would set no bit and leave the payload at 46 bytes; on_ground is therefore set to 0
// where the other rows use non-zero values.
const FieldCase kFieldCases[] = {
    {0, 8, [](PlayerState& p) { p.player_id = 77; }, "player_id"},
    {1, 8, [](PlayerState& p) { p.movement.position.x = 1; }, "position.x"},
    {2, 8, [](PlayerState& p) { p.movement.position.y = 1; }, "position.y"},
    {3, 8, [](PlayerState& p) { p.movement.position.z = 1; }, "position.z"},
    {4, 8, [](PlayerState& p) { p.movement.velocity.x = 1; }, "velocity.x"},
    {5, 8, [](PlayerState& p) { p.movement.velocity.y = 1; }, "velocity.y"},
    {6, 8, [](PlayerState& p) { p.movement.velocity.z = 1; }, "velocity.z"},
    {7, 8, [](PlayerState& p) { p.movement.yaw = 1; }, "yaw"},
    {8, 8, [](PlayerState& p) { p.movement.pitch = 1; }, "pitch"},
    {9, 8, [](PlayerState& p) { p.movement.crouch = 1; }, "crouch"},
    {10, 1, [](PlayerState& p) { p.movement.on_ground = 0; }, "on_ground"},
    {11, 8, [](PlayerState& p) { p.movement.still_ticks = 1; }, "still_ticks"},
    {12, 8, [](PlayerState& p) { p.movement.jump_start_y = 1; }, "jump_start_y"},
    {13, 8, [](PlayerState& p) { p.movement.apex_y = 1; }, "apex_y"},
    {14, 8, [](PlayerState& p) { p.movement.since_landing = 1; }, "since_landing"},
    {15, 8, [](PlayerState& p) { p.movement.land_slow = 1; }, "landing_slow"},
    {16, 1, [](PlayerState& p) { p.movement.tag_kind = 2; }, "tag_kind"},
    {17, 8, [](PlayerState& p) { p.movement.tag_time = 1; }, "tag_time"},
    {18, 1, [](PlayerState& p) { p.movement.in_kill_volume = 1; }, "in_kill_volume"},
    {19, 2, [](PlayerState& p) { p.movement.rope = 3; }, "rope"},
    {20, 8, [](PlayerState& p) { p.movement.rope_distance = 1; }, "rope_distance"},
    {21, 4, [](PlayerState& p) { p.movement.rope_ticks = 1; }, "rope_ticks"},
    {22, 8, [](PlayerState& p) { p.movement.rope_offset.x = 1; }, "rope_offset.x"},
    {23, 8, [](PlayerState& p) { p.movement.rope_offset.y = 1; }, "rope_offset.y"},
    {24, 8, [](PlayerState& p) { p.movement.rope_offset.z = 1; }, "rope_offset.z"},
    {25, 8, [](PlayerState& p) { p.movement.rope_speed = 1; }, "rope_speed"},
    {26, 8, [](PlayerState& p) { p.movement.rope_offset_speed = 1; }, "rope_convergence"},
    {27, 1, [](PlayerState& p) { p.weapon.spread_state = 1; }, "spread_state"},
    {28, 1, [](PlayerState& p) { p.weapon.weapon_slot = 1; }, "weapon_slot"},
    {29, 1, [](PlayerState& p) { p.weapon.zoom_level = 1; }, "zoom_level"},
    {30, 1, [](PlayerState& p) { p.weapon.burst_left = 1; }, "burst_left"},
    {31, 2, [](PlayerState& p) { p.weapon.ammo = 1; }, "ammo"},
    {32, 2, [](PlayerState& p) { p.weapon.zoom_blend = 1; }, "zoom_blend"},
    {33, 2, [](PlayerState& p) { p.weapon.reload_ticks = 1; }, "reload_ticks"},
    {34, 2, [](PlayerState& p) { p.weapon.ready_ticks = 1; }, "ready_ticks"},
    {35, 2, [](PlayerState& p) { p.weapon.zoom_lock_ticks = 1; }, "zoom_lock_ticks"},
    {36, 2, [](PlayerState& p) { p.weapon.health = 1; }, "health"},
    {37, 2, [](PlayerState& p) { p.weapon.armor = 1; }, "armor"},
    {38, 4, [](PlayerState& p) { p.weapon.slot_ammo = 1; }, "slot_ammo"},
    {39, 2, [](PlayerState& p) { p.weapon.shot_age = 1; }, "shot_age"},
};

class SnapshotField : public ::testing::TestWithParam<FieldCase> {};

// Stores a baseline, changes one field of one seat and expects exactly one mask bit and that
// field's bytes. Decoding against the same ring then shows that the value lands in the right
// member and that the rest comes from the baseline.
TEST_P(SnapshotField, OwnsItsMaskBitAndWidth) {
    const FieldCase c = GetParam();
    for (unsigned seat = 0; seat < 2; ++seat) {
        ServerSnapshot baseline;
        baseline.players[seat].player_id = 5;
        SnapshotRing ring;
        ring.store(1, baseline);
        ServerSnapshot current = baseline;
        c.set(current.players[seat]);
        std::uint64_t written = 0;
        const Bytes payload = encode_server_snapshot(current, 1, ring, 0, {}, written);
        ASSERT_EQ(payload.size(), 46u + c.width) << c.name;
        std::uint64_t mask[2];
        std::memcpy(mask, payload.data() + 30, 16);
        // The mask spans two words, and the second seat crosses the boundary: its bit 23 is 63,
        // the top of word 0, and its bit 24 is 64, the lowest of word 1.
        const unsigned bit = 40 * seat + c.bit;
        EXPECT_EQ(mask[bit / 64], std::uint64_t{1} << (bit % 64)) << c.name << " seat " << seat;
        // The other word must be zero, so a field that also raised a bit there would fail.
        EXPECT_EQ(mask[1 - bit / 64], 0u) << c.name << " seat " << seat;
        ByteReader reader(payload.data(), payload.size());
        const std::optional<ServerSnapshot> decoded = decode_server_snapshot(reader, ring);
        ASSERT_TRUE(decoded.has_value()) << c.name;
        EXPECT_TRUE(test::same_snapshot(*decoded, current)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, SnapshotField, ::testing::ValuesIn(kFieldCases),
                         [](const ::testing::TestParamInfo<FieldCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 // GoogleTest accepts only letters, digits and underscores in
                                 // parameter names, so position.x is registered as position_x.
                                 if (ch == '.') ch = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace qz::net
