#pragma once
// The projectile world: a bounding-volume hierarchy over the map's triangles
// for everything that travels in straight lines (shots and wall penetration,
// melee wall checks, ability probes, sight lines).
//
// Built once on the map-load task with build_projectile_bvh and read-only
// afterwards; every query keeps its state (a fixed 128-entry traversal stack,
// the current best) in the call, so any number of threads may query one BVH
// at once. closest_hit and segment_clear allocate nothing; ray_hits allocates
// only its result (ray_hits_into reuses the caller's vector).
//
// Every query walks the tree with walk_projectile_bvh, the one traversal. The
// build refuses a tree whose traversal could need more than 128 stack
// entries, so a query on a built tree never meets the stack-overflow error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "sim/math/vec3.h"

namespace qz::sim {

struct ProjectileTriangle {
    Vec3f a;  // normal is (b - a) x (c - a)
    Vec3f b;
    Vec3f c;
    // 1..7: penetration resistance index of the weapon rules; 7 stops a shot.
    // 0 takes the triangle out of projectile collision (dropped by the build).
    // 5 is the loaders' default class.
    std::uint8_t surface_class = 5;
    // 1 for triangles of the sidecar's "projectile" set: ray_hits reports them,
    // closest_hit and segment_clear ignore them.
    std::uint8_t in_projectile_set = 0;
    std::uint8_t surface_id = 0;  // material surface id 1..29, 0 for none
};

struct ProjectileBvhNode {
    Vec3 min;  // box over all vertices of the node's triangles
    Vec3 max;
    std::uint32_t first = 0;  // range [first, end) of ProjectileBvh::order
    std::uint32_t end = 0;
    std::uint32_t right = 0;  // right child, 0 for a leaf; the left child is the next node
};

struct ProjectileHit {
    double distance = 0.0;  // ray parameter, in multiples of the direction's length
    std::uint8_t surface_class = 0;
    std::uint8_t front_face = 0;  // direction . normal < 0
    std::uint32_t triangle = 0;   // index into ProjectileBvh::triangles
    Vec3 normal;                  // unit geometric normal, not turned toward the ray
};

struct ProjectileSurfaceHit {
    double distance = 0.0;
    Vec3 normal;
    std::uint8_t surface_id = 0;
};

struct ProjectileBvh {
    std::vector<ProjectileTriangle> triangles;  // accepted input triangles, input order
    std::vector<std::uint32_t> order;           // triangle indices grouped by leaf
    std::vector<ProjectileBvhNode> nodes;       // node 0 is the root; empty without triangles

    // Every triangle hit with 1e-7 < distance < max_distance (projectile-set
    // triangles included), sorted by distance, then by triangle index.
    // The direction is not normalised.
    std::vector<ProjectileHit> ray_hits(const Vec3& origin, const Vec3& direction,
                                        double max_distance) const;
    // As ray_hits, into out (cleared first; its capacity is reused).
    void ray_hits_into(const Vec3& origin, const Vec3& direction, double max_distance,
                       std::vector<ProjectileHit>& out) const;

    // The nearest hit with 1e-7 < distance < max_distance among triangles
    // outside the projectile set; at equal distances the first found in
    // traversal order. Empty when nothing is hit or max_distance <= 0.
    std::optional<ProjectileSurfaceHit> closest_hit(const Vec3& origin, const Vec3& direction,
                                                    double max_distance) const;

    // True when no triangle outside the projectile set lies on the segment
    // from `from` toward `to`, shortened at the far end by margin. A surface
    // through `from` itself does not block. True when the segment is no longer
    // than the margin.
    bool segment_clear(const Vec3& from, const Vec3& to, double margin) const;

