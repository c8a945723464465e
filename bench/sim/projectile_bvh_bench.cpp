// Projectile BVH queries on two 1M-triangle worlds, from random points in
// random directions, 100 m long: a map-like world (a 500 m terrain grid with
// 1 m cells and 400 buildings whose walls are tiled in 1 m quads; rays start
// at eye height and run near the horizontal) and a soup of small triangles
// scattered through a 400 x 40 x 400 m block (the costly case: most rays
// cross the whole block without meeting anything).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "sim/collision/projectile_bvh.h"
#include "tests/sim/collision/projectile_bvh_reference.h"

namespace {

using namespace qz::sim;

// A 400 m x 40 m x 400 m block of small triangles (about 0.5 m across),
// a few in the projectile set, so rays meet a realistic number of boxes.
const ProjectileBvh& world() {
    static const ProjectileBvh bvh = [] {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> x(-200, 200);
        std::uniform_real_distribution<float> y(0, 40);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        std::vector<ProjectileTriangle> tris;
        tris.reserve(1'000'000);
        for (int i = 0; i < 1'000'000; ++i) {
            const Vec3f a{x(rng), y(rng), x(rng)};
            tris.push_back({a, {a.x + d(rng), a.y + d(rng), a.z + d(rng)},
                            {a.x + d(rng), a.y + d(rng), a.z + d(rng)},
                            static_cast<std::uint8_t>(1 + i % 7),
                            static_cast<std::uint8_t>(i % 50 == 0), 3});
        }
        return build_projectile_bvh(tris);
    }();
    return bvh;
}

void quad(std::vector<ProjectileTriangle>& out, Vec3f a, Vec3f b, Vec3f c, Vec3f d,
          std::uint8_t cls) {
    out.push_back({a, b, c, cls, 0, 1});
    out.push_back({a, c, d, cls, 0, 1});
}

const ProjectileBvh& map_world() {
    static const ProjectileBvh bvh = [] {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> bump(0.0f, 0.3f);
        std::vector<ProjectileTriangle> tris;
        tris.reserve(1'050'000);
        const int n = 500;
        std::vector<float> h((n + 1) * (n + 1));
        for (float& v : h) v = bump(rng);
        const auto at = [&](int i, int j) {
            return Vec3f{static_cast<float>(i - n / 2), h[i * (n + 1) + j],
                         static_cast<float>(j - n / 2)};
        };
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) quad(tris, at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i + 1, j), 2);
        }
        std::uniform_int_distribution<int> pos(-240, 230);
        std::uniform_int_distribution<int> height(5, 20);
        for (int b = 0; b < 400; ++b) {
            const float x0 = static_cast<float>(pos(rng));
            const float z0 = static_cast<float>(pos(rng));
            const int levels = height(rng);
            for (int k = 0; k < 10; ++k) {
                const float u = static_cast<float>(k);
                for (int y = 0; y < levels; ++y) {
                    const float y0 = static_cast<float>(y);
                    quad(tris, {x0 + u, y0, z0}, {x0 + u + 1, y0, z0}, {x0 + u + 1, y0 + 1, z0}, {x0 + u, y0 + 1, z0}, 5);
                    quad(tris, {x0 + u, y0, z0 + 10}, {x0 + u, y0 + 1, z0 + 10}, {x0 + u + 1, y0 + 1, z0 + 10}, {x0 + u + 1, y0, z0 + 10}, 5);
                    quad(tris, {x0, y0, z0 + u}, {x0, y0 + 1, z0 + u}, {x0, y0 + 1, z0 + u + 1}, {x0, y0, z0 + u + 1}, 3);
                    quad(tris, {x0 + 10, y0, z0 + u}, {x0 + 10, y0, z0 + u + 1}, {x0 + 10, y0 + 1, z0 + u + 1}, {x0 + 10, y0 + 1, z0 + u}, 3);
                }
                for (int m = 0; m < 10; ++m) {
                    const float v = static_cast<float>(m);
                    const float top = static_cast<float>(levels);
                    quad(tris, {x0 + u, top, z0 + v}, {x0 + u, top, z0 + v + 1}, {x0 + u + 1, top, z0 + v + 1}, {x0 + u + 1, top, z0 + v}, 6);
                }
            }
        }
        return build_projectile_bvh(tris);
    }();
    return bvh;
}

