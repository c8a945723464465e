#pragma once
// The capsule contact test past its box test as it stood before the edge
// sides of a vertical axis shared their axis terms: the frame's plane test,
// the overlap early outs, the ray test, the edge sides, the clear-of-an-edge
// refusal and the closest-points search, word for word. The tests check the
// contact test against it bit for bit.

#include <algorithm>
#include <cmath>
#include <utility>

#include "sim/collision/collision_bvh.h"

namespace qz::sim::reference {

struct EdgeSides {
    double fp[3];
    double fq[3];
    double scale[3];

    EdgeSides(const Vec3& p, const Vec3& q, const TriangleFrame& f) {
        const Vec3* edges[3][2] = {{&f.a, &f.b}, {&f.b, &f.c}, {&f.c, &f.a}};
        for (int k = 0; k < 3; ++k) {
            const Vec3 e = *edges[k][1] - *edges[k][0];
            fp[k] = dot(cross(e, p - *edges[k][0]), f.n);
            fq[k] = dot(cross(e, q - *edges[k][0]), f.n);
            scale[k] = dot(e, e) * f.nn;
        }
    }
};

inline double ray_triangle(const Vec3& origin, const Vec3& direction, const TriangleFrame& f, double epsilon) {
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

inline Vec3 closest_point_in(const Vec3& p, const TriangleFrame& f) {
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

inline SegmentTriangleClosest closest_after_miss(const Vec3& p, const Vec3& q, const Vec3& d, const TriangleFrame& f,
                                                 const EdgeSides* sides, const Vec3* p_closest) {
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
    const double dp = dot(p - a, n);
    const double dq = dot(q - a, n);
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

inline bool clear_of_an_edge(const TriangleFrame& f, const EdgeSides& sides, double d_low, double d_high, double r) {
    const double ab2 = dot(f.ab, f.ab);
    const double ac2 = dot(f.ac, f.ac);
    const Vec3 bc = f.c - f.b;
    const double bc2 = dot(bc, bc);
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

inline bool contact_within_frame(const CapsuleGather& gather, const TriangleFrame& f) {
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
    const double t = ray_triangle(p, axis, f, 1e-14);
    SegmentTriangleClosest closest;
    if (t >= 0.0 && t <= 1.0) {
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
            closest = closest_after_miss(p, q, axis, f, &sides, known);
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

}  // namespace qz::sim::reference
