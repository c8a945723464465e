#include "net/snapshot_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
    EXPECT_EQ(wire.players[0].rope_ticks, 0xFFFFFFFBu);
    EXPECT_EQ(snapshot_from_wire(wire).players[0].movement.rope_ticks, -5);
}

TEST(SnapshotWire, StringsAreCutToTheirArraysAndSmokesToSix) {
    ServerSnapshot s;
    DuelState d;
    d.map = std::string(40, 'm');
    d.last_result.scene = std::string(64, 's');
    d.own_weapon = std::string(30, 'w');
    for (int i = 0; i < 9; ++i) d.smokes.push_back({1, i, i, i, static_cast<std::uint32_t>(i)});
    s.duel = d;
    const WireSnapshot wire = snapshot_to_wire(s);
    EXPECT_EQ(wire.duel_present, 1);
    EXPECT_EQ(wire.duel.map_length, 32);
    EXPECT_EQ(wire.duel.smoke_count, 6);
    const ServerSnapshot back = snapshot_from_wire(wire);
    ASSERT_TRUE(back.duel.has_value());
    EXPECT_EQ(back.duel->map, std::string(32, 'm'));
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
    EXPECT_EQ(wire.players[0].rope_ticks, 0x1000000u);
    EXPECT_EQ(wire.players[0].tag_kind, -1);
}

TEST(SnapshotWire, RandomSnapshotsSurviveTheRoundTrip) {
    test::SnapshotSampler sampler(5);
    ServerSnapshot reused;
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
            if (edit == 1 && !text->empty()) (*text)[text->size() / 2] ^= 0x21;
            if (edit == 2 && !text->empty()) text->pop_back();
            if (edit == 3) text->push_back('q');
            if (edit == 4) text->clear();
        }
        if (i % 7 == 6) s = sampler.snapshot();
        const WireSnapshot wire = snapshot_to_wire(s);
        snapshot_from_wire(wire, reused);
        ASSERT_TRUE(test::same_snapshot(reused, snapshot_from_wire(wire))) << i;
        previous = s;
        if (!previous.duel) previous.duel = sampler.duel();
    }
}

// The texts' moves and comparisons, against the plain copy and comparison
// they replaced (kept here as the reference): every length up to past each
// array, into records and strings holding garbage, each byte differing in
// turn.
namespace reference {

template <std::size_t N>
void text_to_wire(const std::string& text, char (&bytes)[N], std::uint8_t& length) {
    const std::size_t size = std::min(text.size(), N);
    if (size != 0) std::memcpy(bytes, text.data(), size);
    length = static_cast<std::uint8_t>(size);
}

template <std::size_t N>
void text_from_wire(const char (&bytes)[N], std::uint8_t length, std::string& text) {
    const std::size_t size = std::min<std::size_t>(length, N);
    if (text.size() == size && (size == 0 || std::memcmp(text.data(), bytes, size) == 0)) return;
    text.assign(bytes, size);
}

}  // namespace reference

// Each of the six texts of a duel state, by its string and its wire array.
template <class Visit>
void each_text(DuelState& state, WireDuelState& wire, Visit visit) {
    visit(state.map, wire.map, wire.map_length);
    visit(state.next_map, wire.next_map, wire.next_map_length);
    visit(state.own_weapon, wire.own_weapon, wire.own_weapon_length);
    visit(state.opponent_weapon, wire.opponent_weapon, wire.opponent_weapon_length);
    visit(state.last_result.scene, wire.last_result.scene, wire.last_result.scene_length);
    visit(state.last_result.map, wire.last_result.map, wire.last_result.map_length);
}

TEST(SnapshotWire, TextsMoveAndCompareAsThePlainCopyAndComparison) {
    test::SnapshotSampler sampler(717);
    int assigned = 0;
    for (std::size_t length = 0; length <= kDuelSceneMax + 3; ++length) {
        for (int round = 0; round < 8; ++round) {
            ServerSnapshot snapshot;
            snapshot.duel = sampler.duel();
            DuelState& state = *snapshot.duel;
            WireSnapshot got;
            std::memset(&got, static_cast<int>(sampler.below(256)), sizeof got);
            WireSnapshot want = got;
            WireDuelState& want_duel = want.duel;
            each_text(state, want_duel, [&](std::string& text, auto& bytes, std::uint8_t& text_length) {
                text = sampler.text(length);
                text.resize(length, static_cast<char>(sampler.below(256)));
                reference::text_to_wire(text, bytes, text_length);
            });
            snapshot_members_to_wire(snapshot, got);
            // The texts as the reference moved them, over the same garbage.
            each_text(state, got.duel, [&](std::string&, auto& bytes, std::uint8_t& text_length) {
                const std::size_t at = static_cast<std::size_t>(reinterpret_cast<const char*>(&bytes) -
                                                                reinterpret_cast<const char*>(&got));
                ASSERT_EQ(std::memcmp(&bytes, reinterpret_cast<const char*>(&want) + at, sizeof bytes), 0) << length;
                const std::size_t length_at = static_cast<std::size_t>(
                    reinterpret_cast<const char*>(&text_length) - reinterpret_cast<const char*>(&got));
                ASSERT_EQ(text_length, reinterpret_cast<const std::uint8_t*>(&want)[length_at]) << length;
            });

            // Back into a reused state whose texts hold what they held, the
            // wire's own or the wire's with one byte changed.
            ServerSnapshot got_back = snapshot;
            each_text(*got_back.duel, got.duel, [&](std::string& text, auto&, std::uint8_t&) {
                if (sampler.chance(50) && !text.empty()) text[sampler.below(text.size())] ^= 1;
                if (sampler.chance(10)) text = sampler.text(length);
            });
            ServerSnapshot want_back = got_back;
            WireDuelState wire_duel = got.duel;
            each_text(*want_back.duel, wire_duel, [&](std::string& text, auto& bytes, std::uint8_t& text_length) {
                const std::string before = text;
                reference::text_from_wire(bytes, text_length, text);
                if (text != before) ++assigned;
            });
            snapshot_from_wire(got, got_back);
            ASSERT_TRUE(got_back.duel == want_back.duel) << length;
        }
    }
    EXPECT_GT(assigned, 500);
}

}  // namespace
}  // namespace qz::net
