/*
 * Checks the smoke ability by exact ticks: a press spends a charge and enters phase 1, the launch
 * enters phase 2, and the fuse or an impact puts a smoke in a slot and returns to phase 0.
 * NimbusRun owns the state and rules handed to step_nimbus, so a test edits its fields, calls step
 * with a tick number and reads the state back. Some tests write phase 2 and a start tick directly
 * to begin in flight. Expected speeds and distances rest on 128 ticks per second.
 */
#include "sim/abilities/nimbus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "tests/sim/abilities/projectile_scene.h"

namespace qz::sim {
namespace {

constexpr double kPi = std::numbers::pi;

// Both curves are straight lines, so a scale is the plain fraction of ticks elapsed. Expected
// numbers in the tests are worked out from these values and must change with them.
NimbusRules test_rules() {
    NimbusRules r;
    r.commitTicks = 3;
    r.castBlockTicks = 10;
    r.fuseTicks = 50;
    r.expandTicks = 10;
    r.lifeTicks = 100;
    r.telegraphTicks = 20;
    r.maxCharges = 2;
    r.speed = 20.0;
    r.gravityScale = 0.5;
    r.arcDeg = 30.0;
    r.shiftUp = 0.1;
    r.shiftForward = 0.5;
    r.normalOffset = 0.25;
    r.bendGain = 4.0;
    r.bendCapDegPerSec = 90.0;
    r.radius = 4.0;
    r.expandCurve = {{0.0, 0.0}, {1.0, 1.0}};
    r.contractCurve = {{0.0, 1.0}, {1.0, 0.0}};
    return r;
}

// Drives step_nimbus tick by tick with a steady aim and gravity 9.81.
struct NimbusRun {
    NimbusState state;
    NimbusRules rules = test_rules();
    ProjectileBvh world;
    bool unlimited = false;
    Vec3 eye{0.0, 1.6, 0.0};
    double yaw = 0.0;
    double pitch = 0.0;
    double gravity = 9.81;

