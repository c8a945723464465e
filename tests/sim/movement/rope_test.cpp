/*
 * Checks rope climbing over a flat floor with ropes built by hand: choosing a rope from the
 * player's aim, attaching, moving along the polyline, and the ways off it. Tests of a whole tick
 * go through step_player, so attaching, rope movement and normal movement run in their real order,
 * while others call find_rope_to_attach, attach_rope, step_rope or the polyline helpers directly
 * to pin one stage. MovementState carries a climb from tick to tick: rope index (-1 when free),
 * distance along the rope, speed, offset and a tick count. The attach box test is compared with a
 * brute-force sampler.
 */
#include "sim/movement/rope.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/movement_map.h"
#include "sim/movement/player_step.h"
#include "tests/sim/collision_shapes.h"

namespace qz::sim {
namespace {

class RopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<CollisionTriangle> tris;
        test::add_floor(tris, 40.0f, 0.0f, 4.0f);
        // The floor is assigned after this call, so the initialisation cannot replace it.
        qz::net::init_movement_collision(map_, {});
        map_.walk_bvh = build_collision_bvh(tris);
        modifiers_.run_speed = 6.75;
    }
    // A vertical rope at (x, z) from y0 to y1 with an aim line `aim_z` further
    // along -z (so a player beside the rope looks at the line, not its own spot).
    Rope& add_vertical_rope(double x, double z, double y0, double y1, double aim_z) {
        Rope rope;
        rope.points = {{x, y0, z}, {x, y1, z}};
        rope.interactionPoints = {{x, 0.0, aim_z}, {x, 5.0, aim_z}};
        map_.ropes.push_back(rope);
        // The reference points into the vector, so a further push_back may invalidate it. Use it
        // before adding another rope.
        return map_.ropes.back();
    }
    // Runs one neutral tick on the floor, so the state a test starts from was produced by the step
    // itself. Use is not pressed in that tick, so a rope already in the map is not taken early.
    MovementState standing(double x, double z) {
        MovementState s;
        s.position = {x, 0.0, z};
        DecodedInput none;
        step_player(rules_, s, none, map_, modifiers_);
        return s;
    }
    // Passes on step_player's result: true while the rope step uses up the tick, false when a jump
    // off lets normal movement run.
    bool step(MovementState& s, const DecodedInput& in) { return step_player(rules_, s, in, map_, modifiers_); }

    MovementRules rules_ = embedded_movement_rules();
    qz::net::MovementMap map_;
    MoveModifiers modifiers_;
};

TEST_F(RopeTest, TimesRoundToTicks) {
    // 0.6 s at 128 ticks a second is 76.8, which rounds to 77 instead of being cut to 76.
    EXPECT_EQ(rope_time_ticks(0.6), 77);
    EXPECT_EQ(rope_time_ticks(0.5), 64);
    EXPECT_EQ(rope_time_ticks(0.0), 0);
    EXPECT_EQ(rope_time_ticks(-0.5), -64);
    // Beyond 32-bit tick counts (only a rope built in code): saturated, never undefined.
    EXPECT_EQ(rope_time_ticks(1e300), 2147483647);
    // The lower limit is one above the smallest 32-bit integer, so the range is symmetric.
    EXPECT_EQ(rope_time_ticks(-1e300), -2147483647);
    EXPECT_EQ(rope_time_ticks(std::nan("")), 0);
}

// Use stays down for the whole run, so both changes come from the tick count and not from a new
// key press. The same 77-tick wait applies before letting go and before grabbing again.
TEST_F(RopeTest, HeldUseAttachesDetachesAndReattachesOnTime) {
    add_vertical_rope(0.0, -1.0, 0.2, 6.0, -3.0);
    MovementState s = standing(0.0, 0.0);
    DecodedInput in;
    in.use = 1;
    std::vector<int> attaches;
    std::vector<int> detaches;
    bool attached = false;
    // The second attach is due at tick 153, so 250 ticks leave room for it.
    for (int tick = 0; tick < 250; ++tick) {
        step(s, in);
        const bool now = s.rope >= 0;
        if (now && !attached) attaches.push_back(tick);
        if (!now && attached) detaches.push_back(tick);
        attached = now;
    }
    // Attached at tick 0 (rope_ticks 1); detached in the tick rope_ticks
    // reaches 77; attached again when the detached count reaches 77.
    ASSERT_GE(attaches.size(), 2u);
    ASSERT_GE(detaches.size(), 1u);
    EXPECT_EQ(attaches[0], 0);
    EXPECT_EQ(detaches[0], 76);
    EXPECT_EQ(attaches[1], 76 + 77);
}

