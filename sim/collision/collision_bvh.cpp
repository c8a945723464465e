#include "sim/collision/collision_bvh.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace qz::sim {
namespace {

constexpr char kStackOverflow[] = "Collision BVH traversal stack overflow";
// From here on the root's subtrees are built at once.
constexpr std::size_t kParallelBuildTriangles = 50000;

float axis_of(const Vec3f& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

bool finite(const Vec3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The build keeps three arrays in step, all in the order of `order`: the
// triangle indices, their boxes (which end as CollisionBvh::bounds) and their
// centroids. Every pass over a node's range then reads them one after the
// other instead of reaching through `order` into the triangles, and a box
// gives what its triangle's three corners give: min and max keep the first
// of equal values, here as there, in the same order.
class Builder {
public:
    // Appends to `nodes`, which may be the tree's own list or one for a
    // subtree placed after it later (see build_collision_bvh).
    Builder(CollisionBvh& bvh, std::vector<CollisionBvhNode>& nodes, std::vector<Vec3>& centroids)
        : bvh_(bvh), nodes_(nodes), centroids_(centroids) {}

    // Appends the subtree over order[first, end) in pre-order (node, left,
    // right). `right_turns` counts the right children on the path from the
    // root: a traversal holds that many pending left siblings when it reaches
    // this node, so expanding it needs right_turns + 2 stack entries. Refusing
    // here keeps the overflow a load error instead of a tick-time one.
    // Returns the node's index in `nodes`.
    std::uint32_t build(std::uint32_t first, std::uint32_t end, std::size_t right_turns) {
        const std::uint32_t index = static_cast<std::uint32_t>(nodes_.size());
        const std::uint32_t mid = place(first, end, right_turns);
        if (mid == end) return index;
        build(first, mid, right_turns);
        const std::uint32_t right = build(mid, end, right_turns + 1);
        nodes_[index].right = right;
        return index;
    }

    // Appends the node over order[first, end) and, unless it is a leaf
    // (then returns `end`), splits its range: returns where its right
    // child's range starts.
    std::uint32_t place(std::uint32_t first, std::uint32_t end, std::size_t right_turns) {
        CollisionBvhNode node;
        node.first = first;
        node.end = end;
        range_box(first, end, node.min, node.max);
        nodes_.push_back(node);
        if (end - first <= 4) {
            return end;
        }
        if (right_turns + 2 > kBvhStackCapacity) {
            throw std::runtime_error(kStackOverflow);
        }

        const double ex = static_cast<double>(node.max.x) - static_cast<double>(node.min.x);
        const double ey = static_cast<double>(node.max.y) - static_cast<double>(node.min.y);
        const double ez = static_cast<double>(node.max.z) - static_cast<double>(node.min.z);
        int axis;
        if (ex > ey) {
            axis = ex > ez ? 0 : 2;
        } else {
            axis = ey > ez ? 1 : 2;
        }
        const double split =
            (static_cast<double>(axis_of(node.min, axis)) + static_cast<double>(axis_of(node.max, axis))) / 2.0;

        std::uint32_t mid = axis == 0   ? partition<0>(first, end, split)
                            : axis == 1 ? partition<1>(first, end, split)
                                        : partition<2>(first, end, split);
        if (mid == first || mid == end) {
            mid = first + (end - first) / 2;
        }
        return mid;
    }

private:
    // The box over bounds[first, end): what growing boxes[first] by each
    // later box with std::min and std::max gives, four lanes at a time.
    // _mm_min_ps(b, a) is b < a ? b : a, which is std::min(a, b) (the first
    // of equal values, -0 and 0 alike), and _mm_max_ps(b, a) is b > a ? b :
    // a, which is std::max(a, b). The minimum is loaded from the box's first
    // float (lanes 0 to 2) and the maximum from its third (lanes 1 to 3), so
    // no load leaves the box.
    void range_box(std::uint32_t first, std::uint32_t end, Vec3f& lo_out, Vec3f& hi_out) const {
        static_assert(sizeof(TriangleBounds) == 24 && offsetof(TriangleBounds, max) == 12);
        const TriangleBounds* boxes = bvh_.bounds.data();
        __m128 lo = _mm_loadu_ps(&boxes[first].min.x);
        __m128 hi = _mm_loadu_ps(&boxes[first].min.z);
        for (std::uint32_t i = first + 1; i < end; ++i) {
            lo = _mm_min_ps(_mm_loadu_ps(&boxes[i].min.x), lo);
            hi = _mm_max_ps(_mm_loadu_ps(&boxes[i].min.z), hi);
        }
        alignas(16) float l[4];
        alignas(16) float h[4];
        _mm_store_ps(l, lo);
        _mm_store_ps(h, hi);
        lo_out = {l[0], l[1], l[2]};
        hi_out = {h[1], h[2], h[3]};
    }

    // Splits [first, end) at `split` on `Axis`: an entry below the split
    // stays, any other is swapped with the last unsorted one. One copy per
    // axis keeps the axis choice out of the loop. Returns where the back
    // half starts.
    template <int Axis>
    std::uint32_t partition(std::uint32_t first, std::uint32_t end, double split) {
        std::uint32_t* order = bvh_.order.data();
        TriangleBounds* bounds = bvh_.bounds.data();
        Vec3* centroids = centroids_.data();
        std::uint32_t front = first;
        std::uint32_t back = end;
        while (front < back) {
            const Vec3& c = centroids[front];
            const double value = Axis == 0 ? c.x : (Axis == 1 ? c.y : c.z);
            if (value < split) {
                ++front;
            } else {
                --back;
                std::swap(order[front], order[back]);
                std::swap(bounds[front], bounds[back]);
                std::swap(centroids[front], centroids[back]);
            }
        }
        return front;
    }

    CollisionBvh& bvh_;
    std::vector<CollisionBvhNode>& nodes_;
    std::vector<Vec3>& centroids_;
};

// The one traversal of the tree: depth first, right child first, with a
// fixed stack. `enter` tests a node's box; `leaf_node` visits an entered leaf
// and returns true to stop.
template <typename Enter, typename LeafNode>
bool traverse_leaves(const CollisionBvh& bvh, Enter&& enter, LeafNode&& leaf_node) {
    if (bvh.nodes.empty()) return false;
    std::uint32_t stack[kBvhStackCapacity];
    std::size_t size = 0;
    stack[size++] = 0;
    while (size > 0) {
        const std::uint32_t index = stack[size - 1];
        const CollisionBvhNode& node = bvh.nodes[index];
        if (!enter(node)) {
            --size;
            continue;
        }
        if (node.right == 0) {
            --size;
            if (leaf_node(node)) return true;
            continue;
        }
        stack[size - 1] = index + 1;
        // Unreachable for trees from build_collision_bvh, which refuses any
        // tree that could need more; kept for hand-assembled node lists.
        if (size >= kBvhStackCapacity) {
            throw std::runtime_error(kStackOverflow);
        }
        stack[size++] = node.right;
    }
    return false;
}

// traverse_leaves visiting each triangle of an entered leaf: `leaf` gets the
// triangle and its position in `order`, and returns true to stop.
template <typename Enter, typename Leaf>
bool traverse(const CollisionBvh& bvh, Enter&& enter, Leaf&& leaf) {
    return traverse_leaves(bvh, enter, [&](const CollisionBvhNode& node) {
        for (std::uint32_t i = node.first; i < node.end; ++i) {
            if (leaf(bvh.triangles[bvh.order[i]], i)) return true;
        }
        return false;
    });
}

// traverse_leaves for a pure node test `meets` (one whose answer depends on
// the node alone): both children of an entered node are tested at once, and
// only those that meet wait on the stack or are entered, so a refused child
// costs no stack round trip. Being pure, the tests give the same leaves in
// the same order (right child first) as traverse_leaves.
template <typename Meets, typename LeafNode>
bool traverse_met_leaves(const CollisionBvh& bvh, Meets&& meets, LeafNode&& leaf_node) {
    if (bvh.nodes.empty()) return false;
    const CollisionBvhNode* const base = bvh.nodes.data();
    if (!meets(base[0])) return false;
    std::uint32_t stack[kBvhStackCapacity];
    std::size_t size = 0;
    std::uint32_t index = 0;
    for (;;) {
        const CollisionBvhNode& node = base[index];
        if (node.right == 0) {
            if (leaf_node(node)) return true;
        } else {
            const bool right = meets(base[node.right]);
            const bool left = meets(base[index + 1]);
            if (right) {
                if (left) {
                    // Unreachable for trees from build_collision_bvh, whose
                    // pending left siblings always fit.
                    if (size >= kBvhStackCapacity) throw std::runtime_error(kStackOverflow);
                    stack[size++] = index + 1;
                }
                index = node.right;
                continue;
            }
            if (left) {
                index = index + 1;
                continue;
            }
        }
        if (size == 0) return false;
        index = stack[--size];
    }
}

}  // namespace

CollisionBvh build_collision_bvh(std::vector<CollisionTriangle> triangles) {
    CollisionBvh bvh;
    if (triangles.empty()) return bvh;
    if (triangles.size() > 2'147'483'647u) {
        throw std::invalid_argument("Collision BVH exceeds 32-bit index capacity");
    }
    const std::uint32_t count = static_cast<std::uint32_t>(triangles.size());
    bvh.triangles = std::move(triangles);
    bvh.order.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) bvh.order[i] = i;
    bvh.nodes.reserve(count / 2 + 1);

    std::vector<Vec3> centroids(count);
    bvh.bounds.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const CollisionTriangle& t = bvh.triangles[i];
        if (!finite(t.a) || !finite(t.b) || !finite(t.c)) {
            throw std::invalid_argument("Nonfinite collision triangle");
        }
        const Vec3 a = widen(t.a);
        const Vec3 b = widen(t.b);
        const Vec3 c = widen(t.c);
        centroids[i] = {(a.x + b.x + c.x) / 3.0, (a.y + b.y + c.y) / 3.0, (a.z + b.z + c.z) / 3.0};
        bvh.bounds[i] = triangle_bounds(t);
    }
    Builder builder(bvh, bvh.nodes, centroids);
    if (count < kParallelBuildTriangles) {
        builder.build(0, count, 0);
        bvh.columns = build_leaf_columns(bvh);
        return bvh;
    }
    // The root's two subtrees cover ranges of their own in `order`, `bounds`
    // and the centroids, so the right one is built on a thread of its own
    // into a list of its own, then placed after the left one with its child
    // indices moved by where it lands: the nodes pre-order gives, in its
    // order. Both sides raise the same error, so which one does is no matter.
    // One node per triangle is room for any tree whose leaves hold two
    // triangles or more on average, so neither list regrows (holding an old
    // copy beside the new) unless a tree needs more. Pages never touched
    // cost nothing. (Measured: reserving this before the boxes and
    // centroids above leaves a higher peak.)
    bvh.nodes.reserve(count);
    const std::uint32_t mid = builder.place(0, count, 0);
    // Reserved here, on this thread, so that it does not grow on the other
    // one, whose heap would keep the freed old copy.
    std::vector<CollisionBvhNode> right_nodes;
    right_nodes.reserve(count - mid);
    std::exception_ptr right_error;
    Builder right_builder(bvh, right_nodes, centroids);
    const auto build_right = [&]() noexcept {
        try {
            right_builder.build(mid, count, 1);
        } catch (...) {
            right_error = std::current_exception();
        }
    };
    {
        std::jthread worker;
        try {
            worker = std::jthread(build_right);
        } catch (const std::system_error&) {
            // No thread to be had: this one builds both sides.
        }
        builder.build(0, mid, 0);
        if (!worker.joinable()) build_right();
    }
    if (right_error) std::rethrow_exception(right_error);
    const auto offset = static_cast<std::uint32_t>(bvh.nodes.size());
    bvh.nodes[0].right = offset;
    bvh.nodes.reserve(bvh.nodes.size() + right_nodes.size());
    for (CollisionBvhNode node : right_nodes) {
        if (node.right != 0) node.right += offset;
        bvh.nodes.push_back(node);
    }
    bvh.columns = build_leaf_columns(bvh);
    return bvh;
}

