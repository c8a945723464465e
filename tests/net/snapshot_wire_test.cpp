/*
 * Checks the conversion between ServerSnapshot and its fixed-size wire record by sending values
 * through snapshot_to_wire and back through snapshot_from_wire. Narrowed fields, cut strings and
 * fields left off the wire come back changed in a defined way, and the other samples must return
 * equal. The reader has two forms, one returning a new snapshot and one writing into an existing
 * one; the second must leave nothing behind from the record's earlier contents.
 */
#include "net/snapshot_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/snapshot_compare.h"
#include "tests/support/snapshot_samples.h"

namespace qz::net {
namespace {

TEST(SnapshotWire, RopeTravelsAsItsLowSixteenBitsSignExtended) {
    struct Case {
        std::int32_t sent;
        std::int32_t received;
    };
    // 40'000 is above the signed 16-bit maximum and comes back as 40'000 - 65'536 = -25'536.
    // -32'769 has the low bits 0x7FFF, so it turns into 32'767. Values within the signed 16-bit
    // range are unchanged.
    for (const Case c : {Case{40'000, -25'536}, Case{-1, -1}, Case{32'767, 32'767}, Case{65'536 + 3, 3},
                         Case{-32'769, 32'767}}) {
        ServerSnapshot s;
        s.players[1].player_id = 9;
        s.players[1].movement.rope = c.sent;
        EXPECT_EQ(snapshot_from_wire(snapshot_to_wire(s)).players[1].movement.rope, c.received) << c.sent;
    }
}

TEST(SnapshotWire, ContactFieldsAreNotReplicated) {
    ServerSnapshot s;
    s.players[0].player_id = 1;
    s.players[0].movement.contact = 1;
    s.players[0].movement.contact_normal = {0, 1, 0};
    const ServerSnapshot back = snapshot_from_wire(snapshot_to_wire(s));
    EXPECT_EQ(back.players[0].movement.contact, 0);
    EXPECT_EQ(back.players[0].movement.contact_normal, (sim::Vec3{}));
    // Also into a record that holds them: the conversion writes them too.
    ServerSnapshot reused = s;
    snapshot_from_wire(snapshot_to_wire(ServerSnapshot{}), reused);
    EXPECT_EQ(reused.players[0].movement.contact, 0);
    EXPECT_EQ(reused.players[0].movement.contact_normal, (sim::Vec3{}));
    EXPECT_EQ(reused.players[0].player_id, 0u);
}

TEST(SnapshotWire, RopeTicksKeepTheirThirtyTwoBits) {
    ServerSnapshot s;
    s.players[0].player_id = 1;
    s.players[0].movement.rope_ticks = -5;
    const WireSnapshot wire = snapshot_to_wire(s);
    // The negative count travels as its two's complement pattern: 2^32 - 5 = 0xFFFFFFFB.
    EXPECT_EQ(wire.players[0].rope_ticks, 0xFFFFFFFBu);
    EXPECT_EQ(snapshot_from_wire(wire).players[0].movement.rope_ticks, -5);
}

TEST(SnapshotWire, StringsAreCutToTheirArraysAndSmokesToSix) {
    ServerSnapshot s;
    DuelState d;
    d.map = std::string(40, 'm');
    d.last_result.scene = std::string(64, 's');
    d.own_weapon = std::string(30, 'w');
    // Each smoke carries its index as x, so the check on smokes[5] shows that the first six were
    // kept in order.
    for (int i = 0; i < 9; ++i) d.smokes.push_back({1, i, i, i, static_cast<std::uint32_t>(i)});
    s.duel = d;
    const WireSnapshot wire = snapshot_to_wire(s);
    EXPECT_EQ(wire.duel_present, 1);
    EXPECT_EQ(wire.duel.map_length, 32);
    EXPECT_EQ(wire.duel.smoke_count, 6);
    const ServerSnapshot back = snapshot_from_wire(wire);
    ASSERT_TRUE(back.duel.has_value());
    EXPECT_EQ(back.duel->map, std::string(32, 'm'));
    // 64 characters fit the scene's array exactly, so this text comes back whole while the map and
    // weapon lose their tails.
    EXPECT_EQ(back.duel->last_result.scene, std::string(64, 's'));
    EXPECT_EQ(back.duel->own_weapon, std::string(24, 'w'));
    ASSERT_EQ(back.duel->smokes.size(), 6u);
    EXPECT_EQ(back.duel->smokes[5].x, 5);
}

TEST(SnapshotWire, ReaderTakesMinOfLengthAndArray) {
    WireSnapshot wire;
    wire_default_snapshot(&wire);
    wire.duel_present = 7;  // any non-zero value reads as present on this side
    wire.duel.map_length = 200;
    std::memset(wire.duel.map, 'x', sizeof wire.duel.map);
    // Both counts exceed their arrays (200 against 32 bytes, 250 against 6 entries), so a reader
    // that believed them would run past the end.
    wire.duel.smoke_count = 250;
    const ServerSnapshot back = snapshot_from_wire(wire);
    ASSERT_TRUE(back.duel.has_value());
    EXPECT_EQ(back.duel->map, std::string(32, 'x'));
    EXPECT_EQ(back.duel->smokes.size(), 6u);
}

TEST(SnapshotWire, DefaultSnapshotConvertsToTheDefaultRecord) {
    const WireSnapshot wire = snapshot_to_wire(ServerSnapshot{});
    WireSnapshot expected;
    wire_default_snapshot(&expected);
    EXPECT_TRUE(test::same_snapshot(snapshot_from_wire(wire), snapshot_from_wire(expected)));
    EXPECT_EQ(wire.duel_present, 0);
    // These two defaults are not zero, so a zero-filled wire record is not the same as a default
    // one.
    EXPECT_EQ(wire.players[0].rope_ticks, 0x1000000u);
    EXPECT_EQ(wire.players[0].tag_kind, -1);
}

TEST(SnapshotWire, RandomSnapshotsSurviveTheRoundTrip) {
    test::SnapshotSampler sampler(5);
    ServerSnapshot reused;
    // Starts with a duel present, so a first snapshot without one has to clear it.
    reused.duel = DuelState{};
    for (int i = 0; i < 500; ++i) {
        const ServerSnapshot s = sampler.snapshot();
        EXPECT_TRUE(test::same_snapshot(snapshot_from_wire(snapshot_to_wire(s)), s));
        snapshot_from_wire(snapshot_to_wire(s), reused);
        EXPECT_TRUE(test::same_snapshot(reused, s));
    }
}

// A reused record whose texts are the same as the next snapshot's, of the
// same length with other bytes, shorter, longer or emptied, comes out as a
// fresh conversion does.
TEST(SnapshotWire, AReusedRecordTakesEachTextWhetherOrNotItChanged) {
    test::SnapshotSampler sampler(9);
    ServerSnapshot reused;
    ServerSnapshot previous = sampler.snapshot();
    // The loop dereferences the duel of each copy, so `previous` must hold one before every round;
    // the last line of the loop restores it when a sample came without.
    previous.duel = sampler.duel();
    for (int i = 0; i < 400; ++i) {
        ServerSnapshot s = previous;
        s.tick += 1;
        DuelState& duel = *s.duel;
        std::string* texts[] = {&duel.map, &duel.next_map, &duel.own_weapon, &duel.opponent_weapon,
                                &duel.last_result.scene, &duel.last_result.map};
        // i % 5 == 0 leaves them unchanged.
        for (std::string* text : texts) {
            const int edit = i % 5;
            // The XOR changes one byte in the middle and keeps the length, which a comparison by
            // length alone would miss.
            if (edit == 1 && !text->empty()) (*text)[text->size() / 2] ^= 0x21;
            if (edit == 2 && !text->empty()) text->pop_back();
            if (edit == 3) text->push_back('q');
            if (edit == 4) text->clear();
        }
        // 5 and 7 share no factor, so over 35 rounds a fresh sample follows every kind of edit.
        if (i % 7 == 6) s = sampler.snapshot();
        const WireSnapshot wire = snapshot_to_wire(s);
        snapshot_from_wire(wire, reused);
        // Compared with a fresh conversion and not with `s`, because an appended character can
        // push a text past its array and be cut on the wire.
        ASSERT_TRUE(test::same_snapshot(reused, snapshot_from_wire(wire))) << i;
        previous = s;
        if (!previous.duel) previous.duel = sampler.duel();
    }
}

}  // namespace
}  // namespace qz::net
