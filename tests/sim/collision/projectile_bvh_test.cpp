#include "sim/collision/projectile_bvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/abilities/first_ray_hit.h"

namespace qz::sim {
namespace {

ProjectileTriangle tri(Vec3f a, Vec3f b, Vec3f c, std::uint8_t cls = 5, std::uint8_t set = 0,
                       std::uint8_t id = 0) {
    return ProjectileTriangle{a, b, c, cls, set, id};
}

// A wall in the plane x = x0 facing -x (toward a ray travelling along +x is a
// back face; winding chosen so that (b - a) x (c - a) points to +x).
ProjectileTriangle wall_x(float x0, std::uint8_t cls = 5, std::uint8_t set = 0) {
    return tri({x0, -1, -1}, {x0, 1, -1}, {x0, -1, 1}, cls, set);
}

// Random soup with a spread of sizes, classes and projectile-set flags.
std::vector<ProjectileTriangle> random_soup(std::mt19937& rng, int count) {
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f);
    std::uniform_real_distribution<float> size(-1.5f, 1.5f);
    std::uniform_int_distribution<int> cls(0, 7);
    std::uniform_int_distribution<int> flag(0, 3);
    std::vector<ProjectileTriangle> soup;
    for (int i = 0; i < count; ++i) {
        const Vec3f a{pos(rng), pos(rng), pos(rng)};
        auto near = [&] { return Vec3f{a.x + size(rng), a.y + size(rng), a.z + size(rng)}; };
        soup.push_back(tri(a, near(), near(), static_cast<std::uint8_t>(cls(rng)),
                           flag(rng) == 0 ? 1 : 0, static_cast<std::uint8_t>(i % 30)));
    }
    // Axis-aligned quads (two triangles each) so that axis-parallel rays meet
    // faces lying exactly in box planes.
    for (int i = 0; i < count / 8; ++i) {
        const float x = std::round(pos(rng));
        const float y = std::round(pos(rng));
        const float z = std::round(pos(rng));
        soup.push_back(tri({x, y, z}, {x + 2, y, z}, {x, y + 2, z}));
        soup.push_back(tri({x + 2, y, z}, {x + 2, y + 2, z}, {x, y + 2, z}));
        soup.push_back(tri({x, y, z}, {x, y, z + 2}, {x, y + 2, z}, 3));
    }
    return soup;
}

std::vector<ProjectileHit> brute_hits(const ProjectileBvh& bvh, const Vec3& o, const Vec3& d,
                                      double max) {
    std::vector<ProjectileHit> hits;
    for (std::uint32_t i = 0; i < bvh.triangles.size(); ++i) {
        if (auto h = intersect_projectile_triangle(o, d, max, bvh.triangles[i], i)) {
            hits.push_back(*h);
        }
    }
    std::sort(hits.begin(), hits.end(), [](const ProjectileHit& x, const ProjectileHit& y) {
        return x.distance != y.distance ? x.distance < y.distance : x.triangle < y.triangle;
    });
    return hits;
}

Vec3 random_direction(std::mt19937& rng, bool axis_parallel) {
    if (axis_parallel) {
        std::uniform_int_distribution<int> axis(0, 5);
        const int a = axis(rng);
        const double s = a % 2 == 0 ? 1.0 : -1.0;
        if (a / 2 == 0) return {s, 0, 0};
        if (a / 2 == 1) return {0, s, 0};
        return {0, 0, s};
    }
    std::normal_distribution<double> n(0.0, 1.0);
    // Not normalised on purpose: distances are in multiples of the direction.
    return {n(rng), n(rng), n(rng)};
}

TEST(ProjectileBvh, QueriesMatchBruteForceOnRandomSoups) {
    std::mt19937 rng(12345);
    for (int soup_index = 0; soup_index < 12; ++soup_index) {
        const auto soup = random_soup(rng, 40 + soup_index * 60);
        const ProjectileBvh bvh = build_projectile_bvh(soup);
        std::uniform_real_distribution<double> pos(-12.0, 12.0);
        std::uniform_real_distribution<double> range(0.0, 40.0);
        for (int ray = 0; ray < 300; ++ray) {
            const bool axis_parallel = ray % 3 == 0;
            Vec3 o{pos(rng), pos(rng), pos(rng)};
            if (axis_parallel) o = {std::round(o.x), std::round(o.y), std::round(o.z)};
            const Vec3 d = random_direction(rng, axis_parallel);
            const double max = ray % 7 == 0 ? std::numeric_limits<double>::infinity() : range(rng);

            const auto expected = brute_hits(bvh, o, d, max);
            const auto got = bvh.ray_hits(o, d, max);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].triangle, expected[i].triangle);
                EXPECT_EQ(got[i].distance, expected[i].distance);
                EXPECT_GT(got[i].distance, 1e-7);
                EXPECT_LT(got[i].distance, max);
            }

