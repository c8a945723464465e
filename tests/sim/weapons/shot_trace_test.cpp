#include "sim/weapons/shot_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace qz::sim {
namespace {

constexpr double kPi = 3.141592653589793;

// Cost per metre by class: 0, 0, 2, 2, 4, 8, 16, 1000; budget 1; merge 5 cm;
// falloff 1 -> 0.5 linearly over the spent share of the allowance.
std::shared_ptr<WeaponRules::Data> rules_data(double merge = 0.05) {
    auto data = std::make_shared<WeaponRules::Data>();
    data->penetrationCurve = {{0.0, 1.0, CurveInterp::Linear, 0, 0},
                              {1.0, 0.5, CurveInterp::Constant, 0, 0}};
    data->surfaceResistance = {0, 0, 2, 2, 4, 8, 16, 1000};
    data->penetrationBudget = 1.0;
    data->surfaceMergeMeters = merge;
    return data;
}

WeaponDefinition rifle(double stopping = 1.0, double power = 1.0) {
    WeaponDefinition d;
    d.id = "raider";
    d.canFire = true;
    d.damageByDistance = {{30, 160, 40, 34}, {1000, 120, 30, 25}};
    d.penetration = {stopping, power};
    auto model = std::make_shared<WeaponDefinition::Model>();
    model->pelletsPerShot = 1;
    d.model = model;
    return d;
}

// A face of a solid in the plane x = x0; facing -x (met from the front by a
// ray along +x) or +x (its back face).
ProjectileTriangle face(float x0, bool facing_minus_x, std::uint8_t cls, std::uint8_t set = 0) {
    const Vec3f a{x0, -10, -10};
    const Vec3f b{x0, 30, -10};
    const Vec3f c{x0, -10, 30};
    // (b - a) x (c - a) points along +x.
    return facing_minus_x ? ProjectileTriangle{a, c, b, cls, set, 0}
                          : ProjectileTriangle{a, b, c, cls, set, 0};
}

// A solid slab from x0 to x0 + thickness.
void slab(std::vector<ProjectileTriangle>& out, float x0, float thickness, std::uint8_t cls) {
    out.push_back(face(x0, true, cls));
    out.push_back(face(x0 + thickness, false, cls));
}

ShotRequest along_x(std::uint64_t pellets = 1) {
    ShotRequest q{};
    q.origin = {0, 0, 0};
    q.pellet_count = pellets;
    for (auto& p : q.pellets) p.direction = {1, 0, 0};
    return q;
}

HitShape sphere(Vec3 center, double radius, HitZone zone) {
    HitShape s;
    s.kind = HitShapeKind::Sphere;
    s.zone = zone;
    s.center = center;
    s.radius = radius;
    return s;
}

ShotTarget target(std::int32_t id, std::span<const HitShape> shapes, bool pass_through = true) {
    ShotTarget t;
    t.id = id;
    t.shapes = shapes;
    t.pass_through = pass_through;
    return t;
}

struct Fixture {
    ProjectileBvh world;
    WeaponRules rules;
    WeaponDefinition weapon;

    Fixture(const std::vector<ProjectileTriangle>& tris, WeaponDefinition w = rifle(),
            double merge = 0.05)
        : world(build_projectile_bvh(tris)), rules(rules_data(merge)), weapon(std::move(w)) {}