std::size_t bvh_stack_need(const CollisionBvh& bvh) {
    if (bvh.nodes.empty()) return 0;
    // Walk the tree once, tracking pending left siblings as a traversal does.
    std::size_t need = 1;
    struct Item {
        std::uint32_t node;
        std::size_t right_turns;
    };
    std::vector<Item> work{{0, 0}};
    while (!work.empty()) {
        const Item item = work.back();
        work.pop_back();
        const CollisionBvhNode& node = bvh.nodes[item.node];
        if (node.right == 0) continue;
        need = std::max(need, item.right_turns + 2);
        work.push_back({item.node + 1, item.right_turns});
        work.push_back({node.right, item.right_turns + 1});
    }
    return need;
}

namespace {

// For each edge (a to b, b to c, c to a) of a triangle with nn > 1e-24, as the
// closest-points search computes them: fp and fq, n . (e x (end - edge start))
// for the segment's ends p and q (positive on the triangle's side of the
// edge), e . e and e . e nn.
struct EdgeSides {
    double fp[3];
    double fq[3];
    double length_squared[3];
    double scale[3];

    EdgeSides(const Vec3& p, const Vec3& q, const TriangleFrame& f) {
        const Vec3* edges[3][2] = {{&f.a, &f.b}, {&f.b, &f.c}, {&f.c, &f.a}};
        if (same_bits(p.x, q.x) && same_bits(p.z, q.z)) {
            // A vertical segment, as every capsule axis is: the ends' x and
            // z offsets from the edge's start are the same values, so every
            // product of them alone is the same for both ends. Each is worked
            // out once and both sums are taken in dot(cross(..), n)'s order.
            const Vec3& n = f.n;
            for (int k = 0; k < 3; ++k) {
                const Vec3& s = *edges[k][0];
                const Vec3 e = *edges[k][1] - s;
                const double vx = p.x - s.x;
                const double vz = p.z - s.z;
                const double yz = e.y * vz;
                const double middle = (e.z * vx - e.x * vz) * n.y;
                const double yx = e.y * vx;
                const double py = p.y - s.y;
                const double qy = q.y - s.y;
                fp[k] = ((yz - e.z * py) * n.x + middle) + (e.x * py - yx) * n.z;
                fq[k] = ((yz - e.z * qy) * n.x + middle) + (e.x * qy - yx) * n.z;
                length_squared[k] = dot(e, e);
                scale[k] = length_squared[k] * f.nn;
            }
            return;
        }
        for (int k = 0; k < 3; ++k) {
            const Vec3 e = *edges[k][1] - *edges[k][0];
            fp[k] = dot(cross(e, p - *edges[k][0]), f.n);
            fq[k] = dot(cross(e, q - *edges[k][0]), f.n);
            length_squared[k] = dot(e, e);
            scale[k] = length_squared[k] * f.nn;
        }
    }

private:
    static bool same_bits(double u, double v) {
        return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v);
    }
};

