// The duel room's factories and small operations, the room boundary guard,
// and determinism: the same scripted duel run twice gives the same
// snapshots and events bit for bit.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "net/duel/duel_room.h"
#include "net/duel/room_guard.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "tests/net/duel/duel_room_fixture.h"
#include "tests/support/debug_capture.h"
#include "tests/support/expect_error.h"

namespace qz::net::duel_test {
namespace {

// All four refusals below give this one message, so it does not tell which part was absent.
const char* const kNeedsSetups = "Duel rooms require a map, rules and setups";

// Fixed seed 1, no map loader and no round limit: the tests below vary only the map, the rules and
// the loadout.
std::unique_ptr<RoomSimulation> make(DuelMap map, std::shared_ptr<const DuelRules> rules, std::string_view loadout) {
    return make_duel_room(std::move(map), movement_rules(), std::move(rules), 1, loadout, "boxes", {}, 0);
}

TEST(DuelRoomFactory, RefusesARoomWithoutMapRulesOrSetups) {
    const auto scenes = holder({lane_scene("lane", kOpenLaneX)});
    // The holder itself exists but its `current` is null, which must be refused just like the null
    // holder in the next case.
    auto no_current = std::make_shared<DuelSceneLists>();
    EXPECT_TRUE(test::throws_with<std::invalid_argument>([&] { make({box_map(), no_current}, sample_rules(), "any"); },
                                                         kNeedsSetups));
    EXPECT_TRUE(test::throws_with<std::invalid_argument>([&] { make({box_map(), nullptr}, sample_rules(), "any"); },
                                                         kNeedsSetups));
    EXPECT_TRUE(test::throws_with<std::invalid_argument>([&] { make({nullptr, scenes}, sample_rules(), "any"); },
                                                         kNeedsSetups));
    EXPECT_TRUE(
        test::throws_with<std::invalid_argument>([&] { make({box_map(), scenes}, nullptr, "any"); }, kNeedsSetups));
}

TEST(DuelRoomFactory, AcceptsOnlyKnownLoadouts) {
    // "Empty" has no weapons, so there is nothing to draw at random from it. "Rifles" supplies the
    // two weapon names and the "random-rifles" choice accepted below.
    const auto rules = rules_with_duels(R"({"resultSeconds": 3, "loadouts": [
        {"name": "Empty", "armor": 10, "weapons": []},
        {"name": "Rifles", "armor": 50, "weapons": ["raider", "titan"]}]})");
    const auto scenes = holder({lane_scene("lane", kOpenLaneX)});
    // A loadout is "any", the name of a weapon in the rules, or "random-" followed by a loadout
    // name in lower case.
    for (const char* loadout : {"any", "raider", "titan", "random-rifles"}) {
        SCOPED_TRACE(loadout);
        EXPECT_NE(make({box_map(), scenes}, rules, loadout), nullptr);
    }
    // Names are matched by exact case, so "random-Rifles" and "Any" fail. "lancer" fails because
    // these rules list only raider and titan; other tests use it with the sample rules.
    for (const char* loadout : {"random-empty", "random-Rifles", "lancer", "", "Any"}) {
        SCOPED_TRACE(loadout);
        EXPECT_TRUE(test::throws_with<std::invalid_argument>([&] { make({box_map(), scenes}, rules, loadout); },
                                                             "Unknown Duel loadout"));
    }
}

