// The packed walk against the walk over `nodes` as first written
// (projectile_bvh_reference.h) and the packed walk as it was before
// (projectile_bvh_any_reference.h): the same triangles in the same order
// under every kind of limit, and every query's answer bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sim/abilities/first_ray_hit.h"
#include "sim/collision/projectile_bvh.h"
#include "tests/sim/collision/projectile_bvh_any_reference.h"
#include "tests/sim/collision/projectile_bvh_reference.h"

namespace qz::sim {
namespace {

ProjectileTriangle tri(Vec3f a, Vec3f b, Vec3f c, std::uint8_t cls = 5, std::uint8_t set = 0, std::uint8_t id = 0) {
    return ProjectileTriangle{a, b, c, cls, set, id};
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_bits(const Vec3& a, const Vec3& b) { return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z); }

bool same_hit(const ProjectileHit& a, const ProjectileHit& b) {
    return same_bits(a.distance, b.distance) && a.surface_class == b.surface_class && a.front_face == b.front_face &&
           a.triangle == b.triangle && same_bits(a.normal, b.normal);
}

// A soup with what makes box and triangle tests meet their edges: small
// random triangles, axis-aligned quads on whole coordinates (faces in box
// planes), coincident copies (equal distances), degenerate triangles, large
// thin slivers, and a few far-off and huge ones.
std::vector<ProjectileTriangle> adversarial_soup(std::mt19937& rng, int count) {
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
    std::uniform_real_distribution<float> size(-1.5f, 1.5f);
    std::uniform_int_distribution<int> cls(0, 7);
    std::uniform_int_distribution<int> flag(0, 3);
    std::vector<ProjectileTriangle> soup;
    for (int i = 0; i < count; ++i) {
        const Vec3f a{pos(rng), pos(rng), pos(rng)};
        const auto near = [&] { return Vec3f{a.x + size(rng), a.y + size(rng), a.z + size(rng)}; };
        soup.push_back(tri(a, near(), near(), static_cast<std::uint8_t>(cls(rng)), flag(rng) == 0 ? 1 : 0,
                           static_cast<std::uint8_t>(i % 30)));
    }
    for (int i = 0; i < count / 6; ++i) {
        const float x = std::round(pos(rng));
        const float y = std::round(pos(rng));
        const float z = std::round(pos(rng));
        soup.push_back(tri({x, y, z}, {x + 2, y, z}, {x, y + 2, z}, 4, 0, 7));
        soup.push_back(tri({x + 2, y, z}, {x + 2, y + 2, z}, {x, y + 2, z}, 3, 0, 8));
        soup.push_back(tri({x, y, z}, {x, y, z + 2}, {x, y + 2, z}, 6, 0, 9));
        soup.push_back(tri({x, y, z}, {x + 2, y, z}, {x, y, z + 2}, 2, 1, 10));
    }
    for (int i = 0; i < count / 10; ++i) soup.push_back(soup[static_cast<std::size_t>(i) * 5]);
    for (int i = 0; i < count / 20; ++i) {
        const Vec3f a{pos(rng), pos(rng), pos(rng)};
        soup.push_back(tri(a, a, a));                                   // a point
        soup.push_back(tri(a, {a.x + 1, a.y, a.z}, {a.x + 2, a.y, a.z}));  // a line
        soup.push_back(tri(a, {a.x + 9, a.y + 1e-6f, a.z}, {a.x, a.y, a.z + 1e-6f}));  // a sliver
    }
    soup.push_back(tri({-1e6f, -1, -1e6f}, {1e6f, -1, -1e6f}, {0, -1, 1e6f}, 7, 0, 26));
    soup.push_back(tri({3e4f, 2e4f, 1e4f}, {3e4f, 2e4f + 1, 1e4f}, {3e4f + 1, 2e4f, 1e4f}));
    return soup;
}

// Rays of every awkward kind: axis-parallel from whole coordinates (on box
// faces), with one or two zero components (some -0.0), unnormalised, tiny and
// huge components, components small enough for their reciprocal to
// overflow, non-finite origins or directions; limits of every size.
struct TestRay {
    Vec3 origin;
    Vec3 direction;
    double max_distance;
};

std::vector<TestRay> adversarial_rays(std::mt19937& rng, int count) {
    std::uniform_real_distribution<double> pos(-12.0, 12.0);
    std::normal_distribution<double> n(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 14);
    std::uniform_real_distribution<double> range(0.0, 40.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<TestRay> rays;
    for (int i = 0; i < count; ++i) {
        Vec3 o{pos(rng), pos(rng), pos(rng)};
        Vec3 d{n(rng), n(rng), n(rng)};
        switch (kind(rng)) {
            case 0:  // axis-parallel from a whole point
            case 1: {
                o = {std::round(o.x), std::round(o.y), std::round(o.z)};
                const int axis = i % 3;
                const double s = i % 2 == 0 ? 1.0 : -1.0;
                d = {axis == 0 ? s : 0.0, axis == 1 ? s : 0.0, axis == 2 ? s : 0.0};
                break;
            }
            case 2:  // one zero component, from a whole point
                o = {std::round(o.x), std::round(o.y), o.z};
                d.x = i % 2 == 0 ? 0.0 : -0.0;
                break;
            case 3:
                d.y = 0.0;
                d.z = -0.0;
                break;
            case 4:  // tiny and huge components
                d.x *= 1e-300;
                break;
            case 5:
                d = d * 1e200;
                break;
            case 6:  // a reciprocal that overflows
                d.y = i % 2 == 0 ? 5e-324 : -4e-310;
                break;
            case 7:  // non-finite origins and directions
                o.x = i % 2 == 0 ? inf : nan;
                break;
            case 8:
                d.z = i % 2 == 0 ? nan : inf;
                break;
            case 9:  // all zero
                d = {0.0, 0.0, 0.0};
                break;
            case 10:  // an origin of NaN meets every box
                o = {nan, nan, nan};
                break;
            case 11:  // infinite components: a reciprocal of zero on an axis that is not zero
                d = i % 3 == 0 ? Vec3{inf, -inf, inf} : i % 3 == 1 ? Vec3{-inf, 0.0, 0.0} : Vec3{inf, d.y, -inf};
                break;
            default:
                break;
        }
        double max = range(rng);
        if (i % 7 == 0) max = inf;
        if (i % 29 == 0) max = 1e-8;
        if (i % 31 == 0) max = -1.0;
        rays.push_back({o, d, max});
    }
    return rays;
}

// The triangles a walk visits in order, while the visitor changes the limit
// as `lower` says after each one (never raising it).
template <typename Walk, typename Lower>
std::vector<std::uint32_t> visits(Walk&& walk, double start, Lower&& lower) {
    std::vector<std::uint32_t> seen;
    double limit = start;
    walk(limit, [&](std::uint32_t tri) {
        seen.push_back(tri);
        limit = std::min(limit, lower(tri, limit));
        return seen.size() >= 100000;
    });
    return seen;
}

void expect_same_as_reference(const ProjectileBvh& bvh, const std::vector<TestRay>& rays) {
    ASSERT_FALSE(bvh.packed.words.empty());
    std::vector<ProjectileHit> got;
    std::vector<ProjectileHit> expected;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const TestRay& r = rays[i];
        const auto packed_walk = [&](double& limit, auto&& visit) {
            walk_projectile_bvh(bvh, r.origin, r.direction, limit, visit);
        };
        const auto reference_walk = [&](double& limit, auto&& visit) {
            reference::walk(bvh, r.origin, r.direction, limit, visit);
        };
        // A fixed limit, a limit lowered to every hit (closest_hit's way),
        // and one lowered in steps unrelated to the geometry.
        const auto fixed = [](std::uint32_t, double limit) { return limit; };
        const auto to_hits = [&](std::uint32_t tri, double limit) {
            const auto hit = intersect_projectile_triangle(r.origin, r.direction, limit, bvh.triangles[tri], tri);
            return hit ? hit->distance : limit;
        };
        const auto steps = [](std::uint32_t tri, double limit) { return tri % 3 == 0 ? limit * 0.75 : limit; };
        const std::vector<std::uint32_t> seen = visits(reference_walk, r.max_distance, fixed);
        ASSERT_EQ(visits(packed_walk, r.max_distance, fixed), seen) << i;
        // An early-out query finds a wanted triangle exactly when the walk
        // with that fixed limit meets one, whatever order it takes them in.
        for (const std::uint32_t modulus : {1u, 3u, 7u, 1000003u}) {
            const auto wanted = [&](std::uint32_t tri) { return (tri * 2654435761u) % modulus == 0; };
            const bool expected = std::any_of(seen.begin(), seen.end(), wanted);
            EXPECT_EQ(any_projectile_triangle(bvh, r.origin, r.direction, r.max_distance,
                                              [&](std::uint32_t tri, const ProjectileTriangle& t) {
                                                  EXPECT_TRUE(t.a == bvh.triangles[tri].a);
                                                  return wanted(tri);
                                              }),
                      expected)
                << i << " " << modulus;
            EXPECT_EQ(any_reference::any_projectile_triangle(
                          bvh, r.origin, r.direction, r.max_distance,
                          [&](std::uint32_t tri, const ProjectileTriangle&) { return wanted(tri); }),
                      expected)
                << i << " " << modulus;
        }
        ASSERT_EQ(visits(packed_walk, r.max_distance, to_hits), visits(reference_walk, r.max_distance, to_hits)) << i;
        ASSERT_EQ(visits(packed_walk, r.max_distance, steps), visits(reference_walk, r.max_distance, steps)) << i;
        // The packed walk as it was before its lanes were tested by their near and far corners.
        const auto previous_walk = [&](double& limit, auto&& visit) {
            any_reference::walk_triangles(bvh, r.origin, r.direction, limit,
                                          [&](const ProjectileTriangle&, const std::uint32_t& tri) { return visit(tri); });
        };
        ASSERT_EQ(visits(previous_walk, r.max_distance, fixed), seen) << i;
        ASSERT_EQ(visits(previous_walk, r.max_distance, to_hits), visits(packed_walk, r.max_distance, to_hits)) << i;

        const auto closest = bvh.closest_hit(r.origin, r.direction, r.max_distance);
        const auto closest_expected = reference::closest_hit(bvh, r.origin, r.direction, r.max_distance);
        ASSERT_EQ(closest.has_value(), closest_expected.has_value()) << i;
        if (closest) {
            EXPECT_TRUE(same_bits(closest->distance, closest_expected->distance)) << i;
            EXPECT_TRUE(same_bits(closest->normal, closest_expected->normal)) << i;
            EXPECT_EQ(closest->surface_id, closest_expected->surface_id) << i;
        }

        bvh.ray_hits_into(r.origin, r.direction, r.max_distance, got);
        reference::ray_hits_into(bvh, r.origin, r.direction, r.max_distance, expected);
        ASSERT_EQ(got.size(), expected.size()) << i;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_hit(got[k], expected[k])) << i << " " << k;

        const auto first = first_ray_hit(bvh, r.origin, r.direction, r.max_distance);
        const auto first_expected = reference::first_ray_hit(bvh, r.origin, r.direction, r.max_distance);
        ASSERT_EQ(first.has_value(), first_expected.has_value()) << i;
        if (first) {
            EXPECT_TRUE(same_hit(*first, *first_expected)) << i;
        }

        // A sight line's question: some hit of the reference's list above a class.
        for (const std::uint8_t bound : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{7}}) {
            const bool above = std::any_of(expected.begin(), expected.end(), [&](const ProjectileHit& h) {
                return bvh.triangles[h.triangle].surface_class > bound;
            });
            EXPECT_EQ(bvh.hits_class_above(r.origin, r.direction, r.max_distance, bound), above) << i << " " << int{bound};
            EXPECT_EQ(any_reference::hits_class_above(bvh, r.origin, r.direction, r.max_distance, bound), above)
                << i << " " << int{bound};
        }