            // closest_hit: nearest solid (non-projectile-set) hit.
            const ProjectileHit* nearest = nullptr;
            for (const auto& h : expected) {
                if (bvh.triangles[h.triangle].in_projectile_set == 0) {
                    nearest = &h;
                    break;
                }
            }
            const auto closest = bvh.closest_hit(o, d, max);
            ASSERT_EQ(closest.has_value(), nearest != nullptr);
            if (closest) {
                EXPECT_EQ(closest->distance, nearest->distance);
                // At a tie any of the tied triangles may come first in traversal.
                bool matches = false;
                for (const auto& h : expected) {
                    if (h.distance == nearest->distance &&
                        bvh.triangles[h.triangle].in_projectile_set == 0 &&
                        bvh.triangles[h.triangle].surface_id == closest->surface_id &&
                        h.normal == closest->normal) {
                        matches = true;
                    }
                }
                EXPECT_TRUE(matches);
            }

            // hits_class_above: some listed hit is of a class above the bound.
            for (const std::uint8_t bound : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{7}}) {
                bool above = false;
                for (const auto& h : expected) above = above || bvh.triangles[h.triangle].surface_class > bound;
                EXPECT_EQ(bvh.hits_class_above(o, d, max, bound), above) << int{bound};
            }

            // segment_clear from o toward a point along d (finite ranges only).
            if (std::isfinite(max)) {
                const Vec3 to = o + d * max;
                const double margin = ray % 2 == 0 ? 0.0 : 0.03;
                const double len = length(to - o);
                const Vec3 unit = (to - o) / len;
                bool blocked = false;
                if (len - margin > 0.0) {
                    for (std::uint32_t i = 0; i < bvh.triangles.size(); ++i) {
                        if (bvh.triangles[i].in_projectile_set == 0 &&
                            intersect_projectile_triangle(o, unit, len - margin, bvh.triangles[i],
                                                          i)) {
                            blocked = true;
                        }
                    }
                }
                EXPECT_EQ(bvh.segment_clear(o, to, margin), !blocked);
            }
        }
    }
}

TEST(ProjectileBvh, BuildKeepsInvariants) {
    std::mt19937 rng(7);
    const auto soup = random_soup(rng, 500);
    const ProjectileBvh bvh = build_projectile_bvh(soup);
    std::size_t kept = 0;
    for (const auto& t : soup) kept += t.surface_class != 0 ? 1 : 0;
    ASSERT_EQ(bvh.triangles.size(), kept);
    std::vector<std::uint32_t> sorted = bvh.order;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    for (std::size_t i = 0; i < bvh.nodes.size(); ++i) {
        const auto& n = bvh.nodes[i];
        ASSERT_LT(n.first, n.end);
        if (n.right == 0) {
            EXPECT_LE(n.end - n.first, 4u);
        } else {
            EXPECT_GT(n.end - n.first, 4u);
            const auto& l = bvh.nodes[i + 1];
            const auto& r = bvh.nodes[n.right];
            EXPECT_EQ(l.first, n.first);
            EXPECT_EQ(l.end, r.first);
            EXPECT_EQ(r.end, n.end);
        }
        for (std::uint32_t k = n.first; k < n.end; ++k) {
            const auto& t = bvh.triangles[bvh.order[k]];
            for (const Vec3f& v : {t.a, t.b, t.c}) {
                EXPECT_LE(n.min.x, v.x);
                EXPECT_LE(n.min.y, v.y);
                EXPECT_LE(n.min.z, v.z);
                EXPECT_GE(n.max.x, v.x);
                EXPECT_GE(n.max.y, v.y);
                EXPECT_GE(n.max.z, v.z);
            }
        }
    }
}