// Pins a minimum aim distance between 0.2 m, which is refused, and 0.4 m, which is accepted.
// Without interaction points the rope's own polyline serves as the aim line.
TEST_F(RopeTest, AimPointTooCloseDoesNotAttach) {
    Rope& rope = add_vertical_rope(0.0, -0.2, 0.0, 6.0, 0.0);
    rope.interactionPoints.clear();  // aim at the rope itself, 0.2 m ahead
    MovementState s = standing(0.0, 0.0);
    DecodedInput in;
    in.use = 1;
    EXPECT_EQ(find_rope_to_attach(rules_, s, map_.ropes, in), -1);
    map_.ropes[0].points = {{0.0, 0.0, -0.4}, {0.0, 6.0, -0.4}};
    EXPECT_EQ(find_rope_to_attach(rules_, s, map_.ropes, in), 0);
}

// Brackets the largest miss at the ray's end: the rope at z -8.4 is 0.4 m past the 8 m ray and
// qualifies, the one at -8.6 is 0.6 m past it and does not.
TEST_F(RopeTest, RopeWithoutBoxAttachesWithinTheUseDistance) {
    Rope& rope = add_vertical_rope(0.0, -8.4, 0.0, 6.0, 0.0);
    rope.interactionPoints.clear();
    MovementState s = standing(0.0, 0.0);
    DecodedInput in;
    in.use = 1;
    // The ray is 8 m long; the end of it is 0.4 m from the rope.
    EXPECT_EQ(find_rope_to_attach(rules_, s, map_.ropes, in), 0);
    map_.ropes[0].points = {{0.0, 0.0, -8.6}, {0.0, 6.0, -8.6}};
    EXPECT_EQ(find_rope_to_attach(rules_, s, map_.ropes, in), -1);
}

// Ropes 1 and 2 both lie 0.1 m to the side of the aim and rope 0 lies 0.3 m off. The tie goes to
// the lower index, so a later rope has to be strictly better to replace the current choice.
TEST_F(RopeTest, ClosestQualifyingRopeWinsFirstOnTies) {
    add_vertical_rope(0.3, -2.0, 0.0, 6.0, -2.0).interactionPoints.clear();
    add_vertical_rope(0.1, -2.0, 0.0, 6.0, -2.0).interactionPoints.clear();
    add_vertical_rope(-0.1, -2.0, 0.0, 6.0, -2.0).interactionPoints.clear();
    MovementState s = standing(0.0, 0.0);
    // Use is not set here, yet a rope is found: the search itself does not test the key.
    DecodedInput in;
    EXPECT_EQ(find_rope_to_attach(rules_, s, map_.ropes, in), 1);
}

TEST_F(RopeTest, ForwardClimbsAVerticalRopeUpToRunSpeed) {
    // The rope is 30 m high so that the climb stays far from the top: 60 ticks at 6.75 m/s cover
    // about 3.2 m.
    add_vertical_rope(0.0, -1.0, 0.2, 30.0, -3.0);
    MovementState s = standing(0.0, 0.0);
    DecodedInput in;
    in.use = 1;
    step(s, in);
    ASSERT_EQ(s.rope, 0);
    in.use = 0;
    in.forward = 1.0;
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(step(s, in));
    // Speed grows by 35/128 m/s a tick from zero, giving 2.734375 after ten. The value is exact in
    // binary, so plain equality holds.
    EXPECT_EQ(s.rope_speed, 10 * 35.0 / 128.0);
    EXPECT_EQ(s.velocity, (Vec3{0.0, s.rope_speed, 0.0}));
    // Thirty ticks of unlimited growth would give about 8.2 m/s, so this checks the cap at run
    // speed.
    for (int i = 0; i < 20; ++i) step(s, in);
    EXPECT_EQ(s.rope_speed, 6.75);
    in.walk = 1;
    // Walking lowers the limit while the player is already faster, so the speed has to come down
    // to 3.45 and settle there.
    for (int i = 0; i < 30; ++i) step(s, in);
    EXPECT_EQ(s.rope_speed, 3.45);
}

