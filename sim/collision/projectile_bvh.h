#pragma once
// The projectile world: a bounding-volume hierarchy over the map's triangles
// for everything that travels in straight lines (shots and wall penetration,
// melee wall checks, ability probes, sight lines).
//
// Built once on the map-load task with build_projectile_bvh and read-only
// afterwards; every query keeps its state (a fixed traversal stack, the
// current best) in the call, so any number of threads may query one BVH at
// once. closest_hit and segment_clear allocate nothing; ray_hits allocates
// only its result (ray_hits_into reuses the caller's vector).
//
// Every query walks the tree with walk_projectile_bvh, the one traversal. The
// build refuses a tree whose traversal could need more than 128 stack
// entries, so a query on a built tree never meets the stack-overflow error.
//
// Besides the tree itself (`nodes` over `order` over `triangles`) the build
// lays it out once more for the walk (ProjectilePackedTree): wide nodes that
// hold the boxes of the nodes three levels down, each followed in memory by
// what it leads to, the leaves' triangles among them. A cold ray then meets
// one cache miss per three levels instead of one per node and per triangle.
// The walk over it makes exactly the decisions of the walk over `nodes`, so
// every answer is the same.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/huge_pages.h"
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

// Lanes of a wide node: the nodes three levels below a node of the tree
// (fewer where a leaf comes first).
inline constexpr int projectile_node_lanes = 8;

// One node of the packed layout: the boxes of up to eight nodes of the tree
// that the walk reaches from one node above them (lane 0 the one it takes
// first), and where each lane's contents lie in ProjectilePackedTree::words.
// A built tree's boxes hold float32 vertex coordinates only, so these
// float32 boxes are exactly the nodes' boxes.
struct ProjectileWideNode {
    float min_x[projectile_node_lanes];
    float min_y[projectile_node_lanes];
    float min_z[projectile_node_lanes];
    float max_x[projectile_node_lanes];
    float max_y[projectile_node_lanes];
    float max_z[projectile_node_lanes];
    // Lane c is a leaf of count[c] triangles (1 to 4) whose run starts at word
    // first[c], or a node (count[c] == 0) at word first[c]. Lanes past the
    // used ones have boxes at +infinity, which no ray the walk takes meets.
    std::uint32_t first[projectile_node_lanes];
    std::uint32_t count[projectile_node_lanes];
};
static_assert(sizeof(ProjectileWideNode) == 256);

// The layout the queries walk, derived from the tree by build_projectile_bvh.
// `words` holds wide nodes (each on a 64-byte boundary) and leaf runs in
// walk order: a node, then everything below its lane 0, then below lane 1,
// and so on, so a walk mostly reads forward. A leaf run of n triangles is n
// ProjectileTriangle records followed by their n input indices (into
// ProjectileBvh::triangles). Allocated on huge pages where the kernel has them.
struct ProjectilePackedTree {
    std::vector<std::byte, qz::platform::HugePageAllocator<std::byte>> words;  // addressed in 4-byte words
    Vec3f root_min;  // the root's box and what it holds, as a lane
    Vec3f root_max;
    std::uint32_t root_first = 0;
    std::uint32_t root_count = 0;

    const ProjectileWideNode& node(std::uint32_t word) const {
        return *std::launder(reinterpret_cast<const ProjectileWideNode*>(words.data() + std::size_t{4} * word));
    }
    const ProjectileTriangle* run(std::uint32_t word) const {
        return std::launder(reinterpret_cast<const ProjectileTriangle*>(words.data() + std::size_t{4} * word));
    }
    const std::uint32_t* run_indices(std::uint32_t word, std::uint32_t count) const {
        return std::launder(reinterpret_cast<const std::uint32_t*>(words.data() + std::size_t{4} * word +
                                                                    sizeof(ProjectileTriangle) * count));
    }
};

// Where a hinted any-hit query (ProjectileBvh::hits_class_above with a hint)
// last met its answer: the leaf of the packed layout whose triangle met the
// ray, as the wide node at word `node` and its lane `lane`. The default
// names no leaf.
struct ProjectileLeafHint {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::uint32_t node = 0;
    std::uint32_t lane = kNone;
};