    void step(std::int64_t tick, bool pressed, bool held) {
        step_nimbus(state, rules, unlimited, tick, pressed, held, eye, yaw, pitch, gravity, &world);
    }
};

std::optional<std::int64_t> formed_at(const NimbusState& s) {
    for (const NimbusSmoke& smoke : s.smokes) {
        // Tick 0 is a valid start and a negative one marks a free slot. This returns the first
        // occupied slot, not the newest, which is enough for a run that forms one smoke.
        if (smoke.start >= 0) return smoke.start;
    }
    return std::nullopt;
}

struct TimingCase {
    std::int32_t commit;
    std::int32_t fuse;
    std::int64_t launch_after;  // ticks after the press
    std::int64_t form_after;    // ticks after the launch
};

class NimbusTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(NimbusTiming, LaunchesAndFormsOnTheExactTicks) {
    const TimingCase c = GetParam();
    NimbusRun run;
    run.rules.commitTicks = c.commit;
    run.rules.fuseTicks = c.fuse;
    constexpr std::int64_t press = 10;
    std::optional<std::int64_t> launch;
    // The press lasts one tick while the key stays held. The bound of 200 ticks ends the loop when
    // nothing forms, and the assertions below then fail.
    for (std::int64_t tick = press; tick < press + 200 && !formed_at(run.state); ++tick) {
        run.step(tick, tick == press, true);
        // Read after the step, so a launch on the press tick counts as 0 ticks. With commit 3 and
        // the press at 10, it falls on tick 12.
        if (!launch && run.state.phase == 2) launch = tick;
    }
    ASSERT_TRUE(launch.has_value());
    EXPECT_EQ(*launch, press + c.launch_after);
    ASSERT_TRUE(formed_at(run.state).has_value());
    EXPECT_EQ(*formed_at(run.state), *launch + c.form_after);
    EXPECT_EQ(run.state.phase, 0);
    // The block runs from the press, not the launch: 10 + 10 = 20 for each commit time.
    EXPECT_EQ(run.state.cast_block_until, press + run.rules.castBlockTicks);
}

INSTANTIATE_TEST_SUITE_P(
    CommitAndFuse, NimbusTiming,
    ::testing::Values(TimingCase{0, 5, 0, 4},  // commit 0 or 1: launch on the press tick
                      TimingCase{1, 5, 0, 4},  // fuse F >= 2: forms at launch + F - 1
                      TimingCase{3, 2, 2, 1},  //
                      TimingCase{3, 1, 2, 1},  // fuse <= 1: after the first flight step
                      TimingCase{4, 0, 3, 1}));

TEST(Nimbus, ChargesAreSpentOncePerCommitAndNeverWithUnlimited) {
    NimbusRun run;
    run.state.charges = 1;
    run.step(0, true, true);
    EXPECT_EQ(run.state.charges, 0);
    EXPECT_EQ(run.state.phase, 1);
    // A press while committed or in flight does nothing.
    run.step(1, true, true);
    EXPECT_EQ(run.state.phase_start, 0);

    NimbusRun empty;
    empty.state.charges = 0;
    empty.step(5, true, true);
    EXPECT_EQ(empty.state.phase, 0);
    EXPECT_EQ(empty.state.cast_block_until, 0);

    NimbusRun unlimited;
    unlimited.unlimited = true;
    unlimited.state.charges = 0;
    unlimited.step(5, true, true);
    EXPECT_EQ(unlimited.state.phase, 1);
    EXPECT_EQ(unlimited.state.charges, 0);
}

TEST(Nimbus, LaunchesFromAheadOfTheEyeLiftedByTheArc) {
    NimbusRun level;
    level.rules.commitTicks = 1;
    level.step(0, true, true);
    ASSERT_EQ(level.state.phase, 2);
    // Yaw 0 aims along -z; 30 degrees of arc lift the launch above the horizon.
    EXPECT_DOUBLE_EQ(level.state.x, 0.0);
    EXPECT_DOUBLE_EQ(level.state.y, 1.6 + 0.1);
    EXPECT_DOUBLE_EQ(level.state.z, -0.5);
    // The arc tilts the velocity but not the starting offset, which follows the level aim. Speed
    // 20 gives 10 up and about 17.3 forward.
    EXPECT_NEAR(level.state.vy, 20.0 * std::sin(kPi / 6.0), 1e-12);
    EXPECT_NEAR(level.state.vz, -20.0 * std::cos(kPi / 6.0), 1e-12);
    EXPECT_NEAR(level.state.vx, 0.0, 1e-12);

    NimbusRun up;
    up.rules.commitTicks = 1;
    up.pitch = kPi / 2.0;
    up.step(0, true, true);
    // The arc must not carry the aim past vertical: at 120 degrees vy would be about 17.3, with
    // the smoke flying backwards.
    EXPECT_NEAR(up.state.vy, 20.0, 1e-12);
    EXPECT_NEAR(std::hypot(up.state.vx, up.state.vz), 0.0, 1e-12);
}

// Yaw of the horizontal velocity, in the convention of the view (-sin, -cos).
double heading(const NimbusState& s) { return std::atan2(-s.vx, -s.vz); }

TEST(Nimbus, BendsTowardTheAimUntilOneReleasedTick) {
    auto fly = [](int release_tick) {
        NimbusRun run;
        run.rules.commitTicks = 1;
        run.rules.arcDeg = 0.0;
        run.gravity = 0.0;
        run.step(0, true, true);
        run.yaw = kPi / 2.0;  // now aim along -x
        std::vector<double> headings;
        for (int tick = 1; tick <= 8; ++tick) {
            // Entry i of the result belongs to tick i + 1. A release tick of -1 matches none, so
            // the key stays held.
            run.step(tick, false, tick != release_tick);
            headings.push_back(heading(run.state));
        }
        return headings;
    };
    const std::vector<double> held = fly(-1);
    // The turn rate is the cap (90 deg/s) while the error is above 22.5 deg.
    for (std::size_t i = 0; i < held.size(); ++i) {
        // The error starts at 90 degrees, where the gain of 4 asks for 360 deg/s and the cap holds
        // it to 90. Eight ticks turn 8 * 90 / 128 = 5.6 degrees, so the error stays in the capped
        // range.
        EXPECT_NEAR(held[i], static_cast<double>(i + 1) * (kPi / 2.0) / 128.0, 1e-9);
    }
    const std::vector<double> released = fly(3);
    EXPECT_DOUBLE_EQ(released[0], held[0]);
    EXPECT_DOUBLE_EQ(released[1], held[1]);
    // From the released tick on the heading stays, though the key is held again.
    for (std::size_t i = 2; i < released.size(); ++i) EXPECT_DOUBLE_EQ(released[i], held[1]);
}

TEST(Nimbus, FourthSmokeReplacesTheOldestLiveOne) {
    NimbusRun run;
    run.gravity = 0.0;
    run.rules.fuseTicks = 1;
    run.rules.lifeTicks = 120;
    // Skips press and commit by placing the state in flight one tick back; with a fuse of 1 the
    // step then forms the smoke at the given tick. A failed ASSERT leaves the lambda, not the
    // test.
    auto form_at = [&](std::int64_t tick) {
        run.state.phase = 2;
        run.state.phase_start = tick - 1;
        run.state.bending = false;
        run.step(tick, false, false);
        ASSERT_EQ(run.state.phase, 0);
    };
    // With a life of 120 the ages at tick 200 are 100, 50 and 110, so no slot is free.
    run.state.smokes = {NimbusSmoke{0, 0, 0, 100}, NimbusSmoke{0, 0, 0, 150},
                        NimbusSmoke{0, 0, 0, 90}};
    form_at(200);
    EXPECT_EQ(run.state.smokes[0].start, 100);
    EXPECT_EQ(run.state.smokes[1].start, 150);
    EXPECT_EQ(run.state.smokes[2].start, 200);  // oldest live

    // A slot freed by age is taken before the oldest live one.
    run.state.smokes = {NimbusSmoke{0, 0, 0, 90}, NimbusSmoke{0, 0, 0, 150},
                        NimbusSmoke{0, 0, 0, 60}};
    // The last smoke is now 140 ticks old and expired, so the live one from tick 90 survives.
    form_at(200);
    EXPECT_EQ(run.state.smokes[0].start, 90);
    EXPECT_EQ(run.state.smokes[2].start, 200);
}

TEST(Nimbus, SmokesExpireByAge) {
    NimbusRun run;
    run.state.smokes[1].start = 0;
    run.step(99, false, false);
    EXPECT_EQ(run.state.smokes[1].start, 0);
    EXPECT_TRUE(nimbus_smoke_live(run.state.smokes[1], run.rules, 99));
    run.step(100, false, false);
    EXPECT_EQ(run.state.smokes[1].start, -1);
}

struct FaceCase {
    // Winding and set vary while the expected position does not: the offset follows the flight
    // direction, not the wall's own normal.
    bool facing_projectile;
    std::uint8_t projectile_set;
};

class NimbusHit : public ::testing::TestWithParam<FaceCase> {};

TEST_P(NimbusHit, SmokeSitsOnTheSideTheProjectileCameFrom) {
    const FaceCase c = GetParam();
    NimbusRun run;
    run.gravity = 0.0;
    run.world = test::ProjectileScene()
                    .wall_z(-5.0f, -2.0f, 2.0f, -2.0f, 2.0f, c.facing_projectile, c.projectile_set)
                    .build();
    run.state.phase = 2;
    run.state.phase_start = 0;
    run.state.vz = -1280.0;  // 10 m this tick
    run.step(1, false, false);
    // The wall is met halfway through the step and forms the smoke at once, long before the fuse
    // of 50 ends.
    EXPECT_EQ(run.state.phase, 0);
    EXPECT_EQ(run.state.smokes[0].start, 1);
    EXPECT_DOUBLE_EQ(run.state.smokes[0].z, -5.0 + 0.25);
    EXPECT_DOUBLE_EQ(run.state.smokes[0].x, 0.0);
}

INSTANTIATE_TEST_SUITE_P(FrontBackAndProjectileSet, NimbusHit,
                         ::testing::Values(FaceCase{true, 0}, FaceCase{false, 0},
                                           FaceCase{false, 1}));

TEST(Nimbus, FlightFallsUnderScaledGravity) {
    NimbusRun run;
    run.state.phase = 2;
    run.state.phase_start = 0;
    run.step(1, false, false);
    EXPECT_DOUBLE_EQ(run.state.vy, -9.81 * 0.5 / 128.0);
    // Velocity is updated before position, so the first step from rest already moves by the new
    // vy.
    EXPECT_DOUBLE_EQ(run.state.y, -9.81 * 0.5 / 128.0 / 128.0);
}

struct ScaleCase {
    std::int32_t expand;
    std::int64_t age;
    double scale;
};

class NimbusScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(NimbusScale, FollowsGrowthLifeAndContraction) {
    const ScaleCase c = GetParam();
    NimbusRules rules = test_rules();
    rules.expandTicks = c.expand;
    // Contraction fills the last telegraphTicks of the life, from 100 - 20 = 80 on, so age 81
    // gives 1 - 1/20 = 0.95. A negative age or one equal to the life gives 0, and expandTicks 0
    // means full size at age 0.
    EXPECT_DOUBLE_EQ(nimbus_scale(rules, c.age), c.scale);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, NimbusScale,
    ::testing::Values(ScaleCase{10, -1, 0.0}, ScaleCase{10, 0, 0.0}, ScaleCase{10, 5, 0.5},
                      ScaleCase{10, 10, 1.0}, ScaleCase{10, 80, 1.0},
                      ScaleCase{10, 81, 1.0 - 1.0 / 20.0}, ScaleCase{10, 99, 1.0 - 19.0 / 20.0},
                      ScaleCase{10, 100, 0.0}, ScaleCase{0, 0, 1.0}));

TEST(RotateToward, TurnsByAtMostTheAngleAndKeepsTheLength) {
    const Vec3 v{0.0, 0.0, -2.0};
    // The result keeps the length of v, not that of the unit target: about (1, 0, -1.73).
    const Vec3 r = rotate_toward(v, Vec3{1.0, 0.0, 0.0}, kPi / 6.0);
    EXPECT_NEAR(length(r), 2.0, 1e-12);
    EXPECT_NEAR(r.x, 2.0 * std::sin(kPi / 6.0), 1e-12);
    EXPECT_NEAR(r.z, -2.0 * std::cos(kPi / 6.0), 1e-12);
    // A larger allowance stops at the target.
    const Vec3 full = rotate_toward(v, Vec3{1.0, 0.0, 0.0}, 3.0);
    EXPECT_NEAR(full.x, 2.0, 1e-12);
    EXPECT_NEAR(full.z, 0.0, 1e-12);
    // Zero, aligned and exactly opposite vectors come back unchanged.
    EXPECT_EQ(rotate_toward(Vec3{}, Vec3{1.0, 0.0, 0.0}, 1.0), (Vec3{}));
    EXPECT_EQ(rotate_toward(v, Vec3{0.0, 0.0, -1.0}, 1.0), v);
    EXPECT_EQ(rotate_toward(v, Vec3{0.0, 0.0, 1.0}, 1.0), v);
}

}  // namespace
}  // namespace qz::sim