        for (const double margin : {0.0, 0.03}) {
            const Vec3 to = r.origin + r.direction * (std::isfinite(r.max_distance) ? r.max_distance : 50.0);
            const bool clear = reference::segment_clear(bvh, r.origin, to, margin);
            EXPECT_EQ(bvh.segment_clear(r.origin, to, margin), clear) << i;
            EXPECT_EQ(any_reference::segment_clear(bvh, r.origin, to, margin), clear) << i;
        }
    }
}

// Boxes of every scale in one tree, so wide nodes hold lanes far smaller
// than their own box: clusters of tiny triangles (some of zero size, points
// and segments along an axis) far from the origin and near it, whole-grid
// quads whose faces lie in box planes, and a few huge triangles that stretch
// the upper boxes over 1e30.
std::vector<ProjectileTriangle> extreme_soup(std::mt19937& rng, int count) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> grid(-6, 6);
    const Vec3f centres[] = {{0, 0, 0}, {1e6f, -3e5f, 2e6f}, {1e-20f, 0, -1e-20f}, {-7.5f, 3.25f, 100.0f}};
    const float scales[] = {1e-3f, 1.0f, 1e-25f, 1e-6f};
    std::vector<ProjectileTriangle> soup;
    for (int i = 0; i < count; ++i) {
        const Vec3f& c = centres[i % 4];
        const float s = scales[(i / 4) % 4];
        const auto point = [&] { return Vec3f{c.x + s * unit(rng), c.y + s * unit(rng), c.z + s * unit(rng)}; };
        const Vec3f a = point();
        switch (i % 5) {
            case 0:
                soup.push_back(tri(a, a, a, 5, 0, 1));  // zero-size box
                break;
            case 1:
                soup.push_back(tri(a, {a.x + s, a.y, a.z}, {a.x + 2 * s, a.y, a.z}, 4, 0, 2));  // flat in two axes
                break;
            default:
                soup.push_back(tri(a, point(), point(), static_cast<std::uint8_t>(1 + i % 7), i % 9 == 0, 3));
                break;
        }
    }
    for (int i = 0; i < count / 4; ++i) {
        const float x = static_cast<float>(grid(rng));
        const float y = static_cast<float>(grid(rng));
        const float z = static_cast<float>(grid(rng));
        soup.push_back(tri({x, y, z}, {x + 1, y, z}, {x + 1, y + 1, z}, 6, 0, 4));
        soup.push_back(tri({x, y, z}, {x, y + 1, z + 1}, {x, y, z + 1}, 2, 0, 5));
    }
    soup.push_back(tri({-3e30f, -1e30f, -2e30f}, {3e30f, -1e30f, -2e30f}, {0, 1e30f, 2e30f}, 7, 0, 6));
    soup.push_back(tri({1e35f, 1e35f, 1e35f}, {1e35f, 1e35f, 1e35f}, {1e35f, 1e35f, 1e35f}, 7, 0, 7));
    return soup;
}

