#pragma once
// The bounding-volume hierarchy over a triangle soup that the walk collision
// is queried through, with its two traversals (a straight-down ray cast and a
// capsule gather) and the geometric tests they use.
//
// Build is load-time code and throws; queries allocate nothing, keep all
// scratch on the caller's stack and may run concurrently on a shared BVH.
// A BVH from build_collision_bvh never needs more than kBvhStackCapacity
// traversal stack entries, so its queries never throw.

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "sim/collision/collision_triangle.h"
#include "sim/math/vec3.h"

namespace qz::sim {

// Traversal stack capacity in node indices.
inline constexpr std::size_t kBvhStackCapacity = 128;
// A capsule gather stores at most this many contacts.
inline constexpr std::size_t kMaxCapsuleContacts = 32;

struct CollisionBvhNode {
    Vec3f min;                // box over every vertex of the node's triangles
    Vec3f max;
    std::uint32_t first = 0;  // the node's range in CollisionBvh::order
    std::uint32_t end = 0;
    std::uint32_t right = 0;  // right child index, 0 for a leaf; left child is index + 1
};

struct CapsuleContact {
    Vec3 normal;                      // unit, from the triangle point toward the axis
    double depth = 0.0;               // radius minus the distance from the axis
    double slope = 0.0;               // |y| of the triangle's unit normal
    double horizontal_distance = 0.0; // x-z distance from the query centre to the contact
    std::uint8_t at_bottom = 0;       // the closest axis point is its lower end
};

// A vertical capsule query and where its contacts go. Without a contact array
// the gather stops at the first overlap.
struct CapsuleGather {
    Vec3 center;
    Vec3 lower;                         // center - (0, half segment, 0)
    Vec3 upper;                         // center + (0, half segment, 0)
    double radius = 0.0;
    CapsuleContact* contacts = nullptr; // capacity kMaxCapsuleContacts, or none
    std::uint64_t* count = nullptr;     // in/out; never reset by the gather
    double half_segment = 0.0;          // sizes the query box: centre +- (r, half segment + r, r)
};

// The float32 box over one triangle's vertices.
struct TriangleBounds {
    Vec3f min;
    Vec3f max;
};

// A triangle found by a box query, the leaf that holds it and its box (null
// when the hierarchy has none stored).
struct BoxCandidate {
    const CollisionTriangle* triangle = nullptr;
    const CollisionBvhNode* leaf = nullptr;
    const TriangleBounds* bounds = nullptr;
};

// One leaf listed in a LeafColumns cell: its index in CollisionBvh::nodes
// and where the run of its triangles near the cell starts in
// LeafColumns::triangles (the next entry's `first` ends it).
struct ColumnLeaf {
    std::uint32_t node = 0;
    std::uint32_t first = 0;
};

// The leaves of a built tree sorted into the square cells of its ground plan
// (x, z), so that a query whose box lies inside one cell's window scans that
// cell's short list instead of walking the tree. A cell's window is the cell
// widened by kMargin on each side in x and z, at every height; the cell lists
// every leaf that holds a triangle whose box meets the window, in the order
// the tree's walks reach leaves (right child first), each with those of its
// triangles, in the tree's order. A triangle left out lies clear of the
// window in x or z, so every box test of a query inside the window refuses it.
struct LeafColumns {
    static constexpr double kMargin = 0.75;
    // Set in cell_first[c] for a cell left to the walk (its list would be
    // too long to pay); it lists nothing.
    static constexpr std::uint32_t kWalkCell = std::uint32_t{1} << 31;

    struct Cell {
        const ColumnLeaf* begin = nullptr;
        const ColumnLeaf* end = nullptr;        // one past the last; *end's `first` ends the last run
        const std::uint32_t* triangles = nullptr;  // positions in CollisionBvh::order, by ColumnLeaf::first
    };

    double origin_x = 0.0;
    double origin_z = 0.0;
    double inverse_cell = 0.0;
    std::uint32_t columns_x = 0;  // 0: no columns (an empty or hand-assembled tree, or too many entries)
    std::uint32_t columns_z = 0;
    // The window of column ix is [x_lo[ix], x_hi[ix]] in x, of row iz
    // [z_lo[iz], z_hi[iz]] in z.
    std::vector<float> x_lo;
    std::vector<float> x_hi;
    std::vector<float> z_lo;
    std::vector<float> z_hi;
    // Cell ix * columns_z + iz lists leaves[cell_first[c], cell_first[c + 1])
    // (each without kWalkCell).
    std::vector<std::uint32_t> cell_first;
    std::vector<ColumnLeaf> leaves;         // and one entry past the last cell's, which ends its last run
    std::vector<std::uint32_t> triangles;