double ray_triangle(const Vec3& origin, const Vec3& direction, const TriangleFrame& f, double epsilon) {
    const Vec3 p = cross(direction, f.ac);
    const double det = dot(f.ab, p);
    if (det > -epsilon && det < epsilon) return -1.0;
    const Vec3 s = origin - f.a;
    const double u = dot(s, p) / det;
    if (u < 0.0 || u > 1.0) return -1.0;
    const Vec3 q = cross(s, f.ab);
    const double w = dot(direction, q) / det;
    if (w < 0.0 || u + w > 1.0) return -1.0;
    return dot(f.ac, q) / det;
}

// Does ray_triangle(origin, direction, f, epsilon) give a parameter in
// [0, 1]? That parameter goes to t. The answer is the conjunction of the ray
// test's pure refusals and the range test on its parameter, so they may be
// taken in any order: the parameter's first, as a capsule's axis over a
// floor (the usual miss) fails it and needs neither division for the
// barycentric coordinates.
bool segment_hits(const Vec3& origin, const Vec3& direction, const TriangleFrame& f, double epsilon, double& t) {
    const Vec3 p = cross(direction, f.ac);
    const double det = dot(f.ab, p);
    if (det > -epsilon && det < epsilon) return false;
    const Vec3 s = origin - f.a;
    const Vec3 q = cross(s, f.ab);
    t = dot(f.ac, q) / det;
    if (!(t >= 0.0 && t <= 1.0)) return false;
    const double u = dot(s, p) / det;
    if (u < 0.0 || u > 1.0) return false;
    const double w = dot(direction, q) / det;
    return !(w < 0.0 || u + w > 1.0);
}