    ShotResult one(std::span<const ShotTarget> targets, const ShotRequest& q = along_x()) const {
        const auto results = trace_shot(world, rules, weapon, q, targets);
        EXPECT_EQ(results.size(), 1u);
        return results.at(0);
    }
};

const HitShape kBodyAt5[] = {sphere({5, 0, 0}, 0.5, HitZone::Body)};

TEST(ShotTrace, OpenWorldHitsWithFullDamage) {
    const Fixture f({});
    const ShotTarget targets[] = {target(7, kBodyAt5)};
    const ShotResult r = f.one(targets);
    ASSERT_TRUE(r.has_primary);
    EXPECT_TRUE(r.primary.is_player);
    EXPECT_TRUE(r.primary.has_zone);
    EXPECT_EQ(r.primary.target, 7);
    EXPECT_EQ(r.primary.zone, 1);
    EXPECT_DOUBLE_EQ(r.primary.distance, 4.5);
    EXPECT_EQ(r.primary.point, (Vec3{4.5, 0, 0}));
    EXPECT_EQ(r.primary.damage, 40);
    EXPECT_EQ(r.primary.multiplier, 1);
    EXPECT_TRUE(r.crossings.empty());
    // Beyond 30 m the second damage row applies.
    const HitShape far[] = {sphere({40, 0, 0}, 0.5, HitZone::Legs)};
    const ShotTarget far_target[] = {target(1, far)};
    EXPECT_EQ(f.one(far_target).primary.damage, 25);
    // Nothing to hit: no primary.
    EXPECT_FALSE(f.one({}).has_primary);
}

TEST(ShotTrace, ThinWallGivesFalloff) {
    std::vector<ProjectileTriangle> tris;
    slab(tris, 2.0f, 0.125f, 3);  // cost 0.125 x 2 = 0.25 of 1
    const Fixture f(tris);
    const ShotTarget targets[] = {target(1, kBodyAt5)};
    const ShotResult r = f.one(targets);
    ASSERT_TRUE(r.has_primary);
    EXPECT_NEAR(r.primary.multiplier, 1.0 - 0.5 * 0.25, 1e-12);
    EXPECT_NEAR(r.primary.damage, 40 * 0.875, 1e-12);
    ASSERT_EQ(r.crossings.size(), 2u);
    EXPECT_EQ(r.crossings[0].point, (Vec3{2, 0, 0}));
    EXPECT_EQ(r.crossings[0].normal, (Vec3{-1, 0, 0}));
    EXPECT_EQ(r.crossings[1].point, (Vec3{2.125, 0, 0}));
    EXPECT_EQ(r.crossings[1].surface_class, 3);
}

TEST(ShotTrace, WallTooThickStopsAtItsEntry) {
    std::vector<ProjectileTriangle> tris;
    slab(tris, 2.0f, 0.5f, 3);  // cost exactly the allowance: not enough
    const Fixture f(tris);
    const ShotTarget targets[] = {target(1, kBodyAt5)};
    const ShotResult r = f.one(targets);
    ASSERT_TRUE(r.has_primary);
    EXPECT_FALSE(r.primary.is_player);
    EXPECT_FALSE(r.primary.has_zone);
    EXPECT_EQ(r.primary.damage, 0);
    EXPECT_EQ(r.primary.distance, 2.0);
    ASSERT_EQ(r.crossings.size(), 1u);
    EXPECT_EQ(r.crossings[0].normal, (Vec3{-1, 0, 0}));  // the face toward the shooter
}

TEST(ShotTrace, LayeredFacesWithinMergeDistanceAreOneSurface) {
    // Two front faces 1 cm apart (classes 2 and 5) and one back face: one
    // solid when the merge distance covers the gap, else the ray seems to end
    // inside a solid and an unbounded trace is blocked.
    std::vector<ProjectileTriangle> tris{face(2.0f, true, 2), face(2.01f, true, 5),
                                         face(2.1f, false, 2)};
    const Fixture merged(tris, rifle(), 0.05);
    const ShotResult r = merged.one({});
    EXPECT_FALSE(r.has_primary);
    ASSERT_EQ(r.crossings.size(), 2u);
    EXPECT_EQ(r.crossings[0].surface_class, 5);  // the higher class
    EXPECT_DOUBLE_EQ(r.crossings[0].point.x, 2.0);

    const Fixture separate(tris, rifle(), 0.005);
    const ShotResult s = separate.one({});
    ASSERT_TRUE(s.has_primary);
    EXPECT_EQ(s.primary.distance, 2.0);

    // With a player behind the wall (a bounded segment) the unmerged faces
    // still leave the solid at its last face.
    const ShotTarget targets[] = {target(1, kBodyAt5)};
    const ShotResult p = separate.one(targets);
    ASSERT_TRUE(p.primary.is_player);
    EXPECT_NEAR(p.primary.multiplier, 1.0 - 0.5 * (0.1 * 8), 1e-6);
}

TEST(ShotTrace, ClassSevenStopsEveryBullet) {
    std::vector<ProjectileTriangle> thin{face(2.0f, true, 7), face(2.001f, false, 7)};
    const Fixture f(thin, rifle(100.0));
    const ShotTarget targets[] = {target(1, kBodyAt5)};
    const ShotResult r = f.one(targets);
    ASSERT_TRUE(r.has_primary);
    EXPECT_FALSE(r.primary.is_player);
    EXPECT_EQ(r.primary.distance, 2.0);
    // Inside a solid: a class-7 face stops the ray at the solid's entry.
    std::vector<ProjectileTriangle> inner{face(2.0f, true, 3), face(2.05f, true, 7),
                                          face(2.1f, false, 3)};
    const Fixture g(inner, rifle(100.0), 0.01);
    const ShotResult s = g.one(targets);
    EXPECT_EQ(s.primary.distance, 2.0);
    ASSERT_EQ(s.crossings.size(), 1u);
    EXPECT_EQ(s.crossings[0].surface_class, 3);
}

TEST(ShotTrace, GapBetweenSolidsIsChargedAtThePreviousClass) {
    // Two class-3 walls 0.1 m thick with 0.9 m of air between them: 0.2 +
    // (0.2 + 0.9 x 2) = 2.2.
    std::vector<ProjectileTriangle> tris;
    slab(tris, 2.0f, 0.1f, 3);
    slab(tris, 3.0f, 0.1f, 3);
    const ShotTarget targets[] = {target(1, kBodyAt5)};

    const Fixture weak(tris, rifle(2.0));
    const ShotResult r = weak.one(targets);
    EXPECT_FALSE(r.primary.is_player);
    EXPECT_FLOAT_EQ(static_cast<float>(r.primary.distance), 3.0f);
    ASSERT_EQ(r.crossings.size(), 3u);  // first solid, then the blocking entry

    const Fixture strong(tris, rifle(4.0));
    const ShotResult s = strong.one(targets);
    ASSERT_TRUE(s.primary.is_player);
    EXPECT_NEAR(s.primary.multiplier, 1.0 - 0.5 * (2.2 / 4.0), 1e-6);
    EXPECT_EQ(s.crossings.size(), 4u);

    // Class-1 solids cost nothing and leave no gap to charge.
    std::vector<ProjectileTriangle> soft;
    slab(soft, 2.0f, 0.1f, 1);
    slab(soft, 3.0f, 0.1f, 3);
    const Fixture cheap(soft, rifle(1.0));
    const ShotResult c = cheap.one(targets);
    ASSERT_TRUE(c.primary.is_player);
    EXPECT_NEAR(c.primary.multiplier, 1.0 - 0.5 * 0.2, 1e-6);
}

TEST(ShotTrace, NoAllowanceStopsAtAnySolid) {
    std::vector<ProjectileTriangle> tris;
    slab(tris, 2.0f, 0.1f, 1);
    const ShotTarget targets[] = {target(1, kBodyAt5)};
    const Fixture f(tris, rifle(0.0, 0.0));
    EXPECT_FALSE(f.one(targets).primary.is_player);
    // A projectiles weapon traces with no allowance whatever its own.
    WeaponDefinition w = rifle(5.0);
    auto model = std::make_shared<WeaponDefinition::Model>(*w.model);
    model->altFire.projectiles = true;
    w.model = model;
    const Fixture g(tris, w);
    EXPECT_FALSE(g.one(targets).primary.is_player);
}

TEST(ShotTrace, PlayersBehindPlayers) {
    const HitShape first[] = {sphere({5, 0, 0}, 0.5, HitZone::Body)};
    const HitShape second[] = {sphere({8, 0, 0}, 0.5, HitZone::Legs)};
    const Fixture f({}, rifle(1.0, 0.8));
    // Given in reverse distance order: results come by distance.
    const ShotTarget targets[] = {target(2, second), target(1, first)};
    const ShotResult r = f.one(targets);
    ASSERT_TRUE(r.primary.is_player);
    EXPECT_EQ(r.primary.target, 1);
    EXPECT_EQ(r.primary.multiplier, 1);
    ASSERT_EQ(r.further_hits.size(), 1u);
    EXPECT_EQ(r.further_hits[0].target, 2);
    // A passed player counts as penetration: falloff at spent 0 is power 0.8.
    EXPECT_DOUBLE_EQ(r.further_hits[0].multiplier, 0.8);
    EXPECT_DOUBLE_EQ(r.further_hits[0].damage, 34 * 0.8);

    // Without pass_through the first player ends the ray.
    const ShotTarget solid[] = {target(1, first, false), target(2, second)};
    EXPECT_TRUE(f.one(solid).further_hits.empty());

    // Two targets at one distance keep their order.
    const HitShape twin[] = {sphere({5, 0, 0}, 0.5, HitZone::Head)};
    const ShotTarget tie[] = {target(4, twin), target(3, first)};
    const ShotResult t = f.one(tie);
    EXPECT_EQ(t.primary.target, 4);
    ASSERT_EQ(t.further_hits.size(), 1u);
    EXPECT_EQ(t.further_hits[0].target, 3);
}

TEST(ShotTrace, HeadZoneAtTheNearerBodyDistance) {
    // The body shape is met first; a head shape behind it on the same ray
    // makes the hit a head hit at the body's distance.
    const HitShape shapes[] = {sphere({5.6, 0, 0}, 0.1, HitZone::Head),
                               sphere({5, 0, 0}, 0.5, HitZone::Body),
                               sphere({5, 3, 0}, 0.5, HitZone::Head)};  // off the ray
    const Fixture f({});
    const ShotTarget targets[] = {target(1, shapes)};
    const ShotResult r = f.one(targets);
    EXPECT_EQ(r.primary.zone, 0);
    EXPECT_DOUBLE_EQ(r.primary.distance, 4.5);
    EXPECT_EQ(r.primary.damage, 160);
    // Without the head shape on the ray it is a body hit.
    const ShotTarget body_only[] = {target(1, std::span<const HitShape>(shapes).subspan(1))};
    EXPECT_EQ(f.one(body_only).primary.zone, 1);
}

TEST(ShotTrace, SlugSetsWhereThePelletsStart) {
    WeaponDefinition w = rifle();
    auto model = std::make_shared<WeaponDefinition::Model>(*w.model);
    model->altFire.maxRangeMeters = 10;
    model->altFire.pumpgunWallOffset = 0.1;
    model->altFire.damageByZone = {200, 90, 60};
    w.model = model;
    ShotRequest q = along_x(3);
    q.slug_first = true;

    // A miss within range: the pellets start range ahead.
    const Fixture open({}, w);
    auto results = trace_shot(open.world, open.rules, w, q, {});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].origin, (Vec3{0, 0, 0}));
    EXPECT_EQ(results[1].origin, (Vec3{10, 0, 0}));
    EXPECT_EQ(results[2].origin, (Vec3{10, 0, 0}));

    // A wall at 3 m: they start 0.1 m short of it.
    std::vector<ProjectileTriangle> tris;
    slab(tris, 3.0f, 0.1f, 3);
    const Fixture walled(tris, w);
    results = trace_shot(walled.world, walled.rules, w, q, {});
    EXPECT_NEAR(results[1].origin.x, 2.9, 1e-12);
    EXPECT_FALSE(results[1].has_primary);  // the pellet crosses the wall
    EXPECT_EQ(results[1].crossings.size(), 2u);
    EXPECT_EQ(results[0].primary.distance, 3.0);  // the slug is stopped by it

    // A player hit by the slug takes the slug's zone damage, and the pellets
    // start at it and never hit it again.
    const ShotTarget targets[] = {target(1, kBodyAt5)};
    results = trace_shot(open.world, open.rules, w, q, targets);
    EXPECT_EQ(results[0].primary.damage, 90);
    EXPECT_DOUBLE_EQ(results[1].origin.x, 4.5);
    EXPECT_FALSE(results[1].has_primary);
    // A target beyond the slug's range is not hit by the slug.
    const HitShape far[] = {sphere({20, 0, 0}, 0.5, HitZone::Body)};
    const ShotTarget far_target[] = {target(1, far)};
    results = trace_shot(open.world, open.rules, w, q, far_target);
    EXPECT_FALSE(results[0].has_primary);
    EXPECT_EQ(results[1].primary.damage, 40);
}