TEST_F(RopeTest, OffsetClosesInAboutTenTicks) {
    // The rope starts below the floor, so its nearest point is level with the feet and the offset
    // is purely sideways.
    add_vertical_rope(0.3, 0.0, -1.0, 5.0, -3.0);
    MovementState s = standing(0.0, 0.0);
    DecodedInput in;
    in.use = 1;
    step(s, in);
    ASSERT_EQ(s.rope, 0);
    // The attach tick already closed one tick's worth: 100/128 m/s for 1/128 s.
    EXPECT_NEAR(s.rope_offset.x, -0.3 + 100.0 / 128.0 / 128.0, 1e-12);
    in.use = 0;
    int closed = -1;
    // At a constant 100/128 m/s the 0.3 m would take about 49 ticks, so the expected range needs a
    // closing speed that builds up. Growing by that amount each tick covers 0.275 m in nine ticks
    // and 0.336 m in ten, counting the attach tick, which makes tick 9 the closing one here.
    for (int tick = 1; tick < 20 && closed < 0; ++tick) {
        step(s, in);
        // Compared exactly: the last step has to land on zero and not merely come near it.
        if (s.rope_offset == Vec3{}) closed = tick;
    }
    EXPECT_GE(closed, 8);
    EXPECT_LE(closed, 10);
    EXPECT_NEAR(s.position.x, 0.3, 1e-12);
}

TEST_F(RopeTest, RunningOffTheEndsDetaches) {
    // Up and away along -z: the last point is higher and further.
    Rope rope;
    rope.points = {{0.0, 0.2, -1.0}, {0.0, 2.2, -2.0}};
    rope.interactionPoints = {{0.0, 0.0, -3.0}, {0.0, 5.0, -3.0}};
    map_.ropes.push_back(rope);
    MovementState s = standing(0.0, 0.0);
    DecodedInput in;
    in.use = 1;
    step(s, in);
    ASSERT_EQ(s.rope, 0);
    in.use = 0;
    in.forward = 1.0;
    // The rope is about 2.24 m long and takes well under 200 ticks. The limit keeps a failed
    // detach from looping forever.
    for (int i = 0; i < 200 && s.rope >= 0; ++i) step(s, in);
    ASSERT_EQ(s.rope, -1);
    EXPECT_EQ(s.rope_ticks, 0);

    // Leaving at the top keeps the horizontal part of the rope velocity.
    // Running off the end still ends the tick in the rope step.
    EXPECT_EQ(s.velocity.y, 0.0);
    EXPECT_LT(s.velocity.z, 0.0);

    // Back down to the first point: zero velocity.
    MovementState b = standing(0.0, 0.0);
    in = {};
    in.use = 1;
    step(b, in);
    ASSERT_EQ(b.rope, 0);
    in.use = 0;
    in.forward = 1.0;
    // Climb a little first, since the player attaches at the first point and needs some rope to
    // come back down.
    for (int i = 0; i < 10; ++i) step(b, in);
    in.forward = -1.0;
    for (int i = 0; i < 200 && b.rope >= 0; ++i) {
        // Calls the rope step directly, so normal movement cannot alter the velocity after the
        // detach. True on the last pass too means that the detaching tick is still used up.
        ASSERT_TRUE(step_rope(rules_, b, in, map_));
    }
    EXPECT_EQ(b.rope, -1);
    EXPECT_EQ(b.velocity, Vec3{});
}

TEST_F(RopeTest, EndDetachKeepsOnlyTheHorizontalRopeVelocity) {
    Rope rope;
    rope.points = {{0.0, 0.2, -1.0}, {0.0, 2.2, -2.0}};
    rope.interactionPoints = {{0.0, 0.0, -3.0}, {0.0, 5.0, -3.0}};
    map_.ropes.push_back(rope);
    MovementState s;
    s.position = {0.0, 0.2, -1.0};
    // Attaching sets the distance and clears the motion, so it has to come before the values set
    // below.
    attach_rope(s, 0, map_.ropes[0]);
    const double total = rope_length(map_.ropes[0]);
    // One tick at 6.75 m/s covers about 0.053 m, more than the 0.01 m left, so a single step
    // passes the end.
    s.rope_distance = total - 0.01;
    s.rope_speed = 6.75;
    DecodedInput in;
    in.forward = 1.0;
    ASSERT_TRUE(step_rope(rules_, s, in, map_));
    EXPECT_EQ(s.rope, -1);
    const Vec3 t = rope_tangent_at(map_.ropes[0], total);
    // The rope rises two for each one along -z, so z gets -6.75 / sqrt(5), about -3.02, and the
    // upward share is dropped.
    EXPECT_EQ(s.velocity, (Vec3{t.x * 6.75, 0.0, t.z * 6.75}));
    EXPECT_LT(s.velocity.z, 0.0);

    MovementState back;
    back.position = {0.0, 0.2, -1.0};
    attach_rope(back, 0, map_.ropes[0]);
    // The mirrored case at the lower end: moving down past the first point leaves no velocity, not
    // even the horizontal part.
    back.rope_distance = 0.01;
    back.rope_speed = -6.75;
    in.forward = -1.0;
    ASSERT_TRUE(step_rope(rules_, back, in, map_));
    EXPECT_EQ(back.rope, -1);
    EXPECT_EQ(back.velocity, Vec3{});
}