Vec3 closest_point_in(const Vec3& p, const TriangleFrame& f);
SegmentTriangleClosest closest_after_miss(const Vec3& p, const Vec3& q, const Vec3& d, const TriangleFrame& f,
                                          const EdgeSides* sides, const Vec3* p_closest,
                                          const std::pair<double, double>* planes = nullptr);

}  // namespace

double intersect_ray_triangle(const Vec3& origin, const Vec3& direction, const CollisionTriangle& triangle,
                              double epsilon) {
    return ray_triangle(origin, direction, TriangleFrame(triangle), epsilon);
}

void CollisionBvh::cast_down(const Vec3& origin, double& best, double min_normal_y) const {
    const Vec3 down{0.0, -1.0, 0.0};
    traverse(
        *this,
        [&](const CollisionBvhNode& n) {
            return origin.x > n.min.x && origin.x < n.max.x && origin.z > n.min.z && origin.z < n.max.z &&
                   static_cast<double>(n.min.y) <= origin.y && origin.y - static_cast<double>(n.max.y) < best;
        },
        [&](const CollisionTriangle& t, std::uint32_t) {
            const double hit = intersect_ray_triangle(origin, down, t, 1e-12);
            if (hit > 1e-7 && hit < best) {
                const Vec3 a = widen(t.a);
                const Vec3 normal = cross(widen(t.b) - a, widen(t.c) - a);
                const double len = length(normal);
                if (len >= 1e-18 && std::abs(normal.y) / len >= min_normal_y) best = hit;
            }
            return false;
        });
}