// Rays at the extreme soup's clusters and along the faces and edges of its
// grid quads: in a face's plane, along its edges, and through its corners.
std::vector<TestRay> extreme_rays(std::mt19937& rng, int count) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> grid(-6, 6);
    std::normal_distribution<double> n(0.0, 1.0);
    const Vec3 centres[] = {{0, 0, 0}, {1e6, -3e5, 2e6}, {1e-20, 0, -1e-20}, {-7.5, 3.25, 100.0}};
    const double scales[] = {1e-3, 1.0, 1e-25, 1e-6};
    std::vector<TestRay> rays;
    for (int i = 0; i < count; ++i) {
        const double limit = i % 3 == 0 ? std::numeric_limits<double>::infinity() : 50.0;
        if (i % 2 == 0) {
            const Vec3& c = centres[i % 4];
            const double s = scales[(i / 4) % 4];
            const Vec3 target{c.x + s * unit(rng), c.y + s * unit(rng), c.z + s * unit(rng)};
            const Vec3 from = target + Vec3{n(rng), n(rng), n(rng)} * (s * 4.0);
            rays.push_back({from, target - from, limit});
            continue;
        }
        // Along a grid plane or line: some components exactly zero, the
        // origin on whole coordinates.
        Vec3 o{static_cast<double>(grid(rng)), static_cast<double>(grid(rng)), static_cast<double>(grid(rng))};
        Vec3 d{n(rng), n(rng), n(rng)};
        switch ((i / 2) % 4) {
            case 0: d.z = 0.0; break;                  // in a z plane
            case 1: d.x = 0.0; break;                  // in an x plane
            case 2: d = {0.0, 0.0, d.z}; break;        // along an edge
            default: o.z -= 0.5; d = {1, 1, 0}; break;  // through the quads' corners
        }
        rays.push_back({o, d, limit});
    }
    return rays;
}