    // The cell whose window holds [x0, x1] x [z0, z1] (compared exactly,
    // each float bound widened), found from the box's centre; false when
    // that cell's window does not hold it, or there are no columns. NaN
    // bounds are held by none.
    bool cell_holding(double x0, double x1, double z0, double z1, Cell& out) const {
        const double fx = ((x0 + x1) * 0.5 - origin_x) * inverse_cell;
        const double fz = ((z0 + z1) * 0.5 - origin_z) * inverse_cell;
        if (!(fx >= 0.0 && fx < static_cast<double>(columns_x) && fz >= 0.0 && fz < static_cast<double>(columns_z))) {
            return false;
        }
        const auto ix = static_cast<std::uint32_t>(fx);
        const auto iz = static_cast<std::uint32_t>(fz);
        if (!(x0 >= x_lo[ix] && x1 <= x_hi[ix] && z0 >= z_lo[iz] && z1 <= z_hi[iz])) return false;
        const std::size_t c = static_cast<std::size_t>(ix) * columns_z + iz;
        const std::uint32_t first = cell_first[c];
        if ((first & kWalkCell) != 0) return false;
        out.begin = leaves.data() + first;
        out.end = leaves.data() + (cell_first[c + 1] & ~kWalkCell);
        out.triangles = triangles.data();
        return true;
    }
};

static_assert(offsetof(CollisionBvhNode, min) == 0 && offsetof(CollisionBvhNode, max) == 12 &&
                  offsetof(CollisionBvhNode, first) == 24 && sizeof(Vec3f) == 12,
              "NodeBoxTest loads a node's box as two runs of four floats");

// Does a node's box meet the closed double box [lo, hi]? The same answer as
// comparing each float bound, widened, with the double one, in four float
// lanes at once: a float f is <= h exactly when it is <= the largest float
// not above h, and >= l exactly when it is >= the smallest float not below
// l, so rounding the query box outward to floats that way changes no answer
// (NaN bounds stay NaN and meet nothing, as before).
class NodeBoxTest {
public:
    NodeBoxTest(const Vec3& lo, const Vec3& hi)
        : hi_(floats_at_most(hi.x, hi.y, hi.z, std::numeric_limits<double>::infinity())),
          lo_(floats_at_least(lo.x, lo.y, lo.z, 0.0)) {}

    bool meets(const CollisionBvhNode& n) const {
        // [min.x min.y min.z max.x] <= [hi.x hi.y hi.z inf] and
        // [max.x max.y max.z (first)] >= [lo.x lo.y lo.z -]; the fourth lane
        // of the second compare holds an index's bits and is ignored.
        const __m128 mins = _mm_loadu_ps(&n.min.x);
        const __m128 maxs = _mm_loadu_ps(&n.max.x);
        const int below = _mm_movemask_ps(_mm_cmple_ps(mins, hi_));
        const int above = _mm_movemask_ps(_mm_cmpge_ps(maxs, lo_));
        return (below & above & 7) == 7;
    }

    // The largest float <= v (-inf below every float, NaN for NaN).
    static float float_at_most(double v) {
        const float f = static_cast<float>(v);
        return static_cast<double>(f) > v ? next_float(f, -1) : f;
    }
    // The smallest float >= v (+inf above every float, NaN for NaN).
    static float float_at_least(double v) {
        const float f = static_cast<float>(v);
        return static_cast<double>(f) < v ? next_float(f, 1) : f;
    }

    // float_at_most of a, b, c and d, in four lanes.
    static __m128 floats_at_most(double a, double b, double c, double d) { return floats_toward<false>(a, b, c, d); }
    // float_at_least of a, b, c and d, in four lanes.
    static __m128 floats_at_least(double a, double b, double c, double d) { return floats_toward<true>(a, b, c, d); }

private:
    // The neighbour of a non-NaN f (not the infinity `way` points to)
    // toward +inf (way 1) or -inf (way -1): std::nextafter without the call.
    static float next_float(float f, int way) {
        if (f == 0.0f) return way > 0 ? std::numeric_limits<float>::denorm_min()
                                      : -std::numeric_limits<float>::denorm_min();
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
        // Away from zero is one step up in the magnitude's bits.
        const bool away = (f > 0.0f) == (way > 0);
        return std::bit_cast<float>(away ? bits + 1 : bits - 1);
    }

