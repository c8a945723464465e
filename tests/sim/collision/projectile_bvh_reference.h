/*
 * Answers four ray questions about a projectile BVH through one shared depth-first walk: every hit
 * in sorted order, the nearest solid hit, whether a segment is unobstructed, and the nearest hit
 * with ties settled by triangle index. Each query hands the walk a callback that tests one
 * triangle and returns true to stop. The distance limit is passed by reference, so a callback that
 * lowers it also prunes the boxes still waiting on the stack.
 */
#pragma once
// The projectile BVH queries as first written: one node of double boxes per
// visit, the right child through node.right, each triangle reached through
// `order` in input order. Kept word for word so the tests can check the
// packed walk against it bit for bit, and so the ray benchmark measures both
// in one run. Reads only `triangles`, `order` and `nodes`, which every tree
// still has.
//
// Free of GoogleTest, so benchmarks can include it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "sim/collision/projectile_bvh.h"

namespace qz::sim::reference {

// Zero direction components are flagged rather than inverted: with an infinite inverse, an origin
// lying on a box plane would give 0 times infinity, a NaN, in the slab test.
struct PreparedRay {
    double origin[3];
    double inverse[3];
    bool zero[3];

    PreparedRay(const Vec3& o, const Vec3& d) {
        const double dir[3] = {d.x, d.y, d.z};
        origin[0] = o.x;
        origin[1] = o.y;
        origin[2] = o.z;
        for (int axis = 0; axis < 3; ++axis) {
            zero[axis] = dir[axis] == 0.0;
            inverse[axis] = zero[axis] ? 0.0 : 1.0 / dir[axis];
        }
    }

    // Intersects the ray's intervals inside the three slabs. With origin x 0, direction x 4 and a
    // box from x 2 to 3, the inverse is 0.25 and the interval is 0.5 to 0.75, in multiples of the
    // direction. Entry starts at 0, so a box wholly behind the origin fails.
    bool hits(const ProjectileBvhNode& node, double max_distance) const {
        const double lo[3] = {node.min.x, node.min.y, node.min.z};
        const double hi[3] = {node.max.x, node.max.y, node.max.z};
        double t_enter = 0.0;
        double t_exit = max_distance;
        for (int axis = 0; axis < 3; ++axis) {
            if (zero[axis]) {
                // Both bounds are inclusive, so a ray running exactly in a face plane still
                // reaches triangles lying in that plane.
                if (lo[axis] > origin[axis] || origin[axis] > hi[axis]) return false;
                continue;
            }
            const double t1 = (lo[axis] - origin[axis]) * inverse[axis];
            const double t2 = (hi[axis] - origin[axis]) * inverse[axis];
            t_enter = std::max(t_enter, std::min(t1, t2));
            t_exit = std::min(t_exit, std::max(t1, t2));
            // Strict, because a flat box has equal entry and exit and must still pass.
            if (t_enter > t_exit) return false;
        }
        return max_distance > t_enter;
    }
};

// `limit` must be the very variable the callback updates; a copy would freeze the pruning
// distance.
template <typename Visit>
void walk(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, const double& limit, Visit&& visit) {
    if (bvh.nodes.empty()) return;
    const PreparedRay ray(origin, direction);
    std::uint32_t stack[projectile_bvh_stack_size];
    std::size_t size = 0;
    stack[size++] = 0;
    while (size > 0) {
        const std::uint32_t index = stack[--size];
        const ProjectileBvhNode& node = bvh.nodes[index];
        if (!ray.hits(node, limit)) continue;
        // Zero can mark a leaf because node 0 is the root and so is no node's right child.
        if (node.right != 0) {
            // Checked before either push, so a tree that is too deep throws without writing past
            // the array.
            if (size + 2 > projectile_bvh_stack_size) throw std::runtime_error(projectile_bvh_stack_overflow);
            stack[size++] = index + 1;
            // Pushed last, so the right subtree is visited before the left; this decides which of
            // several tied triangles closest_hit meets first.
            stack[size++] = node.right;
            continue;
        }
        for (std::uint32_t i = node.first; i < node.end; ++i) {
            if (visit(bvh.order[i])) return;
        }
    }
}

inline void ray_hits_into(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, double max_distance,
                          std::vector<ProjectileHit>& out) {
    out.clear();
    if (bvh.nodes.empty()) return;
    walk(bvh, origin, direction, max_distance, [&](std::uint32_t tri) {
        if (auto hit = intersect_projectile_triangle(origin, direction, max_distance, bvh.triangles[tri], tri)) {
            out.push_back(*hit);
        }
        return false;
    });
    std::sort(out.begin(), out.end(), [](const ProjectileHit& x, const ProjectileHit& y) {
        if (x.distance != y.distance) return x.distance < y.distance;
        return x.triangle < y.triangle;
    });
}

inline std::optional<ProjectileSurfaceHit> closest_hit(const ProjectileBvh& bvh, const Vec3& origin,
                                                       const Vec3& direction, double max_distance) {
    // The negated comparison also turns away a NaN distance.
    if (bvh.nodes.empty() || !(max_distance > 0.0)) return std::nullopt;
    std::optional<ProjectileSurfaceHit> best;
    double limit = max_distance;
    walk(bvh, origin, direction, limit, [&](std::uint32_t tri) {
        const ProjectileTriangle& t = bvh.triangles[tri];
        if (t.in_projectile_set != 0) return false;
        if (auto hit = intersect_projectile_triangle(origin, direction, limit, t, tri)) {
            best = ProjectileSurfaceHit{hit->distance, hit->normal, t.surface_id};
            // Later boxes and triangles are now held to this distance.
            limit = hit->distance;
        }
        return false;
    });
    return best;
}

inline bool segment_clear(const ProjectileBvh& bvh, const Vec3& from, const Vec3& to, double margin) {
    const Vec3 d = to - from;
    const double len = length(d);
    const double limit = len - margin;
    // With a margin of zero or more, a zero-length segment returns here, before the division by
    // `len`.
    if (limit <= 0.0 || bvh.nodes.empty()) return true;
    const Vec3 direction = d / len;
    bool clear = true;
    walk(bvh, from, direction, limit, [&](std::uint32_t tri) {
        const ProjectileTriangle& t = bvh.triangles[tri];
        if (t.in_projectile_set != 0) return false;
        if (intersect_projectile_triangle(from, direction, limit, t, tri)) {
            clear = false;
            return true;
        }
        return false;
    });
    return clear;
}

inline std::optional<ProjectileHit> first_ray_hit(const ProjectileBvh& world, const Vec3& origin,
                                                  const Vec3& direction, double max_distance) {
    const auto before = [](const ProjectileHit& a, const ProjectileHit& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.triangle < b.triangle);
    };
    std::optional<ProjectileHit> best;
    double limit = max_distance;
    walk(world, origin, direction, limit, [&](std::uint32_t tri) {
        const std::optional<ProjectileHit> hit =
            intersect_projectile_triangle(origin, direction, limit, world.triangles[tri], tri);
        if (hit && (!best || before(*hit, *best))) {
            best = hit;
            // One step above the hit distance, so a triangle at exactly the same distance is still
            // tested and can win by its lower index. With the bare distance, the winner would
            // depend on visiting order.
            limit = std::nextafter(hit->distance, std::numeric_limits<double>::infinity());
        }
        return false;
    });
    return best;
}

}  // namespace qz::sim::reference
