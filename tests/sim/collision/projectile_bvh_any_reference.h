/*
 * Two tree walks, walk_packed over the packed layout and walk_nodes over the plain binary nodes,
 * share one contract: the visitor gets a triangle with its index and ends the walk by returning
 * true. walk_triangles picks the walk for a ray, and any_projectile_triangle turns it into a
 * yes-or-no question. segment_clear and hits_class_above ask that question, each with its own
 * filter and triangle test. Both walks take the limit by reference and read it again for each
 * stack entry, so a visitor may shorten it on the way.
 */
#pragma once
// The any-hit queries as they stood before their walk of their own: the
// packed walk with nearest_first (every lane's box in double lanes, the
// passing lanes sorted by entry), each triangle asked one at a time. Kept
// word for word (in a namespace of their own, the member functions as free
// ones) so the tests can check the any-hit walk against it bit for bit, and
// so the sight bench measures both.
//
// Free of GoogleTest, so benchmarks can include it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sim/collision/projectile_bvh.h"

namespace qz::sim::any_reference {

using detail::packed_walk_takes;
using detail::prefetch_lines;
using detail::PreparedRay;
using detail::projectile_packed_stack_size;

// Tests one ray against the boxes of a wide node. It keeps a reference to the PreparedRay, so that
// ray must outlive it; with SSE2, origin and inverse are spread over both halves of a register
// once per walk.
class LaneRay {
public:
    explicit LaneRay(const PreparedRay& ray) : ray_(ray) {
#if defined(__SSE2__)
        for (int axis = 0; axis < 3; ++axis) {
            origin_[axis] = _mm_set1_pd(ray.origin[axis]);
            inverse_[axis] = _mm_set1_pd(ray.inverse[axis]);
        }
#endif
    }