bool CollisionBvh::collect_capsule_contacts(const CapsuleGather& gather) const {
    const CapsuleGatherBox gather_box(gather);
    const NodeBoxTest box(gather_box.lo, gather_box.hi);
    const bool with_bounds = bounds.size() == order.size();
    const CapsuleTriangleTest test(gather);
    // The walk enters the leaves that meet the gather box (their ancestors'
    // boxes hold theirs), in the order the column lists them, and the
    // triangles a column leaves out of a leaf lie clear of its window, past
    // the triangle test's reach box that the window holds: its box test
    // refuses them. The column gives the walk's contacts, in its order.
    LeafColumns::Cell cell;
    const Vec3 reach_lo = test.reach_lo();
    const Vec3 reach_hi = test.reach_hi();
    if (columns.cell_holding(reach_lo.x, reach_hi.x, reach_lo.z, reach_hi.z, cell)) {
        for (const ColumnLeaf* leaf = cell.begin; leaf != cell.end; ++leaf) {
            if (!box.meets(nodes[leaf->node])) continue;
            for (std::uint32_t e = leaf->first; e < leaf[1].first; ++e) {
                const std::uint32_t i = cell.triangles[e];
                if (test.contact(triangles[order[i]], bounds[i])) return true;
            }
        }
        return false;
    }
    return traverse_met_leaves(
        *this, [&](const CollisionBvhNode& n) { return box.meets(n); },
        [&](const CollisionBvhNode& node) {
            for (std::uint32_t i = node.first; i < node.end; ++i) {
                const CollisionTriangle& t = triangles[order[i]];
                if (with_bounds ? test.contact(t, bounds[i]) : capsule_triangle_contact(gather, t)) return true;
            }
            return false;
        });
}

bool CollisionBvh::collect_box_triangles(const Vec3& lo, const Vec3& hi, BoxCandidate* out, std::size_t capacity,
                                         std::size_t& count) const {
    const bool with_bounds = bounds.size() == order.size();
    const NodeBoxTest box(lo, hi);
    return !traverse_met_leaves(
        *this, [&](const CollisionBvhNode& n) { return box.meets(n); },
        [&](const CollisionBvhNode& node) {
            for (std::uint32_t i = node.first; i < node.end; ++i) {
                if (count >= capacity) return true;
                out[count++] = {&triangles[order[i]], &node, with_bounds ? &bounds[i] : nullptr};
            }
            return false;
        });
}

bool CollisionBvh::collect_box_leaves(const Vec3& lo, const Vec3& hi, const CollisionBvhNode** out,
                                      std::size_t capacity, std::size_t& count) const {
    // traverse_met_leaves written out: the move lists its leaves through
    // this on every step, and the template's form measured slower here.
    if (nodes.empty()) return true;
    const NodeBoxTest box(lo, hi);
    const CollisionBvhNode* const base = nodes.data();
    if (!box.meets(base[0])) return true;
    std::uint32_t stack[kBvhStackCapacity];
    std::size_t size = 0;
    std::uint32_t index = 0;
    for (;;) {
        const CollisionBvhNode& node = base[index];
        if (node.right == 0) {
            if (count >= capacity) return false;
            out[count++] = &node;
        } else {
            const bool right = box.meets(base[node.right]);
            const bool left = box.meets(base[index + 1]);
            if (right) {
                if (left) {
                    // Unreachable for trees from build_collision_bvh, whose
                    // pending left siblings always fit.
                    if (size >= kBvhStackCapacity) throw std::runtime_error(kStackOverflow);
                    stack[size++] = index + 1;
                }
                index = node.right;
                continue;
            }
            if (left) {
                index = index + 1;
                continue;
            }
        }
        if (size == 0) return true;
        index = stack[--size];
    }
}

namespace {

Vec3 closest_point_in(const Vec3& p, const TriangleFrame& f) {
    const Vec3& a = f.a;
    const Vec3& b = f.b;
    const Vec3& c = f.c;
    const Vec3& ab = f.ab;
    const Vec3& ac = f.ac;
    const Vec3 ap = p - a;
    const double d1 = dot(ab, ap);
    const double d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;
    const Vec3 bp = p - b;
    const double d3 = dot(ab, bp);
    const double d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return a + ab * (d1 / (d1 - d3));
    const Vec3 cp = p - c;
    const double d5 = dot(ab, cp);
    const double d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + ac * (d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && d4 - d3 >= 0.0 && d5 - d6 >= 0.0) {
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }
    const double sum = va + vb + vc;
    return a + ab * (vb / sum) + ac * (vc / sum);
}

}  // namespace

Vec3 closest_point_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    return closest_point_in(p, TriangleFrame(a, b, c));
}

