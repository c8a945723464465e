// A fixed input script over a small fixed map, stepped for 1,024 ticks. The
// final state and a hash of every tick's state are compared bit for bit, so
// any change in floating-point evaluation order shows up here.
//
// Run with QZ_PRINT_GOLDEN=1 to print the values after an intended change,
// QZ_TRACE_GOLDEN=1 to print the path every 16 ticks.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/movement_map.h"
#include "sim/movement/player_step.h"
#include "tests/sim/collision_shapes.h"

namespace qz::sim {
namespace {

// The recorded end state depends on these shapes, so moving one can change the path and call for
// new golden values.
qz::net::MovementMap golden_map() {
    std::vector<CollisionTriangle> walk;
    test::add_floor(walk, 12.0f, 0.0f, 2.0f);
    test::add_box(walk, {2.0f, 0.0f, -8.0f}, {4.0f, 0.3f, -6.0f});   // climbable
    test::add_box(walk, {-5.0f, 0.0f, -9.0f}, {-3.0f, 1.2f, -3.0f});  // too high
    test::add_box(walk, {-12.0f, 0.0f, 11.0f}, {12.0f, 3.0f, 12.0f});  // a wall
    // A 25 degree ramp rising toward +x.
    walk.push_back({{5.0f, 0.0f, 2.0f}, {9.0f, 1.865f, 2.0f}, {9.0f, 1.865f, 6.0f}});
    // The second half of the ramp, sharing the diagonal from (5, 0, 2) to (9, 1.865, 6). A rise of
    // 1.865 over a run of 4 is atan(0.46625), about 25 degrees.
    walk.push_back({{5.0f, 0.0f, 2.0f}, {9.0f, 1.865f, 6.0f}, {5.0f, 0.0f, 6.0f}});
    qz::net::MovementMap map;
    qz::net::init_movement_collision(map, {});
    map.walk_bvh = build_collision_bvh(std::move(walk));
    std::vector<CollisionTriangle> pit;
    test::add_box(pit, {-10.0f, -1.0f, 6.0f}, {-8.0f, 0.5f, 8.0f});
    qz::net::build_kill_volume(map, std::move(pit));
    Rope rope;
    // The rope rises straight up at x = 0, z = 6 before it bends toward +x. script_input aims at
    // that same x and z, so the two must be changed together.
    rope.points = {{0.0, 0.1, 6.0}, {0.0, 3.0, 6.0}, {2.0, 4.0, 6.0}};
    map.ropes.push_back(rope);
    return map;
}

// The script: a deterministic function of the tick and, while it seeks the
// rope, of the player's position.
PlayerInput script_input(std::uint64_t tick, const MovementState& s) {
    PlayerInput in;
    in.tick = tick;
    const std::uint64_t phase = tick / 64;
    // The cast wraps modulo 65536, so the view keeps turning through full circles. Each 64-tick
    // phase adds a jump of 9000 units on top of the steady 23 per tick.
    in.yaw = static_cast<std::uint16_t>(tick * 23 + phase * 9000);
    // Sweeps from -4000 up to 3960 and starts over every 200 ticks.
    in.pitch = static_cast<std::int16_t>((static_cast<int>(tick % 200) - 100) * 40);
    const int pattern = static_cast<int>(phase % 8);
    in.move_x = static_cast<std::int8_t>(pattern == 3 ? -127 : (pattern == 5 ? 0 : 127));
    in.move_y = static_cast<std::int8_t>(pattern % 2 == 0 ? 0 : (pattern < 4 ? 90 : -128));
    if (tick % 230 < 2) in.buttons |= kButtonJump;
    if (pattern == 2 || (tick % 150) > 130) in.buttons |= kButtonCrouch;
    if (pattern == 6) in.buttons |= kButtonWalk;
    // This window replaces the yaw, pitch, axes and buttons chosen above, so a scripted jump or
    // crouch cannot interrupt the rope section.
    if (tick >= 640 && tick < 760) {
        // Face the rope and hold use: attach, climb, and let go again.
        const double dx = 0.0 - s.position.x;
        const double dz = 6.0 - s.position.z;
        const double yaw = std::atan2(-dx, -dz);
        // Forward is (-sin yaw, -cos yaw), hence the negated arguments of atan2. The mask brings a
        // negative angle into the unsigned range: -1 becomes 65535.
        in.yaw = static_cast<std::uint16_t>(std::lround(yaw / kAngleUnitRadians) & 0xFFFF);
        in.pitch = 0;
        in.move_x = tick < 700 ? 100 : 127;
        in.move_y = 0;
        // Use is held for ticks 640 to 659 and again for 750 to 759, and released in between while
        // the player climbs.
        in.buttons = tick < 660 || tick >= 750 ? kButtonUse : 0;
    }
    return in;
}

// Folds the eight bytes of the double into the hash, lowest first, by xor and then multiply as in
// FNV-1a. Taking bytes by shifting makes the result independent of the host's byte order. Since it
// hashes the representation, 0.0 and -0.0 differ.
std::uint64_t mix(std::uint64_t hash, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) {
        hash ^= (bits >> (8 * i)) & 0xFFu;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

struct ScriptRun {
    MovementState final_state;
    std::uint64_t hash = 0xCBF29CE484222325ull;
    int rope_ticks = 0;
    int air_ticks = 0;
    int kill_ticks = 0;
};

ScriptRun run_script(const MovementRules& rules, const qz::net::MovementMap& map) {
    ScriptRun run;
    MovementState s;
    s.position = {1.0, 0.0, 1.0};
    const ObstacleCylinder other{-2.0, 0.0, 2.0, 1.0, 0.42, 1.96};
    MoveModifiers modifiers;
    modifiers.run_speed = weapon_run_speed(rules, "raider");
    modifiers.obstacles = {&other, 1};
    for (std::uint64_t tick = 0; tick < 1024; ++tick) {
        // Started before the step, so tick 300 is the first one stepped with this slow.
        if (tick == 300) start_tag_slow(s, 1);
        // The input is built from the state before the step. During the rope window a small drift
        // in position therefore also changes the yaw that is fed back in.
        step_player_input(rules, s, script_input(tick, s), map, modifiers);
        // The order and choice of these nine values are part of the recorded hash; changing either
        // changes the hash even when the movement is the same.
        for (const double v : {s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y, s.velocity.z,
                               s.crouch, s.land_slow, s.rope_distance}) {
            run.hash = mix(run.hash, v);
        }
        if (std::getenv("QZ_TRACE_GOLDEN") != nullptr && tick % 16 == 0) {
            std::printf("%3d p=(%.3f %.3f %.3f) v=(%.3f %.3f %.3f) g=%d rope=%d c=%d\n", static_cast<int>(tick),
                        s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y, s.velocity.z,
                        s.on_ground, s.rope, s.contact);
        }
        // A rope index of -1 means none, so zero or more counts as holding one. The three counters
        // look at the state after the step.
        run.rope_ticks += s.rope >= 0;
        run.air_ticks += !s.on_ground;
        run.kill_ticks += s.in_kill_volume;
    }
    run.final_state = s;
    return run;
}

TEST(GoldenTrajectory, ScriptEndsInTheRecordedState) {
    const MovementRules rules = embedded_movement_rules();
    const qz::net::MovementMap map = golden_map();
    const ScriptRun run = run_script(rules, map);
    const MovementState& s = run.final_state;
    // Printing comes before the checks, so new values appear even when the old ones no longer
    // match. The %a format writes doubles exactly, ready to use as the literals below.
    if (std::getenv("QZ_PRINT_GOLDEN") != nullptr) {
        std::printf("position %a %a %a\nvelocity %a %a %a\ncrouch %a land_slow %a since_landing %a\n",
                    s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y, s.velocity.z, s.crouch,
                    s.land_slow, s.since_landing);
        std::printf("apex %a jump_start %a rope %d rope_ticks %d still %" PRIu64 "\n", s.apex_y, s.jump_start_y,
                    s.rope, s.rope_ticks, s.still_ticks);
        std::printf("hash 0x%016" PRIx64 " rope %d air %d kill %d\n", run.hash, run.rope_ticks, run.air_ticks,
                    run.kill_ticks);
    }
    // The script exercises the paths it is meant to.
    EXPECT_GT(run.rope_ticks, 10);
    // These loose bounds stay useful when the exact values are recorded again: they fail if the
    // new path hardly touches the rope or leaves the ground.
    EXPECT_GT(run.air_ticks, 100);

    EXPECT_EQ(s.position.x, -0x1.78e34fca6abcdp-2);
    EXPECT_EQ(s.position.y, 0x1.5db690d223428p+0);
    EXPECT_EQ(s.position.z, 0x1.db7335d60c5b3p+1);
    EXPECT_EQ(s.velocity.x, 0x1.5116b495b0a64p-4);
    EXPECT_EQ(s.velocity.y, -0x1.32eb47fd30cffp+3);
    EXPECT_EQ(s.velocity.z, 0x1.83741e4cea314p-1);
    EXPECT_EQ(s.apex_y, 0x1.d26d313bc4b93p+1);
    EXPECT_EQ(s.jump_start_y, 0x1.3f3accccccccdp+1);
    // 0x1.34p+1 is 2.40625 s, which is 308 ticks of 1/128 s. The tick length is a power of two, so
    // adding it up loses nothing.
    EXPECT_EQ(s.since_landing, 0x1.34p+1);
    EXPECT_EQ(s.rope, -1);
    EXPECT_EQ(s.rope_ticks, 0);
    EXPECT_EQ(run.rope_ticks, 170);
    EXPECT_EQ(run.air_ticks, 531);
    EXPECT_EQ(run.hash, 0x34504538b985c26cull);
}

}  // namespace
}  // namespace qz::sim