TEST(DuelRoomFactory, ANewDuelRoomWaitsAndANewPracticeRoomFights) {
    auto duel = make({box_map(), holder({lane_scene("lane", kOpenLaneX)})}, sample_rules(), "any");
    ASSERT_NE(duel->duel_state(), nullptr);
    EXPECT_EQ(duel->duel_state()->phase, DuelPhase::Waiting);
    EXPECT_EQ(duel->duel_state()->map_generation, 1u);
    EXPECT_EQ(duel->duel_state()->map, "boxes");
    EXPECT_EQ(duel->duel_state()->free_weapon_choice, 1);
    // Round 0 and an empty scene id mean that no round has started; the first round will be 1.
    EXPECT_EQ(duel->round(), 0u);
    EXPECT_EQ(duel->scene_id(), "");
    EXPECT_FALSE(duel->is_complete());
    // Compares addresses: the room must hand out the tree of the shared map and not a copy. This
    // works because box_map() returns the same object on each call.
    EXPECT_EQ(duel->projectile_bvh(), &box_map()->projectile_bvh);
    EXPECT_EQ(duel->object_size(), sizeof(DuelRoom));
    RoundTiming timing;
    timing.freeze = 100;
    EXPECT_TRUE(duel->set_round_timing(timing));

    auto practice = make_practice_room(box_map(), movement_rules(), sample_rules());
    EXPECT_EQ(practice->duel_state(), nullptr);
    // A practice room has no rounds to time, so it returns false for a freeze or a fight override
    // and true only when the timing asks for nothing.
    EXPECT_FALSE(practice->set_round_timing(timing));
    // Cleared so that the second refusal is due to the fight value alone.
    timing.freeze.reset();
    timing.fight = 100;
    EXPECT_FALSE(practice->set_round_timing(timing));
    EXPECT_TRUE(practice->set_round_timing({}));
    EXPECT_FALSE(practice->is_complete());
    EXPECT_EQ(practice->projectile_bvh(), &box_map()->projectile_bvh);
}

TEST(DuelRoomFactory, AFreeChoiceRoomStartsEveryoneWithTheRaider) {
    RoomDriver d(make_duel_room(DuelMap{box_map(), holder({lane_scene("lane", kOpenLaneX)})}, movement_rules(),
                                sample_rules(), 1, "any", "boxes", {}, 0));
    // Nobody picks a weapon before the start, so what both seats hold is the room's own choice.
    d.start_duel();
    EXPECT_EQ(d.duel().own_weapon, "raider");
    EXPECT_EQ(d.snapshots[0].duel->free_weapon_choice, 1);
    EXPECT_EQ(d.snapshots[1].duel->own_weapon, "raider");
}

TEST(RoomGuard, AFaultClosesTheRoomAndIsLoggedOnce) {
    bool fail = false;
    // The loader reads `fail` by reference. It first reports that it has no map, which keeps the
    // room in Loading, and later throws out of a step when the test decides so.
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0,
                           [&](std::string_view) -> std::optional<DuelMap> {
                               if (fail) throw std::runtime_error("disk gone\nfor good");
                               return std::nullopt;
                           }));
    d.start_duel();
    // Action 11 names the next map. The two skips (action 4) then end the running round, and after
    // its result the room goes to Loading instead of starting another round. The limit of 400
    // steps covers the 256 ticks that the result of a skipped round lasts.
    d.act(0, 11, "atrium");
    d.act(0, 4);
    d.act(1, 4);
    ASSERT_TRUE(d.step_until([&] { return d.duel().phase == DuelPhase::Loading; }, 400));
    // Set only now, so the setup above runs without a fault and the next step is the one that
    // throws.
    fail = true;

    // Created after the setup, so the line counts below cover only what the guard logs.
    const test::DebugCapture capture;
    const std::string id(32, 'a');
    // The exception leaves step() before `now` is advanced, so the driver stays on the same tick.
    EXPECT_FALSE(run_guarded(d.room(), id, d.now, [&] { d.step(); }));
    EXPECT_TRUE(d.room().is_complete());
    ASSERT_EQ(capture.lines().size(), 1u);
    // The line break in the exception text is written as a backslash and an n, which keeps one
    // fault on one log line.
    EXPECT_EQ(capture.lines()[0], "[error] Room " + id + " failed: disk gone\\nfor good\n");

    // The closed room goes on answering without a fault.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(run_guarded(d.room(), id, d.now, [&] { d.step(); }));
    // `fail` is still true, yet the completed room no longer runs into the throwing loader.
    EXPECT_EQ(capture.lines().size(), 1u);
    // A thrown value that is no std::exception has no text, so a fixed one is logged. A fault in a
    // room already closed still returns false and adds a line.
    EXPECT_FALSE(run_guarded(d.room(), id, d.now, [] { throw 42; }));
    EXPECT_EQ(capture.lines().back(), "[error] Room " + id + " failed: unknown exception\n");
}

