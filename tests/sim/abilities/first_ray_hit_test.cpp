/*
 * Compares first_ray_hit with the first entry of the full ray_hits list, using the same hierarchy
 * and the same random rays, so the list query serves as the reference. A fixed seed makes the
 * triangles and rays repeat from run to run. A second test covers a hierarchy built from no
 * triangles.
 */
#include "sim/abilities/first_ray_hit.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qz::sim {
namespace {

TEST(FirstRayHit, EqualsTheFirstOfRayHitsOnRandomSoups) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(-8.0f, 8.0f);
    std::uniform_real_distribution<float> size(-2.0f, 2.0f);
    std::uniform_int_distribution<int> flag(0, 2);
    std::vector<ProjectileTriangle> soup;
    for (int i = 0; i < 600; ++i) {
        const Vec3f a{pos(rng), pos(rng), pos(rng)};
        // The other two corners lie within 2 units of the first on each axis, which keeps the
        // triangles small and scattered.
        auto near = [&] { return Vec3f{a.x + size(rng), a.y + size(rng), a.z + size(rng)}; };
        soup.push_back(ProjectileTriangle{a, near(), near(), 5,
                                          static_cast<std::uint8_t>(flag(rng) == 0), 0});
    }
    // Duplicated triangles meet a ray at exactly equal distances: the lower
    // index must win as in ray_hits.
    for (int i = 0; i < 50; ++i) soup.push_back(soup[static_cast<std::size_t>(i) * 7]);
    const ProjectileBvh bvh = build_projectile_bvh(soup);

    std::normal_distribution<double> n(0.0, 1.0);
    int hits = 0;
    for (int i = 0; i < 3000; ++i) {
        const Vec3 origin{n(rng) * 6.0, n(rng) * 6.0, n(rng) * 6.0};
        const Vec3 dir{n(rng), n(rng), n(rng)};
        const double max = 1.0 + 20.0 * std::abs(n(rng));
        const std::vector<ProjectileHit> all = bvh.ray_hits(origin, dir, max);
        const std::optional<ProjectileHit> first = first_ray_hit(bvh, origin, dir, max);
        // An assertion rather than an expectation: on a mismatch the test must stop before it
        // calls front() on an empty list or reads an empty optional.
        ASSERT_EQ(first.has_value(), !all.empty());
        if (!first) continue;
        ++hits;
        EXPECT_EQ(first->distance, all.front().distance);
        EXPECT_EQ(first->triangle, all.front().triangle);
        EXPECT_EQ(first->normal, all.front().normal);
    }
    // Guards against an empty success, since rays that miss compare nothing beyond the absence of
    // a hit.
    EXPECT_GT(hits, 500);
}

TEST(FirstRayHit, EmptyWorldHitsNothing) {
    const ProjectileBvh empty = build_projectile_bvh({});
    EXPECT_FALSE(first_ray_hit(empty, Vec3{}, Vec3{1.0, 0.0, 0.0}, 10.0).has_value());
}

}  // namespace
}  // namespace qz::sim