TEST(ShotTrace, HitShapeRayTests) {
    const Vec3 o{0, 0, 0};
    const Vec3 x{1, 0, 0};
    // Sphere, also from inside.
    EXPECT_DOUBLE_EQ(*ray_hit_shape(o, x, sphere({5, 0, 0}, 1, HitZone::Body)), 4);
    EXPECT_DOUBLE_EQ(*ray_hit_shape(o, x, sphere({0.5, 0, 0}, 1, HitZone::Body)), 1.5);
    EXPECT_FALSE(ray_hit_shape(o, x, sphere({-5, 0, 0}, 1, HitZone::Body)));
    EXPECT_FALSE(ray_hit_shape(o, x, sphere({5, 1.01, 0}, 1, HitZone::Body)));

    // Capsule along local y (upright): side and caps.
    HitShape capsule;
    capsule.kind = HitShapeKind::Capsule;
    capsule.center = {5, 0, 0};
    capsule.radius = 0.5;
    capsule.half_length = 1;
    EXPECT_DOUBLE_EQ(*ray_hit_shape(o, x, capsule), 4.5);
    EXPECT_NEAR(*ray_hit_shape({0, 1.3, 0}, x, capsule), 5 - std::sqrt(0.25 - 0.09), 1e-12);
    EXPECT_FALSE(ray_hit_shape({0, 1.6, 0}, x, capsule));
    // Down the axis: the upper cap first.
    EXPECT_DOUBLE_EQ(*ray_hit_shape({5, 10, 0}, {0, -1, 0}, capsule), 10 - 1.5);
    // Turned to lie along x: the ray meets the near cap.
    const double h = std::sqrt(0.5);
    capsule.rotation = {0, 0, h, h};
    EXPECT_NEAR(*ray_hit_shape(o, x, capsule), 3.5, 1e-12);

    // Box, turned 45 degrees about y: its corner points at the ray.
    HitShape box;
    box.kind = HitShapeKind::Box;
    box.center = {5, 0, 0};
    box.half_extents = {1, 1, 1};
    EXPECT_DOUBLE_EQ(*ray_hit_shape(o, x, box), 4);
    EXPECT_DOUBLE_EQ(*ray_hit_shape({5, 0, 0}, x, box), 1);  // from inside: the far face
    EXPECT_FALSE(ray_hit_shape({0, 1.5, 0}, x, box));
    box.rotation = {0, std::sin(kPi / 8), 0, std::cos(kPi / 8)};
    EXPECT_NEAR(*ray_hit_shape(o, x, box), 5 - std::sqrt(2.0), 1e-12);
}