std::pair<double, double> closest_segment_segment(const Vec3& p1, const Vec3& d1, const Vec3& p2, const Vec3& d2) {
    const auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    const double k11 = dot(d1, d1);
    const double k22 = dot(d2, d2);
    const Vec3 r = p1 - p2;
    const double f = dot(d2, r);
    if (k11 <= 1e-12) {
        return {0.0, k22 <= 1e-12 ? 0.0 : clamp01(f / k22)};
    }
    const double g = dot(d1, r);
    if (k22 <= 1e-12) {
        return {clamp01(-g / k11), 0.0};
    }
    const double k12 = dot(d1, d2);
    const double denom = k11 * k22 - k12 * k12;
    double s = denom != 0.0 ? clamp01((k12 * f - g * k22) / denom) : 0.0;
    double t = (k12 * s + f) / k22;
    if (t < 0.0) {
        t = 0.0;
        s = clamp01(-g / k11);
    } else if (t > 1.0) {
        t = 1.0;
        s = clamp01((k12 - g) / k11);
    }
    return {s, t};
}

namespace {

// closest_segment_triangle once the segment p..q (d = q - p) is known to miss
// the triangle; `sides`, `p_closest` and `planes`, when given, hold the edge
// values, the closest point to p and the ends' plane values (dot(p - a, n),
// dot(q - a, n)) it would compute.
SegmentTriangleClosest closest_after_miss(const Vec3& p, const Vec3& q, const Vec3& d, const TriangleFrame& f,
                                          const EdgeSides* sides, const Vec3* p_closest,
                                          const std::pair<double, double>* planes) {
    const Vec3& a = f.a;
    const Vec3& b = f.b;
    const Vec3& c = f.c;
    SegmentTriangleClosest best;
    best.on_triangle = p_closest != nullptr ? *p_closest : closest_point_in(p, f);
    best.on_segment = p;
    best.distance_squared = length_squared(p - best.on_triangle);
    const auto consider = [&best](const Vec3& on_triangle, const Vec3& on_segment) {
        const double d2 = length_squared(on_segment - on_triangle);
        if (d2 < best.distance_squared) best = {on_triangle, on_segment, d2};
    };

    // A later candidate only replaces the best when strictly nearer, so one
    // that provably cannot be nearer may be skipped without changing any
    // result. The bounds below are true lower bounds on the candidate's
    // distance; the margins (1e-9 relative, 1e-12 absolute, against rounding
    // errors near 1e-15) keep every skip clear of a rounding tie. They spare
    // most of the work for the usual case of a capsule above a floor.
    const Vec3& n = f.n;
    const double nn = f.nn;
    const bool bounded = nn > 1e-24;
    const double dp = planes != nullptr ? planes->first : dot(p - a, n);
    const double dq = planes != nullptr ? planes->second : dot(q - a, n);
    const auto beaten = [&best](double lower_bound_squared) {
        return lower_bound_squared > best.distance_squared * (1.0 + 1e-9) + 1e-12;
    };

    // Q is at least its distance to the plane away from the triangle.
    if (!bounded || !beaten(dq * dq / nn)) {
        consider(closest_point_in(q, f), q);
    }

    // When both ends lie on one side of the plane and project inside the
    // triangle, the whole segment does: every point of an edge is then at
    // least the nearer end's plane distance away vertically and the
    // projection's distance to that edge sideways.
    const Vec3* edges[3][2] = {{&a, &b}, {&b, &c}, {&c, &a}};
    if (bounded && ((dp > 0.0 && dq > 0.0) || (dp < 0.0 && dq < 0.0))) {
        double inside_squared = 1e300;
        for (int k = 0; k < 3; ++k) {
            double fp = 0.0;
            double fq = 0.0;
            double scale = 0.0;
            if (sides != nullptr) {
                fp = sides->fp[k];
                fq = sides->fq[k];
                scale = sides->scale[k];
            } else {
                const Vec3 e = *edges[k][1] - *edges[k][0];
                fp = dot(cross(e, p - *edges[k][0]), n);
                fq = dot(cross(e, q - *edges[k][0]), n);
                scale = dot(e, e) * nn;
            }
            if (!(fp > 0.0 && fq > 0.0 && scale > 0.0)) {
                inside_squared = -1.0;
                break;
            }
            inside_squared = std::min(inside_squared, std::min(fp * fp, fq * fq) / scale);
        }
        const double plane_squared = std::min(dp * dp, dq * dq) / nn;
        if (inside_squared > 0.0 && beaten(plane_squared + inside_squared)) {
            return best;
        }
    }
    // An edge's candidate pair lies in the edge's box and the segment's box,
    // so it is at least the boxes' separation apart: the far edges of a floor
    // triangle the capsule stands over are skipped by that.
    const auto gap = [](double e0, double e1, double s0, double s1) {
        return std::max(0.0, std::max(std::min(e0, e1) - std::max(s0, s1), std::min(s0, s1) - std::max(e0, e1)));
    };
    for (const auto& edge : edges) {
        const Vec3& from = *edge[0];
        const Vec3& to = *edge[1];
        const double gx = gap(from.x, to.x, p.x, q.x);
        const double gy = gap(from.y, to.y, p.y, q.y);
        const double gz = gap(from.z, to.z, p.z, q.z);
        if (beaten(gx * gx + gy * gy + gz * gz)) continue;
        const Vec3 e = to - from;
        const auto [s, u] = closest_segment_segment(p, d, from, e);
        consider(from + e * u, p + d * s);
    }
    return best;
}

}  // namespace