TEST(RoomGuard, AFaultInTheMiddleOfARoundAbandonsIt) {
    RoomDriver d(duel_room(box_map(), holder({lane_scene("lane", kOpenLaneX)}), "raider", 0, 0));
    d.start_duel();
    // With a freeze of zero the first of these ten steps enters the fight, so the fault strikes a
    // running round.
    d.steps(10);
    const test::DebugCapture capture;
    EXPECT_FALSE(run_guarded(d.room(), "room", d.now, [] { throw std::out_of_range("invalid map<K, T> key"); }));
    EXPECT_TRUE(d.room().is_complete());
    // Closing after a fault also records a result for the unfinished round; it does not just drop
    // it.
    EXPECT_EQ(d.duel().last_result.round, 1u);
    EXPECT_EQ(d.duel().last_result.reason, DuelEndReason::Abandoned);
}

// The raw bytes of everything a seat is shown of one player.
void append_player(std::vector<unsigned char>& out, const PlayerState& p) {
    // Copies the value's bytes, so the comparison is exact: 0.0 and -0.0 differ, and a NaN equals
    // one with the same bits. Fields are added one at a time because padding inside a whole struct
    // could differ between equal states. A field added to the player state is compared here only
    // once it has its own `put`.
    const auto put = [&](const auto& value) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        out.insert(out.end(), bytes, bytes + sizeof value);
    };
    const sim::MovementState& m = p.movement;
    put(p.player_id);
    for (const sim::Vec3* v : {&m.position, &m.velocity, &m.rope_offset, &m.contact_normal}) {
        put(v->x);
        put(v->y);
        put(v->z);
    }
    put(m.yaw), put(m.pitch), put(m.crouch), put(m.on_ground), put(m.still_ticks), put(m.jump_start_y);
    put(m.apex_y), put(m.since_landing), put(m.land_slow), put(m.tag_kind), put(m.tag_time);
    put(m.in_kill_volume), put(m.rope), put(m.rope_distance), put(m.rope_speed), put(m.rope_offset_speed);
    put(m.rope_ticks), put(m.contact);
    const WeaponWireState& w = p.weapon;
    put(w.spread_state), put(w.weapon_slot), put(w.zoom_level), put(w.burst_left), put(w.ammo), put(w.zoom_blend);
    put(w.reload_ticks), put(w.ready_ticks), put(w.zoom_lock_ticks), put(w.health), put(w.armor), put(w.slot_ammo);
    put(w.shot_age);
}

// `players` and `events` have one entry per tick, `encoded` and `views` two: for tick t, index 2t
// is seat 0 and 2t + 1 is seat 1. An entry in `players` joins both players as shown in both
// snapshots.
struct Recording {
    std::vector<std::vector<unsigned char>> players;
    std::vector<Bytes> encoded;
    std::vector<DuelState> views;
    std::vector<std::vector<GameEventBody>> events;
};