struct ProjectileBvh {
    std::vector<ProjectileTriangle> triangles;  // accepted input triangles, input order
    std::vector<std::uint32_t> order;           // triangle indices grouped by leaf
    std::vector<ProjectileBvhNode> nodes;       // node 0 is the root; empty without triangles
    // Filled by build_projectile_bvh (words empty without triangles). A tree
    // assembled by hand in `nodes` leaves it empty, and its queries walk
    // `nodes` instead.
    ProjectilePackedTree packed;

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
    // The same answer with a hint that is the default or was left by an
    // earlier call on this tree: the leaf it names is tried first, and its
    // triangles give the answer alone when the walk would enter that leaf
    // (its box passes: the boxes above it then pass too) and one of them is
    // a wanted hit. Afterwards the hint names the leaf whose triangle gave a
    // hit, or none. A caller asking along nearly the same line again (a
    // sight line that moved a little) thus often meets the same blocker
    // without a walk. A hint left by another tree reads nothing outside this
    // one's layout, but its answer may be wrong.
    bool hits_class_above(const Vec3& origin, const Vec3& direction, double max_distance,
                          std::uint8_t surface_class, ProjectileLeafHint& hint) const;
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

    // hits() for a box of float32 corners, without its early exits, which
    // change no answer: t_enter only grows and t_exit only shrinks from axis
    // to axis (a NaN bound leaves both as they were), so a box refused at one
    // axis is refused at the end. `t_enter` receives the entry parameter.
    bool hits(const float* lo, const float* hi, double max_distance, double& t_enter) const {
        bool inside = true;
        double enter = 0.0;
        double exit = max_distance;
        for (int axis = 0; axis < 3; ++axis) {
            const double l = lo[axis];
            const double h = hi[axis];
            if (zero[axis]) {
                inside = inside && !(l > origin[axis] || origin[axis] > h);
                continue;
            }
            const double t1 = (l - origin[axis]) * inverse[axis];
            const double t2 = (h - origin[axis]) * inverse[axis];
            enter = std::max(enter, std::min(t1, t2));
            exit = std::min(exit, std::max(t1, t2));
        }
        t_enter = enter;
        return inside && !(enter > exit) && max_distance > enter;
    }
};

// Can the packed walk take this ray? Its lanes skip the tests of the nodes
// between a wide node and the node above it, which never changes a decision:
// a node's box holds its children's, and every axis' entry and exit move
// monotonically with the box corners (rounding is monotone), so a box that
// passes makes its parent pass at the same limit. That needs finite
// reciprocals (a direction component below about 1e-308 overflows, and a
// corner on the origin then gives NaN) and a finite origin. Unused lanes, at
// +infinity, must also be refused on some axis: that needs the origin finite
// and no reciprocal of zero on an axis the ray moves along (an infinite
// direction component), where infinity times zero gives NaN and the axis
// refuses nothing. Other rays walk `nodes`.
inline bool packed_walk_takes(const PreparedRay& ray) {
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(ray.inverse[axis]) || !std::isfinite(ray.origin[axis])) return false;
        if (!ray.zero[axis] && ray.inverse[axis] == 0.0) return false;
    }
    return true;
}

// Entries of the packed walk's stack; the build keeps the packed layout only
// for trees whose packed walk never needs more.
inline constexpr std::size_t projectile_packed_stack_size = 256;

// Trees of up to this many bytes stay in cache while they are asked
// often (the duel maps every room shares): their walks ask for no lines.
inline constexpr std::size_t projectile_warm_tree_bytes = std::size_t{1} << 19;

// Asks for the 64-byte lines from `byte` on.
inline void prefetch_lines(const std::byte* byte, int lines) {
    for (int line = 0; line < lines; ++line) __builtin_prefetch(byte + 64 * line);
}

// PreparedRay::hits on every lane of a wide node: the same operations in the
// same order, lane by lane (packed SSE2 doubles round exactly as scalar
// ones), except that each moving axis' entry is taken from the corner the
// ray meets first and its exit from the other instead of the min and max of
// both (std::min and std::max in hits()). With the packed walk's rays
// (finite origin and reciprocals, no reciprocal of zero on a moving axis)
// and its boxes (finite corners, or +infinity in both for unused lanes) no
// NaN arises, and rounding is monotone, so for a positive reciprocal
// (lo - o) * inv <= (hi - o) * inv: the near corner's parameter is the min,
// the far one's the max (a negative one swaps them). Only the sign of a zero
// can differ from min/max's pick, and the results are only compared.
class NearFarLanes {
public:
    // The ray's axes along which it does not move, as bits (1 x, 2 y, 4 z):
    // the template argument of test().
    static unsigned still_axes(const PreparedRay& ray) {
        return (ray.zero[0] ? 1u : 0u) | (ray.zero[1] ? 2u : 0u) | (ray.zero[2] ? 4u : 0u);
    }