SegmentTriangleClosest closest_segment_triangle(const Vec3& p, const Vec3& q, const CollisionTriangle& triangle) {
    const TriangleFrame f(triangle);
    const Vec3 d = q - p;
    const double t = ray_triangle(p, d, f, 1e-14);
    if (t >= 0.0 && t <= 1.0) {
        const Vec3 x = p + d * t;
        return {x, x, 0.0};
    }
    return closest_after_miss(p, q, d, f, nullptr, nullptr);
}

TriangleBounds triangle_bounds(const CollisionTriangle& t) {
    const auto lo = [](float p, float q, float s) { return std::min(p, std::min(q, s)); };
    const auto hi = [](float p, float q, float s) { return std::max(p, std::max(q, s)); };
    return {{lo(t.a.x, t.b.x, t.c.x), lo(t.a.y, t.b.y, t.c.y), lo(t.a.z, t.b.z, t.c.z)},
            {hi(t.a.x, t.b.x, t.c.x), hi(t.a.y, t.b.y, t.c.y), hi(t.a.z, t.b.z, t.c.z)}};
}

namespace {

bool box_may_touch(const CapsuleGather& gather, const TriangleBounds& box) {
    return CapsuleTriangleTest(gather).may_touch(box);
}

bool contact_within_frame(const CapsuleGather& gather, const TriangleFrame& f);

bool contact_within_box(const CapsuleGather& gather, const CollisionTriangle& triangle) {
    return contact_within_frame(gather, TriangleFrame(triangle));
}

}  // namespace

bool capsule_box_may_touch(const CapsuleGather& gather, const CollisionTriangle& triangle) {
    return box_may_touch(gather, triangle_bounds(triangle));
}

bool capsule_box_may_touch(const CapsuleGather& gather, const TriangleBounds& bounds) {
    return box_may_touch(gather, bounds);
}

bool capsule_triangle_contact(const CapsuleGather& gather, const CollisionTriangle& triangle,
                              const TriangleBounds& bounds) {
    return box_may_touch(gather, bounds) && contact_within_box(gather, triangle);
}

bool capsule_triangle_contact(const CapsuleGather& gather, const CollisionTriangle& triangle) {
    return capsule_box_may_touch(gather, triangle) && contact_within_box(gather, triangle);
}

bool capsule_contact_past_box(const CapsuleGather& gather, const CollisionTriangle& triangle) {
    return contact_within_box(gather, triangle);
}

bool capsule_contact_past_box(const CapsuleGather& gather, const TriangleFrame& frame) {
    return contact_within_frame(gather, frame);
}

