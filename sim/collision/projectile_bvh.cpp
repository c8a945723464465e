#include "sim/collision/projectile_bvh.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace qz::sim {
namespace {

constexpr std::size_t kMaxTriangles = 2147483647u;
constexpr std::size_t kLeafSize = 4;
constexpr double kMinDistance = 1e-7;


double component(const Vec3& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

double component(const Vec3f& v, int axis) {
    return static_cast<double>(axis == 0 ? v.x : (axis == 1 ? v.y : v.z));
}

bool finite(const Vec3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void extend(Vec3& lo, Vec3& hi, const Vec3f& p) {
    const Vec3 w = widen(p);
    lo.x = std::min(lo.x, w.x);
    lo.y = std::min(lo.y, w.y);
    lo.z = std::min(lo.z, w.z);
    hi.x = std::max(hi.x, w.x);
    hi.y = std::max(hi.y, w.y);
    hi.z = std::max(hi.z, w.z);
}

class NodeBuilder {
public:
    explicit NodeBuilder(ProjectileBvh& bvh) : bvh_(bvh) {}

    // `pending` is the number of entries a traversal may still hold on its
    // stack when it takes this node off: one left sibling for every right
    // branch on the path from the root. An internal node pushes two more, so
    // the tree is refused where that would pass the queries' 128 entries.
    void build(std::uint32_t first, std::uint32_t end, std::size_t pending) {
        const auto& tris = bvh_.triangles;
        auto& order = bvh_.order;

        const ProjectileTriangle& head = tris[order[first]];
        ProjectileBvhNode node;
        node.min = widen(head.a);
        node.max = node.min;
        for (std::uint32_t i = first; i < end; ++i) {
            const ProjectileTriangle& t = tris[order[i]];
            extend(node.min, node.max, t.a);
            extend(node.min, node.max, t.b);
            extend(node.min, node.max, t.c);
        }
        node.first = first;
        node.end = end;
        const std::size_t index = bvh_.nodes.size();
        bvh_.nodes.push_back(node);

        if (end - first <= kLeafSize) return;
        if (pending + 2 > projectile_bvh_stack_size) throw std::runtime_error(projectile_bvh_stack_overflow);

        const double dx = node.max.x - node.min.x;
        const double dy = node.max.y - node.min.y;
        const double dz = node.max.z - node.min.z;
        int axis;
        if (dx > dy) {
            axis = dx > dz ? 0 : 2;
        } else {
            axis = dy > dz ? 1 : 2;
        }
        const double split = (component(node.min, axis) + component(node.max, axis)) * 0.5;
        const auto below = [&](std::uint32_t tri) {
            const ProjectileTriangle& t = tris[tri];
            const double centroid =
                ((component(t.a, axis) + component(t.b, axis)) + component(t.c, axis)) / 3.0;
            return centroid < split;
        };

        // Two-ended exchange: the first entry not below the split trades
        // places with the last one that is, until the scans meet.
        std::uint32_t lo = first;
        std::uint32_t hi = end;
        for (;;) {
            while (lo < hi && below(order[lo])) ++lo;
            while (lo < hi && !below(order[hi - 1])) --hi;
            if (lo >= hi) break;
            std::swap(order[lo], order[hi - 1]);
            ++lo;
            --hi;
        }
        std::uint32_t mid = lo;
        if (mid == first || mid == end) mid = first + (end - first) / 2;

        build(first, mid, pending);
        bvh_.nodes[index].right = static_cast<std::uint32_t>(bvh_.nodes.size());
        build(mid, end, pending + 1);
    }

private:
    ProjectileBvh& bvh_;
};

// Lays a built tree out for walk_packed (see ProjectilePackedTree): a wide
// node for the root when it is not a leaf, and recursively for every lane
// that is not a leaf, each followed by its lanes' contents in lane order.
class Packer {
public:
    explicit Packer(const ProjectileBvh& bvh) : bvh_(bvh) {}

    // The packed layout, or an empty one when its words could not all be
    // addressed or its walk could need more stack entries than it has; the
    // queries then walk `nodes`.
    ProjectilePackedTree pack() {
        const std::size_t bytes = measure(0, 0);
        ProjectilePackedTree tree;
        if (bytes / 4 > std::numeric_limits<std::uint32_t>::max()) return tree;
        words_.reserve(bytes);
        const Lane root = place(0);
        if (root.need > detail::projectile_packed_stack_size) return tree;
        tree.words = std::move(words_);
        tree.root_min = narrow(bvh_.nodes[0].min);
        tree.root_max = narrow(bvh_.nodes[0].max);
        tree.root_first = root.first;
        tree.root_count = root.count;
        return tree;
    }

private:
    struct Lane {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        // Stack entries the walk uses at most from this lane's entry on (the
        // entry itself included), with the room it checks for at each node.
        std::size_t need = 1;
    };

    // Box corners of a built tree are widened float32 values: exact.
    static Vec3f narrow(const Vec3& v) {
        return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    }

    // A triangle's fields end at its last one; the rest is padding.
    static constexpr std::size_t kTriangleFieldBytes = offsetof(ProjectileTriangle, surface_id) + 1;
    static_assert(offsetof(ProjectileTriangle, b) == 12 && offsetof(ProjectileTriangle, c) == 24 &&
                      offsetof(ProjectileTriangle, surface_class) == 36 &&
                      offsetof(ProjectileTriangle, in_projectile_set) == 37,
                  "a triangle's fields lie side by side up to surface_id");

    static std::size_t aligned(std::size_t offset, std::size_t alignment) {
        return (offset + alignment - 1) / alignment * alignment;
    }
    static std::size_t run_bytes(const ProjectileBvhNode& leaf) {
        return std::size_t{leaf.end - leaf.first} * (sizeof(ProjectileTriangle) + 4);
    }

    // Appends `bytes` zero bytes after padding to `alignment`; the word offset.
    std::uint32_t append(std::size_t bytes, std::size_t alignment) {
        const std::size_t start = aligned(words_.size(), alignment);
        words_.resize(start + bytes);
        return static_cast<std::uint32_t>(start / 4);
    }

    // The end offset of the subtree at `index` placed from byte `offset` on,
    // as place() lays it out.
    std::size_t measure(std::uint32_t index, std::size_t offset) const {
        const ProjectileBvhNode& node = bvh_.nodes[index];
        if (node.right == 0) return aligned(offset, 4) + run_bytes(node);
        std::uint32_t members[projectile_node_lanes];
        int used = 0;
        members_below(node.right, 2, members, used);
        members_below(index + 1, 2, members, used);
        offset = aligned(offset, 64) + sizeof(ProjectileWideNode);
        for (int c = 0; c < used; ++c) offset = measure(members[c], offset);
        return offset;
    }

    // Appends the nodes `depth` levels below `index` (a leaf stops early), in
    // walk order: the right side first. Three levels below a node are at most
    // projectile_node_lanes nodes.
    void members_below(std::uint32_t index, int depth, std::uint32_t* out, int& used) const {
        const ProjectileBvhNode& node = bvh_.nodes[index];
        if (depth == 0 || node.right == 0) {
            out[used++] = index;
            return;
        }
        members_below(node.right, depth - 1, out, used);
        members_below(index + 1, depth - 1, out, used);
    }

    Lane place(std::uint32_t index) {
        const ProjectileBvhNode& node = bvh_.nodes[index];
        if (node.right == 0) {
            // The run: the triangles in leaf order, then their input indices.
            const std::uint32_t count = node.end - node.first;
            const std::uint32_t word = append(run_bytes(node), 4);
            std::byte* at = words_.data() + std::size_t{4} * word;
            for (std::uint32_t i = node.first; i < node.end; ++i) {
                new (at) ProjectileTriangle(bvh_.triangles[bvh_.order[i]]);
                // The copy may carry the source's padding byte: zero it, so
                // that one tree is the same bytes in every load.
                std::memset(at + kTriangleFieldBytes, 0, sizeof(ProjectileTriangle) - kTriangleFieldBytes);
                at += sizeof(ProjectileTriangle);
            }
            std::memcpy(at, bvh_.order.data() + node.first, std::size_t{4} * count);
            return {word, count, 1};
        }
        std::uint32_t members[projectile_node_lanes];
        int used = 0;
        members_below(node.right, 2, members, used);
        members_below(index + 1, 2, members, used);

        const std::uint32_t word = append(sizeof(ProjectileWideNode), 64);
        ProjectileWideNode wide;
        const float inf = std::numeric_limits<float>::infinity();
        for (int c = 0; c < projectile_node_lanes; ++c) {
            wide.min_x[c] = wide.min_y[c] = wide.min_z[c] = inf;
            wide.max_x[c] = wide.max_y[c] = wide.max_z[c] = inf;
            wide.first[c] = 0;
            wide.count[c] = 0;
        }
        // Entering the node checks room for a full set of lanes.
        std::size_t need = projectile_node_lanes;
        for (int c = 0; c < used; ++c) {
            const ProjectileBvhNode& member = bvh_.nodes[members[c]];
            const Vec3f lo = narrow(member.min);
            const Vec3f hi = narrow(member.max);
            wide.min_x[c] = lo.x;
            wide.min_y[c] = lo.y;
            wide.min_z[c] = lo.z;
            wide.max_x[c] = hi.x;
            wide.max_y[c] = hi.y;
            wide.max_z[c] = hi.z;
            const Lane lane = place(members[c]);
            wide.first[c] = lane.first;
            wide.count[c] = lane.count;
            // While lane c is walked, the lanes after it wait on the stack.
            need = std::max(need, static_cast<std::size_t>(used - 1 - c) + lane.need);
        }
        new (words_.data() + std::size_t{4} * word) ProjectileWideNode(wide);
        return {word, 0, need};
    }

    const ProjectileBvh& bvh_;
    std::vector<std::byte, qz::platform::HugePageAllocator<std::byte>> words_;
};

}  // namespace

bool intersect_ray_box(const Vec3& origin, const Vec3& direction, const Vec3& box_min,
                       const Vec3& box_max, double max_distance) {
    double t_enter = 0.0;
    double t_exit = max_distance;
    for (int axis = 0; axis < 3; ++axis) {
        const double d = component(direction, axis);
        const double o = component(origin, axis);
        const double lo = component(box_min, axis);
        const double hi = component(box_max, axis);
        if (d == 0.0) {
            if (lo > o || o > hi) return false;
            continue;
        }
        const double inv = 1.0 / d;
        const double t1 = (lo - o) * inv;
        const double t2 = (hi - o) * inv;
        t_enter = std::max(t_enter, std::min(t1, t2));
        t_exit = std::min(t_exit, std::max(t1, t2));
        if (t_enter > t_exit) return false;
    }
    return max_distance > t_enter;
}

namespace {

// The test of intersect_projectile_triangle without its hit record: true
// with the distance t and the determinant when it reports a hit.
bool triangle_distance(const Vec3& origin, const Vec3& direction, double max_distance,
                       const ProjectileTriangle& triangle, double& t, double& det) {
    const Vec3 a = widen(triangle.a);
    const Vec3 e1 = widen(triangle.b) - a;
    const Vec3 e2 = widen(triangle.c) - a;
    const Vec3 p = cross(direction, e2);
    det = dot(e1, p);
    if (std::fabs(det) < 1e-12) return false;
    const double inv = 1.0 / det;
    const Vec3 s = origin - a;
    const double u = dot(s, p) * inv;
    if (u < 0.0 || u > 1.0) return false;
    const Vec3 q = cross(s, e1);
    const double v = dot(direction, q) * inv;
    if (v < 0.0 || u + v > 1.0) return false;
    t = dot(e2, q) * inv;
    return !(t <= kMinDistance || t >= max_distance);
}

// triangle_distance's decision for two triangles at once, each in one lane
// of SSE2 doubles: the same operations in the same order (the products and
// sums of dot and cross as Vec3 spells them), which round exactly as the
// scalar ones do. The rejections are all taken instead of the first: they
// have no side effects, so their conjunction is the decision, NaN included
// (every comparison with NaN is false in both).
class TrianglePairs {
public:
    TrianglePairs(const Vec3& origin, const Vec3& direction, double max_distance) {
#if defined(__SSE2__)
        ox_ = _mm_set1_pd(origin.x);
        oy_ = _mm_set1_pd(origin.y);
        oz_ = _mm_set1_pd(origin.z);
        dx_ = _mm_set1_pd(direction.x);
        dy_ = _mm_set1_pd(direction.y);
        dz_ = _mm_set1_pd(direction.z);
        limit_ = _mm_set1_pd(max_distance);
#else
        origin_ = origin;
        direction_ = direction;
        max_distance_ = max_distance;
#endif
    }

    // Bit 0: triangle_distance holds for `first`; bit 1: for `second`.
    unsigned met(const ProjectileTriangle& first, const ProjectileTriangle& second) const {
#if defined(__SSE2__)
        __m128d t = _mm_setzero_pd();
        const __m128d others = refusals(first, second, t);
        const __m128d refused = _mm_or_pd(others, _mm_cmpge_pd(t, limit_));
        return static_cast<unsigned>(_mm_movemask_pd(refused)) ^ 3u;
#else
        double t = 0.0;
        double det = 0.0;
        const bool one = triangle_distance(origin_, direction_, max_distance_, first, t, det);
        const bool two = triangle_distance(origin_, direction_, max_distance_, second, t, det);
        return (one ? 1u : 0u) | (two ? 2u : 0u);
#endif
    }

#if defined(__SSE2__)
    // Bit k set when triangle_distance holds for triangle k (0 `first`, 1
    // `second`) at a limit above t[k]: every condition but the limit's,
    // which a caller whose limit moves between the two asks itself as
    // triangle_distance does, !(t[k] >= limit).
    unsigned met_below_any_limit(const ProjectileTriangle& first, const ProjectileTriangle& second,
                                 double* t) const {
        __m128d distance = _mm_setzero_pd();
        const __m128d refused = refusals(first, second, distance);
        _mm_storeu_pd(t, distance);
        return static_cast<unsigned>(_mm_movemask_pd(refused)) ^ 3u;
    }
#endif

private:
#if defined(__SSE2__)
    // The lanes triangle_distance refuses on any condition but the limit's,
    // with each lane's distance in t.
    __m128d refusals(const ProjectileTriangle& first, const ProjectileTriangle& second, __m128d& t) const {
        // The nine corners of both, first in the low lane: the floats lie
        // side by side from a.x on (static_assert in Packer).
        const float* f = &first.a.x;
        const float* g = &second.a.x;
        const __m128 f0 = _mm_loadu_ps(f);
        const __m128 g0 = _mm_loadu_ps(g);
        const __m128 f1 = _mm_loadu_ps(f + 4);
        const __m128 g1 = _mm_loadu_ps(g + 4);
        const __m128 low0 = _mm_unpacklo_ps(f0, g0);   // a.x a.x a.y a.y
        const __m128 high0 = _mm_unpackhi_ps(f0, g0);  // a.z a.z b.x b.x
        const __m128 low1 = _mm_unpacklo_ps(f1, g1);   // b.y b.y b.z b.z
        const __m128 high1 = _mm_unpackhi_ps(f1, g1);  // c.x c.x c.y c.y
        const __m128 last = _mm_unpacklo_ps(_mm_load_ss(f + 8), _mm_load_ss(g + 8));  // c.z c.z
        const __m128d ax = _mm_cvtps_pd(low0);
        const __m128d ay = _mm_cvtps_pd(_mm_movehl_ps(low0, low0));
        const __m128d az = _mm_cvtps_pd(high0);
        const __m128d bx = _mm_cvtps_pd(_mm_movehl_ps(high0, high0));
        const __m128d by = _mm_cvtps_pd(low1);
        const __m128d bz = _mm_cvtps_pd(_mm_movehl_ps(low1, low1));
        const __m128d cx = _mm_cvtps_pd(high1);
        const __m128d cy = _mm_cvtps_pd(_mm_movehl_ps(high1, high1));
        const __m128d cz = _mm_cvtps_pd(last);

        const __m128d e1x = _mm_sub_pd(bx, ax);
        const __m128d e1y = _mm_sub_pd(by, ay);
        const __m128d e1z = _mm_sub_pd(bz, az);
        const __m128d e2x = _mm_sub_pd(cx, ax);
        const __m128d e2y = _mm_sub_pd(cy, ay);
        const __m128d e2z = _mm_sub_pd(cz, az);
        // p = cross(direction, e2)
        const __m128d px = _mm_sub_pd(_mm_mul_pd(dy_, e2z), _mm_mul_pd(dz_, e2y));
        const __m128d py = _mm_sub_pd(_mm_mul_pd(dz_, e2x), _mm_mul_pd(dx_, e2z));
        const __m128d pz = _mm_sub_pd(_mm_mul_pd(dx_, e2y), _mm_mul_pd(dy_, e2x));
        const __m128d det = dot(e1x, e1y, e1z, px, py, pz);
        const __m128d abs_det = _mm_andnot_pd(_mm_set1_pd(-0.0), det);
        __m128d refused = _mm_cmplt_pd(abs_det, _mm_set1_pd(1e-12));
        const __m128d inv = _mm_div_pd(_mm_set1_pd(1.0), det);
        const __m128d sx = _mm_sub_pd(ox_, ax);
        const __m128d sy = _mm_sub_pd(oy_, ay);
        const __m128d sz = _mm_sub_pd(oz_, az);
        const __m128d u = _mm_mul_pd(dot(sx, sy, sz, px, py, pz), inv);
        const __m128d zero = _mm_setzero_pd();
        const __m128d one = _mm_set1_pd(1.0);
        refused = _mm_or_pd(refused, _mm_or_pd(_mm_cmplt_pd(u, zero), _mm_cmpgt_pd(u, one)));
        // q = cross(s, e1)
        const __m128d qx = _mm_sub_pd(_mm_mul_pd(sy, e1z), _mm_mul_pd(sz, e1y));
        const __m128d qy = _mm_sub_pd(_mm_mul_pd(sz, e1x), _mm_mul_pd(sx, e1z));
        const __m128d qz = _mm_sub_pd(_mm_mul_pd(sx, e1y), _mm_mul_pd(sy, e1x));
        const __m128d v = _mm_mul_pd(dot(dx_, dy_, dz_, qx, qy, qz), inv);
        refused = _mm_or_pd(refused, _mm_or_pd(_mm_cmplt_pd(v, zero), _mm_cmpgt_pd(_mm_add_pd(u, v), one)));
        t = _mm_mul_pd(dot(e2x, e2y, e2z, qx, qy, qz), inv);
        return _mm_or_pd(refused, _mm_cmple_pd(t, _mm_set1_pd(kMinDistance)));
    }

    // dot as Vec3 spells it: (x * x' + y * y') + z * z'.
    static __m128d dot(__m128d x, __m128d y, __m128d z, __m128d x2, __m128d y2, __m128d z2) {
        return _mm_add_pd(_mm_add_pd(_mm_mul_pd(x, x2), _mm_mul_pd(y, y2)), _mm_mul_pd(z, z2));
    }
    __m128d ox_, oy_, oz_;
    __m128d dx_, dy_, dz_;
    __m128d limit_;
#else
    Vec3 origin_;
    Vec3 direction_;
    double max_distance_ = 0.0;
#endif
};

// The leaf test of any_triangle_met over the packed layout: does a triangle
// of the run that `keep` accepts meet the ray, two at a time?
template <typename Keep>
struct LeafMet {
    const TrianglePairs& pairs;
    Keep& keep;

    bool operator()(const ProjectileTriangle* run, const std::uint32_t*, std::uint32_t count) const {
        for (std::uint32_t k = 0; k < count; k += 2) {
            // An odd run's last triangle fills both lanes.
            const ProjectileTriangle& second = run[k + 1 < count ? k + 1 : k];
            const unsigned kept = (keep(run[k]) ? 1u : 0u) | (keep(second) ? 2u : 0u);
            if (kept != 0 && (pairs.met(run[k], second) & kept) != 0) return true;
        }
        return false;
    }
};

// Does a leaf of the wide node `hint` names hold the walk's answer: the
// root's box and the leaf's lane pass at `limit` (the walk then enters the
// leaf) and leaf_met accepts it? The hinted lane first, then the node's
// other leaf lanes that pass, nearby pieces of the same wall; the hint is
// moved to the lane that answers. False for no hint, and for one that does
// not name a lane within the layout (then no lane is tried).
template <unsigned still, typename Leaf>
bool hinted_leaf_met(const ProjectilePackedTree& tree, const detail::PreparedRay& ray, double limit, Leaf& leaf_met,
                     ProjectileLeafHint& hint) {
    if (hint.lane >= static_cast<std::uint32_t>(projectile_node_lanes)) return false;
    const std::size_t words = tree.words.size();
    if (std::size_t{4} * hint.node + sizeof(ProjectileWideNode) > words) return false;
    const ProjectileWideNode& node = tree.node(hint.node);
    const float root_lo[3] = {tree.root_min.x, tree.root_min.y, tree.root_min.z};
    const float root_hi[3] = {tree.root_max.x, tree.root_max.y, tree.root_max.z};
    double root_enter = 0.0;
    if (!ray.hits(root_lo, root_hi, limit, root_enter)) return false;
    const detail::NearFarLanes lanes(ray, limit);
    const unsigned pass = lanes.template test<still>(node);
    const auto lane_met = [&](std::uint32_t c) {
        const std::uint32_t count = node.count[c];
        const std::uint32_t first = node.first[c];
        if (count == 0 || count > kLeafSize ||
            std::size_t{4} * first + (sizeof(ProjectileTriangle) + sizeof(std::uint32_t)) * count > words) {
            return false;
        }
        return leaf_met(tree.run(first), tree.run_indices(first, count), count);
    };
    if (((pass >> hint.lane) & 1u) != 0 && lane_met(hint.lane)) return true;
    for (unsigned rest = pass & ~(1u << hint.lane); rest != 0; rest &= rest - 1) {
        const auto c = static_cast<std::uint32_t>(__builtin_ctz(rest));
        if (lane_met(c)) {
            hint.lane = c;
            return true;
        }
    }
    return false;
}

// Does a triangle that `keep` accepts meet the ray within `limit`? The
// answer of any_projectile_triangle asked whether keep(t) and
// triangle_distance hold, with the leaves of the packed walk tested two
// triangles at a time.
template <typename Keep>
bool any_triangle_met(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, double limit,
                      Keep&& keep) {
    if (bvh.nodes.empty()) return false;
    const detail::PreparedRay ray(origin, direction);
    if (bvh.packed.words.empty() || !detail::packed_walk_takes(ray)) {
        return any_projectile_triangle(bvh, origin, direction, limit,
                                       [&](const std::uint32_t&, const ProjectileTriangle& t) {
                                           double distance = 0.0;
                                           double det = 0.0;
                                           return keep(t) && triangle_distance(origin, direction, limit, t, distance, det);
                                       });
    }
    const TrianglePairs pairs(origin, direction, limit);
    return detail::walk_any_packed(bvh.packed, ray, limit, LeafMet<Keep>{pairs, keep});
}

// any_triangle_met with a hint (see ProjectileBvh::hits_class_above): the
// hinted leaf first, then the walk that notes its leaf. The hinted leaf's
// answer is the walk's: with the limit fixed the walk enters every leaf
// whose box passes (walk_any_packed_as), the root's box passing first, and
// ends true at the first leaf of them that leaf_met accepts, whichever.
template <typename Keep>
bool any_triangle_met(const ProjectileBvh& bvh, const Vec3& origin, const Vec3& direction, double limit,
                      Keep&& keep, ProjectileLeafHint& hint) {
    const detail::PreparedRay ray(origin, direction);
    if (bvh.nodes.empty() || bvh.packed.words.empty() || !detail::packed_walk_takes(ray)) {
        hint = {};
        return any_triangle_met(bvh, origin, direction, limit, keep);
    }
    const ProjectilePackedTree& tree = bvh.packed;
    const TrianglePairs pairs(origin, direction, limit);
    LeafMet<Keep> leaf_met{pairs, keep};
    return detail::with_still_axes(ray, [&](auto still) {
        constexpr unsigned axes = decltype(still)::value;
        if (hinted_leaf_met<axes>(tree, ray, limit, leaf_met, hint)) return true;
        hint = {};
        return detail::walk_any_packed_as<axes, true>(tree, ray, limit, leaf_met, &hint);
    });
}

// The unit geometric normal of a hit record.
Vec3 triangle_normal(const ProjectileTriangle& triangle) {
    const Vec3 a = widen(triangle.a);
    const Vec3 n = cross(widen(triangle.b) - a, widen(triangle.c) - a);
    return n / length(n);
}

}  // namespace

std::optional<ProjectileHit> intersect_projectile_triangle(const Vec3& origin,
                                                           const Vec3& direction,
                                                           double max_distance,
                                                           const ProjectileTriangle& triangle,
                                                           std::uint32_t triangle_index) {
    double t = 0.0;
    double det = 0.0;
    if (!triangle_distance(origin, direction, max_distance, triangle, t, det)) return std::nullopt;
    ProjectileHit hit;
    hit.distance = t;
    hit.surface_class = triangle.surface_class;
    hit.front_face = det > 0.0 ? 1 : 0;
    hit.triangle = triangle_index;
    hit.normal = triangle_normal(triangle);
    return hit;
}

ProjectileBvh build_projectile_bvh(std::span<const ProjectileTriangle> triangles) {
    if (triangles.size() > kMaxTriangles) {
        throw std::invalid_argument("Projectile BVH exceeds 32-bit capacity");
    }
    ProjectileBvh bvh;
    bvh.triangles.reserve(triangles.size());
    for (const ProjectileTriangle& t : triangles) {
        if (t.surface_class == 0) continue;
        if (t.surface_class > 7 || !finite(t.a) || !finite(t.b) || !finite(t.c)) {
            throw std::invalid_argument("Invalid projectile triangle");
        }
        bvh.triangles.push_back(t);
    }
    const auto n = static_cast<std::uint32_t>(bvh.triangles.size());
    bvh.order.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) bvh.order[i] = i;
    if (n > 0) {
        bvh.nodes.reserve(n / 2 + 1);
        NodeBuilder(bvh).build(0, n, 0);
        bvh.packed = Packer(bvh).pack();
    }
    // The map keeps its BVH for as long as it is loaded: drop the slack of
    // the reservations (dropped triangles, the node count estimate).
    bvh.triangles.shrink_to_fit();
    bvh.nodes.shrink_to_fit();
    return bvh;
}

std::vector<ProjectileHit> ProjectileBvh::ray_hits(const Vec3& origin, const Vec3& direction,
                                                   double max_distance) const {
    std::vector<ProjectileHit> hits;
    ray_hits_into(origin, direction, max_distance, hits);
    return hits;
}

void ProjectileBvh::ray_hits_into(const Vec3& origin, const Vec3& direction,
                                  double max_distance, std::vector<ProjectileHit>& out) const {
    out.clear();
    detail::walk_triangles(*this, origin, direction, max_distance,
                           [&](const ProjectileTriangle& t, const std::uint32_t& index) {
                               // The input index is read only for a hit.
                               if (auto hit = intersect_projectile_triangle(origin, direction, max_distance, t, 0)) {
                                   hit->triangle = index;
                                   out.push_back(*hit);
                               }
                               return false;
                           });
    // (distance, triangle) is a strict total order: the result does not
    // depend on the sort or on the traversal order.
    std::sort(out.begin(), out.end(), [](const ProjectileHit& x, const ProjectileHit& y) {
        if (x.distance != y.distance) return x.distance < y.distance;
        return x.triangle < y.triangle;
    });
}

std::optional<ProjectileSurfaceHit> ProjectileBvh::closest_hit(const Vec3& origin,
                                                               const Vec3& direction,
                                                               double max_distance) const {
    if (nodes.empty() || !(max_distance > 0.0)) return std::nullopt;
    // The record of each nearer hit is made once, for the last one.
    const ProjectileTriangle* best = nullptr;
    double limit = max_distance;
    const auto take = [&](const ProjectileTriangle& t) {
        if (t.in_projectile_set != 0) return;
        double distance = 0.0;
        double det = 0.0;
        if (triangle_distance(origin, direction, limit, t, distance, det)) {
            best = &t;
            limit = distance;
        }
    };
#if defined(__SSE2__)
    const detail::PreparedRay ray(origin, direction);
    if (!packed.words.empty() && detail::packed_walk_takes(ray)) {
        // A leaf's triangles two at a time, taken in leaf order as one at a
        // time would: the second against the limit the first left.
        const TrianglePairs pairs(origin, direction, max_distance);
        detail::walk_packed_leaves(
            packed, ray, limit, [&](const ProjectileTriangle* run, const std::uint32_t*, std::uint32_t count) {
                for (std::uint32_t k = 0; k < count; k += 2) {
                    const bool two = k + 1 < count;
                    const ProjectileTriangle& second = run[two ? k + 1 : k];
                    double t[2];
                    const unsigned met = pairs.met_below_any_limit(run[k], second, t);
                    if ((met & 1u) != 0 && run[k].in_projectile_set == 0 && !(t[0] >= limit)) {
                        best = &run[k];
                        limit = t[0];
                    }
                    if (two && (met & 2u) != 0 && second.in_projectile_set == 0 && !(t[1] >= limit)) {
                        best = &second;
                        limit = t[1];
                    }
                }
                return false;
            });
        if (best == nullptr) return std::nullopt;
        return ProjectileSurfaceHit{limit, triangle_normal(*best), best->surface_id};
    }
#endif
    detail::walk_triangles(*this, origin, direction, limit, [&](const ProjectileTriangle& t, const std::uint32_t&) {
        take(t);
        return false;
    });
    if (best == nullptr) return std::nullopt;
    return ProjectileSurfaceHit{limit, triangle_normal(*best), best->surface_id};
}

bool ProjectileBvh::segment_clear(const Vec3& from, const Vec3& to, double margin) const {
    const Vec3 d = to - from;
    const double len = length(d);
    const double limit = len - margin;
    if (limit <= 0.0 || nodes.empty()) return true;
    const Vec3 direction = d / len;
    return !any_triangle_met(*this, from, direction, limit,
                             [](const ProjectileTriangle& t) { return t.in_projectile_set == 0; });
}

bool ProjectileBvh::hits_class_above(const Vec3& origin, const Vec3& direction, double max_distance,
                                     std::uint8_t surface_class) const {
    // intersect_projectile_triangle reports a hit exactly when triangle_distance holds.
    return any_triangle_met(*this, origin, direction, max_distance,
                            [&](const ProjectileTriangle& t) { return t.surface_class > surface_class; });
}

bool ProjectileBvh::hits_class_above(const Vec3& origin, const Vec3& direction, double max_distance,
                                     std::uint8_t surface_class, ProjectileLeafHint& hint) const {
    return any_triangle_met(
        *this, origin, direction, max_distance,
        [&](const ProjectileTriangle& t) { return t.surface_class > surface_class; }, hint);
}

}  // namespace qz::sim