TEST(ShotTrace, KnifeReachWallsAndFacing) {
    // A target 1 m ahead along -z; the attacker swings along -z.
    const HitShape body[] = {[] {
        HitShape s;
        s.kind = HitShapeKind::Capsule;
        s.zone = HitZone::Head;  // knife hits are always body hits
        s.center = {0, 0, -1};
        s.radius = 0.3;
        s.half_length = 0.5;
        return s;
    }()};
    ShotRequest q{};
    q.melee_kind = 1;
    q.origin = {0, 0, 0};
    q.pellets[0].direction = {0, 0, -1};
    ShotTarget t = target(5, body);
    t.position = {0, -1, -1};
    t.yaw = 0;  // facing -z, away from the attacker
    t.yaw_known = true;

    const Fixture open({});
    auto results = trace_shot(open.world, open.rules, open.weapon, q, std::span(&t, 1));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].has_primary);
    EXPECT_EQ(results[0].primary.zone, 1);
    EXPECT_EQ(results[0].primary.target, 5);
    // The attacker stands behind the target: double damage. The swing
    // enters the reach (0.3 + 0.4) 0.3 m ahead, at the origin point here.
    EXPECT_EQ(results[0].primary.damage, 100);
    EXPECT_NEAR(results[0].primary.distance, 0.3, 1e-6);
    EXPECT_TRUE(results[0].crossings.empty());

    // Facing the attacker: base damage; the alternate swing does 75.
    t.yaw = kPi;
    results = trace_shot(open.world, open.rules, open.weapon, q, std::span(&t, 1));
    EXPECT_EQ(results[0].primary.damage, 50);
    q.melee_kind = 2;
    EXPECT_EQ(trace_shot(open.world, open.rules, open.weapon, q, std::span(&t, 1))[0].primary.damage, 75);
    q.melee_kind = 1;
    t.yaw_known = false;
    t.yaw = 0;
    EXPECT_EQ(trace_shot(open.world, open.rules, open.weapon, q, std::span(&t, 1))[0].primary.damage, 50);

    // A pane between eye and target: no hit. A pane of the projectile set
    // does not block the blade.
    const auto pane = [](std::uint8_t set) {
        return ProjectileTriangle{{-5, -5, -0.2f}, {5, -5, -0.2f}, {0, 5, -0.2f}, 5, set, 0};
    };
    const Fixture walled({pane(0)});
    EXPECT_FALSE(trace_shot(walled.world, walled.rules, walled.weapon, q, std::span(&t, 1))[0].has_primary);
    const Fixture see_through({pane(1)});
    EXPECT_TRUE(trace_shot(see_through.world, see_through.rules, see_through.weapon, q, std::span(&t, 1))[0].has_primary);

    // Out of reach: 1.35 m + 0.3 + 0.4 away.
    HitShape far_body = body[0];
    far_body.center = {0, 0, -2.2};
    ShotTarget far = target(5, std::span(&far_body, 1));
    EXPECT_FALSE(trace_shot(open.world, open.rules, open.weapon, q, std::span(&far, 1))[0].has_primary);
}

TEST(ShotTrace, TracerReusesItsBuffers) {
    std::vector<ProjectileTriangle> tris;
    slab(tris, 2.0f, 0.1f, 3);
    const Fixture f(tris);
    const ShotTarget targets[] = {target(1, kBodyAt5)};
    ShotTracer tracer;
    const ShotRequest q = along_x(16);
    const auto first = tracer.trace(f.world, f.rules, f.weapon, q, targets);
    ASSERT_EQ(first.size(), 16u);
    const auto again = tracer.trace(f.world, f.rules, f.weapon, along_x(2), targets);
    ASSERT_EQ(again.size(), 2u);
    const auto fresh = trace_shot(f.world, f.rules, f.weapon, along_x(2), targets);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(again[i].primary.damage, fresh[i].primary.damage);
        EXPECT_EQ(again[i].crossings.size(), fresh[i].crossings.size());
        EXPECT_EQ(again[i].further_hits.size(), fresh[i].further_hits.size());
    }
}

}  // namespace
}  // namespace qz::sim