    // float_at_least (Up) or float_at_most of four values, each lane in the
    // scalar form's steps: the conversion to float (the same rounding), the
    // compare of its double with the value, and where that asks for it
    // next_float's result: the way's smallest denormal for a zero, else the
    // bits one step up (away from zero) or down.
    template <bool Up>
    static __m128 floats_toward(double a, double b, double c, double d) {
        const __m128d v01 = _mm_setr_pd(a, b);
        const __m128d v23 = _mm_setr_pd(c, d);
        const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(v01), _mm_cvtpd_ps(v23));
        const __m128d f01 = _mm_cvtps_pd(f);
        const __m128d f23 = _mm_cvtps_pd(_mm_movehl_ps(f, f));
        const __m128d need01 = Up ? _mm_cmplt_pd(f01, v01) : _mm_cmpgt_pd(f01, v01);
        const __m128d need23 = Up ? _mm_cmplt_pd(f23, v23) : _mm_cmpgt_pd(f23, v23);
        const __m128 need = _mm_shuffle_ps(_mm_castpd_ps(need01), _mm_castpd_ps(need23), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i bits = _mm_castps_si128(f);
        // -1 where the sign bit is set, 0 elsewhere; a step away from zero is
        // +1 in the bits, toward it -1. Up steps away from a positive f,
        // down away from a negative one.
        const __m128i negative = _mm_srai_epi32(bits, 31);
        const __m128i twice = _mm_add_epi32(negative, negative);
        const __m128i step = Up ? _mm_add_epi32(_mm_set1_epi32(1), twice) : _mm_sub_epi32(_mm_set1_epi32(-1), twice);
        const __m128 moved = _mm_castsi128_ps(_mm_add_epi32(bits, step));
        const __m128 tiny = _mm_castsi128_ps(_mm_set1_epi32(Up ? 0x00000001 : static_cast<int>(0x80000001u)));
        const __m128 zero = _mm_cmpeq_ps(f, _mm_setzero_ps());
        const __m128 next = _mm_or_ps(_mm_and_ps(zero, tiny), _mm_andnot_ps(zero, moved));
        return _mm_or_ps(_mm_and_ps(need, next), _mm_andnot_ps(need, f));
    }

public:

private:
    __m128 hi_;
    __m128 lo_;
};

// The box collect_capsule_contacts enters nodes by: centre +- (r, half
// segment + r, r), closed. Callers that replay a gather over leaves listed
// once for a larger box use the same test, so they enter the same leaves.
// A replay meets few leaves per box, too few to pay for NodeBoxTest's
// rounding; the tree walk uses that on the same box.
struct CapsuleGatherBox {
    Vec3 lo;
    Vec3 hi;

    explicit CapsuleGatherBox(const CapsuleGather& gather)
        : lo{gather.center.x - gather.radius, gather.center.y - (gather.half_segment + gather.radius),
             gather.center.z - gather.radius},
          hi{gather.center.x + gather.radius, gather.center.y + (gather.half_segment + gather.radius),
             gather.center.z + gather.radius} {}
    bool meets(const CollisionBvhNode& n) const {
        return n.min.x <= hi.x && n.max.x >= lo.x && n.min.y <= hi.y && n.max.y >= lo.y && n.min.z <= hi.z &&
               n.max.z >= lo.z;
    }
};

struct CollisionBvh {
    std::vector<CollisionTriangle> triangles;  // input order
    std::vector<std::uint32_t> order;          // triangle indices, node ranges contiguous
    std::vector<CollisionBvhNode> nodes;       // root is node 0; empty BVH has none
    // bounds[i] is the box of triangles[order[i]], so a leaf's boxes lie side
    // by side. Filled by build_collision_bvh; a hierarchy assembled by hand
    // may leave it empty, and its queries then compute the boxes (and the
    // capsule move walks it for every gather, since such a tree need not
    // keep each child's box inside its parent's).
    std::vector<TriangleBounds> bounds;
    // Filled by build_collision_bvh when the entries stay within bounds;
    // queries whose box no cell's window holds walk the tree.
    LeafColumns columns;

    // Casts straight down from `origin`. `best` is in/out: it starts at the
    // caller's maximum and is lowered to each nearer hit on a triangle whose
    // unit normal has |y| >= min_normal_y.
    void cast_down(const Vec3& origin, double& best, double min_normal_y) const;

    // Runs capsule_triangle_contact over every triangle whose node box meets
    // the capsule's box. Returns true when the gather was stopped.
    bool collect_capsule_contacts(const CapsuleGather& gather) const;

    // Appends to out[count..capacity) the triangles of every leaf whose box
    // meets the closed box [lo, hi], in traversal order, each with its leaf.
    // Returns false (with count left at capacity) when they do not all fit.
    bool collect_box_triangles(const Vec3& lo, const Vec3& hi, BoxCandidate* out, std::size_t capacity,
                               std::size_t& count) const;

