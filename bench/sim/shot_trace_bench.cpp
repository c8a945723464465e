// trace_shot with 16 pellets through three layered walls (plywood, brick,
// and a double-faced plaster layer within the merge distance) at a 22-shape
// target standing 12 m away, in a world of 80k terrain triangles around the
// walls. Pellets spread inside a 1-degree cone.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "sim/weapons/shot_trace.h"

namespace {

using namespace qz::sim;

// Splits the quad along the a-c diagonal. Both triangles keep the winding of a, b, c, d, so the
// corner order passed in decides which way the face looks.
void quad(std::vector<ProjectileTriangle>& out, Vec3f a, Vec3f b, Vec3f c, Vec3f d, std::uint8_t cls) {
    out.push_back({a, b, c, cls, 0, 1});
    out.push_back({a, c, d, cls, 0, 1});
}

// A wall face in the plane z = z0 tiled in 1 m quads, facing +z (toward the
// shooter, who looks along -z) or -z.
void wall_face(std::vector<ProjectileTriangle>& out, float z0, bool toward_shooter, std::uint8_t cls) {
    // Covers x from -10 to 10 and y from 0 to 6: 120 quads, or 240 triangles per face.
    for (int x = -10; x < 10; ++x) {
        for (int y = 0; y < 6; ++y) {
            const float fx = static_cast<float>(x);
            const float fy = static_cast<float>(y);
            if (toward_shooter) {
                // Right then up winds counter-clockwise seen from +z, so the normal points at the
                // shooter. The other branch goes up first, which flips it.
                quad(out, {fx, fy, z0}, {fx + 1, fy, z0}, {fx + 1, fy + 1, z0}, {fx, fy + 1, z0}, cls);
            } else {
                quad(out, {fx, fy, z0}, {fx, fy + 1, z0}, {fx + 1, fy + 1, z0}, {fx + 1, fy, z0}, cls);
            }
        }
    }
}

// Holds everything a trace reads. The constructor fills it once and the benchmarks only see it as
// const, so no run can change the input of another.
struct Scene {
    ProjectileBvh world;
    WeaponRules rules;
    WeaponDefinition weapon;
    std::array<HitShape, kHitShapeCount> shapes{};
    ShotRequest request{};

