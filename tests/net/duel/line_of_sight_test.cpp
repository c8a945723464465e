#include "net/duel/line_of_sight.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sim/movement/player_step.h"
#include "tests/support/box_map.h"
#include "tests/support/loaded_map.h"
#include "tests/support/sample_duel_content.h"

namespace qz::net {
namespace {

using qz::sim::MovementState;
using qz::sim::Vec3;

constexpr double kPi = 3.141592653589793;
// Yaw 0 looks along -z; forward is (-sin yaw, -cos yaw).
constexpr double kLookMinusZ = 0.0;

MovementState standing(double x, double y, double z, double yaw = kLookMinusZ, double pitch = 0.0) {
    MovementState s;
    s.position = {x, y, z};
    s.yaw = yaw;
    s.pitch = pitch;
    return s;
}

class CanSeeTest : public ::testing::Test {
protected:
    const qz::sim::MovementRules rules_ = qz::sim::embedded_movement_rules();
    const SightCone wide_{100.0, 80.0 * kPi / 180.0};
};

TEST_F(CanSeeTest, AViewerAtTheTargetsEyeSeesIt) {
    const MovementState both = standing(3, 0, 4, 1.0);
    // Even with a cone that admits nothing.
    EXPECT_TRUE(can_see(nullptr, rules_, both, both, SightCone{0.0, 0.0}, {}));
}

TEST_F(CanSeeTest, ATargetBehindTheViewerIsNotSeen) {
    const MovementState viewer = standing(0, 0, 0);
    for (const double distance : {0.5, 2.0, 10.0, 80.0}) {
        EXPECT_FALSE(can_see(nullptr, rules_, viewer, standing(0, 0, distance), wide_, {})) << distance;
        EXPECT_TRUE(can_see(nullptr, rules_, viewer, standing(0, 0, -distance), wide_, {})) << distance;
    }
    // Turned around (yaw pi looks along +z), the same target is seen.
    EXPECT_TRUE(can_see(nullptr, rules_, standing(0, 0, 0, kPi), standing(0, 0, 10), wide_, {}));
}

TEST_F(CanSeeTest, TheConeEdgeAndPitch) {
    const MovementState viewer = standing(0, 0, 0);
    const SightCone narrow{100.0, 10.0 * kPi / 180.0};
    // 5 degrees off the view direction at eye height: in; 15 degrees: out.
    const auto at_angle = [](double degrees) {
        const double a = degrees * kPi / 180.0;
        return standing(20.0 * std::sin(a), 0, -20.0 * std::cos(a));
    };
    EXPECT_TRUE(can_see(nullptr, rules_, viewer, at_angle(5), narrow, {}));
    EXPECT_FALSE(can_see(nullptr, rules_, viewer, at_angle(15), narrow, {}));
    // Looking up 45 degrees, a target ahead at eye height is outside a 10 degree cone.
    EXPECT_FALSE(can_see(nullptr, rules_, standing(0, 0, 0, kLookMinusZ, kPi / 4), standing(0, 0, -20), narrow, {}));
}

TEST_F(CanSeeTest, NinetyMetresAtTheEdgeOfTheRange) {
    const MovementState viewer = standing(0, 0, 0);
    const SightCone ninety{90.0, 30.0 * kPi / 180.0};
    // Standing eye to standing eye: exactly 90 m; the other two points are farther.
    EXPECT_TRUE(can_see(nullptr, rules_, viewer, standing(0, 0, -90), ninety, {}));
    EXPECT_FALSE(can_see(nullptr, rules_, viewer, standing(0, 0, -90.01), ninety, {}));
    EXPECT_FALSE(can_see(nullptr, rules_, viewer, standing(0, 0, -90), SightCone{89.99, ninety.half_angle}, {}));
}

TEST_F(CanSeeTest, ASmokeOverTheEyeLeavesTheFeetPoint) {
    const MovementState viewer = standing(0, 0, 0);
    const MovementState target = standing(0, 0, -20);
    const Vec3 target_eye = qz::sim::interpolate_player_state(rules_, target, target, 1.0).eye;
    // Radius 0.8 hides the eye and the midpoint (0.75 m below the eye), not the feet point.
    const std::vector<SmokeSphere> over_eye = {{target_eye, 0.8}};
    EXPECT_TRUE(can_see(nullptr, rules_, viewer, target, wide_, over_eye));
    const std::vector<SmokeSphere> whole = {{target_eye, 2.0}};
    EXPECT_FALSE(can_see(nullptr, rules_, viewer, target, wide_, whole));
    // A smoke elsewhere changes nothing.
    const std::vector<SmokeSphere> aside = {{{10, 1, -10}, 2.0}};
    EXPECT_TRUE(can_see(nullptr, rules_, viewer, target, wide_, aside));
}

// A wall of one surface class between two players, loaded from a generated map.
struct ClassCase {
    std::uint8_t surface_class;
    bool seen;
};

class SightThroughClassTest : public CanSeeTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(SightThroughClassTest, OnlyClassesAboveTwoBlockSight) {
    const ClassCase c = GetParam();
    const MovementMap map = test::load_box_map({{{-5, 0, -5.2}, {5, 4, -4.8}, c.surface_class}});
    const MovementState viewer = standing(0, 0, 0);
    const MovementState target = standing(0, 0, -10);
    EXPECT_EQ(can_see(&map.projectile_bvh, rules_, viewer, target, wide_, {}), c.seen);
    // Without geometry only distance, cone and smokes decide.
    EXPECT_TRUE(can_see(nullptr, rules_, viewer, target, wide_, {}));
    const Vec3 eye{0, rules_.eye_stand, 0};
    EXPECT_EQ(sight_line_clear(map.projectile_bvh, eye, {0, rules_.eye_stand, -10}), c.seen);
    EXPECT_EQ(sight_line_clear(map.projectile_bvh, {0, rules_.eye_stand, -10}, eye), c.seen);
}

INSTANTIATE_TEST_SUITE_P(Classes, SightThroughClassTest,
                         ::testing::Values(ClassCase{0, true}, ClassCase{1, true}, ClassCase{2, true},
                                           ClassCase{3, false}, ClassCase{4, false}, ClassCase{5, false},
                                           ClassCase{6, false}, ClassCase{7, false}));

TEST_F(CanSeeTest, GlassOfTheProjectileSetLetsSightThroughWallsDoNot) {
    const MovementMap& map = test::shared_test_map();
    // The test map's glass pane (class 2, projectile set) stands at z 16, x 20..24.
    EXPECT_TRUE(can_see(&map.projectile_bvh, rules_, standing(22, 0, 20), standing(22, 0, 12), wide_, {}));
    // The corridor walls (class 4) at z -2.2..-2 and 2..2.2 from x 5.
    EXPECT_FALSE(can_see(&map.projectile_bvh, rules_, standing(20, 0, -5, kPi), standing(20, 0, 5), wide_, {}));
    EXPECT_TRUE(can_see(nullptr, rules_, standing(20, 0, -5, kPi), standing(20, 0, 5), wide_, {}));
}

// still_eye against the eye of interpolate_player_state from a state to
// itself, as bits: signed zeros, infinities, NaN, tiny and huge values of
// the feet and the crouch, under the built-in and other eye heights.
TEST(StillEyeTest, IsTheInterpolatedEyeBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<double> special = {0.0, -0.0, 1.0, -1.0, 0.5, tiny, -tiny, 1e300, -1e300, inf, -inf, nan, 1e-17};
    qz::sim::MovementRules rules = qz::sim::embedded_movement_rules();
    std::mt19937 generator(9);
    const auto pick = [&]() {
        if (generator() % 3 == 0) return special[generator() % special.size()];
        return std::uniform_real_distribution<double>(-200.0, 200.0)(generator);
    };
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (int i = 0; i < 20000; ++i) {
        if (i % 5000 == 4999) {
            rules.eye_stand = pick();
            rules.eye_crouch = pick();
        }
        MovementState state;
        state.position = {pick(), pick(), pick()};
        state.crouch = generator() % 2 == 0 ? pick() : std::uniform_real_distribution<double>(0.0, 1.0)(generator);
        state.yaw = pick();
        state.pitch = pick();
        const Vec3 expected = qz::sim::interpolate_player_state(rules, state, state, 1.0).eye;
        const Vec3 got = still_eye(rules, state);
        ASSERT_EQ(bits(got.x), bits(expected.x)) << i;
        ASSERT_EQ(bits(got.y), bits(expected.y)) << i;
        ASSERT_EQ(bits(got.z), bits(expected.z)) << i;
    }
}

TEST(SightLineClearTest, AZeroLengthLineIsClear) {
    const MovementMap map = test::load_box_map({{{-1, 0, -1}, {1, 2, 1}, 7}});
    EXPECT_TRUE(sight_line_clear(map.projectile_bvh, {0, 1, 0}, {0, 1, 0}));
    EXPECT_FALSE(sight_line_clear(map.projectile_bvh, {0, 1, 3}, {0, 1, -3}));
    EXPECT_TRUE(sight_line_clear(map.projectile_bvh, {0, 3, 3}, {0, 3, -3}));  // over it
    EXPECT_TRUE(sight_line_clear(qz::sim::ProjectileBvh{}, {0, 1, 3}, {0, 1, -3}));
}

// The memo's form against the plain one along walks that hold still, creep
// by one ulp, flip the sign of zero, swap maps at one memo and forget: every
// answer the same.
TEST_F(CanSeeTest, TheMemoGivesThePlainAnswersAlongWalks) {
    const MovementMap& corridor = test::shared_test_map();
    const MovementMap walls = test::load_box_map({{{-5, 0, -5.2}, {5, 4, -4.8}, 7}, {{6, 0, -3}, {7, 3, 3}, 2}});
    const std::vector<SmokeSphere> smoke = {{{20, 1.5, 0}, 1.0}};
    std::mt19937 generator(77);
    const auto draw = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(generator); };
    const auto nudge = [](double x, int ulps) {
        for (int i = 0; i < ulps; ++i) x = std::nextafter(x, std::numeric_limits<double>::infinity());
        return x;
    };