    // Appends to out[count..capacity) every leaf whose box meets the closed
    // box [lo, hi], in traversal order. Returns false (with count left at
    // capacity) when they do not all fit.
    bool collect_box_leaves(const Vec3& lo, const Vec3& hi, const CollisionBvhNode** out, std::size_t capacity,
                            std::size_t& count) const;
};

// Builds the hierarchy (triangles are moved in and kept in input order).
// From 50,000 triangles on, the root's right subtree is built on a thread of
// its own (joined before the call returns or throws; on the calling thread
// when none can be started), with the same tree as a result.
// Throws std::invalid_argument "Collision BVH exceeds 32-bit index capacity",
// std::invalid_argument "Nonfinite collision triangle", and
// std::runtime_error "Collision BVH traversal stack overflow" when the tree
// would need more than kBvhStackCapacity traversal stack entries.
CollisionBvh build_collision_bvh(std::vector<CollisionTriangle> triangles);

// The columns of a tree from build_collision_bvh (whose every node's box
// holds its children's): cells of 2 m, or more so that there are at most
// 2^18 of them; none (columns_x 0) for an empty tree or when the lists would
// hold more than 2^21 triangle entries.
LeafColumns build_leaf_columns(const CollisionBvh& bvh);

// Traversal stack entries a query on `bvh` may need at most (0 when empty).
std::size_t bvh_stack_need(const CollisionBvh& bvh);

// Two-sided Moeller-Trumbore: the ray parameter of the hit, -1 for a miss
// (the parameter may be negative; callers range-check it).
double intersect_ray_triangle(const Vec3& origin, const Vec3& direction,
                              const CollisionTriangle& triangle, double epsilon);

// Closest point of triangle (a, b, c) to `point`.
Vec3 closest_point_on_triangle(const Vec3& point, const Vec3& a, const Vec3& b, const Vec3& c);

// Parameters (s, t) in [0, 1] of the closest points of p1 + s d1 and p2 + t d2.
std::pair<double, double> closest_segment_segment(const Vec3& p1, const Vec3& d1,
                                                  const Vec3& p2, const Vec3& d2);

struct SegmentTriangleClosest {
    Vec3 on_triangle;
    Vec3 on_segment;
    double distance_squared = 0.0;
};

// Closest points of segment p..q and a triangle.
SegmentTriangleClosest closest_segment_triangle(const Vec3& p, const Vec3& q,
                                                const CollisionTriangle& triangle);

// Tests one triangle against the gather's capsule, storing a contact when it
// touches. Returns true to stop the whole gather. Never stores at or past
// kMaxCapsuleContacts, whatever count it is handed.
bool capsule_triangle_contact(const CapsuleGather& gather, const CollisionTriangle& triangle);

// capsule_triangle_contact for a triangle whose box (as triangle_bounds
// gives it) is already known.
bool capsule_triangle_contact(const CapsuleGather& gather, const CollisionTriangle& triangle,
                              const TriangleBounds& bounds);

// The float32 box over the triangle's vertices.
TriangleBounds triangle_bounds(const CollisionTriangle& triangle);

// False only when capsule_triangle_contact rejects `triangle` by its box test
// for this gather. Both ends of the gather may be spread to cover a vertical
// sweep: a triangle refused for the sweep is refused for every capsule on the
// same axis and radius whose ends lie within the sweep's.
bool capsule_box_may_touch(const CapsuleGather& gather, const CollisionTriangle& triangle);

// The same for a triangle whose box (as triangle_bounds gives it) is known.
bool capsule_box_may_touch(const CapsuleGather& gather, const TriangleBounds& bounds);

// capsule_triangle_contact past its box test (for a triangle whose box test
// passed).
bool capsule_contact_past_box(const CapsuleGather& gather, const CollisionTriangle& triangle);

// A triangle widened to double once for the contact tests: each member is
// what the tests compute for themselves, in the same operations, so a frame
// built once and met by many gathers changes no bit.
struct TriangleFrame {
    Vec3 a;
    Vec3 b;
    Vec3 c;
    Vec3 ab;  // b - a
    Vec3 ac;  // c - a
    Vec3 n;   // ab x ac
    double nn = 0.0;

