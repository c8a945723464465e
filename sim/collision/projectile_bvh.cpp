#include "sim/collision/projectile_bvh.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

std::optional<ProjectileHit> intersect_projectile_triangle(const Vec3& origin,
                                                           const Vec3& direction,
                                                           double max_distance,
                                                           const ProjectileTriangle& triangle,
                                                           std::uint32_t triangle_index) {
    const Vec3 a = widen(triangle.a);
    const Vec3 e1 = widen(triangle.b) - a;
    const Vec3 e2 = widen(triangle.c) - a;
    const Vec3 p = cross(direction, e2);
    const double det = dot(e1, p);
    if (std::fabs(det) < 1e-12) return std::nullopt;
    const double inv = 1.0 / det;
    const Vec3 s = origin - a;
    const double u = dot(s, p) * inv;
    if (u < 0.0 || u > 1.0) return std::nullopt;
    const Vec3 q = cross(s, e1);
    const double v = dot(direction, q) * inv;
    if (v < 0.0 || u + v > 1.0) return std::nullopt;
    const double t = dot(e2, q) * inv;
    if (t <= kMinDistance || t >= max_distance) return std::nullopt;

    ProjectileHit hit;
    hit.distance = t;
    hit.surface_class = triangle.surface_class;
    hit.front_face = det > 0.0 ? 1 : 0;
    hit.triangle = triangle_index;
    const Vec3 n = cross(e1, e2);
    hit.normal = n / length(n);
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
    if (nodes.empty()) return;
    walk_projectile_bvh(*this, origin, direction, max_distance, [&](std::uint32_t tri) {
        if (auto hit = intersect_projectile_triangle(origin, direction, max_distance,
                                                     triangles[tri], tri)) {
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
    std::optional<ProjectileSurfaceHit> best;
    double limit = max_distance;
    walk_projectile_bvh(*this, origin, direction, limit, [&](std::uint32_t tri) {
        const ProjectileTriangle& t = triangles[tri];
        if (t.in_projectile_set != 0) return false;
        if (auto hit = intersect_projectile_triangle(origin, direction, limit, t, tri)) {
            best = ProjectileSurfaceHit{hit->distance, hit->normal, t.surface_id};
            limit = hit->distance;
        }
        return false;
    });
    return best;
}

bool ProjectileBvh::segment_clear(const Vec3& from, const Vec3& to, double margin) const {
    const Vec3 d = to - from;
    const double len = length(d);
    const double limit = len - margin;
    if (limit <= 0.0 || nodes.empty()) return true;
    const Vec3 direction = d / len;
    bool clear = true;
    walk_projectile_bvh(*this, from, direction, limit, [&](std::uint32_t tri) {
        const ProjectileTriangle& t = triangles[tri];
        if (t.in_projectile_set != 0) return false;
        if (intersect_projectile_triangle(from, direction, limit, t, tri)) {
            clear = false;
            return true;
        }
        return false;
    });
    return clear;
}

bool ProjectileBvh::hits_class_above(const Vec3& origin, const Vec3& direction, double max_distance,
                                     std::uint8_t surface_class) const {
    if (nodes.empty()) return false;
    bool found = false;
    walk_projectile_bvh(*this, origin, direction, max_distance, [&](std::uint32_t tri) {
        const ProjectileTriangle& t = triangles[tri];
        if (t.surface_class <= surface_class) return false;
        found = intersect_projectile_triangle(origin, direction, max_distance, t, tri).has_value();
        return found;
    });
    return found;
}

}  // namespace qz::sim