    SightMemo memo;
    int seen = 0;
    int asked = 0;
    MovementState viewer = standing(10, 0, 0, kPi / 2);
    MovementState target = standing(30, 0, 0);
    for (int step = 0; step < 6000; ++step) {
        const std::uint32_t pick = generator() % 16;
        if (pick < 6) {
            // Hold still: the memo's answers are taken.
        } else if (pick < 8) {
            viewer.position = {draw(-8, 40), draw(-0.5, 1.0), draw(-12, 20)};
            viewer.yaw = draw(-7, 7);
            viewer.pitch = draw(-1.5, 1.5);
            viewer.crouch = generator() % 3 == 0 ? draw(0, 1) : 0.0;
        } else if (pick < 10) {
            target.position = {draw(-8, 40), draw(-0.5, 1.0), draw(-12, 20)};
            target.crouch = generator() % 3 == 0 ? draw(0, 1) : 0.0;
        } else if (pick < 12) {
            target.position.x = nudge(target.position.x, 1 + static_cast<int>(generator() % 2));
            viewer.yaw = nudge(viewer.yaw, 1);
        } else if (pick == 12) {
            viewer.position.z = viewer.position.z == 0.0 ? -viewer.position.z : 0.0;
            target.position.z = -0.0;
            viewer.pitch = -viewer.pitch;
        } else if (pick == 13) {
            memo.forget();
        } else {
            // Turn to face the target, so that the geometry decides.
            viewer.yaw = std::atan2(-(target.position.x - viewer.position.x), -(target.position.z - viewer.position.z));
            viewer.pitch = 0.0;
        }
        const qz::sim::ProjectileBvh* maps[3] = {&corridor.projectile_bvh, &walls.projectile_bvh, nullptr};
        const qz::sim::ProjectileBvh* solids = maps[(step / 40) % 3];
        const std::span<const SmokeSphere> smokes =
            step % 7 == 0 ? std::span<const SmokeSphere>(smoke) : std::span<const SmokeSphere>();
        const SightCone cone = step % 5 == 0 ? SightCone{90.0, 0.8988445647770796} : wide_;
        const bool plain = can_see(solids, rules_, viewer, target, cone, smokes);
        ASSERT_EQ(can_see(solids, rules_, viewer, target, cone, smokes, memo), plain) << step;
        seen += plain ? 1 : 0;
        ++asked;
    }
    // Both answers occur often.
    EXPECT_GT(seen, asked / 10);
    EXPECT_LT(seen, asked - asked / 10);
}

// Lines that move a little each tick on the sample map, as two duelists'
// do: a line still behind the wall that blocked it is answered from the
// wall's leaf (the memo's hint), and every answer is the plain one.
TEST_F(CanSeeTest, TheMemoGivesThePlainAnswersAsLinesCreepBehindWalls) {
    const auto& content = test::sample_duel_content();
    const qz::sim::ProjectileBvh& solids = content.atrium->projectile_bvh;
    std::vector<Vec3> floor;
    for (const DuelScene& scene : content.scenes->scenes) {
        floor.insert(floor.end(), scene.attacker.candidates.begin(), scene.attacker.candidates.end());
        floor.insert(floor.end(), scene.defender.candidates.begin(), scene.defender.candidates.end());
    }
    ASSERT_GT(floor.size(), 20u);
    std::mt19937 generator(31);
    const auto draw = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(generator); };
    SightMemo memo;
    int seen = 0;
    int blocked_lines = 0;
    int asked = 0;
    for (int leg = 0; leg < 60; ++leg) {
        MovementState viewer = standing(0, 0, 0);
        MovementState target = standing(0, 0, 0);
        viewer.position = floor[generator() % floor.size()];
        target.position = floor[generator() % floor.size()];
        const Vec3 step{draw(-0.03, 0.03), 0.0, draw(-0.03, 0.03)};
        for (int tick = 0; tick < 64; ++tick) {
            target.position = target.position + step;
            if (tick % 3 == 0) viewer.position.x += 0.01;
            viewer.yaw = std::atan2(-(target.position.x - viewer.position.x), -(target.position.z - viewer.position.z));
            const bool plain = can_see(&solids, rules_, viewer, target, wide_, {});
            ASSERT_EQ(can_see(&solids, rules_, viewer, target, wide_, {}, memo), plain) << leg << " " << tick;
            // Each line alone too, the memo's slot 2 taking the viewer's eye to the target's feet.
            const Vec3 eye{viewer.position.x, viewer.position.y + rules_.eye_stand, viewer.position.z};
            const Vec3 feet{target.position.x, target.position.y + 0.1, target.position.z};
            const bool line = sight_line_clear(solids, eye, feet);
            ASSERT_EQ(memo.line_clear(solids, 2, eye, feet), line) << leg << " " << tick;
            seen += plain ? 1 : 0;
            blocked_lines += line ? 0 : 1;
            ++asked;
        }
    }
    EXPECT_GT(seen, asked / 10);
    EXPECT_LT(seen, asked - asked / 10);
    EXPECT_GT(blocked_lines, asked / 10);
}