    TriangleFrame() = default;
    TriangleFrame(const Vec3& a_, const Vec3& b_, const Vec3& c_)
        : a(a_), b(b_), c(c_), ab(b - a), ac(c - a), n(cross(ab, ac)), nn(dot(n, n)) {}
    explicit TriangleFrame(const CollisionTriangle& t) : TriangleFrame(widen(t.a), widen(t.b), widen(t.c)) {}
};

// capsule_contact_past_box for the triangle `frame` was built from.
bool capsule_contact_past_box(const CapsuleGather& gather, const TriangleFrame& frame);

// capsule_contact_past_box for overlap gathers (no contact array) of one
// radius on one vertical axis (x, z) at many heights, as a step-down's rounds
// are. The plane and edge-side products the test starts with each split into
// terms of the axis alone and terms of the height; the first are worked out
// once, and each gather adds its own in the order the test does, so every
// product has the test's bits. What those early outs leave open goes to the
// test itself.
class VerticalOverlapTriangle {
public:
    VerticalOverlapTriangle(const TriangleFrame& frame, double x, double z, double radius)
        : frame_(frame),
          plane_x_((x - frame.a.x) * frame.n.x),
          plane_z_((z - frame.a.z) * frame.n.z),
          limit_((radius + 1e-6) * (radius + 1e-6) * frame.nn),
          touching_((radius * radius * (1.0 - 1e-9) - 1e-12) * frame.nn) {
        const Vec3* starts[3] = {&frame.a, &frame.b, &frame.c};
        const Vec3 edges[3] = {frame.b - frame.a, frame.c - frame.b, frame.a - frame.c};
        for (int k = 0; k < 3; ++k) {
            const Vec3& u = edges[k];
            const double vx = x - starts[k]->x;
            const double vz = z - starts[k]->z;
            edge_[k] = {u.x, u.z, starts[k]->y, u.y * vz, (u.z * vx - u.x * vz) * frame.n.y, u.y * vx};
        }
        // A level triangle (n.x and n.z zero, as a flat floor's are) on a
        // finite axis: each edge's side product is (finite) times zero plus
        // cross_y plus (finite) times zero, which is cross_y itself or a
        // zero, so the answer for any finite height is the one of the three
        // cross_y >= 0, worked out once.
        if (frame.n.x == 0.0 && frame.n.z == 0.0 && std::isfinite(x) && std::isfinite(z)) {
            level_inside_ = edge_[0].cross_y >= 0.0 && edge_[1].cross_y >= 0.0 && edge_[2].cross_y >= 0.0 ? 1 : 0;
        }
    }

    enum class Early { kClear, kTouches, kOpen };

    // The answer of the test's early outs for a gather without a contact
    // array whose ends lie on the axis; kOpen when the full search decides.
    Early early(const CapsuleGather& gather) const { return early(gather.lower.y, gather.upper.y); }

    // The same for the gather whose ends lie at heights lower_y and upper_y.
    Early early(double lower_y, double upper_y) const {
        if (!(frame_.nn > 1e-24)) return Early::kOpen;
        const double d_low = plane(lower_y);
        const double d_high = plane(upper_y);
        if (((d_low > 0.0 && d_high > 0.0) || (d_low < 0.0 && d_high < 0.0)) && d_low * d_low > limit_ &&
            d_high * d_high > limit_) {
            return Early::kClear;
        }
        if (d_low * d_low < touching_ && inside(lower_y)) return Early::kTouches;
        if (d_high * d_high < touching_ && inside(upper_y)) return Early::kTouches;
        return Early::kOpen;
    }

    // Does early() answer kTouches by the lower end, at height lower_y?
    // Where it does, early() answers kTouches.
    bool lower_touches(double lower_y) const {
        if (!(frame_.nn > 1e-24)) return false;
        const double d_low = plane(lower_y);
        return d_low * d_low < touching_ && inside(lower_y);
    }

    // Is the triangle level (n.x and n.z zero) and the axis finite? Then
    // inside() is one answer at every finite height.
    bool level() const { return level_inside_ >= 0; }

    // capsule_contact_past_box(gather, frame) for such a gather.
    bool overlaps(const CapsuleGather& gather) const {
        const Early answer = early(gather);
        return answer == Early::kOpen ? capsule_contact_past_box(gather, frame_) : answer == Early::kTouches;
    }

    const TriangleFrame& frame() const { return frame_; }

private:
    struct Edge {
        double ux;
        double uz;
        double start_y;
        double uy_vz;   // u.y (x, z - start).z
        double cross_y; // the cross product's y, times n.y
        double uy_vx;
    };

    // dot(end - a, n) for the axis point at height y.
    double plane(double y) const { return (plane_x_ + (y - frame_.a.y) * frame_.n.y) + plane_z_; }
    // dot(cross(edge, end - edge start), n) >= 0 for every edge.
    bool inside(double y) const {
        if (level_inside_ >= 0 && std::isfinite(y)) return level_inside_ != 0;
        const Vec3& n = frame_.n;
        for (const Edge& e : edge_) {
            const double vy = y - e.start_y;
            if (!(((e.uy_vz - e.uz * vy) * n.x + e.cross_y) + (e.ux * vy - e.uy_vx) * n.z >= 0.0)) return false;
        }
        return true;
    }