TEST_F(RopeTest, JumpOffPushesRightAndTheNormalStepRunsTheSameTick) {
    add_vertical_rope(0.0, -1.0, 0.2, 30.0, -3.0);
    MovementState s = standing(0.0, 0.0);
    DecodedInput in;
    in.use = 1;
    step(s, in);
    in.use = 0;
    for (int i = 0; i < 30; ++i) step(s, in);  // hang still, offset closed
    ASSERT_EQ(s.rope, 0);
    const double feet = s.position.y;
    in.jump = 1;
    // False means the rope step only let go and the normal step then ran, which is why gravity and
    // movement show up below.
    EXPECT_FALSE(step(s, in));
    EXPECT_EQ(s.rope, -1);
    // The jump starts from the height held on the rope, not from the floor.
    EXPECT_EQ(s.jump_start_y, feet);
    EXPECT_EQ(s.velocity.x, 6.75);  // yaw 0: the right-hand direction is +x
    // The jump velocity is set first and one tick of gravity is then taken from it.
    EXPECT_EQ(s.velocity.y, rules_.jump_velocity - rules_.gravity * kTickSeconds);
    EXPECT_GT(s.position.x, 0.0);  // moved in the same tick
    EXPECT_FALSE(s.on_ground);
}

// Index 4 with a single rope in the map: the player is let go with zero velocity and the result is
// false, so the tick is left to normal movement.
TEST_F(RopeTest, StaleIndexDetaches) {
    add_vertical_rope(0.0, -1.0, 0.2, 30.0, -3.0);
    MovementState s = standing(0.0, 0.0);
    s.rope = 4;
    s.velocity = {1.0, 2.0, 3.0};
    DecodedInput in;
    EXPECT_FALSE(step_rope(rules_, s, in, map_));
    EXPECT_EQ(s.rope, -1);
    EXPECT_EQ(s.velocity, Vec3{});
    EXPECT_EQ(s.on_ground, 0);
}

// With no ropes at all the rope step returns before the index is looked at, so unlike the stale
// case above index 2 is kept.
TEST_F(RopeTest, MapWithoutRopesChangesNothing) {
    MovementState s = standing(0.0, 0.0);
    s.rope = 2;
    const MovementState before = s;
    DecodedInput in;
    in.use = 1;
    EXPECT_FALSE(step_rope(rules_, s, in, map_));
    EXPECT_EQ(s.rope, before.rope);
    EXPECT_EQ(s.rope_ticks, before.rope_ticks);
}

TEST_F(RopeTest, PolylineLookups) {
    Rope rope;
    // The repeated point makes a segment of zero length, giving lengths 2, 0 and 3.
    rope.points = {{0, 0, 0}, {0, 2, 0}, {0, 2, 0}, {3, 2, 0}};
    EXPECT_EQ(rope_length(rope), 5.0);
    EXPECT_EQ(rope_segment_at(rope, 2.0), (std::pair<std::size_t, double>{0, 0.0}));  // a joint: earlier segment
    // The second value is the distance at which the segment starts, not the place within it. The
    // empty segment 1 is passed over.
    EXPECT_EQ(rope_segment_at(rope, 2.5), (std::pair<std::size_t, double>{2, 2.0}));
    EXPECT_EQ(rope_point_at(rope, 1.0), (Vec3{0, 1, 0}));
    EXPECT_EQ(rope_point_at(rope, 3.5), (Vec3{1.5, 2, 0}));
    EXPECT_EQ(rope_tangent_at(rope, 3.5), (Vec3{1, 0, 0}));
    EXPECT_EQ(rope_tangent_at(rope, 0.5), (Vec3{0, 1, 0}));
    Rope single;
    single.points = {{4, 5, 6}};
    EXPECT_EQ(rope_point_at(single, 1.0), (Vec3{4, 5, 6}));
    // One point has no direction, so straight up is the fallback.
    EXPECT_EQ(rope_tangent_at(single, 1.0), (Vec3{0, 1, 0}));
    EXPECT_EQ(rope_point_at(Rope{}, 1.0), Vec3{});
}