TEST_F(CanSeeTest, TheMemoKeepsEachLineUnderItsMap) {
    // The same line, blocked on one map and clear on the other, asked in
    // turns through one memo.
    const MovementMap blocked = test::load_box_map({{{-5, 0, -5.2}, {5, 4, -4.8}, 7}});
    const MovementMap open = test::load_box_map({{{20, 0, 20}, {21, 1, 21}, 7}});
    const MovementState viewer = standing(0, 0, 0);
    const MovementState target = standing(0, 0, -10);
    SightMemo memo;
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(can_see(&blocked.projectile_bvh, rules_, viewer, target, wide_, {}, memo)) << i;
        EXPECT_FALSE(can_see(&blocked.projectile_bvh, rules_, viewer, target, wide_, {}, memo)) << i;
        EXPECT_TRUE(can_see(&open.projectile_bvh, rules_, viewer, target, wide_, {}, memo)) << i;
        EXPECT_TRUE(can_see(nullptr, rules_, viewer, target, wide_, {}, memo)) << i;
    }
    const Vec3 eye{0, rules_.eye_stand, 0};
    const Vec3 far{0, rules_.eye_stand, -10};
    EXPECT_FALSE(memo.line_clear(blocked.projectile_bvh, 0, eye, far));
    EXPECT_TRUE(memo.line_clear(open.projectile_bvh, 0, eye, far));
    EXPECT_FALSE(memo.line_clear(blocked.projectile_bvh, 1, eye, far));
    EXPECT_FALSE(memo.line_clear(blocked.projectile_bvh, 1, eye, far));
    EXPECT_TRUE(memo.line_clear(blocked.projectile_bvh, 1, eye, {0, rules_.eye_stand, 10}));
}