TEST(ProjectileBvhPacked, MatchesTheReferenceWalkOnAdversarialSoups) {
    std::mt19937 rng(2024);
    for (const int count : {1, 3, 4, 5, 9, 17, 40, 130, 600, 3000}) {
        const ProjectileBvh bvh = build_projectile_bvh(adversarial_soup(rng, count));
        expect_same_as_reference(bvh, adversarial_rays(rng, count < 100 ? 400 : 1500));
    }
}

TEST(ProjectileBvhPacked, MatchesTheReferenceWalkOnBoxesOfEveryScale) {
    std::mt19937 rng(4711);
    for (const int count : {6, 50, 400, 2500}) {
        const ProjectileBvh bvh = build_projectile_bvh(extreme_soup(rng, count));
        expect_same_as_reference(bvh, extreme_rays(rng, 1500));
        expect_same_as_reference(bvh, adversarial_rays(rng, 500));
    }
}

// Terrain of 1 m cells with buildings of 1 m wall tiles, and rays at eye
// height as shots and sight lines travel: the layout the packed walk is made
// for, with many faces on whole coordinates.
TEST(ProjectileBvhPacked, MatchesTheReferenceWalkOnAMapLikeWorld) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> bump(0.0f, 0.3f);
    std::vector<ProjectileTriangle> tris;
    const int n = 60;
    std::vector<float> h((n + 1) * (n + 1));
    for (float& v : h) v = bump(rng);
    const auto at = [&](int i, int j) {
        return Vec3f{static_cast<float>(i - n / 2), h[i * (n + 1) + j], static_cast<float>(j - n / 2)};
    };
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            tris.push_back(tri(at(i, j), at(i, j + 1), at(i + 1, j + 1), 2));
            tris.push_back(tri(at(i, j), at(i + 1, j + 1), at(i + 1, j), 2));
        }
    }
    std::uniform_int_distribution<int> where(-28, 22);
    for (int b = 0; b < 12; ++b) {
        const float x0 = static_cast<float>(where(rng));
        const float z0 = static_cast<float>(where(rng));
        for (int k = 0; k < 6; ++k) {
            for (int y = 0; y < 4; ++y) {
                const float u = static_cast<float>(k);
                const float v = static_cast<float>(y);
                tris.push_back(tri({x0 + u, v, z0}, {x0 + u + 1, v, z0}, {x0 + u + 1, v + 1, z0}, 5, 0, 3));
                tris.push_back(tri({x0 + u, v, z0}, {x0 + u + 1, v + 1, z0}, {x0 + u, v + 1, z0}, 5, 0, 3));
                tris.push_back(tri({x0, v, z0 + u}, {x0, v + 1, z0 + u}, {x0, v + 1, z0 + u + 1}, 3, b % 4 == 0, 4));
                tris.push_back(tri({x0, v, z0 + u}, {x0, v + 1, z0 + u + 1}, {x0, v, z0 + u + 1}, 3, b % 4 == 0, 4));
            }
        }
    }
    const ProjectileBvh bvh = build_projectile_bvh(tris);
    std::uniform_real_distribution<double> x(-30.0, 30.0);
    std::normal_distribution<double> dir(0.0, 1.0);
    std::vector<TestRay> rays;
    for (int i = 0; i < 3000; ++i) {
        Vec3 d{dir(rng), dir(rng) * 0.1, dir(rng)};
        if (i % 5 == 0) d.y = 0.0;
        Vec3 o{x(rng), i % 3 == 0 ? 1.0 : 1.6, x(rng)};
        if (i % 4 == 0) o = {std::round(o.x), o.y, std::round(o.z)};
        rays.push_back({o, d / length(d), i % 2 == 0 ? 100.0 : 8.0});
    }
    expect_same_as_reference(bvh, rays);
}