TEST_F(RopeTest, AttachFindsTheNearestRopePointAndKeepsThePlayerInPlace) {
    Rope rope;
    rope.points = {{0, 0, -1}, {0, 4, -1}, {4, 4, -1}};
    MovementState s;
    // The upright part is sqrt(2) m away, the level part at (1, 4, -1) only sqrt(1.25), so the
    // second segment wins.
    s.position = {1.0, 3.5, 0.0};
    s.velocity = {1, 1, 1};
    attach_rope(s, 0, rope);
    EXPECT_EQ(s.rope, 0);
    EXPECT_DOUBLE_EQ(s.rope_distance, 4.0 + 1.0);
    const Vec3 p = rope_point_at(rope, s.rope_distance);
    // The offset takes up the gap between rope and player, so attaching does not move the player.
    EXPECT_EQ(p + s.rope_offset, s.position);
    EXPECT_EQ(s.velocity, Vec3{});
    EXPECT_EQ(s.rope_ticks, 0);
}

TEST_F(RopeTest, RayPolylineApproach) {
    const std::vector<Vec3> line = {{-1, 0, -2}, {1, 0, -2}};
    const auto [along, miss] = ray_polyline_approach(line, {0, 0.3, 0}, {0, 0, -1}, 8.0);
    EXPECT_DOUBLE_EQ(along, 2.0);
    EXPECT_DOUBLE_EQ(miss, 0.3);
    // A single point forms no segment, so the miss is infinite and no distance limit can accept
    // it.
    const auto none = ray_polyline_approach(std::vector<Vec3>{{0, 0, 0}}, {0, 0, 0}, {0, 0, -1}, 8.0);
    EXPECT_EQ(none.first, 0.0);
    EXPECT_TRUE(std::isinf(none.second));
    // Past the end of the ray the ray's end point is used.
    const auto far = ray_polyline_approach(line, {0, 0, 0}, {0, 0, -1}, 1.5);
    EXPECT_DOUBLE_EQ(far.first, 1.5);
    EXPECT_DOUBLE_EQ(far.second, 0.5);
}

// The squared distance of the capsule axis to the box, by dense sampling.
double sampled_box_distance(const MovementState& s, double radius, double half_height, const RopeAttachVolume& box) {
    // The position is at the feet, so the capsule's centre lies half its height above.
    const Vec3 c{s.position.x, s.position.y + half_height, s.position.z};
    // Half the length of the axis between the two end spheres: 0.98 - 0.42 = 0.56. A capsule no
    // taller than a sphere gets a single point.
    const double h = std::max(half_height - radius, 0.0);
    const double halves[3] = {box.half.x, box.half.y, box.half.z};
    double best = 1e300;
    for (int i = 0; i <= 20000; ++i) {
        const double u = i / 20000.0;
        const Vec3 p{c.x, c.y - h + 2.0 * h * u, c.z};
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double x = dot(p - box.center, box.axes[k]);
            // How far the point lies beyond the box along this axis, zero when within it.
            const double out = std::max(std::abs(x) - halves[k], 0.0);
            sum += out * out;
        }
        best = std::min(best, sum);
    }
    return best;
}

TEST_F(RopeTest, AttachBoxTestAgreesWithSampling) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int inside = 0;
    int outside = 0;
    for (int i = 0; i < 300; ++i) {
        Rope rope;
        rope.hasAttachVolume = true;
        rope.attachVolume.center = {u(rng) * 2, u(rng) * 2, u(rng) * 2};
        // The axes are neither normalised nor made perpendicular, so the sum need not be a true
        // distance. Both sides have to project onto them as they are.
        for (Vec3& axis : rope.attachVolume.axes) axis = {u(rng), u(rng), u(rng)};
        rope.attachVolume.half = {std::abs(u(rng)), std::abs(u(rng)), std::abs(u(rng))};
        MovementState s;
        // Lowered by 1 m so that the capsule's centre, 0.98 m above the feet, is spread around the
        // origin.
        s.position = {u(rng), u(rng) - 1.0, u(rng)};
        const double d2 = sampled_box_distance(s, 0.42, 0.98, rope.attachVolume);
        const bool own = capsule_in_attach_volume(s, 0.42, 0.98, rope);
        // Sampling never undershoots the exact minimum; stay a percent away
        // from the edge either way.
        const double r2 = 0.42 * 0.42 + 1e-10;
        if (r2 < d2 * 0.99) {
            EXPECT_FALSE(own) << i;
        }
        if (r2 > d2 * 1.01) {
            EXPECT_TRUE(own) << i;
        }
        (own ? inside : outside) += 1;
    }
    // Guards against a test that agrees only because nearly all boxes fall on one side.
    EXPECT_GT(inside, 20);
    EXPECT_GT(outside, 20);
    Rope none;
    // A rope without a volume puts no limit on where the player stands.
    EXPECT_TRUE(capsule_in_attach_volume(MovementState{}, 0.42, 0.98, none));
}

}  // namespace
}  // namespace qz::sim