    TriangleFrame frame_;
    double plane_x_;
    double plane_z_;
    double limit_;
    double touching_;
    Edge edge_[3];
    int level_inside_ = -1;  // inside() of a level triangle at any finite height; -1 for others
};

// capsule_box_may_touch and capsule_triangle_contact for many triangles
// against one gather, with what depends on the gather alone worked out once,
// in the same operations: the same results. The gather must outlive it.
class CapsuleTriangleTest {
public:
    explicit CapsuleTriangleTest(const CapsuleGather& gather)
        : gather_(gather),
          reach_(gather.radius + 1e-7),
          reach_squared_(reach_ * reach_),
          x_hi_(gather.center.x + reach_),
          x_lo_(gather.center.x - reach_),
          z_hi_(gather.center.z + reach_),
          z_lo_(gather.center.z - reach_),
          y_hi_(gather.upper.y + reach_),
          y_lo_(gather.lower.y - reach_) {}

    // A triangle whose box stays clear of the capsule's box by more than
    // rounding can move cannot touch it: the full contact test would find
    // d >= r as well, so skipping it changes no result. Most triangles of a
    // leaf fail here, and the full test is the expensive part.
    bool may_touch(const TriangleBounds& box) const {
        const double lo_x = box.min.x, lo_y = box.min.y, lo_z = box.min.z;
        const double hi_x = box.max.x, hi_y = box.max.y, hi_z = box.max.z;
        if (lo_x > x_hi_ || hi_x < x_lo_ || lo_z > z_hi_ || hi_z < z_lo_ || lo_y > y_hi_ || hi_y < y_lo_) {
            return false;
        }
        return gaps_within_reach(box);
    }

    // may_touch for a box that none of its first six comparisons refuses.
    bool gaps_within_reach(const TriangleBounds& box) const {
        // The same argument with the three gaps combined: every point the
        // full test compares lies in the triangle's box and on the axis, so
        // its distance is at least the boxes' Euclidean separation. Clutter
        // seen corner-on (the sides of nearby crates) is the common near miss
        // that only this catches. Every comparison here is monotone in the
        // ends, which is what lets a caller test a whole vertical sweep at once.
        const auto gap = [](double lo_t, double hi_t, double lo_q, double hi_q) {
            return std::max(0.0, std::max(lo_t - hi_q, lo_q - hi_t));
        };
        const double gx = gap(box.min.x, box.max.x, gather_.center.x, gather_.center.x);
        const double gy = gap(box.min.y, box.max.y, gather_.lower.y, gather_.upper.y);
        const double gz = gap(box.min.z, box.max.z, gather_.center.z, gather_.center.z);
        return !(gx * gx + gy * gy + gz * gz > reach_squared_);
    }

    // capsule_triangle_contact(gather, triangle, bounds).
    bool contact(const CollisionTriangle& triangle, const TriangleBounds& bounds) const {
        return may_touch(bounds) && capsule_contact_past_box(gather_, triangle);
    }

    // The same for the triangle `frame` was built from.
    bool contact(const TriangleFrame& frame, const TriangleBounds& bounds) const {
        return may_touch(bounds) && capsule_contact_past_box(gather_, frame);
    }

    // What may_touch compares with, for callers that run its parts on
    // several boxes at once: the square of the reach past the radius, and
    // the box of the reach around the axis and its ends.
    double reach_squared() const { return reach_squared_; }
    double y_lo() const { return y_lo_; }
    double y_hi() const { return y_hi_; }
    Vec3 reach_lo() const { return {x_lo_, y_lo_, z_lo_}; }
    Vec3 reach_hi() const { return {x_hi_, y_hi_, z_hi_}; }

private:
    const CapsuleGather& gather_;
    double reach_;
    double reach_squared_;
    double x_hi_;
    double x_lo_;
    double z_hi_;
    double z_lo_;
    double y_hi_;
    double y_lo_;
};


// CapsuleTriangleTest::may_touch with its six box comparisons in four float
// lanes, as NodeBoxTest compares a node's box: a float box bound is above a
// double bound exactly when it is above the largest float not above it (and
// below one exactly when below the smallest float not below it), so
// rounding the reach box outward that way changes no answer. That holds for
// bounds that are not NaN, which valid() tells; a box the lanes pass goes on
// to may_touch's gaps.
class ReachBoxLanes {
public:
    explicit ReachBoxLanes(const CapsuleTriangleTest& test) : test_(test) {
        const Vec3 lo = test.reach_lo();
        const Vec3 hi = test.reach_hi();
        valid_ = !(std::isnan(lo.x) || std::isnan(lo.y) || std::isnan(lo.z) || std::isnan(hi.x) ||
                   std::isnan(hi.y) || std::isnan(hi.z));
        hi_ = NodeBoxTest::floats_at_most(hi.x, hi.y, hi.z, 0.0);
        lo_ = NodeBoxTest::floats_at_least(0.0, lo.x, lo.y, lo.z);
    }

    bool valid() const { return valid_; }

