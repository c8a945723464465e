#pragma once
// Small deterministic collision shapes for simulation tests and benchmarks.

#include <vector>

#include "sim/collision/collision_triangle.h"

namespace qz::sim::test {

// Appends an axis-aligned box as 12 triangles.
inline void add_box(std::vector<CollisionTriangle>& out, Vec3f lo, Vec3f hi) {
    const Vec3f v[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                        {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
    const int faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 3, 7}, {1, 5, 6, 2}, {3, 2, 6, 7}, {4, 5, 1, 0}};
    for (const auto& f : faces) {
        out.push_back({v[f[0]], v[f[1]], v[f[2]]});
        out.push_back({v[f[0]], v[f[2]], v[f[3]]});
    }
}

// Appends a flat square floor at height y, split into cells of `cell` metres.
inline void add_floor(std::vector<CollisionTriangle>& out, float half_size, float y, float cell) {
    for (float x = -half_size; x < half_size; x += cell) {
        for (float z = -half_size; z < half_size; z += cell) {
            out.push_back({{x, y, z}, {x + cell, y, z}, {x + cell, y, z + cell}});
            out.push_back({{x, y, z}, {x + cell, y, z + cell}, {x, y, z + cell}});
        }
    }
}

}  // namespace qz::sim::test
