// Gale's abilities driven through the real movement step in the duel room's
// order (keys, step_abilities, modifiers, step_player, after_move) on a small
// walk collision: a floor and, for some tests, a wall ahead of the player.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "sim/abilities/ability_step.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/player_step.h"
#include "tests/sim/abilities/ability_document.h"
#include "tests/sim/abilities/ability_driver.h"

namespace qz::sim {
namespace {

using test::kGlide;
using test::kKey1;
using test::kKey2;

// Splits the quad along the diagonal from a to c. Both triangles keep the winding of a, b, c, d,
// so the corner order given by the caller decides the facing of the whole quad.
void add_quad(std::vector<CollisionTriangle>& out, Vec3f a, Vec3f b, Vec3f c, Vec3f d) {
    out.push_back({a, b, c});
    out.push_back({a, c, d});
}

// A 100 m floor at y = 0 and, when wanted, a wall across the x axis at
// z = wall_z (a few metres ahead), 10 m high, facing +z (toward a player standing at the origin).
qz::net::MovementMap arena(bool wall, float wall_z) {
    std::vector<CollisionTriangle> triangles;
    add_quad(triangles, {-50, 0, -50}, {50, 0, -50}, {50, 0, 50}, {-50, 0, 50});
    if (wall) add_quad(triangles, {-50, 0, wall_z}, {50, 0, wall_z}, {50, 10, wall_z}, {-50, 10, wall_z});
    qz::net::MovementMap map;
    init_movement_collision(map, {});
    map.walk_bvh = build_collision_bvh(std::move(triangles));
    return map;
}

// One gale seat stepped like the duel room's step_seat.
struct Seat {
    explicit Seat(const qz::net::MovementMap& m) : map(m) {
        state.agent = Agent::gale;
        state.active = true;
        state.slipstream_charges = abilities.gale.slipstream.maxCharges;
        state.liftoff_charges = abilities.gale.liftoff.maxCharges;
        movement.on_ground = 1;
    }

    // Runs one whole tick: decodes the buttons, steps the abilities, turns their result into
    // movement modifiers, moves the player, then hands the resulting contact to after_move. Both
    // ability calls see the same tick number because it is raised only at the end.
    AbilityStepResult tick_once(std::uint32_t buttons, std::int8_t forward = 0) {
        PlayerInput in;
        in.tick = static_cast<std::uint64_t>(tick);
        in.buttons = buttons;
        in.move_x = forward;
        DecodedInput input = decode_player_input(movement_rules, in);
        const std::uint32_t bits = ability_bits(buttons);
        // Needs the bits of the previous tick to tell a new press from a held key, so stored_bits
        // may be overwritten only after this call.
        AbilityKeys keys = decode_ability_keys(bits, stored_bits);
        keys.glide_held = (buttons & kGlide) != 0;
        stored_bits = bits;

        // Infinity means no floor was found near enough, and it also stands while the ray is not
        // cast: on the ground, not falling, or without the glide button.
        double floor = std::numeric_limits<double>::infinity();
        const GlideRules& glide = abilities.gale.glide;
        if (keys.glide_held && movement.on_ground == 0 && movement.velocity.y < 0.0) {
            // The ray starts floorRayOffset above the position, so that offset is taken off the
            // hit distance again. With an offset of 0.5, a hit at 2.0 would leave 1.5 of free
            // height; a hit nearer than the offset is held at 0.
            const double d = map.floor_distance(movement.position + Vec3{0.0, glide.floorRayOffset, 0.0},
                                                glide.floorRayMeters, glide.floorRayMinNormal);
            if (d < glide.floorRayMeters) floor = std::max(0.0, d - glide.floorRayOffset);
        }
        // The same state is passed for both ends, so the result is the eye of the current state,
        // before this tick's movement.
        const Vec3 eye = interpolate_player_state(movement_rules, movement, movement, 1.0).eye;
        const double run = weapon_run_speed(movement_rules, "melee");
        AbilityStepResult r = step_abilities(state, abilities, tick, keys, input, movement,
                                             movement.on_ground != 0, floor, run, eye, nullptr);
        // The abilities may overrule the player's keys, which has to happen before step_player
        // reads the input.
        if (r.force_crouch) input.crouch = 1;
        if (r.suppress_jump) input.jump = 0;
        MoveModifiers m;
        // An override above 0 replaces the melee run speed, and the scale then applies to
        // whichever of the two was chosen.
        m.run_speed = (r.run_speed_override > 0.0 ? r.run_speed_override : run) * r.speed_scale;
        m.gravity_scale = r.gravity_scale;
        m.skip_move = r.skip_move;
        m.glide = r.gliding;
        m.glide_steer = r.glide_steering;
        m.glide_speed_cap = r.glide_speed_cap;
        m.glide_speed_ratio = r.glide_speed_ratio;
        m.glide_max_fall = r.glide_max_down_speed;
        m.glide_max_accel = r.glide_max_accel;
        m.glide_response = r.glide_response;
        m.accel_multiplier = r.accel_mult;
        m.friction_multiplier = r.friction_mult;
        m.braking_multiplier = r.braking_mult;
        if (r.has_decay_override) m.decay_override = r.decay_override;
        step_player(movement_rules, movement, input, map, m);
        // Uses the contact that step_player has just produced, so a wall met in this tick changes
        // the ability state at once but steers the push only from the next tick.
        state.after_move(abilities, tick, movement.contact != 0, movement.contact_normal);
        ++tick;
        return r;
    }