    NearFarLanes(const PreparedRay& ray, double limit)
#if !defined(__SSE2__)
        : ray_(ray), limit_(limit)
#endif
    {
        using Corners = const float (ProjectileWideNode::*)[projectile_node_lanes];
        const Corners mins[3] = {&ProjectileWideNode::min_x, &ProjectileWideNode::min_y, &ProjectileWideNode::min_z};
        const Corners maxs[3] = {&ProjectileWideNode::max_x, &ProjectileWideNode::max_y, &ProjectileWideNode::max_z};
        for (int axis = 0; axis < 3; ++axis) {
            // A still axis' reciprocal is zero, not below it: near_ is then the min.
            const bool backward = ray.inverse[axis] < 0.0;
            near_[axis] = backward ? maxs[axis] : mins[axis];
            far_[axis] = backward ? mins[axis] : maxs[axis];
#if defined(__SSE2__)
            origin_[axis] = _mm_set1_pd(ray.origin[axis]);
            inverse_[axis] = _mm_set1_pd(ray.inverse[axis]);
#endif
        }
#if defined(__SSE2__)
        limit_pair_ = _mm_set1_pd(limit);
#endif
    }

    // Bit c set when lane c passes at the limit; `still` is still_axes(ray).
    template <unsigned still>
    unsigned test(const ProjectileWideNode& node) const {
#if defined(__SSE2__)
        return lanes<still, false>(node, limit_pair_, nullptr);
#else
        double enter[projectile_node_lanes];
        return lanes<still>(node, limit_, enter);
#endif
    }

    // Bit c set when lane c passes at limit `bound`, its entry parameter in enter[c].
    template <unsigned still>
    unsigned test(const ProjectileWideNode& node, double bound, double* enter) const {
#if defined(__SSE2__)
        return lanes<still, true>(node, _mm_set1_pd(bound), enter);
#else
        return lanes<still>(node, bound, enter);
#endif
    }

private:
#if defined(__SSE2__)
    template <unsigned still, bool with_enter>
    unsigned lanes(const ProjectileWideNode& node, __m128d limit, double* enter) const {
        unsigned mask = 0;
        const auto widen_two = [](const float* p) {
            return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        };
        for (int c = 0; c < projectile_node_lanes; c += 2) {
            __m128d lane_enter = _mm_setzero_pd();
            __m128d lane_exit = limit;
            __m128d outside = _mm_setzero_pd();
            for (int axis = 0; axis < 3; ++axis) {
                const __m128d o = origin_[axis];
                const __m128d n = widen_two((node.*near_[axis]) + c);
                const __m128d f = widen_two((node.*far_[axis]) + c);
                if (((still >> axis) & 1u) != 0) {
                    outside = _mm_or_pd(outside, _mm_or_pd(_mm_cmpgt_pd(n, o), _mm_cmpgt_pd(o, f)));
                } else {
                    lane_enter = _mm_max_pd(_mm_mul_pd(_mm_sub_pd(n, o), inverse_[axis]), lane_enter);
                    lane_exit = _mm_min_pd(_mm_mul_pd(_mm_sub_pd(f, o), inverse_[axis]), lane_exit);
                }
            }
            const __m128d refused = _mm_or_pd(outside, _mm_cmpgt_pd(lane_enter, lane_exit));
            const __m128d pass = _mm_andnot_pd(refused, _mm_cmpgt_pd(limit, lane_enter));
            if constexpr (with_enter) _mm_storeu_pd(enter + c, lane_enter);
            mask |= static_cast<unsigned>(_mm_movemask_pd(pass)) << c;
        }
        return mask;
    }
#else
    template <unsigned still>
    unsigned lanes(const ProjectileWideNode& node, double bound, double* enter) const {
        unsigned mask = 0;
        for (int c = 0; c < projectile_node_lanes; ++c) {
            const float lo[3] = {node.min_x[c], node.min_y[c], node.min_z[c]};
            const float hi[3] = {node.max_x[c], node.max_y[c], node.max_z[c]};
            if (ray_.hits(lo, hi, bound, enter[c])) mask |= 1u << c;
        }
        return mask;
    }
#endif