TEST(ProjectileBvh, EmptyWorlds) {
    const std::vector<ProjectileTriangle> only_class_zero{wall_x(1, 0), wall_x(2, 0)};
    for (const auto& input : {std::vector<ProjectileTriangle>{}, only_class_zero}) {
        const ProjectileBvh bvh = build_projectile_bvh(input);
        EXPECT_TRUE(bvh.triangles.empty());
        EXPECT_TRUE(bvh.nodes.empty());
        EXPECT_TRUE(bvh.ray_hits({0, 0, 0}, {1, 0, 0}, 100).empty());
        EXPECT_FALSE(bvh.closest_hit({0, 0, 0}, {1, 0, 0}, 100));
        EXPECT_TRUE(bvh.segment_clear({0, 0, 0}, {10, 0, 0}, 0));
        EXPECT_FALSE(bvh.hits_class_above({0, 0, 0}, {1, 0, 0}, 100, 0));
    }
}

TEST(ProjectileBvh, RefusesInvalidTriangles) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<ProjectileTriangle> bad{
        wall_x(1, 8),
        tri({0, 0, 0}, {1, 0, 0}, {0, inf, 0}),
        tri({nan, 0, 0}, {1, 0, 0}, {0, 1, 0}),
        tri({0, 0, 0}, {1, 0, 0}, {0, 0, -inf}),
    };
    for (const auto& t : bad) {
        const std::vector<ProjectileTriangle> input{wall_x(3), t};
        try {
            build_projectile_bvh(input);
            ADD_FAILURE() << "accepted an invalid triangle";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid projectile triangle");
        }
    }
    // Class 7 is the edge of the valid range; class 0 with bad coordinates is
    // dropped before it is checked.
    const std::vector<ProjectileTriangle> ok{wall_x(1, 7),
                                             tri({nan, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0)};
    EXPECT_EQ(build_projectile_bvh(ok).triangles.size(), 1u);
}

TEST(ProjectileBvh, DistanceBoundsAreExclusive) {
    const std::vector<ProjectileTriangle> walls{wall_x(2)};
    const ProjectileBvh bvh = build_projectile_bvh(walls);
    // Exactly at max_distance: not reported.
    EXPECT_TRUE(bvh.ray_hits({0, 0, 0}, {1, 0, 0}, 2.0).empty());
    EXPECT_FALSE(bvh.closest_hit({0, 0, 0}, {1, 0, 0}, 2.0));
    EXPECT_EQ(bvh.ray_hits({0, 0, 0}, {1, 0, 0}, std::nextafter(2.0, 3.0)).size(), 1u);
    // A ray starting on the surface does not hit it.
    EXPECT_TRUE(bvh.ray_hits({2, 0, 0}, {1, 0, 0}, 10).empty());
    EXPECT_TRUE(bvh.ray_hits({2, 0, 0}, {-1, 0, 0}, 10).empty());
    // Distance is in multiples of the direction's length.
    const auto scaled = bvh.ray_hits({0, 0, 0}, {4, 0, 0}, 10);
    ASSERT_EQ(scaled.size(), 1u);
    EXPECT_DOUBLE_EQ(scaled[0].distance, 0.5);
    // max_distance 0 or negative: closest_hit finds nothing.
    EXPECT_FALSE(bvh.closest_hit({0, 0, 0}, {1, 0, 0}, 0.0));
    EXPECT_FALSE(bvh.closest_hit({0, 0, 0}, {1, 0, 0}, -5.0));
}