    // True when ray_hits over the same ray would hold a hit whose surface
    // class is above `surface_class` (projectile-set triangles included);
    // stops at the first such hit and allocates nothing.
    bool hits_class_above(const Vec3& origin, const Vec3& direction, double max_distance,
                          std::uint8_t surface_class) const;
};

// Entries of the traversal stack of every query; the build refuses deeper trees.
inline constexpr std::size_t projectile_bvh_stack_size = 128;
inline constexpr const char* projectile_bvh_stack_overflow = "Projectile BVH traversal stack overflow";

// Builds the BVH from the triangles, in input order; class-0 triangles are
// dropped. Throws std::invalid_argument "Projectile BVH exceeds 32-bit
// capacity" for more than 2,147,483,647 input triangles, "Invalid projectile
// triangle" for a class above 7 or a non-finite coordinate, and
// std::runtime_error "Projectile BVH traversal stack overflow" for a tree too
// deep for the queries' 128-entry stack. Load time only.
ProjectileBvh build_projectile_bvh(std::span<const ProjectileTriangle> triangles);

// The slab test of a node box: does the ray enter [box_min, box_max] at a
// parameter in [0, max_distance)? A zero direction component with the origin
// on the box face counts as inside.
bool intersect_ray_box(const Vec3& origin, const Vec3& direction, const Vec3& box_min,
                       const Vec3& box_max, double max_distance);

// Two-sided Moller-Trumbore test in float64; a hit needs 1e-7 < t < max_distance.
std::optional<ProjectileHit> intersect_projectile_triangle(const Vec3& origin,
                                                           const Vec3& direction,
                                                           double max_distance,
                                                           const ProjectileTriangle& triangle,
                                                           std::uint32_t triangle_index);

namespace detail {

// The ray of a walk with its per-axis reciprocals computed once; `hits` does
// exactly the arithmetic of intersect_ray_box.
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

    bool hits(const ProjectileBvhNode& node, double max_distance) const {
        const double lo[3] = {node.min.x, node.min.y, node.min.z};
        const double hi[3] = {node.max.x, node.max.y, node.max.z};
        double t_enter = 0.0;
        double t_exit = max_distance;
        for (int axis = 0; axis < 3; ++axis) {
            if (zero[axis]) {
                if (lo[axis] > origin[axis] || origin[axis] > hi[axis]) return false;
                continue;
            }
            const double t1 = (lo[axis] - origin[axis]) * inverse[axis];
            const double t2 = (hi[axis] - origin[axis]) * inverse[axis];
            t_enter = std::max(t_enter, std::min(t1, t2));
            t_exit = std::min(t_exit, std::max(t1, t2));
            if (t_enter > t_exit) return false;
        }
        return max_distance > t_enter;
    }
};

}  // namespace detail

// The one walk of the tree, shared by every query: depth first from the root,
// the right subtree before the left, entering a node when the ray meets its
// box before `limit` (intersect_ray_box). `limit` is read before every box
// test, so a visitor that lowers it prunes the boxes that follow. `visit` gets
// each triangle index (into bvh.triangles) of an entered leaf in leaf order
// and returns true to end the walk. Allocates nothing; a hand-assembled node
// list deeper than the stack throws std::runtime_error
// projectile_bvh_stack_overflow (a built tree never does).
template <typename Visit>
void walk_projectile_bvh(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, const double& limit,
                         Visit&& visit) {
    if (bvh.nodes.empty()) return;
    const detail::PreparedRay ray(origin, direction);
    std::uint32_t stack[projectile_bvh_stack_size];
    std::size_t size = 0;
    stack[size++] = 0;
    while (size > 0) {
        const std::uint32_t index = stack[--size];
        const ProjectileBvhNode& node = bvh.nodes[index];
        if (!ray.hits(node, limit)) continue;
        if (node.right != 0) {
            if (size + 2 > projectile_bvh_stack_size) throw std::runtime_error(projectile_bvh_stack_overflow);
            stack[size++] = index + 1;
            stack[size++] = node.right;
            continue;
        }
        for (std::uint32_t i = node.first; i < node.end; ++i) {
            if (visit(bvh.order[i])) return;
        }
    }
}

}  // namespace qz::sim