    const float (ProjectileWideNode::*near_[3])[projectile_node_lanes];
    const float (ProjectileWideNode::*far_[3])[projectile_node_lanes];
#if defined(__SSE2__)
    __m128d origin_[3];
    __m128d inverse_[3];
    __m128d limit_pair_;
#else
    const PreparedRay& ray_;
    double limit_;
#endif
};

// Calls body(std::integral_constant<unsigned, still>) for the ray's still
// axes (NearFarLanes::still_axes), so that a walk's lane tests branch on none.
template <typename Body>
decltype(auto) with_still_axes(const PreparedRay& ray, Body&& body) {
    switch (NearFarLanes::still_axes(ray)) {
        case 0: return body(std::integral_constant<unsigned, 0>{});
        case 1: return body(std::integral_constant<unsigned, 1>{});
        case 2: return body(std::integral_constant<unsigned, 2>{});
        case 3: return body(std::integral_constant<unsigned, 3>{});
        case 4: return body(std::integral_constant<unsigned, 4>{});
        case 5: return body(std::integral_constant<unsigned, 5>{});
        case 6: return body(std::integral_constant<unsigned, 6>{});
        default: return body(std::integral_constant<unsigned, 7>{});
    }
}

// The walk of a built tree over its packed layout. It makes exactly the
// decisions of the walk over `nodes` (right child before left, a node
// entered when hits() passes with the limit of the moment it comes off the
// stack), with three changes that cannot alter one:
// - the nodes between a wide node and the node above it are not tested (see
//   packed_walk_takes).
// - every lane is tested when its wide node is entered. A lane refused then
//   is refused later too: a lower limit only lowers t_exit and the bound the
//   entry is compared with, so the test is monotone in the limit.
// - a lane that passed keeps its entry parameter on the stack. Passing at
//   limit L means enter <= exit at every axis, so at a later limit L' <= L
//   it passes exactly when L' > enter: the test is redone without its box.
// Both need the limit never to rise, which holds for every visitor (a hit
// it takes lies below the limit it was tested with). The passing lanes go
// onto the stack without a branch per lane, and only trees larger than
// projectile_warm_tree_bytes ask for the lines of what they lead to.
// `still` is NearFarLanes::still_axes(ray); `leaf` as in walk_packed_leaves.
template <unsigned still, typename Leaf>
void walk_packed_as(const ProjectilePackedTree& tree, const PreparedRay& ray, const double& limit, Leaf& leaf) {
    struct Entry {
        double enter;
        std::uint32_t first;
        std::uint32_t count;
    };
    Entry stack[projectile_packed_stack_size];
    std::size_t size = 0;
    const NearFarLanes lanes(ray, limit);
    const float root_lo[3] = {tree.root_min.x, tree.root_min.y, tree.root_min.z};
    const float root_hi[3] = {tree.root_max.x, tree.root_max.y, tree.root_max.z};
    double enter = 0.0;
    if (!ray.hits(root_lo, root_hi, limit, enter)) return;
    stack[size++] = {enter, tree.root_first, tree.root_count};
    const std::byte* const words = tree.words.data();
    const bool cold = tree.words.size() > projectile_warm_tree_bytes;
    while (size > 0) {
        const Entry entry = stack[--size];
        const double bound = limit;
        if (!(bound > entry.enter)) continue;
        if (entry.count != 0) {
            if (leaf(tree.run(entry.first), tree.run_indices(entry.first, entry.count), entry.count)) return;
            continue;
        }
        const ProjectileWideNode& node = tree.node(entry.first);
        // What lane 0 leads to follows the node: ask for it before it is needed.
        if (cold) prefetch_lines(words + std::size_t{4} * entry.first + sizeof(ProjectileWideNode), 4);
        // The build keeps the packed layout only where this never fires.
        if (size + projectile_node_lanes > projectile_packed_stack_size) {
            throw std::runtime_error(projectile_bvh_stack_overflow);
        }
        double lane_enter[projectile_node_lanes];
        const unsigned hit = lanes.template test<still>(node, bound, lane_enter);
        // Every lane written, the stack grown only by those that pass: last
        // to first, so lane 0 comes off first.
        for (int c = projectile_node_lanes - 1; c >= 0; --c) {
            stack[size] = {lane_enter[c], node.first[c], node.count[c]};
            size += (hit >> c) & 1u;
        }
        if (cold) {
            for (unsigned rest = hit; rest != 0; rest &= rest - 1) {
                prefetch_lines(words + std::size_t{4} * node.first[__builtin_ctz(rest)], 4);
            }
        }
    }
}