TEST(ProjectileBvh, BackFacesAndNormals) {
    const std::vector<ProjectileTriangle> walls{wall_x(2)};  // normal +x
    const ProjectileBvh bvh = build_projectile_bvh(walls);
    const auto from_front = bvh.ray_hits({5, 0, 0}, {-1, 0, 0}, 10);
    ASSERT_EQ(from_front.size(), 1u);
    EXPECT_EQ(from_front[0].front_face, 1);
    const auto from_back = bvh.ray_hits({0, 0, 0}, {1, 0, 0}, 10);
    ASSERT_EQ(from_back.size(), 1u);
    EXPECT_EQ(from_back[0].front_face, 0);
    EXPECT_EQ(from_back[0].normal, (Vec3{1, 0, 0}));
    EXPECT_EQ(from_back[0].surface_class, 5);
}

TEST(ProjectileBvh, ParallelAndDegenerateTrianglesNeverHit) {
    const std::vector<ProjectileTriangle> walls{
        wall_x(2),
        tri({3, 0, 0}, {3, 0, 0}, {3, 0, 0}),    // a point
        tri({4, -1, 0}, {4, 1, 0}, {4, 0, 0}),   // a line across the ray
    };
    const ProjectileBvh bvh = build_projectile_bvh(walls);
    // Along the wall's plane.
    EXPECT_TRUE(bvh.ray_hits({2, 0, -5}, {0, 0, 1}, 10).empty());
    const auto hits = bvh.ray_hits({0, 0, 0}, {1, 0, 0}, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].triangle, 0u);
}

TEST(ProjectileBvh, EqualDistancesInTriangleOrder) {
    // Six coincident walls at x = 2 (listed in reverse of the index order the
    // result must have), with more walls around to force internal nodes.
    std::vector<ProjectileTriangle> walls;
    for (int i = 0; i < 6; ++i) walls.push_back(wall_x(2));
    for (int i = 0; i < 10; ++i) walls.push_back(wall_x(5.0f + static_cast<float>(i)));
    const ProjectileBvh bvh = build_projectile_bvh(walls);
    ASSERT_GT(bvh.nodes.size(), 1u);
    const auto hits = bvh.ray_hits({0, 0, 0}, {1, 0, 0}, 3);
    ASSERT_EQ(hits.size(), 6u);
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(hits[i].triangle, i);
}