    Scene() {
        std::vector<ProjectileTriangle> tris;
        // 200 by 200 cells of two triangles each give the 80,000 ground triangles. The corners run
        // along z first, which makes the normals point up.
        for (int i = -100; i < 100; ++i) {
            for (int j = -100; j < 100; ++j) {
                const float x = static_cast<float>(i);
                const float z = static_cast<float>(j);
                quad(tris, {x, 0, z}, {x, 0, z + 1}, {x + 1, 0, z + 1}, {x + 1, 0, z}, 2);
            }
        }
        // Each wall is a front face followed by a back face farther along -z, and the gap is its
        // thickness: 5 cm here, 20 cm for the next one.
        wall_face(tris, -3.0f, true, 2);
        wall_face(tris, -3.05f, false, 2);
        wall_face(tris, -6.0f, true, 4);
        wall_face(tris, -6.2f, false, 4);
        wall_face(tris, -9.0f, true, 3);
        // A second front face 1 cm behind the first, inside the 0.05 m set as surfaceMergeMeters
        // below. Moving it more than 5 cm away would stop this wall from exercising the merge.
        wall_face(tris, -9.01f, true, 3);
        wall_face(tris, -9.1f, false, 3);
        // Has to come after the last wall_face call, since the tree is built from the triangles
        // gathered so far.
        world = build_projectile_bvh(tris);

        // The data is filled in completely before it is handed to WeaponRules.
        auto data = std::make_shared<WeaponRules::Data>();
        data->penetrationCurve = {{0.0, 1.0, CurveInterp::Linear, 0, 0},
                                  {1.0, 0.3, CurveInterp::Constant, 0, 0}};
        data->surfaceResistance = {0, 0, 1, 2, 4, 8, 16, 1000};
        data->penetrationBudget = 1.0;
        data->surfaceMergeMeters = 0.05;
        rules = WeaponRules(data);
        weapon.damageByDistance = {{20, 160, 40, 34}, {1000, 120, 30, 25}};
        weapon.penetration = {30.0, 1.0};
        weapon.model = std::make_shared<WeaponDefinition::Model>();

        // A standing figure at (0, 0, -12): head, torso, arms and legs.
        for (int i = 0; i < kHitShapeCount; ++i) {
            HitShape& s = shapes[i];
            const double k = static_cast<double>(i);
            s.kind = static_cast<HitShapeKind>(i % 3);
            // Shapes 0 and 1 are the head, 2 to 11 the body and the rest the legs, which follows
            // the order of the centres: each lies 8 cm below the one before, starting at 1.8 m.
            s.zone = i < 2 ? HitZone::Head : (i < 12 ? HitZone::Body : HitZone::Legs);
            s.center = {std::sin(k) * 0.25, 1.8 - k * 0.08, -12.0 + std::cos(k) * 0.05};
            // A unit quaternion about y; the turn grows by 0.2 rad from shape to shape.
            s.rotation = {0, std::sin(k * 0.1), 0, std::cos(k * 0.1)};
            s.radius = 0.08;
            s.half_length = 0.15;
            s.half_extents = {0.1, 0.15, 0.08};
        }

        request.origin = {0, 1.2, 0};
        request.pellet_count = 16;
        // The fixed seed gives the same pellets on every run with a given standard library, so
        // timings and hit counts can be compared.
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> u(-1, 1);
        for (auto& p : request.pellets) {
            // tan(1 degree) is about 0.0175, so at the target 12 m away a pellet is at most 0.21 m
            // off on each axis. Most of the spread therefore stays near the figure's width.
            const double cone = std::tan(1.0 * 3.141592653589793 / 180.0);
            // Braces evaluate left to right, so x always takes the first draw and y the second.
            Vec3 d{u(rng) * cone, u(rng) * cone, -1.0};
            p.direction = d / length(d);
        }
    }
};

// Built on first use and shared by all three benchmarks, each of which fetches it before its timed
// loop.
const Scene& scene() {
    static const Scene s;
    return s;
}

// The shapes are already in world space around z = -12, so the position has to name the same spot.
ShotTarget target_of(const Scene& s) {
    ShotTarget t;
    t.id = 1;
    t.shapes = s.shapes;
    t.pass_through = true;
    t.position = {0, 0, -12};
    t.yaw_known = true;
    return t;
}

void BM_TraceShot16PelletsLayeredWalls(benchmark::State& state) {
    const Scene& s = scene();
    const ShotTarget target = target_of(s);
    std::size_t hits = 0;
    for (auto _ : state) {
        const auto results = trace_shot(s.world, s.rules, s.weapon, s.request, std::span(&target, 1));
        // primary is read only when has_primary is set. Each pellet adds 0 or 1, so the counter
        // cannot exceed 16 per shot.
        for (const auto& r : results) hits += r.has_primary && r.primary.is_player;
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["player_hits/op"] =
        benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TraceShot16PelletsLayeredWalls);

// The same with a reused ShotTracer: no allocation after the first shot.
void BM_ShotTracer16PelletsLayeredWalls(benchmark::State& state) {
    const Scene& s = scene();
    const ShotTarget target = target_of(s);
    ShotTracer tracer;
    // This untimed shot lets the tracer's buffers grow before the allocation baseline is read.
    tracer.trace(s.world, s.rules, s.weapon, s.request, std::span(&target, 1));
    const std::size_t before = qz::bench::allocations();
    for (auto _ : state) {
        const auto results = tracer.trace(s.world, s.rules, s.weapon, s.request, std::span(&target, 1));
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(qz::bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShotTracer16PelletsLayeredWalls);

void BM_KnifeSwing(benchmark::State& state) {
    const Scene& s = scene();
    ShotTarget target = target_of(s);
    ShotRequest swing{};
    swing.melee_kind = 1;
    // Starts past the last wall face at z = -9.1 and 1 m in front of the target, so no wall lies
    // between the swing and the figure.
    swing.origin = {0, 1.2, -11.0};
    // Only the first pellet gets a direction; the rest of the request keeps its defaults.
    swing.pellets[0].direction = {0, 0, -1};
    ShotTracer tracer;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracer.trace(s.world, s.rules, s.weapon, swing, std::span(&target, 1)).data());
    }
}
BENCHMARK(BM_KnifeSwing);

}  // namespace