// The packed walk (walk_packed_as) with the leaves for a unit:
// `leaf(run, indices, count)` gets the triangles of each entered leaf, their
// input indices and how many, and returns true to end the walk.
template <typename Leaf>
void walk_packed_leaves(const ProjectilePackedTree& tree, const PreparedRay& ray, const double& limit, Leaf&& leaf) {
    with_still_axes(ray, [&](auto still) { walk_packed_as<decltype(still)::value>(tree, ray, limit, leaf); });
}

// The packed walk triangle by triangle: `visit(triangle, index)` gets each
// triangle of an entered leaf and its input index (by reference: a visitor
// that never reads it costs no load), and returns true to end the walk.
template <typename Visit>
void walk_packed(const ProjectilePackedTree& tree, const PreparedRay& ray, const double& limit, Visit&& visit) {
    walk_packed_leaves(tree, ray, limit,
                       [&](const ProjectileTriangle* run, const std::uint32_t* indices, std::uint32_t count) {
                           for (std::uint32_t k = 0; k < count; ++k) {
                               if (visit(run[k], indices[k])) return true;
                           }
                           return false;
                       });
}



// Does `leaf_met(run, indices, count)` hold for a leaf the packed walk
// enters at the fixed limit `limit` (the leaf's triangles, their input
// indices and how many)? Whether walk_packed at that limit would show a
// wanted triangle, for any order the lanes are taken in: the limit never
// moves, so a lane passes or not whatever was visited before it, and a leaf
// is entered exactly when its own box passes (the boxes above it then pass
// too, by the monotony packed_walk_takes states). The set of entered leaves,
// and with it the answer of a `leaf_met` that does not depend on what it was
// shown before, is walk_packed's; only the order differs. That frees the
// walk: an entry needs no entry parameter to test again when it comes off
// the stack, and a node's lanes go onto it without a branch per lane, in
// layout order (sorting them nearest first stopped blocked rays sooner but
// cost more than it saved on the duel maps). Trees larger than
// projectile_warm_tree_bytes ask for the lines of what a node leads to.
//
// A walk that notes its leaf (`note`) also keeps for each entry the wide
// node and lane it came from, and writes the leaf whose leaf_met ends the
// walk to *met_leaf (none for a root that is a leaf itself).
template <unsigned still, bool note, typename LeafMet>
bool walk_any_packed_as(const ProjectilePackedTree& tree, const PreparedRay& ray, const double limit,
                        LeafMet& leaf_met, ProjectileLeafHint* met_leaf) {
    struct Entry {
        std::uint32_t first;
        std::uint32_t count;
    };
    // Where each entry came from, in a walk that notes its leaf.
    [[maybe_unused]] std::uint32_t from_node[note ? projectile_packed_stack_size : 1];
    [[maybe_unused]] std::uint32_t from_lane[note ? projectile_packed_stack_size : 1];
    Entry stack[projectile_packed_stack_size];
    std::size_t size = 0;
    const NearFarLanes lanes(ray, limit);
    const float root_lo[3] = {tree.root_min.x, tree.root_min.y, tree.root_min.z};
    const float root_hi[3] = {tree.root_max.x, tree.root_max.y, tree.root_max.z};
    double root_enter = 0.0;
    if (!ray.hits(root_lo, root_hi, limit, root_enter)) return false;
    if constexpr (note) {
        from_node[size] = 0;
        from_lane[size] = ProjectileLeafHint::kNone;
    }
    stack[size++] = {tree.root_first, tree.root_count};
    const std::byte* const words = tree.words.data();
    const bool cold = tree.words.size() > projectile_warm_tree_bytes;
    while (size > 0) {
        const Entry entry = stack[--size];
        if (entry.count != 0) {
            if (leaf_met(tree.run(entry.first), tree.run_indices(entry.first, entry.count), entry.count)) {
                if constexpr (note) *met_leaf = {from_node[size], from_lane[size]};
                return true;
            }
            continue;
        }
        const ProjectileWideNode& node = tree.node(entry.first);
        if (cold) prefetch_lines(words + std::size_t{4} * entry.first + sizeof(ProjectileWideNode), 4);
        // The build keeps the packed layout only where this never fires.
        if (size + projectile_node_lanes > projectile_packed_stack_size) {
            throw std::runtime_error(projectile_bvh_stack_overflow);
        }
        unsigned hit = lanes.template test<still>(node);
        // Every lane written, the stack grown only by those that pass:
        // last to first, so lane 0 comes off first.
        for (int c = projectile_node_lanes - 1; c >= 0; --c) {
            stack[size] = {node.first[c], node.count[c]};
            if constexpr (note) {
                from_node[size] = entry.first;
                from_lane[size] = static_cast<std::uint32_t>(c);
            }
            size += (hit >> c) & 1u;
        }
        if (cold) {
            while (hit != 0) {
                const int c = __builtin_ctz(hit);
                hit &= hit - 1;
                prefetch_lines(words + std::size_t{4} * node.first[c], 4);
            }
        }
    }
    return false;
}