namespace {

// The contact test past the box test.
// True when the segment (whose ends lie d_low and d_high along the normal
// from the plane, in units of |n|) is farther than r from a well-shaped
// triangle because both its ends lie beyond one edge: every point of the
// triangle is then at least the ends' smaller distance beyond that edge
// sideways, and, when both ends lie on one side of the plane, the smaller of
// their plane distances away along the normal as well. The margins (1e-7
// relative, 1e-10 absolute) lie far above the search's rounding, which the
// shape limit (every angle's sine above 1e-3) keeps at the size of its
// inputs' rounding. On open floor this is the common case: the cells beside
// the one a capsule stands on pass the box test, but the capsule is clear of
// them.
bool clear_of_an_edge(const TriangleFrame& f, const EdgeSides& sides, double d_low, double d_high, double r) {
    // Only an edge that both ends lie beyond can answer; with none (an axis
    // over the triangle) the answer is no, whatever the shape.
    bool beyond = false;
    for (int k = 0; k < 3; ++k) {
        beyond = beyond || (sides.fp[k] < 0.0 && sides.fq[k] < 0.0 && sides.scale[k] > 0.0);
    }
    if (!beyond) return false;
    // The edges' squares as the sides have them: b - a is ab, c - b the
    // edge from b, and a - c, ac's negation, squares to the same bits.
    const double ab2 = sides.length_squared[0];
    const double ac2 = sides.length_squared[2];
    const double bc2 = sides.length_squared[1];
    constexpr double kShape = 1e-6;
    if (!(f.nn >= kShape * ab2 * ac2 && f.nn >= kShape * ab2 * bc2 && f.nn >= kShape * ac2 * bc2)) return false;
    const double reach = r * r * (1.0 + 1e-7) + 1e-10;
    const bool one_side = (d_low > 0.0 && d_high > 0.0) || (d_low < 0.0 && d_high < 0.0);
    const double plane_squared = one_side ? std::min(d_low * d_low, d_high * d_high) / f.nn : 0.0;
    for (int k = 0; k < 3; ++k) {
        if (sides.fp[k] < 0.0 && sides.fq[k] < 0.0 && sides.scale[k] > 0.0 &&
            plane_squared + std::min(sides.fp[k] * sides.fp[k], sides.fq[k] * sides.fq[k]) / sides.scale[k] > reach) {
            return true;
        }
    }
    return false;
}

bool contact_within_frame(const CapsuleGather& gather, const TriangleFrame& f) {
    const double r = gather.radius;
    const Vec3& a = f.a;
    const Vec3& n = f.n;
    const double nn = f.nn;
    double d_low = 0.0;
    double d_high = 0.0;
    if (nn > 1e-24) {
        // Both axis ends clearly on one side of the plane: no contact.
        d_low = dot(gather.lower - a, n);
        d_high = dot(gather.upper - a, n);
        const double limit = (r + 1e-6) * (r + 1e-6) * nn;
        if (((d_low > 0.0 && d_high > 0.0) || (d_low < 0.0 && d_high < 0.0)) && d_low * d_low > limit &&
            d_high * d_high > limit) {
            return false;
        }
        if (gather.contacts == nullptr) {
            // An overlap test only needs the answer. An axis end that projects
            // into the triangle and lies clearly closer than r to its plane
            // touches it: the full search starts from that end's own closest
            // point, which is no farther than its projection, so it would
            // find d < r too.
            const Vec3& b = f.b;
            const Vec3& c = f.c;
            const double touching = (r * r * (1.0 - 1e-9) - 1e-12) * nn;
            for (const auto& [end, plane] : {std::pair{gather.lower, d_low}, std::pair{gather.upper, d_high}}) {
                if (plane * plane < touching && dot(cross(b - a, end - a), n) >= 0.0 &&
                    dot(cross(c - b, end - b), n) >= 0.0 && dot(cross(a - c, end - c), n) >= 0.0) {
                    return true;
                }
            }
        }
    }
    // closest_segment_triangle(lower, upper, triangle), sharing the frame.
    const Vec3& p = gather.lower;
    const Vec3& q = gather.upper;
    const Vec3 axis = q - p;
    double t = 0.0;
    SegmentTriangleClosest closest;
    if (segment_hits(p, axis, f, 1e-14, t)) {
        const Vec3 x = p + axis * t;
        closest = {x, x, 0.0};
    } else {
        // The search's result is at most its first candidate, lower's own
        // closest point: an overlap test that finds that one within r is done.
        Vec3 first;
        const Vec3* known = nullptr;
        if (gather.contacts == nullptr) {
            first = closest_point_in(p, f);
            if (length_squared(p - first) < r * r) return true;
            known = &first;
        }
        if (nn > 1e-24) {
            const EdgeSides sides(p, q, f);
            if (clear_of_an_edge(f, sides, d_low, d_high, r)) return false;
            // d_low and d_high are dot(p - a, n) and dot(q - a, n).
            const std::pair<double, double> planes{d_low, d_high};
            closest = closest_after_miss(p, q, axis, f, &sides, known, &planes);
        } else {
            closest = closest_after_miss(p, q, axis, f, nullptr, known);
        }
    }
    if (closest.distance_squared >= r * r) return false;
    if (gather.contacts == nullptr) return true;
    // A caller may hand in a count that is already at capacity: never store
    // past the array.
    if (*gather.count >= kMaxCapsuleContacts) return true;

    const double d = std::sqrt(closest.distance_squared);
    const double g = nn > 0.0 ? std::sqrt(nn) : 1.0;
    CapsuleContact contact;
    if (d > 1e-9) {
        contact.normal = (closest.on_segment - closest.on_triangle) / d;
        contact.depth = r - d;
    } else {
        contact.normal = n / g;
        contact.depth = r;
    }
    contact.slope = std::abs(n.y) / g;
    const double hx = gather.center.x - closest.on_triangle.x;
    const double hz = gather.center.z - closest.on_triangle.z;
    contact.horizontal_distance = std::sqrt(hx * hx + hz * hz);
    contact.at_bottom = closest.on_segment.y - gather.lower.y <= 1e-6 ? 1 : 0;
    gather.contacts[*gather.count] = contact;
    *gather.count += 1;
    return *gather.count >= kMaxCapsuleContacts;
}

}  // namespace

}  // namespace qz::sim