    // Held by reference: the map must outlive the seat.
    const qz::net::MovementMap& map;
    MovementRules movement_rules = embedded_movement_rules();
    AbilityRules abilities = test::ability_rules();
    AbilityState state;
    MovementState movement;
    std::uint32_t stored_bits = 0;
    std::int64_t tick = 100;
};

// Primes Slipstream and triggers the dash straight ahead (along -z).
void dash(Seat& s) {
    s.tick_once(kKey2);
    // The press and these 15 ticks make up the 16 priming ticks. The idle ticks also release the
    // key, so the next press counts as a new one. A failed assertion here leaves only this helper,
    // not the calling test.
    for (int i = 0; i < 15; ++i) s.tick_once(0);
    ASSERT_EQ(s.state.slipstream_phase, 2);
    s.tick_once(kKey2);
    ASSERT_EQ(s.state.slipstream_phase, 3);
}

TEST(GaleMovement, ADashIntoAWallBrakesAtTheContactAndStopsShort) {
    const qz::net::MovementMap map = arena(true, -1.5f);
    Seat s(map);
    dash(s);
    double brake_from = -1.0;
    double closest = 0.0;
    // Forty ticks are more than the 32 of the push, so a dash that fails to end shows up in the
    // check below instead of looping forever.
    for (int i = 0; i < 40 && s.state.dash_active; ++i) {
        s.tick_once(0);
        closest = std::min(closest, s.movement.position.z);
        // Taken once, in the tick where braking first appears; the contact that caused it is then
        // still in the movement state.
        if (brake_from < 0.0 && s.state.dash_brake_from >= 0.0) {
            brake_from = s.state.dash_brake_from;
            EXPECT_NE(s.movement.contact, 0);
        }
    }
    EXPECT_GE(brake_from, 0.0);
    EXPECT_LT(brake_from, 0.75);  // before the braking the push would reach by itself
    EXPECT_FALSE(s.state.dash_active);
    EXPECT_GT(closest, -1.5);  // the wall holds
}

TEST(GaleMovement, ADashInTheOpenBrakesAtItsBrakingStart) {
    const qz::net::MovementMap map = arena(false, 0.0f);
    Seat s(map);
    dash(s);
    while (s.state.dash_active) s.tick_once(0);
    // Progress counts in steps of 1/32, and 24/32 is exactly 0.75, so exact equality holds.
    EXPECT_EQ(s.state.dash_brake_from, 0.75);
    EXPECT_LT(s.movement.position.z, -1.5);  // it went ahead
    EXPECT_NEAR(s.movement.position.x, 0.0, 1e-9);
}

TEST(GaleMovement, LiftoffRaisesThePlayerOffTheFloorAndGravityBringsHimBack) {
    const qz::net::MovementMap map = arena(false, 0.0f);
    Seat s(map);
    // The constructor sets on_ground by hand; these idle ticks let the movement step confirm it
    // against the real floor.
    for (int i = 0; i < 3; ++i) s.tick_once(0);
    ASSERT_EQ(s.movement.on_ground, 1);
    s.tick_once(kKey1);
    double peak = 0.0;
    int airborne = 0;
    // Long enough for the lift, the fall and the landing, so the checks after the loop see the
    // player at rest on the floor again.
    for (int i = 0; i < 1000; ++i) {
        s.tick_once(0);
        peak = std::max(peak, s.movement.position.y);
        if (s.movement.on_ground == 0) ++airborne;
    }
    EXPECT_GT(peak, 0.5);
    EXPECT_GT(airborne, 48);  // at least the lift window
    EXPECT_EQ(s.movement.on_ground, 1);
    EXPECT_NEAR(s.movement.position.y, 0.0, 1e-3);
}

TEST(GaleMovement, GlidingFallsSlowerThanFalling) {
    const qz::net::MovementMap map = arena(false, 0.0f);
    // Indexed by the glide flag: element 0 is the plain fall, element 1 the glide.
    double fall_ticks[2] = {0, 0};
    for (const bool glide : {false, true}) {
        Seat s(map);
        s.movement.position = {0.0, 20.0, 0.0};
        s.movement.on_ground = 0;
        s.movement.jump_start_y = 20.0;
        int ticks = 0;
        // The bound ends the loop if the player never lands, and the on_ground check then reports
        // it.
        while (s.movement.on_ground == 0 && ticks < 5000) {
            s.tick_once(glide ? kGlide : 0u);
            ++ticks;
        }
        fall_ticks[glide] = ticks;
        EXPECT_EQ(s.movement.on_ground, 1);
    }
    EXPECT_GT(fall_ticks[1], fall_ticks[0] * 1.5);
}

TEST(GaleMovement, ReplayedRunsGiveIdenticalStates) {
    const qz::net::MovementMap map = arena(true, -8.0f);
    auto run = [&] {
        Seat s(map);
        const std::uint32_t script[] = {0, kKey2, 0, 0, kKey1, 0, kGlide, kGlide, kKey2, 0};
        // Because 7 and 10 share no factor, the index visits all ten script entries in a scattered
        // order: 0, 7, 4, 1, 8 and so on. The forward value cycles through -60, -30, 0, 30 and 60.
        for (int i = 0; i < 300; ++i) s.tick_once(script[(i * 7) % 10], static_cast<std::int8_t>((i % 5) * 30 - 60));
        return s.movement;
    };
    const MovementState a = run();
    const MovementState b = run();
    // Compared exactly, without a tolerance: the same inputs must give the same bits.
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.velocity, b.velocity);
    EXPECT_EQ(a.on_ground, b.on_ground);
}

}  // namespace
}  // namespace qz::sim
