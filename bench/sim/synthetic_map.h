#pragma once
// Deterministic synthetic collision for the benchmarks: a map-like layout
// (a floor of 1 m cells, boxes of clutter, ramps) and random triangle soups.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sim/collision/movement_map.h"
#include "tests/sim/collision_shapes.h"

namespace qz::bench {

// About 100k triangles over 160 x 160 m: a floor of 1 m cells (51,200), a
// box of 0.5 to 3 m in every 6 m grid square with lanes between them
// (about 8,000), a row of ramps, and a 20 x 20 m yard of 0.3 m crates every
// 0.5 m around the origin (about 14,000), the dense worst case.
// Open lanes run along x, z = 6 k - 0.5.
inline qz::net::MovementMap synthetic_map() {
    using qz::sim::CollisionTriangle;
    std::vector<CollisionTriangle> walk;
    qz::sim::test::add_floor(walk, 80.0f, 0.0f, 1.0f);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> size(0.5f, 3.0f);
    for (int gx = -13; gx < 13; ++gx) {
        for (int gz = -13; gz < 13; ++gz) {
            const float x = 6.0f * static_cast<float>(gx) + 1.0f;
            const float z = 6.0f * static_cast<float>(gz) + 1.0f;
            if (x > -13.0f && x < 12.0f && z > -13.0f && z < 12.0f) continue;  // the yard
            if (gz >= 10) continue;                                           // the ramps
            qz::sim::test::add_box(walk, {x, 0.0f, z}, {x + size(rng), size(rng), z + size(rng)});
        }
    }
    for (int i = 0; i < 20; ++i) {
        // Ramps rising 1.5 m over 4 m, walkable, each with a box behind it.
        const float x = -75.0f + 7.5f * static_cast<float>(i);
        const float z = 64.0f;
        walk.push_back({{x, 0.0f, z}, {x, 0.0f, z + 3.0f}, {x + 4.0f, 1.5f, z + 3.0f}});
        walk.push_back({{x, 0.0f, z}, {x + 4.0f, 1.5f, z + 3.0f}, {x + 4.0f, 1.5f, z}});
        qz::sim::test::add_box(walk, {x + 4.0f, 0.0f, z}, {x + 6.0f, 1.5f, z + 3.0f});
    }
    for (float x = -10.0f; x < 10.0f; x += 0.5f) {
        for (float z = -10.0f; z < 10.0f; z += 0.5f) {
            if (static_cast<int>((x + 10.0f) * 2.0f) % 4 == 0) continue;  // lanes through the yard
            qz::sim::test::add_box(walk, {x, 0.0f, z}, {x + 0.3f, 0.3f, z + 0.3f});
        }
    }
    qz::net::MovementMap map;
    qz::net::init_movement_collision(map, {});
    map.walk_bvh = qz::sim::build_collision_bvh(std::move(walk));
    return map;
}

inline std::vector<qz::sim::CollisionTriangle> random_soup(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Keep the density map-like: about one triangle per 4 m^2 of ground.
    const float extent = static_cast<float>(std::sqrt(static_cast<double>(count)) * 1.0);
    std::uniform_real_distribution<float> where(-extent, extent);
    std::uniform_real_distribution<float> height(0.0f, 20.0f);
    std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
    std::vector<qz::sim::CollisionTriangle> soup;
    soup.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float x = where(rng), y = height(rng), z = where(rng);
        const auto v = [&] { return qz::sim::Vec3f{x + offset(rng), y + offset(rng), z + offset(rng)}; };
        soup.push_back({v(), v(), v()});
    }
    return soup;
}

}  // namespace qz::bench