class SightPointsTest : public ::testing::Test {
protected:
    static DuelScene scene(Vec3 attacker, Vec3 defender) {
        DuelScene s;
        s.id = "s";
        s.attacker.sight_point = attacker;
        s.defender.sight_point = defender;
        return s;
    }
    Vec3 eye(const Vec3& feet) const { return {feet.x, feet.y + rules_.eye_stand, feet.z}; }

    const qz::sim::MovementRules rules_ = qz::sim::embedded_movement_rules();
};

TEST_F(SightPointsTest, SidesThatSeeEachOtherKeepTheirPoints) {
    const MovementMap map = test::load_box_map({{{-5, 0, 9}, {5, 4, 10}, 7}});
    std::vector<DuelScene> scenes = {scene({-10, 0, 0}, {10, 0, 0})};
    compute_sight_points(scenes, map, rules_);
    EXPECT_EQ(scenes[0].attacker.sight_point, (Vec3{-10, 0, 0}));
    EXPECT_EQ(scenes[0].defender.sight_point, (Vec3{10, 0, 0}));
}

TEST_F(SightPointsTest, ASideBehindAWallWalksOutToWhereItSees) {
    // A wall 6 m wide at z -3.2..-2.8 between the attacker at the origin and
    // the defender 10 m behind it. The attacker, 3 m from the wall, finds a
    // view within the 5 m ring; the defender, 7 m from it, needs the 15 m ring.
    const MovementMap map = test::load_box_map({{{-3, 0, -3.2}, {3, 4, -2.8}, 7}});
    const Vec3 attacker{0, 0, 0};
    const Vec3 defender{0, 0, -10};
    std::vector<DuelScene> scenes = {scene(attacker, defender)};
    compute_sight_points(scenes, map, rules_);

    const double r = rules_.capsule.radius;
    struct Side {
        Vec3 point;
        Vec3 own;
        Vec3 other;
        double min_walk;
        double max_walk;
    };
    for (const Side& side : {Side{scenes[0].attacker.sight_point, attacker, defender, 3.0, 5.0 + 3 * r},
                             Side{scenes[0].defender.sight_point, defender, attacker, 5.0, 15.0 + 3 * r}}) {
        EXPECT_NEAR(side.point.y, 0.0, 0.01);
        // It sees the other side's point as it stood before the call (the
        // defender's search does not start from the attacker's new point).
        EXPECT_TRUE(sight_line_clear(map.projectile_bvh, eye(side.point), eye(side.other)));
        EXPECT_FALSE(sight_line_clear(map.projectile_bvh, eye(side.own), eye(side.other)));
        const double walked = std::hypot(side.point.x - side.own.x, side.point.z - side.own.z);
        EXPECT_GT(walked, side.min_walk);
        EXPECT_LE(walked, side.max_walk);
        // Whole capsule-radius steps along one bearing.
        const double steps = walked / r;
        EXPECT_NEAR(steps, std::round(steps), 1e-6);
    }
}

TEST_F(SightPointsTest, SidesThatCannotSeeEachOtherFromAnywhereGetTheOrigin) {
    // The attacker stands in a closed 3 x 3 m room of impenetrable walls 4 m
    // high around (10, 10); no walk within the rings sees in or out.
    const MovementMap map = test::load_box_map({
        {{8, 0, 8}, {12, 4, 8.5}, 7},
        {{8, 0, 11.5}, {12, 4, 12}, 7},
        {{8, 0, 8.5}, {8.5, 4, 11.5}, 7},
        {{11.5, 0, 8.5}, {12, 4, 11.5}, 7},
    });
    std::vector<DuelScene> scenes = {scene({10, 0, 10}, {10, 0, -5})};
    compute_sight_points(scenes, map, rules_);
    EXPECT_EQ(scenes[0].attacker.sight_point, (Vec3{}));
    EXPECT_EQ(scenes[0].defender.sight_point, (Vec3{}));
}

}  // namespace
}  // namespace qz::net