    // test.may_touch(box), for a valid() test.
    bool may_touch(const TriangleBounds& box) const {
        // [min.x min.y min.z -] <= [hi.x hi.y hi.z -] and
        // [- max.x max.y max.z] >= [- lo.x lo.y lo.z]: the second load starts
        // at min.z, so neither reads past the box.
        const __m128 mins = _mm_loadu_ps(&box.min.x);
        const __m128 maxs = _mm_loadu_ps(&box.min.z);
        const int below = _mm_movemask_ps(_mm_cmple_ps(mins, hi_));
        const int above = _mm_movemask_ps(_mm_cmpge_ps(maxs, lo_));
        if ((below & 7) != 7 || (above & 14) != 14) return false;
        return test_.gaps_within_reach(box);
    }

private:
    const CapsuleTriangleTest& test_;
    __m128 hi_;
    __m128 lo_;
    bool valid_ = false;
};

static_assert(offsetof(TriangleBounds, min) == 0 && offsetof(TriangleBounds, max) == 12 &&
                  sizeof(TriangleBounds) == 24,
              "ReachBoxLanes loads a triangle's box as two runs of four floats within it");

// The heights of an overlap gather on a vertical axis whose centre lies at
// center_y, as a CapsuleGather with that centre, ends half_segment below and
// above it and that radius, its CapsuleGatherBox and its CapsuleTriangleTest
// work them out: the same operations on the same values, so the same bits.
// A search at many heights needs only these per height.
struct VerticalGatherHeights {
    double lower;   // CapsuleGather::lower.y
    double upper;   // CapsuleGather::upper.y
    double box_lo;  // CapsuleGatherBox::lo.y
    double box_hi;  // CapsuleGatherBox::hi.y
    double y_lo;    // CapsuleTriangleTest::y_lo()
    double y_hi;    // CapsuleTriangleTest::y_hi()

    VerticalGatherHeights(double center_y, double half_segment, double radius)
        : lower(center_y - half_segment),
          upper(center_y + half_segment),
          box_lo(center_y - (half_segment + radius)),
          box_hi(center_y + (half_segment + radius)),
          y_lo(lower - (radius + 1e-7)),
          y_hi(upper + (radius + 1e-7)) {}
};

// CapsuleGatherBox::meets on a leaf and CapsuleTriangleTest::may_touch on a
// triangle's box, for many slots of a leaf and a box against overlap
// gathers of one radius on one vertical axis (x, z) at many heights, as a
// step-down's rounds are, two slots at a time in double lanes. Only the y
// parts of the tests are run: a slot must pass their x and z parts for
// gathers on that axis and radius, as a box that may_touch keeps for a
// vertical sweep on it, in a leaf the sweep's gather box meets, does. The x
// and z gaps of may_touch are the same in every such gather and are worked
// out once. Each lane does the scalar tests' own operations in their order
// (std::max(a, b) is _mm_max_pd(b, a), NaN and signed zeros included), so a
// lane answers as they do.
class VerticalBoxLanes {
public:
    static constexpr std::size_t kCapacity = 256;

    // Slot i (< kCapacity) holds a leaf and a triangle box for the axis
    // through (x, z).
    void set(std::size_t i, const CollisionBvhNode& leaf, const TriangleBounds& box, double x, double z) {
        leaf_lo_[i] = leaf.min.y;
        leaf_hi_[i] = leaf.max.y;
        lo_[i] = box.min.y;
        hi_[i] = box.max.y;
        const double gx = gap(box.min.x, box.max.x, x);
        const double gz = gap(box.min.z, box.max.z, z);
        gx2_[i] = gx * gx;
        gz2_[i] = gz * gz;
    }

    // Closes slot `count` (<= kCapacity), the lane past the last slot of an
    // odd count, so that it never passes.
    void close(std::size_t count) {
        leaf_lo_[count] = std::numeric_limits<double>::quiet_NaN();
        leaf_hi_[count] = lo_[count] = hi_[count] = gx2_[count] = gz2_[count] = 0.0;
    }

    // Does slot i's box reach across the axis in x and in z (no gap in
    // either)?
    bool spans_axis(std::size_t i) const { return gx2_[i] == 0.0 && gz2_[i] == 0.0; }

    // Slot i as slot j of `from` holds it.
    void copy(std::size_t i, const VerticalBoxLanes& from, std::size_t j) {
        leaf_lo_[i] = from.leaf_lo_[j];
        leaf_hi_[i] = from.leaf_hi_[j];
        lo_[i] = from.lo_[j];
        hi_[i] = from.hi_[j];
        gx2_[i] = from.gx2_[j];
        gz2_[i] = from.gz2_[j];
    }

    void swap(std::size_t i, std::size_t j) {
        std::swap(leaf_lo_[i], leaf_lo_[j]);
        std::swap(leaf_hi_[i], leaf_hi_[j]);
        std::swap(lo_[i], lo_[j]);
        std::swap(hi_[i], hi_[j]);
        std::swap(gx2_[i], gx2_[j]);
        std::swap(gz2_[i], gz2_[j]);
    }