// Triangles with corners on a small whole grid, most of them flat in one
// axis, and rays from grid points whose components are 0, whole, or so small
// that their reciprocal overflows: box faces through the origin in every
// combination. With an infinite reciprocal a box flat on the origin passes
// while its parent, whose far face lies on the origin, fails; the packed
// walk, which skips nodes between levels, must not take such rays.
TEST(ProjectileBvhPacked, MatchesTheReferenceWalkOnGridCornerCases) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> grid(-3, 3);
    std::uniform_int_distribution<int> flat_axis(0, 3);
    const double components[] = {0.0, -0.0, 1.0, -1.0, 0.5, 5e-324, -5e-324, 3e-310};
    std::uniform_int_distribution<int> component(0, 7);
    for (int world = 0; world < 40; ++world) {
        std::vector<ProjectileTriangle> soup;
        for (int i = 0; i < 30 + world * 3; ++i) {
            const int flat = flat_axis(rng);
            const float level = static_cast<float>(grid(rng));
            const auto point = [&] {
                Vec3f p{static_cast<float>(grid(rng)), static_cast<float>(grid(rng)), static_cast<float>(grid(rng))};
                if (flat == 0) p.x = level;
                if (flat == 1) p.y = level;
                if (flat == 2) p.z = level;
                return p;
            };
            soup.push_back(tri(point(), point(), point(), 5, 0, static_cast<std::uint8_t>(i % 29)));
        }
        const ProjectileBvh bvh = build_projectile_bvh(soup);
        std::vector<TestRay> rays;
        for (int i = 0; i < 300; ++i) {
            const Vec3 o{static_cast<double>(grid(rng)), static_cast<double>(grid(rng)),
                         static_cast<double>(grid(rng))};
            const Vec3 d{components[component(rng)], components[component(rng)], components[component(rng)]};
            rays.push_back({o, d, i % 2 == 0 ? 10.0 : std::numeric_limits<double>::infinity()});
        }
        expect_same_as_reference(bvh, rays);
    }
}