TEST(ProjectileBvh, ZeroComponentOnBoxFaceEntersBox) {
    // The box's upper y face is exactly at the origin's y.
    EXPECT_TRUE(intersect_ray_box({0, 1, 0}, {1, 0, 0}, {2, -1, -1}, {3, 1, 1}, 10));
    EXPECT_TRUE(intersect_ray_box({0, -1, 0}, {1, 0, 0}, {2, -1, -1}, {3, 1, 1}, 10));
    EXPECT_FALSE(intersect_ray_box({0, 1.0000001, 0}, {1, 0, 0}, {2, -1, -1}, {3, 1, 1}, 10));
    // The box starts beyond the maximum distance.
    EXPECT_FALSE(intersect_ray_box({0, 0, 0}, {1, 0, 0}, {2, -1, -1}, {3, 1, 1}, 2));
    EXPECT_TRUE(intersect_ray_box({0, 0, 0}, {1, 0, 0}, {2, -1, -1}, {3, 1, 1}, 2.5));
    // A triangle lying in a box face plane, met by an axis-parallel ray inside it.
    const std::vector<ProjectileTriangle> floor{tri({0, 0, 0}, {0, 0, 4}, {4, 0, 0}),
                                                tri({0, 0, 0}, {0, 4, 0}, {0, 0, 4})};
    const ProjectileBvh bvh = build_projectile_bvh(floor);
    const auto hits = bvh.ray_hits({1, 0.5, 1}, {0, -1, 0}, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_DOUBLE_EQ(hits[0].distance, 0.5);
}

TEST(ProjectileBvh, SharedCentroidSplitsAtMiddleIndex) {
    // Five triangles with one centroid on every axis: the partition leaves one
    // side empty, so the range is split at first + 5 / 2.
    std::vector<ProjectileTriangle> same(5, tri({0, 0, 0}, {3, 0, 0}, {0, 3, 0}));
    const ProjectileBvh bvh = build_projectile_bvh(same);
    ASSERT_EQ(bvh.nodes.size(), 3u);
    EXPECT_EQ(bvh.nodes[0].right, 2u);
    EXPECT_EQ(bvh.nodes[1].first, 0u);
    EXPECT_EQ(bvh.nodes[1].end, 2u);
    EXPECT_EQ(bvh.nodes[2].first, 2u);
    EXPECT_EQ(bvh.nodes[2].end, 5u);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(bvh.order[i], i);
}

TEST(ProjectileBvh, ProjectileSetOnlyForRayHits) {
    const std::vector<ProjectileTriangle> walls{wall_x(2, 5, 1), wall_x(4, 3, 0)};
    const ProjectileBvh bvh = build_projectile_bvh(walls);
    EXPECT_EQ(bvh.ray_hits({0, 0, 0}, {1, 0, 0}, 10).size(), 2u);
    EXPECT_TRUE(bvh.segment_clear({0, 0, 0}, {3, 0, 0}, 0));
    EXPECT_FALSE(bvh.segment_clear({0, 0, 0}, {5, 0, 0}, 0));
    const auto closest = bvh.closest_hit({0, 0, 0}, {1, 0, 0}, 10);
    ASSERT_TRUE(closest);
    EXPECT_DOUBLE_EQ(closest->distance, 4.0);
}

TEST(ProjectileBvh, SegmentClearMarginAndLength) {
    const std::vector<ProjectileTriangle> walls{wall_x(2)};
    const ProjectileBvh bvh = build_projectile_bvh(walls);
    // The margin shortens the far end: a wall 0.02 m before `to` is cut off.
    EXPECT_TRUE(bvh.segment_clear({0, 0, 0}, {2.02, 0, 0}, 0.03));
    EXPECT_FALSE(bvh.segment_clear({0, 0, 0}, {2.04, 0, 0}, 0.03));
    // Segments no longer than the margin are clear.
    EXPECT_TRUE(bvh.segment_clear({1.99, 0, 0}, {2.01, 0, 0}, 0.03));
    EXPECT_TRUE(bvh.segment_clear({1, 0, 0}, {1, 0, 0}, 0));
    // `to` far away: segment_clear builds its own unit direction.
    EXPECT_FALSE(bvh.segment_clear({0, 0, 0}, {200, 0, 0}, 0));
    // A surface through `from` does not block.
    EXPECT_TRUE(bvh.segment_clear({2, 0, 0}, {5, 0, 0}, 0));
}

// Triangles at x = -2^-k: every split peels the leftmost one into a leaf and
// leaves the rest on the right, a right-leaning chain that grows the
// traversal stack by one entry per level.
std::vector<ProjectileTriangle> right_chain(int count) {
    std::vector<ProjectileTriangle> chain;
    for (int k = 0; k < count; ++k) {
        const float x = -std::ldexp(1.0f, -k);
        chain.push_back(tri({x, 0, 0}, {x, 0, 0}, {x, 0, 0}));
    }
    return chain;
}

// Node i has its left leaf at i + 1 and its right child at i + 2: every level
// leaves one pending entry, 200 levels in all. No build makes such a tree;
// every query walks it with the one walk, which refuses to pass its stack.
TEST(ProjectileBvh, HandAssembledTreeDeeperThanTheStackThrowsOnEveryQuery) {
    ProjectileBvh bvh;
    bvh.triangles.push_back(tri({0, 0, 0}, {0, 1, 0}, {0, 0, 1}));
    bvh.order.push_back(0);
    const int levels = 200;
    for (int i = 0; i < levels; ++i) {
        ProjectileBvhNode n;
        n.min = {-1, -1, -1};
        n.max = {2, 2, 2};
        n.first = 0;
        n.end = 1;
        n.right = (i + 1 < levels) ? static_cast<std::uint32_t>(2 * i + 2) : 0;
        bvh.nodes.push_back(n);
        ProjectileBvhNode leaf = n;
        leaf.right = 0;
        if (i + 1 < levels) bvh.nodes.push_back(leaf);
    }
    const Vec3 origin{-0.5, 0.25, 0.25};
    const Vec3 direction{1, 0, 0};
    const auto overflows = [](auto&& query) {
        try {
            query();
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == "Projectile BVH traversal stack overflow";
        }
        return false;
    };
    EXPECT_TRUE(overflows([&] { (void)bvh.ray_hits(origin, direction, 10); }));
    EXPECT_TRUE(overflows([&] { (void)bvh.closest_hit(origin, direction, 10); }));
    EXPECT_TRUE(overflows([&] { (void)bvh.segment_clear(origin, {9.5, 0.25, 0.25}, 0); }));
    EXPECT_TRUE(overflows([&] { (void)first_ray_hit(bvh, origin, direction, 10); }));
}

TEST(ProjectileBvh, RefusesTreesDeeperThanTheTraversalStack) {
    // count - 4 internal nodes in a chain; the deepest needs its depth + 2
    // stack entries, so 131 triangles need exactly 128.
    const auto deepest_ok = right_chain(131);
    const ProjectileBvh bvh = build_projectile_bvh(deepest_ok);
    std::size_t internal = 0;
    for (const auto& n : bvh.nodes) internal += n.right != 0 ? 1 : 0;
    ASSERT_EQ(internal, 127u);
    // A ray through every box reaches the deepest node without overflowing.
    EXPECT_NO_THROW(bvh.ray_hits({-2, 0, 0}, {1, 0, 0}, 10));
    EXPECT_NO_THROW(bvh.closest_hit({-2, 0, 0}, {1, 0, 0}, 10));

    const auto too_deep = right_chain(132);
    try {
        build_projectile_bvh(too_deep);
        ADD_FAILURE() << "built a tree the queries cannot traverse";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Projectile BVH traversal stack overflow");
    }

    // A left-leaning chain of the same depth never holds more than two
    // pending entries and is accepted.
    auto left = right_chain(200);
    for (auto& t : left) t.a.x = t.b.x = t.c.x = -t.a.x;
    EXPECT_NO_THROW(build_projectile_bvh(left));
}

TEST(ProjectileBvh, HandMadeTreeTooDeepThrowsInsteadOfOverrunning) {
    // A tree not made by the build: a right chain of 130 internal nodes.
    ProjectileBvh bvh;
    bvh.triangles.push_back(wall_x(1));
    bvh.order.push_back(0);
    const std::uint32_t depth = 130;
    for (std::uint32_t i = 0; i < depth; ++i) {
        // Node 2i: internal, left child 2i + 1 (a leaf), right child 2i + 2.
        bvh.nodes.push_back({{-2, -2, -2}, {2, 2, 2}, 0, 1, 2 * i + 2});
        bvh.nodes.push_back({{-2, -2, -2}, {2, 2, 2}, 0, 1, 0});
    }
    bvh.nodes.push_back({{-2, -2, -2}, {2, 2, 2}, 0, 1, 0});
    EXPECT_THROW(bvh.closest_hit({0, 0, 0}, {1, 0, 0}, 10), std::runtime_error);
}

}  // namespace
}  // namespace qz::sim