    // One gather's bounds, from its gather box and triangle test, or from
    // its heights alone.
    class Round {
    public:
        Round(const CapsuleGather& gather, const CapsuleGatherBox& box, const CapsuleTriangleTest& test)
            : box_lo_(_mm_set1_pd(box.lo.y)),
              box_hi_(_mm_set1_pd(box.hi.y)),
              y_lo_(_mm_set1_pd(test.y_lo())),
              y_hi_(_mm_set1_pd(test.y_hi())),
              lower_(_mm_set1_pd(gather.lower.y)),
              upper_(_mm_set1_pd(gather.upper.y)),
              reach_squared_(_mm_set1_pd(test.reach_squared())) {}
        Round(const VerticalGatherHeights& heights, double reach_squared)
            : box_lo_(_mm_set1_pd(heights.box_lo)),
              box_hi_(_mm_set1_pd(heights.box_hi)),
              y_lo_(_mm_set1_pd(heights.y_lo)),
              y_hi_(_mm_set1_pd(heights.y_hi)),
              lower_(_mm_set1_pd(heights.lower)),
              upper_(_mm_set1_pd(heights.upper)),
              reach_squared_(_mm_set1_pd(reach_squared)) {}

    private:
        friend class VerticalBoxLanes;
        __m128d box_lo_;
        __m128d box_hi_;
        __m128d y_lo_;
        __m128d y_hi_;
        __m128d lower_;
        __m128d upper_;
        __m128d reach_squared_;
    };

    // Bit k (k = 0, 1) is set when slot i + k passes both tests for the
    // round's gather; i is even, and slots i and i + 1 are set or closed.
    int passes(const Round& round, std::size_t i) const {
        const __m128d leaf_lo = _mm_load_pd(&leaf_lo_[i]);
        const __m128d leaf_hi = _mm_load_pd(&leaf_hi_[i]);
        const __m128d lo = _mm_load_pd(&lo_[i]);
        const __m128d hi = _mm_load_pd(&hi_[i]);
        // n.min.y <= hi.y && n.max.y >= lo.y
        const __m128d leaf =
            _mm_and_pd(_mm_cmple_pd(leaf_lo, round.box_hi_), _mm_cmpge_pd(leaf_hi, round.box_lo_));
        // lo_y > y_hi || hi_y < y_lo refuses
        const __m128d outside = _mm_or_pd(_mm_cmpgt_pd(lo, round.y_hi_), _mm_cmplt_pd(hi, round.y_lo_));
        // gy = max(0, max(lo_y - upper, lower - hi_y)); gx gx + gy gy + gz gz > reach^2 refuses
        const __m128d gy = _mm_max_pd(_mm_max_pd(_mm_sub_pd(round.lower_, hi), _mm_sub_pd(lo, round.upper_)),
                                      _mm_setzero_pd());
        const __m128d sum =
            _mm_add_pd(_mm_add_pd(_mm_load_pd(&gx2_[i]), _mm_mul_pd(gy, gy)), _mm_load_pd(&gz2_[i]));
        const __m128d near = _mm_cmpngt_pd(sum, round.reach_squared_);
        return _mm_movemask_pd(_mm_andnot_pd(outside, _mm_and_pd(leaf, near)));
    }

    // Bit 0 of passes() for slot i (which is set), from the gather's
    // heights and the square of its reach: the scalar tests' own operations
    // on the slot's values, for a caller that asks of one slot alone.
    bool passes_one(const VerticalGatherHeights& heights, double reach_squared, std::size_t i) const {
        if (!(leaf_lo_[i] <= heights.box_hi && leaf_hi_[i] >= heights.box_lo)) return false;
        if (lo_[i] > heights.y_hi || hi_[i] < heights.y_lo) return false;
        const double gy = std::max(0.0, std::max(lo_[i] - heights.upper, heights.lower - hi_[i]));
        return !(gx2_[i] + gy * gy + gz2_[i] > reach_squared);
    }

private:
    // may_touch's gap for a query interval of one point.
    static double gap(double lo_t, double hi_t, double q) { return std::max(0.0, std::max(lo_t - q, q - hi_t)); }

    // One lane more than the slots, for close().
    alignas(16) double leaf_lo_[kCapacity + 1];
    alignas(16) double leaf_hi_[kCapacity + 1];
    alignas(16) double lo_[kCapacity + 1];
    alignas(16) double hi_[kCapacity + 1];
    alignas(16) double gx2_[kCapacity + 1];
    alignas(16) double gz2_[kCapacity + 1];
};

}  // namespace qz::sim
