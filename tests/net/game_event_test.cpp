/*
 * Sends event bodies through event_to_wire, a written and re-read event block and event_from_wire,
 * then compares what comes out with what went in. valid_bodies supplies one accepted body per
 * variant alternative, and through_the_wire makes the full trip with a single event. Three tests
 * skip the block and look at the conversion itself: its type number, its cutting of long strings
 * and its refusal of bad values. The tests share no state.
 */
#include "net/game_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "net/wire/src/events/event_block.h"

namespace qz::net {
namespace {

// The order must stay that of the variant's alternatives: TypeIsTheVariantIndex counts up from 0
// along this list, and EveryBodyRoundTrips picks the shot and the cue by their indexes 0 and 7.
std::vector<GameEventBody> valid_bodies() {
    return {
        ShotEvent{9, 1, 3, {1, 2, 3}, {0, 0, 1}, {4, 5, 6}, {0, 1, 0}, 7, true, false},
        DamageEvent{9, 0, 1, 2, 2500, 1000, {1, 1.5f, 2}, {-3, 0, 8}},
        KillEvent{1, 0, 10000, 5000, true, "raider", "gold"},
        PhaseEvent{7},
        PauseEvent{1},
        SkipEvent{3},
        FlagEvent{2, "scene-17"},
        CueEvent{1, 4, {0.25f, 0, -9}},
        ProfileEvent{0, PlayerProfile{{"a", "b", "c", "model"}}},
    };
}

// The body is converted first; sequence, ticks and generation are copied by hand, since
// event_to_wire is given just the body. The sequence must be at least 1, because the block is
// written with the number before it.
GameEvent through_the_wire(const GameEvent& event) {
    WireEvent wire;
    std::memset(&wire, 0, sizeof wire);
    EXPECT_TRUE(event_to_wire(event.body, wire));
    wire.sequence = event.sequence;
    wire.start_tick = event.start_tick;
    wire.end_tick = event.end_tick;
    wire.generation = event.generation;
    WireWriter out(64);
    EXPECT_EQ(write_event_block(out, event.sequence - 1, &wire, 1, 1000, 500, 3), 1u);
    WireReader in(out.data(), out.size());
    WireEventBlock block;
    EXPECT_TRUE(read_event_block(in, 500, 3, block));
    return event_from_wire(block.events[0]);
}

TEST(GameEventTest, EveryBodyRoundTrips) {
    std::uint64_t sequence = 1;
    for (const GameEventBody& body : valid_bodies()) {
        GameEvent event;
        event.sequence = sequence++;
        event.start_tick = 400;
        // The shot (index 0) and the cue (index 7) end 32 ticks after their start; the other
        // bodies carry 0.
        event.end_tick = (body.index() == 0 || body.index() == 7) ? 432 : 0;
        event.generation = 3;
        event.body = body;
        EXPECT_EQ(through_the_wire(event), event) << body.index();
    }
}

TEST(GameEventTest, TypeIsTheVariantIndex) {
    std::uint8_t expected = 0;
    for (const GameEventBody& body : valid_bodies()) {
        WireEvent wire;
        ASSERT_TRUE(event_to_wire(body, wire));
        EXPECT_EQ(wire.type, expected++);
    }
}

TEST(GameEventTest, StringsAreCutToTheirArrays) {
    WireEvent wire;
    // The limit here is 32: 40 characters lie well beyond it, 33 just one past it.
    ASSERT_TRUE(event_to_wire(KillEvent{0, 1, 0, 0, false, std::string(40, 'w'), std::string(33, 'p')}, wire));
    EXPECT_EQ(wire.body.kill.weapon_id_length, 32);
    EXPECT_EQ(wire.body.kill.profile_string_length, 32);
    ASSERT_TRUE(event_to_wire(FlagEvent{1, std::string(70, 's')}, wire));
    EXPECT_EQ(wire.body.flag.scene_id_length, 64);
    ASSERT_TRUE(event_to_wire(ProfileEvent{1, PlayerProfile{{std::string(50, 'x'), "", "", ""}}}, wire));
    EXPECT_EQ(wire.body.profile.profile.strings[0].length, 48);
    GameEvent back = event_from_wire(wire);
    EXPECT_EQ(std::get<ProfileEvent>(back.body).profile.strings[0], std::string(48, 'x'));
}

// The event is sent with has_impact false, so comparing it whole with the result would fail; the
// two flags are checked instead.
TEST(GameEventTest, FollowUpArrivesWithHasImpact) {
    GameEvent event{1, 10, 20, 0, ShotEvent{5, 0, 1, {}, {}, {}, {}, 0, false, true}};
    GameEvent back = through_the_wire(event);
    EXPECT_TRUE(std::get<ShotEvent>(back.body).has_impact);
    EXPECT_TRUE(std::get<ShotEvent>(back.body).follow_up);
}

// Mend: bodies the receiver would refuse are reported, so they can be dropped
// before they hold up the room's event stream.
TEST(GameEventTest, BodiesTheReceiverRefusesAreReported) {
    const float nan = std::nanf("");
    // Several entries sit one step past an accepted value, such as phase 8 after 7 or the pair 100
    // and 101, where the second number exceeds the first.
    const std::vector<GameEventBody> refused = {
        ShotEvent{9, 2, 1, {}, {}, {}, {}, 0, false, false},
        ShotEvent{0, 0, 1, {}, {}, {}, {}, 0, false, false},
        ShotEvent{9, 0, 1, {nan, 0, 0}, {}, {}, {}, 0, false, false},
        ShotEvent{9, 0, 1, {}, {0, INFINITY, 0}, {}, {}, 0, false, false},
        ShotEvent{9, 0, 4, {}, {}, {}, {}, 0, false, false},
        DamageEvent{9, 1, 1, 0, 100, 0, {}, {}},
        DamageEvent{9, 2, 0, 0, 100, 0, {}, {}},
        DamageEvent{9, 0, 1, 0, 100, 101, {}, {}},
        DamageEvent{9, 0, 1, 3, 100, 0, {}, {}},
        DamageEvent{9, 0, 1, 0, 100, 0, {}, {0, 0, -INFINITY}},
        KillEvent{2, 0, 0, 0, false, "", ""},
        KillEvent{0, 0, 0, 0, false, "", ""},
        PhaseEvent{8},
        PauseEvent{2},
        SkipEvent{4},
        FlagEvent{4, ""},
        CueEvent{2, 0, {}},
        CueEvent{0, 5, {}},
        CueEvent{0, 0, {nan, nan, nan}},
        ProfileEvent{2, PlayerProfile{}},
    };
    for (const GameEventBody& body : refused) {
        WireEvent wire;
        EXPECT_FALSE(event_to_wire(body, wire)) << body.index();
    }
}

}  // namespace
}  // namespace qz::net