    // Bit c of the result is set when the ray enters lane c's box before bound. Read enter[c] only
    // for lanes whose bit is set.
    unsigned test(const ProjectileWideNode& node, double bound, double* enter) const {
        const float* const mins[3] = {node.min_x, node.min_y, node.min_z};
        const float* const maxs[3] = {node.max_x, node.max_y, node.max_z};
        unsigned mask = 0;
#if defined(__SSE2__)
        const __m128d limit = _mm_set1_pd(bound);
        // Loads exactly two floats, with no alignment demand, and widens them; float to double is
        // exact, so the box bounds are not rounded.
        const auto widen_two = [](const float* p) {
            return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        };
        // Each step takes lanes c and c + 1, so projectile_node_lanes has to be even.
        for (int c = 0; c < projectile_node_lanes; c += 2) {
            __m128d lane_enter = _mm_setzero_pd();
            __m128d lane_exit = limit;
            __m128d outside = _mm_setzero_pd();
            for (int axis = 0; axis < 3; ++axis) {
                const __m128d lo = widen_two(mins[axis] + c);
                const __m128d hi = widen_two(maxs[axis] + c);
                const __m128d o = origin_[axis];
                // On a flagged axis the ray has no slab interval: the origin must lie between lo
                // and hi, both ends included, or the lane is marked outside.
                if (ray_.zero[axis]) {
                    outside = _mm_or_pd(outside, _mm_or_pd(_mm_cmpgt_pd(lo, o), _mm_cmpgt_pd(o, hi)));
                    continue;
                }
                const __m128d t1 = _mm_mul_pd(_mm_sub_pd(lo, o), inverse_[axis]);
                const __m128d t2 = _mm_mul_pd(_mm_sub_pd(hi, o), inverse_[axis]);
                // With lo 2, hi 4, origin 0 and inverse 0.5, t1 is 1 and t2 is 2, so entry rises
                // to 1 and exit drops to 2. The operand order matters: these instructions return
                // the second operand when either is NaN, so a NaN here leaves the running value as
                // it was.
                lane_enter = _mm_max_pd(_mm_min_pd(t2, t1), lane_enter);
                lane_exit = _mm_min_pd(_mm_max_pd(t2, t1), lane_exit);
            }
            const __m128d refused = _mm_or_pd(outside, _mm_cmpgt_pd(lane_enter, lane_exit));
            // The comparison is strict, so a box entered exactly at the limit is dropped.
            const __m128d pass = _mm_andnot_pd(refused, _mm_cmpgt_pd(limit, lane_enter));
            _mm_storeu_pd(enter + c, lane_enter);
            // The two sign bits move to their lanes' places: with c = 2, a result of binary 10
            // sets bit 3.
            mask |= static_cast<unsigned>(_mm_movemask_pd(pass)) << c;
        }
#else
        for (int c = 0; c < projectile_node_lanes; ++c) {
            const float lo[3] = {mins[0][c], mins[1][c], mins[2][c]};
            const float hi[3] = {maxs[0][c], maxs[1][c], maxs[2][c]};
            if (ray_.hits(lo, hi, bound, enter[c])) mask |= 1u << c;
        }
#endif
        return mask;
    }

private:
    const PreparedRay& ray_;
#if defined(__SSE2__)
    __m128d origin_[3];
    __m128d inverse_[3];
#endif
};

template <bool nearest_first = false, typename Visit>
void walk_packed(const ProjectilePackedTree& tree, const PreparedRay& ray, const double& limit, Visit&& visit) {
    // A nonzero count means a leaf, a run of that many triangles starting at first; a zero count
    // means first locates another wide node.
    struct Entry {
        double enter;
        std::uint32_t first;
        std::uint32_t count;
    };
    Entry stack[projectile_packed_stack_size];
    std::size_t size = 0;
    const LaneRay lanes(ray);
    const float root_lo[3] = {tree.root_min.x, tree.root_min.y, tree.root_min.z};
    const float root_hi[3] = {tree.root_max.x, tree.root_max.y, tree.root_max.z};
    double enter = 0.0;
    if (!ray.hits(root_lo, root_hi, limit, enter)) return;
    stack[size++] = {enter, tree.root_first, tree.root_count};
    const std::byte* const words = tree.words.data();
    while (size > 0) {
        const Entry entry = stack[--size];
        const double bound = limit;
        // The limit may have shrunk since the push: an entry at 7 pushed under a limit of 10 is
        // skipped once the limit is 5.
        if (!(bound > entry.enter)) continue;
        if (entry.count != 0) {
            const ProjectileTriangle* run = tree.run(entry.first);
            for (std::uint32_t k = 0; k < entry.count; ++k) {
                if (visit(run[k], tree.run_indices(entry.first, entry.count)[k])) return;
            }
            continue;
        }
        // Node positions count four-byte units, hence the factor of 4 wherever one becomes a byte
        // offset for a prefetch.
        const ProjectileWideNode& node = tree.node(entry.first);
        // What lane 0 leads to follows the node: ask for it before it is needed.
        prefetch_lines(words + std::size_t{4} * entry.first + sizeof(ProjectileWideNode), 4);
        // The build keeps the packed layout only where this never fires.
        if (size + projectile_node_lanes > projectile_packed_stack_size) {
            // Room for a full node is required before the lanes are tested, so the pushes below
            // need no check of their own.
            throw std::runtime_error(projectile_bvh_stack_overflow);
        }
        double lane_enter[projectile_node_lanes];
        unsigned hit = lanes.test(node, bound, lane_enter);
        if constexpr (nearest_first) {
            // Farthest first onto the stack, so the nearest comes off first.
            int order[projectile_node_lanes];
            int taken = 0;
            while (hit != 0) {
                const int c = __builtin_ctz(hit);
                hit &= hit - 1;
                int at = taken++;
                // Insertion sort by falling entry. Equal entries keep lane order: with entries 1,
                // 3, 3 the order is lanes 1, 2, 0, so they come off the stack as 0, 2, 1.
                for (; at > 0 && lane_enter[order[at - 1]] < lane_enter[c]; --at) order[at] = order[at - 1];
                order[at] = c;
            }
            for (int k = 0; k < taken; ++k) {
                const int c = order[k];
                stack[size++] = {lane_enter[c], node.first[c], node.count[c]};
                prefetch_lines(words + std::size_t{4} * node.first[c], 4);
            }
        } else {
            // Pushed last to first, so lane 0 comes off first.
            while (hit != 0) {
                // Picks the highest set bit; the loop condition keeps zero away from
                // __builtin_clz, whose result is undefined there.
                const int c = 31 - __builtin_clz(hit);
                hit &= ~(1u << c);
                stack[size++] = {lane_enter[c], node.first[c], node.count[c]};
                prefetch_lines(words + std::size_t{4} * node.first[c], 4);
            }
        }
    }
}

// Depth-first walk from node 0. No entry distance is stored; each box is tested when its node is
// popped, against the limit of that moment.
template <typename Visit>
void walk_nodes(const ProjectileBvh& bvh, const PreparedRay& ray, const double& limit, Visit&& visit) {
    std::uint32_t stack[projectile_bvh_stack_size];
    std::size_t size = 0;
    stack[size++] = 0;
    while (size > 0) {
        const std::uint32_t index = stack[--size];
        const ProjectileBvhNode& node = bvh.nodes[index];
        if (!ray.hits(node, limit)) continue;
        // Node 0 is the root and nobody's child, so right == 0 can mark a leaf. The other child
        // sits directly after its parent, at index + 1, and is pushed first, so the right one is
        // visited first.
        if (node.right != 0) {
            if (size + 2 > projectile_bvh_stack_size) throw std::runtime_error(projectile_bvh_stack_overflow);
            stack[size++] = index + 1;
            stack[size++] = node.right;
            continue;
        }
        // A leaf covers the half-open range from first to end in bvh.order, which maps each place
        // to a triangle index.
        for (std::uint32_t i = node.first; i < node.end; ++i) {
            const std::uint32_t triangle = bvh.order[i];
            if (visit(bvh.triangles[triangle], triangle)) return;
        }
    }
}

// nearest_first affects only the packed walk. The empty check must come first, because walk_nodes
// reads node 0 unconditionally.
template <bool nearest_first = false, typename Visit>
void walk_triangles(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, const double& limit,
                    Visit&& visit) {
    if (bvh.nodes.empty()) return;
    const PreparedRay ray(origin, direction);
    if (!bvh.packed.words.empty() && packed_walk_takes(ray)) {
        any_reference::walk_packed<nearest_first>(bvh.packed, ray, limit, visit);
    } else {
        any_reference::walk_nodes(bvh, ray, limit, visit);
    }
}

// Stops at the first triangle wanted accepts; found then holds that true, and otherwise the last
// refusal or its initial false.
template <typename Wanted>
bool any_projectile_triangle(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, double limit,
                             Wanted&& wanted) {
    bool found = false;
    any_reference::walk_triangles<true>(bvh, origin, direction, limit,
                                 [&](const ProjectileTriangle& triangle, const std::uint32_t& index) {
                                     found = wanted(index, triangle);
                                     return found;
                                 });
    return found;
}

// Möller–Trumbore test that accepts both faces. For corners (2,-1,-1), (2,1,-1), (2,-1,1) and a
// ray from the origin along x, det is -4, u and v are 0.5 and t is 2. The sum u + v is exactly 1,
// which still counts as a hit. t is measured in lengths of direction, and may have been written
// even when the result is false.
inline bool triangle_distance(const Vec3& origin, const Vec3& direction, double max_distance,
                       const ProjectileTriangle& triangle, double& t, double& det) {
    const Vec3 a = widen(triangle.a);
    const Vec3 e1 = widen(triangle.b) - a;
    const Vec3 e2 = widen(triangle.c) - a;
    const Vec3 p = cross(direction, e2);
    det = dot(e1, p);
    // A determinant this near zero means the ray runs almost parallel to the plane, or the
    // triangle has almost no area; dividing by it would give useless values.
    if (std::fabs(det) < 1e-12) return false;
    const double inv = 1.0 / det;
    const Vec3 s = origin - a;
    const double u = dot(s, p) * inv;
    if (u < 0.0 || u > 1.0) return false;
    const Vec3 q = cross(s, e1);
    const double v = dot(direction, q) * inv;
    if (v < 0.0 || u + v > 1.0) return false;
    t = dot(e2, q) * inv;
    // Both ends are excluded: a triangle touched at the start, or reached exactly at max_distance,
    // is no hit.
    return !(t <= 1e-7 || t >= max_distance);
}

// Only the first len - margin of the segment is searched: length 5 with margin 0.03 looks as far
// as 4.97. A segment no longer than its margin is clear at once, which for margins of zero or more
// also keeps a zero length out of the division.
inline bool segment_clear(const ProjectileBvh& bvh, const Vec3& from, const Vec3& to, double margin) {
    const Vec3 d = to - from;
    const double len = length(d);
    const double limit = len - margin;
    if (limit <= 0.0 || bvh.nodes.empty()) return true;
    const Vec3 direction = d / len;
    return !any_reference::any_projectile_triangle(bvh, from, direction, limit,
                                    [&](const std::uint32_t&, const ProjectileTriangle& t) {
                                        double distance = 0.0;
                                        double det = 0.0;
                                        // Triangles with a nonzero in_projectile_set never block
                                        // here; the distance and determinant are computed but not
                                        // used.
                                        return t.in_projectile_set == 0 &&
                                               triangle_distance(from, direction, limit, t, distance, det);
                                    });
}

inline bool hits_class_above(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, double max_distance,
                             std::uint8_t surface_class) {
    if (bvh.nodes.empty()) return false;
    return any_reference::any_projectile_triangle(bvh, origin, direction, max_distance,
                                   [&](const std::uint32_t& tri, const ProjectileTriangle& t) {
                                       // Strictly above: with a bound of 4, class 5 can block and
                                       // class 4 cannot. The cheap class check comes first and
                                       // spares the intersection for the rest.
                                       return t.surface_class > surface_class &&
                                              intersect_projectile_triangle(origin, direction, max_distance, t, tri)
                                                  .has_value();
                                   });
}

}  // namespace qz::sim::any_reference