TEST(ProjectileBvhPacked, LaysOutEveryTriangleOnceWithItsIndex) {
    std::mt19937 rng(5);
    const ProjectileBvh bvh = build_projectile_bvh(adversarial_soup(rng, 500));
    // Every leaf run's triangles equal the input triangles their indices
    // name, and every input triangle is in exactly one run.
    std::vector<std::uint32_t> all;
    const ProjectilePackedTree& tree = bvh.packed;
    ASSERT_FALSE(tree.words.empty());
    std::vector<std::uint32_t> stack{tree.root_first};
    std::vector<std::uint32_t> counts{tree.root_count};
    while (!stack.empty()) {
        const std::uint32_t first = stack.back();
        const std::uint32_t count = counts.back();
        stack.pop_back();
        counts.pop_back();
        if (count != 0) {
            ASSERT_LE(count, 4u);
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t index = tree.run_indices(first, count)[k];
                ASSERT_LT(index, bvh.triangles.size());
                const ProjectileTriangle& a = tree.run(first)[k];
                const ProjectileTriangle& b = bvh.triangles[index];
                EXPECT_TRUE(a.a == b.a && a.b == b.b && a.c == b.c && a.surface_class == b.surface_class &&
                            a.in_projectile_set == b.in_projectile_set && a.surface_id == b.surface_id);
                all.push_back(index);
            }
            continue;
        }
        const ProjectileWideNode& node = tree.node(first);
        EXPECT_EQ(first % 16, 0u);  // nodes start on a cache line
        for (int c = 0; c < projectile_node_lanes; ++c) {
            if (node.min_x[c] == std::numeric_limits<float>::infinity()) continue;
            stack.push_back(node.first[c]);
            counts.push_back(node.count[c]);
        }
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), bvh.triangles.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

TEST(ProjectileBvhPacked, SmallTreesArePackedToo) {
    for (std::size_t count = 1; count <= 9; ++count) {
        std::vector<ProjectileTriangle> walls;
        for (std::size_t i = 0; i < count; ++i) {
            const float x = 2.0f + static_cast<float>(i);
            walls.push_back(tri({x, -1, -1}, {x, 1, -1}, {x, -1, 1}, 5, 0, static_cast<std::uint8_t>(i)));
        }
        const ProjectileBvh bvh = build_projectile_bvh(walls);
        ASSERT_FALSE(bvh.packed.words.empty()) << count;
        EXPECT_EQ(bvh.packed.root_count, count <= 4 ? count : 0u) << count;
        const auto hit = bvh.closest_hit({0, 0, 0}, {1, 0, 0}, 100);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->distance, 2.0);
        EXPECT_EQ(hit->surface_id, 0);
        EXPECT_EQ(bvh.ray_hits({0, 0, 0}, {1, 0, 0}, 100).size(), count);
    }
}

}  // namespace
}  // namespace qz::sim