struct Ray {
    Vec3 origin;
    Vec3 direction;
};

const std::vector<Ray>& map_rays() {
    static const std::vector<Ray> r = [] {
        std::mt19937 rng(4);
        std::uniform_real_distribution<double> x(-200, 200);
        std::normal_distribution<double> n(0, 1);
        std::vector<Ray> out;
        for (int i = 0; i < 4096; ++i) {
            Vec3 d{n(rng), n(rng) * 0.1, n(rng)};
            out.push_back({{x(rng), 1.6, x(rng)}, d / length(d)});
        }
        return out;
    }();
    return r;
}

const std::vector<Ray>& rays() {
    static const std::vector<Ray> r = [] {
        std::mt19937 rng(2);
        std::uniform_real_distribution<double> x(-150, 150);
        std::uniform_real_distribution<double> y(1, 39);
        std::normal_distribution<double> n(0, 1);
        std::vector<Ray> out;
        for (int i = 0; i < 4096; ++i) {
            Vec3 d{n(rng), n(rng) * 0.2, n(rng)};
            out.push_back({{x(rng), y(rng), x(rng)}, d / length(d)});
        }
        return out;
    }();
    return r;
}

// range(0): 0 the map-like world, 1 the soup.
template <typename Query>
void run(benchmark::State& state, Query&& query) {
    const bool soup = state.range(0) == 1;
    const ProjectileBvh& bvh = soup ? world() : map_world();
    const auto& r = soup ? rays() : map_rays();
    state.SetLabel(soup ? "soup" : "map");
    std::size_t i = 0;
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(query(bvh, r[i++ & 4095]));
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(qz::test::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_ClosestHit100m(benchmark::State& state) {
    run(state, [](const ProjectileBvh& bvh, const Ray& ray) {
        return bvh.closest_hit(ray.origin, ray.direction, 100.0).has_value();
    });
}
BENCHMARK(BM_ClosestHit100m)->Arg(0)->Arg(1);

void BM_SegmentClear100m(benchmark::State& state) {
    run(state, [](const ProjectileBvh& bvh, const Ray& ray) {
        return bvh.segment_clear(ray.origin, ray.origin + ray.direction * 100.0, 0.03);
    });
}
BENCHMARK(BM_SegmentClear100m)->Arg(0)->Arg(1);

// A short sight line (5 m), the common case of ability probes.
void BM_SegmentClear5m(benchmark::State& state) {
    run(state, [](const ProjectileBvh& bvh, const Ray& ray) {
        return bvh.segment_clear(ray.origin, ray.origin + ray.direction * 5.0, 0.03);
    });
}
BENCHMARK(BM_SegmentClear5m)->Arg(0)->Arg(1);

void BM_RayHits100m(benchmark::State& state) {
    run(state, [](const ProjectileBvh& bvh, const Ray& ray) {
        return bvh.ray_hits(ray.origin, ray.direction, 100.0).size();
    });
}
BENCHMARK(BM_RayHits100m)->Arg(0)->Arg(1);

void BM_RayHitsInto100m(benchmark::State& state) {
    std::vector<ProjectileHit> hits;
    run(state, [&](const ProjectileBvh& bvh, const Ray& ray) {
        bvh.ray_hits_into(ray.origin, ray.direction, 100.0, hits);
        return hits.size();
    });
}
BENCHMARK(BM_RayHitsInto100m)->Arg(0)->Arg(1);

// 200,000 rays of the map_rays kind, each asked once per pass: a pass reads
// far more of the tree and the triangles than the caches hold, so these
// measure the queries with cold caches, as a server asking for rays all over
// a map does. range(0): 0 the packed walk, 1 the reference walk over `nodes`
// (the walk as first written); range(1): the rays' length in metres (at 30 m
// a closest-hit ray meets about 68 boxes and 6 triangles in the reference
// walk, at 100 m about 101 and 11).
const std::vector<Ray>& cold_map_rays() {
    static const std::vector<Ray> r = [] {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> x(-240, 240);
        std::normal_distribution<double> n(0, 1);
        std::vector<Ray> out;
        out.reserve(200'000);
        for (int i = 0; i < 200'000; ++i) {
            Vec3 d{n(rng), n(rng) * 0.1, n(rng)};
            out.push_back({{x(rng), 1.6, x(rng)}, d / length(d)});
        }
        return out;
    }();
    return r;
}

template <typename Query>
void run_cold(benchmark::State& state, Query&& query) {
    const ProjectileBvh& bvh = map_world();
    const auto& r = cold_map_rays();
    const bool reference = state.range(0) == 1;
    const double length = static_cast<double>(state.range(1));
    state.SetLabel(reference ? "reference" : "packed");
    std::size_t i = 0;
    std::size_t yes = 0;
    for (auto _ : state) {
        const bool answer = query(bvh, r[i], reference, length);
        yes += answer ? 1 : 0;
        if (++i == r.size()) i = 0;
        benchmark::DoNotOptimize(answer);
    }
    state.counters["true_share"] = static_cast<double>(yes) / static_cast<double>(state.iterations());
}

void BM_ClosestHitCold(benchmark::State& state) {
    run_cold(state, [](const ProjectileBvh& bvh, const Ray& ray, bool reference, double length) {
        return reference ? reference::closest_hit(bvh, ray.origin, ray.direction, length).has_value()
                         : bvh.closest_hit(ray.origin, ray.direction, length).has_value();
    });
}
BENCHMARK(BM_ClosestHitCold)->ArgsProduct({{0, 1}, {30, 100}});

void BM_SegmentClearCold(benchmark::State& state) {
    run_cold(state, [](const ProjectileBvh& bvh, const Ray& ray, bool reference, double length) {
        const Vec3 to = ray.origin + ray.direction * length;
        return reference ? reference::segment_clear(bvh, ray.origin, to, 0.03)
                         : bvh.segment_clear(ray.origin, to, 0.03);
    });
}
BENCHMARK(BM_SegmentClearCold)->ArgsProduct({{0, 1}, {30, 100}});

// A sight line's question (class 2 and below let sight through, as the
// duel's line of sight asks); the reference answers it from its hit list.
void BM_HitsClassAboveCold(benchmark::State& state) {
    std::vector<ProjectileHit> hits;
    run_cold(state, [&](const ProjectileBvh& bvh, const Ray& ray, bool reference, double length) {
        if (!reference) return bvh.hits_class_above(ray.origin, ray.direction, length, 2);
        reference::ray_hits_into(bvh, ray.origin, ray.direction, length, hits);
        return std::any_of(hits.begin(), hits.end(),
                           [&](const ProjectileHit& h) { return h.surface_class > 2; });
    });
}
BENCHMARK(BM_HitsClassAboveCold)->ArgsProduct({{0, 1}, {30, 100}});

void BM_Build1M(benchmark::State& state) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> x(-200, 200);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<ProjectileTriangle> tris;
    for (int i = 0; i < 1'000'000; ++i) {
        const Vec3f a{x(rng), x(rng) * 0.1f, x(rng)};
        tris.push_back({a, {a.x + d(rng), a.y + d(rng), a.z + d(rng)},
                        {a.x + d(rng), a.y + d(rng), a.z + d(rng)}, 5, 0, 0});
    }
    std::size_t bytes = 0;
    std::size_t nodes = 0;
    for (auto _ : state) {
        const ProjectileBvh bvh = build_projectile_bvh(tris);
        nodes = bvh.nodes.size();
        bytes = bvh.triangles.capacity() * sizeof(ProjectileTriangle) +
                bvh.order.capacity() * sizeof(std::uint32_t) +
                bvh.nodes.capacity() * sizeof(ProjectileBvhNode) + bvh.packed.words.capacity();
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_Build1M)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