template <typename LeafMet>
bool walk_any_packed(const ProjectilePackedTree& tree, const PreparedRay& ray, const double limit,
                     LeafMet&& leaf_met) {
    return with_still_axes(
        ray, [&](auto still) {
            return walk_any_packed_as<decltype(still)::value, false>(tree, ray, limit, leaf_met, nullptr);
        });
}

// The walk over `nodes`, for trees assembled by hand and the rays
// packed_walk_takes refuses.
template <typename Visit>
void walk_nodes(const ProjectileBvh& bvh, const PreparedRay& ray, const double& limit, Visit&& visit) {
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
            const std::uint32_t triangle = bvh.order[i];
            if (visit(bvh.triangles[triangle], triangle)) return;
        }
    }
}

// Every triangle of the entered leaves in walk order, over the packed layout
// where it can: `visit(triangle, index)` as in walk_packed.
template <typename Visit>
void walk_triangles(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, const double& limit,
                    Visit&& visit) {
    if (bvh.nodes.empty()) return;
    const PreparedRay ray(origin, direction);
    if (!bvh.packed.words.empty() && packed_walk_takes(ray)) {
        walk_packed(bvh.packed, ray, limit, visit);
    } else {
        walk_nodes(bvh, ray, limit, visit);
    }
}

}  // namespace detail

// The one walk of the tree, shared by every query: depth first from the root,
// the right subtree before the left, entering a node when the ray meets its
// box before `limit` (intersect_ray_box). `limit` is read before every box
// test, so a visitor that lowers it prunes the boxes that follow; it must
// never raise it. `visit` gets each triangle index (into bvh.triangles) of an
// entered leaf in leaf order and returns true to end the walk; a visitor
// taking (index, const ProjectileTriangle&) also gets the triangle, read from
// beside the leaf in the packed layout rather than from bvh.triangles.
// Allocates nothing; a hand-assembled node list deeper than the stack throws
// std::runtime_error projectile_bvh_stack_overflow (a built tree never does).
template <typename Visit>
void walk_projectile_bvh(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, const double& limit,
                         Visit&& visit) {
    detail::walk_triangles(bvh, origin, direction, limit,
                           [&](const ProjectileTriangle& triangle, const std::uint32_t& index) {
                               if constexpr (std::is_invocable_v<Visit&, std::uint32_t, const ProjectileTriangle&>) {
                                   return visit(index, triangle);
                               } else {
                                   return visit(index);
                               }
                           });
}

// Does `wanted(index, triangle)` hold for one of the triangles the walk
// meets with a limit that stays `limit`? The same answer as walking with
// walk_projectile_bvh and stopping at the first such triangle: with a fixed
// limit the walk enters the same leaves whatever their order, so this one
// takes them in the order cheapest to walk (walk_any_packed). For early-out
// queries (sight lines, blockers); `wanted` must not depend on what it was
// shown before. Allocates nothing.
template <typename Wanted>
bool any_projectile_triangle(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, double limit,
                             Wanted&& wanted) {
    if (bvh.nodes.empty()) return false;
    const detail::PreparedRay ray(origin, direction);
    if (!bvh.packed.words.empty() && detail::packed_walk_takes(ray)) {
        return detail::walk_any_packed(
            bvh.packed, ray, limit,
            [&](const ProjectileTriangle* run, const std::uint32_t* indices, std::uint32_t count) {
                for (std::uint32_t k = 0; k < count; ++k) {
                    if (wanted(indices[k], run[k])) return true;
                }
                return false;
            });
    }
    bool found = false;
    detail::walk_nodes(bvh, ray, limit, [&](const ProjectileTriangle& triangle, const std::uint32_t& index) {
        found = wanted(index, triangle);
        return found;
    });
    return found;
}

}  // namespace qz::sim