// A scripted duel: gale against baron on the sample map, both moving,
// turning, jumping, crouching, zooming, shooting, switching slots and using
// abilities, over a few rounds.
Recording scripted_duel() {
    auto lists = std::make_shared<DuelSceneLists>();
    lists->current = atrium_scenes();
    // The seed is fixed, and the freeze is not overridden, so round 1 includes its normal freeze.
    RoomDriver d(duel_room(atrium(), lists, "random-mid", 0, std::nullopt, {}, {}, 1234));
    d.room().set_agent(0, 1);
    d.room().set_agent(1, 3);
    d.start_duel();
    Recording r;
    // Nothing is ever put into the ring, so no encoding can build on an earlier snapshot.
    const SnapshotRing ring;
    for (int t = 0; t < 4000; ++t) {
        for (std::size_t seat = 0; seat < 2; ++seat) {
            sim::PlayerInput& in = d.inputs[seat].frame.input;
            // Seat 1 runs the same script 37 ticks ahead, so the seats do not act in step.
            const int phase = t + static_cast<int>(seat) * 37;
            // Changes every 90 ticks: 127 for phases 0 to 89, -90 for 90 to 179, none for 180 to
            // 269, then again from the start.
            in.move_x = static_cast<std::int8_t>((phase / 90) % 3 == 0 ? 127 : ((phase / 90) % 3 == 1 ? -90 : 0));
            in.move_y = static_cast<std::int8_t>((phase / 55) % 2 == 0 ? 127 : -127);
            // Cleared each tick, so the `==` conditions below give presses one tick long, while
            // the divided ones hold a button: crouch, for example, from phase 600 to 799.
            in.buttons = 0;
            if (phase % 160 == 0) in.buttons |= 1U;           // jump
            if ((phase / 200) % 4 == 3) in.buttons |= 2U;     // crouch
            if ((phase / 300) % 3 == 1) in.buttons |= kZoom;  // zoom
            if (phase % 700 == 350) in.buttons |= 2U << 6;    // the secondary slot
            if (phase % 700 == 500) in.buttons |= 1U << 6;    // back to the primary
            // Walks through four keys: phase 100 presses bit 16, 550 bit 17, 1000 bit 18, 1450 bit
            // 19, and 1900 bit 16 again.
            if (phase % 450 == 100) in.buttons |= 1U << (16 + (phase / 450) % 4);  // an ability key
            // Both seats aim from the states of the last step, so the order in which the seats are
            // handled does not matter.
            const sim::Vec3 target = d.states[1 - seat].movement.position + sim::Vec3{0, 1.3, 0};
            aim_at(in, eye_of(d.states[seat].movement), target);
            // Moves the aim off the target by 0 to 315 units, under two degrees, and back every 64
            // ticks. The cast wraps past 65535.
            in.yaw = static_cast<std::uint16_t>(in.yaw + (phase % 64) * 5);
            // A shot every ninth tick. The offset of 37 puts seat 1 on other ticks: seat 0 fires
            // at t 0, seat 1 at t 8.
            d.inputs[seat].frame.shot_count = phase % 9 == 0 ? 1 : 0;
        }
        // True at t 1400 and 2900. Both seats then ask to skip, so the duel can move on without a
        // kill.
        if (t % 1500 == 1400) {
            d.act(0, 4);
            d.act(1, 4);
        }
        d.step();
        std::vector<unsigned char> bytes;
        for (std::size_t seat = 0; seat < 2; ++seat) {
            for (const PlayerState& p : d.snapshots[seat].players) append_player(bytes, p);
            std::uint64_t written = 0;
            r.encoded.push_back(encode_server_snapshot(d.snapshots[seat], 0, ring, 0, {}, written));
            r.views.push_back(*d.snapshots[seat].duel);
        }
        r.players.push_back(std::move(bytes));
        r.events.push_back(d.last_events());
    }
    return r;
}

TEST(DuelDeterminism, TheSameScriptedDuelGivesTheSameSnapshotsBitForBit) {
    const Recording a = scripted_duel();
    const Recording b = scripted_duel();
    // Must hold before the loop, which uses the indices of `a` for both recordings.
    ASSERT_EQ(a.players.size(), b.players.size());
    std::size_t shots = 0;
    std::size_t damage = 0;
    std::size_t rounds = a.views.back().round;
    for (std::size_t t = 0; t < a.players.size(); ++t) {
        // Stops at the first tick that differs, because later differences would mostly follow from
        // it. The raw states come first, since they show a difference that the encoded form may
        // lose.
        ASSERT_EQ(a.players[t], b.players[t]) << "tick " << t;
        ASSERT_EQ(a.encoded[2 * t], b.encoded[2 * t]) << "tick " << t;
        ASSERT_EQ(a.encoded[2 * t + 1], b.encoded[2 * t + 1]) << "tick " << t;
        ASSERT_EQ(a.views[2 * t], b.views[2 * t]) << "tick " << t;
        ASSERT_EQ(a.views[2 * t + 1], b.views[2 * t + 1]) << "tick " << t;
        ASSERT_EQ(a.events[t], b.events[t]) << "tick " << t;
        for (const GameEventBody& e : a.events[t]) {
            shots += std::holds_alternative<ShotEvent>(e) ? 1 : 0;
            damage += std::holds_alternative<DamageEvent>(e) ? 1 : 0;
        }
    }
    // The script exercised the room: shots flew and rounds went by.
    EXPECT_GT(shots, 50u);
    EXPECT_GT(rounds, 1u);
    EXPECT_GT(damage, 0u);
}

}  // namespace
}  // namespace qz::net::duel_test
