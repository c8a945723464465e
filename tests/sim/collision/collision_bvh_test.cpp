/*
 * Checks building and querying the collision tree, its triangle and segment geometry, the capsule
 * contact test and the float lanes that speed them up. Most tests pair a fast path with a slow one
 * written out here or in the reference header: a one-leaf tree that scans everything, a plain
 * stack walk, or the contact test without shortcuts. Both get the same seeded input, and answers
 * are compared exactly or by bits where the arithmetic is meant to be the same. Inputs are steered
 * to the edges where the two could part, such as distances a hair from the radius. Closing counts
 * make a test fail when its interesting cases grew rare.
 */
#include "sim/collision/collision_bvh.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"
#include "tests/sim/collision/contact_test_reference.h"

namespace qz::sim {
namespace {

using qz::net::MovementMap;

CollisionTriangle tri(Vec3f a, Vec3f b, Vec3f c) { return {a, b, c}; }

// Scatters triangles in a cube of half width `extent`, with corners within `size` of their centre
// on each axis. The braces fix the order of the draws, so one seed gives the same soup on each
// call.
std::vector<CollisionTriangle> random_soup(std::uint32_t seed, std::size_t count, float extent, float size) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> where(-extent, extent);
    std::uniform_real_distribution<float> offset(-size, size);
    std::vector<CollisionTriangle> soup;
    soup.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Vec3f c{where(rng), where(rng), where(rng)};
        const auto vertex = [&] { return Vec3f{c.x + offset(rng), c.y + offset(rng), c.z + offset(rng)}; };
        soup.push_back({vertex(), vertex(), vertex()});
    }
    return soup;
}

// A "hierarchy" of one leaf holding every triangle in input order: its
// queries are plain scans, the brute force the real tree must agree with.
CollisionBvh brute_force(const std::vector<CollisionTriangle>& triangles) {
    CollisionBvh bvh;
    bvh.triangles = triangles;
    // The order is the identity, so position k in the leaf is triangle k of the input.
    for (std::uint32_t i = 0; i < triangles.size(); ++i) bvh.order.push_back(i);
    CollisionBvhNode node;
    // The box starts from a real corner, which is why the list must not be empty. The loops below
    // then only widen it.
    node.min = node.max = triangles.front().a;
    for (const CollisionTriangle& t : triangles) {
        for (const Vec3f& v : {t.a, t.b, t.c}) {
            node.min = {std::min(node.min.x, v.x), std::min(node.min.y, v.y), std::min(node.min.z, v.z)};
            node.max = {std::max(node.max.x, v.x), std::max(node.max.y, v.y), std::max(node.max.z, v.z)};
        }
    }
    node.first = 0;
    node.end = static_cast<std::uint32_t>(triangles.size());
    bvh.nodes.push_back(node);
    return bvh;
}

// The tree is taken by value and moved in. A caller that passes a named tree keeps its own copy,
// and one that moves it in must not use it afterwards.
MovementMap map_of(CollisionBvh walk) {
    MovementMap map;
    map.walk_bvh = std::move(walk);
    return map;
}

// Checks the structural invariants every query relies on.
void expect_well_formed(const CollisionBvh& bvh) {
    // Sorted, the order has to read 0, 1, 2 and so on: each triangle appears once, with none
    // dropped and none doubled. A query through the tree would otherwise miss a triangle or report
    // it twice.
    std::vector<std::uint32_t> sorted = bvh.order;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    for (std::size_t i = 0; i < bvh.nodes.size(); ++i) {
        const CollisionBvhNode& n = bvh.nodes[i];
        // An empty node would have no triangle to take its box from, so each node covers at least
        // one.
        ASSERT_LT(n.first, n.end);
        for (std::uint32_t k = n.first; k < n.end; ++k) {
            const CollisionTriangle& t = bvh.triangles[bvh.order[k]];
            // Inner nodes are held to this as well as leaves. A walk that skips a node skips its
            // whole subtree, so a box too small at any level would lose triangles below it.
            for (const Vec3f& v : {t.a, t.b, t.c}) {
                ASSERT_TRUE(v.x >= n.min.x && v.x <= n.max.x && v.y >= n.min.y && v.y <= n.max.y &&
                            v.z >= n.min.z && v.z <= n.max.z);
            }
        }
        // Leaves hold up to four triangles; a range longer than that has to be split.
        if (n.right == 0) {
            ASSERT_LE(n.end - n.first, 4u);
            continue;
        }
        // The children divide the parent's range without gap or overlap: a parent over 0 to 5 may
        // have a left child over 0 to 2 and a right one over 2 to 5.
        const CollisionBvhNode& left = bvh.nodes[i + 1];
        const CollisionBvhNode& right = bvh.nodes[n.right];
        ASSERT_EQ(left.first, n.first);
        ASSERT_EQ(left.end, right.first);
        ASSERT_EQ(right.end, n.end);
    }
}

// Holds one soup in two maps, the built tree and the one-leaf scan, for a seed and a triangle
// size. The queries go to both, and the scan's answer is the expected one.
class BvhAgainstBruteForce : public ::testing::TestWithParam<std::tuple<std::uint32_t, float>> {
protected:
    void SetUp() override {
        const auto [seed, size] = GetParam();
        soup_ = random_soup(seed, 1500, 8.0f, size);
        tree_ = map_of(build_collision_bvh(soup_));
        scan_ = map_of(brute_force(soup_));
        // The points get a seed of their own, 7920 for soup seed 1, so they don't follow the
        // numbers that placed the triangles.
        rng_.seed(seed * 7919u + 1u);
    }
    // The range is 9 against the soup's 8, so some queries start outside the tree's bulk.
    Vec3 random_point() {
        std::uniform_real_distribution<double> where(-9.0, 9.0);
        return {where(rng_), where(rng_), where(rng_)};
    }

    std::vector<CollisionTriangle> soup_;
    MovementMap tree_;
    MovementMap scan_;
    std::mt19937 rng_;
};

TEST_P(BvhAgainstBruteForce, TreeIsWellFormed) { expect_well_formed(tree_.walk_bvh); }

TEST_P(BvhAgainstBruteForce, FloorDistance) {
    int hits = 0;
    for (int i = 0; i < 600; ++i) {
        Vec3 p = random_point();
        p.y = std::abs(p.y);  // mostly above the soup, so most casts cross it
        // The limit goes round 0, 0.4 and 0.8, from taking any slope to taking only fairly flat
        // ones.
        const double min_normal_y = (i % 3) * 0.4;
        // A cast that finds nothing returns the maximum it was given, here 20, so anything less is
        // a hit. The nearest hit is a minimum and doesn't depend on the order of the triangles,
        // which is why the two answers may be compared exactly.
        const double expected = scan_.floor_distance(p, 20.0, min_normal_y);
        ASSERT_EQ(tree_.floor_distance(p, 20.0, min_normal_y), expected) << i;
        hits += expected < 20.0;
    }
    EXPECT_GT(hits, 30);  // the property is only worth something if the casts hit
}

// A contact as a sortable record. The tree and the scan meet triangles in different orders, so
// their contacts are compared as sorted lists.
struct ContactKey {
    double depth, nx, ny, nz, slope, horizontal;
    int at_bottom;
    // The tuple holds references to this object's members, so it is good only while the object
    // lives, as within one comparison.
    auto tie() const { return std::tie(depth, nx, ny, nz, slope, horizontal, at_bottom); }
    bool operator<(const ContactKey& o) const { return tie() < o.tie(); }
    bool operator==(const ContactKey& o) const { return tie() == o.tie(); }
};

std::vector<ContactKey> keys(const CapsuleContact* contacts, std::uint64_t count) {
    std::vector<ContactKey> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        const CapsuleContact& c = contacts[i];
        out.push_back({c.depth, c.normal.x, c.normal.y, c.normal.z, c.slope, c.horizontal_distance, c.at_bottom});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Radii run from 0.1 to 0.42 and half segments from 0 to 0.6, where 0 makes the capsule a ball.
TEST_P(BvhAgainstBruteForce, CapsuleContactsAndOverlaps) {
    int touching = 0;
    for (int i = 0; i < 400; ++i) {
        const Vec3 c = random_point();
        const double radius = 0.1 + (i % 5) * 0.08;
        const double half_segment = (i % 4) * 0.2;
        CapsuleContact from_tree[kMaxCapsuleContacts];
        CapsuleContact from_scan[kMaxCapsuleContacts];
        std::uint64_t tree_count = 0;
        std::uint64_t scan_count = 0;
        tree_.capsule_contacts(c, radius, half_segment, from_tree, tree_count);
        scan_.capsule_contacts(c, radius, half_segment, from_scan, scan_count);
        // A full array keeps whichever contacts came first, and those differ between the two
        // orders. Only a scan with room to spare gives a complete set to compare.
        ASSERT_LT(scan_count, kMaxCapsuleContacts) << "soup too dense for an exact comparison";
        ASSERT_EQ(tree_count, scan_count) << i;
        ASSERT_EQ(keys(from_tree, tree_count), keys(from_scan, scan_count)) << i;
        // The overlap query has to say yes exactly when the contact query found something.
        ASSERT_EQ(tree_.capsule_overlaps(c, radius, half_segment), scan_count > 0) << i;
        touching += scan_count > 0;
    }
    EXPECT_GT(touching, 30);
}

// Runs the same move through both maps. The moves are small, at most 0.15, 0.04 and 0.1 on the
// three axes, and the last argument alternates so both of its settings are tried.
TEST_P(BvhAgainstBruteForce, DepenetrateAndMoveAgreeWithTheScan) {
    const MovementRules rules = embedded_movement_rules();
    int compared = 0;
    for (int i = 0; i < 300; ++i) {
        const Vec3 c = random_point();
        const Vec3 d{(i % 7 - 3) * 0.05, (i % 3 - 1) * 0.04, (i % 5 - 2) * 0.05};
        // Where a gather would fill its 32 slots the two orders keep
        // different contacts; compare only where every contact fits.
        CapsuleContact probe[kMaxCapsuleContacts];
        std::uint64_t near = 0;
        // The probe's radius and half segment of 1.5 take in far more than the longest step of
        // about 0.18 can reach, so its count bounds the contacts near the start.
        scan_.capsule_contacts(c, 1.5, 1.5, probe, near);
        if (near >= 8) continue;
        ++compared;
        const auto a = tree_.move_capsule(c, d, rules.capsule, i % 2 == 0);
        const auto b = scan_.move_capsule(c, d, rules.capsule, i % 2 == 0);
        // Contacts are summed in another order, so allow rounding.
        ASSERT_NEAR(a.center.x, b.center.x, 1e-9) << i;
        ASSERT_NEAR(a.center.y, b.center.y, 1e-9) << i;
        ASSERT_NEAR(a.center.z, b.center.z, 1e-9) << i;
        // Flags have no rounding to allow for and must agree outright, while positions and normals
        // may differ by 1e-9.
        ASSERT_EQ(a.on_ground, b.on_ground) << i;
        ASSERT_EQ(a.contact, b.contact) << i;
        ASSERT_NEAR(a.normal.x, b.normal.x, 1e-9) << i;
        ASSERT_NEAR(a.normal.z, b.normal.z, 1e-9) << i;
    }
    // Crowded starts are skipped, so this makes sure enough moves were left to compare.
    EXPECT_GT(compared, 20);
}

INSTANTIATE_TEST_SUITE_P(Soups, BvhAgainstBruteForce,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(0.3f, 1.5f)));

// With no triangles there is no root, so each query has to notice the empty node list before it
// reads node 0. The floor cast then returns its maximum of 5 unchanged.
TEST(CollisionBvh, EmptyListGivesNoNodesAndQueriesFindNothing) {
    const MovementMap map = map_of(build_collision_bvh({}));
    EXPECT_TRUE(map.walk_bvh.nodes.empty());
    EXPECT_EQ(map.floor_distance({0, 1, 0}, 5.0, 0.0), 5.0);
    EXPECT_FALSE(map.capsule_overlaps({0, 0, 0}, 1.0, 1.0));
    EXPECT_EQ(map.triangle_count(), 0u);
    EXPECT_EQ(bvh_stack_need(map.walk_bvh), 0u);
}

// Five triangles are one too many for a leaf, but their centroids coincide and no plane parts
// them. The range is cut in the middle instead: 5 / 2 = 2, so the left leaf takes 0 to 2 and the
// right one 2 to 5. Without that fallback one side would stay empty and the splitting would never
// end.
TEST(CollisionBvh, IdenticalCentroidsSplitTheRangeInHalf) {
    std::vector<CollisionTriangle> same(5, tri({0, 0, 0}, {1, 0, 0}, {0, 0, 1}));
    const CollisionBvh bvh = build_collision_bvh(same);
    ASSERT_EQ(bvh.nodes.size(), 3u);
    EXPECT_EQ(bvh.nodes[1].first, 0u);
    EXPECT_EQ(bvh.nodes[1].end, 2u);
    EXPECT_EQ(bvh.nodes[0].right, 2u);
    EXPECT_EQ(bvh.nodes[2].first, 2u);
    EXPECT_EQ(bvh.nodes[2].end, 5u);
}

TEST(CollisionBvh, RefusesNonfiniteTriangles) {
    std::vector<CollisionTriangle> soup = random_soup(4, 10, 1.0f, 0.5f);
    // The bad value sits in one coordinate of one middle triangle, so a check of only the first
    // triangle or the first corner would miss it.
    soup[7].b.y = std::numeric_limits<float>::quiet_NaN();
    try {
        build_collision_bvh(soup);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Nonfinite collision triangle");
    }
    soup[7].b.y = std::numeric_limits<float>::infinity();
    EXPECT_THROW(build_collision_bvh(soup), std::invalid_argument);
}

// Triangles at x = sign x 2^e: each split peels off the outermost one, so
// negative positions make a chain of right children, positive ones a chain of
// left children.
std::vector<CollisionTriangle> chain(int count, float sign) {
    std::vector<CollisionTriangle> soup;
    for (int i = 0; i < count; ++i) {
        // Positions double from 2^-60 up. With the outermost triangle at 8 and the innermost close
        // to 0, the split lies just above 4, so the one at 4 stays with the rest and only the one
        // at 8 is parted off.
        const float x = sign * std::ldexp(1.0f, i - 60);
        // The triangles are 4096 times smaller than their distance from the origin, so x is the
        // longest side of the box at each level and stays the split axis.
        const float s = std::ldexp(1.0f, i - 72);
        soup.push_back(tri({x, 0, 0}, {x, s, 0}, {x, 0, s}));
    }
    return soup;
}

// The walk takes the right child first and leaves the left one waiting, so each step down a right
// chain holds one more stack entry. With 140 triangles that passes the capacity, and the build
// must throw instead of giving a tree that fails when queried.
TEST(CollisionBvh, TreeThatCouldOverflowTheTraversalStackFailsToBuild) {
    try {
        build_collision_bvh(chain(140, -1.0f));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Collision BVH traversal stack overflow");
    }
}

TEST(CollisionBvh, DeepTreesWithinTheStackBuildAndAnswer) {
    // A long right chain that still fits the stack.
    const CollisionBvh right = build_collision_bvh(chain(120, -1.0f));
    // The need is checked from both sides: large enough to show a really deep chain, and still
    // within the capacity.
    EXPECT_GT(bvh_stack_need(right), 100u);
    EXPECT_LE(bvh_stack_need(right), kBvhStackCapacity);
    const MovementMap map = map_of(right);
    // A radius of 1e30 reaches the whole chain, whose farthest triangle is near 2^59.
    EXPECT_TRUE(map.capsule_overlaps({-1.0, 0.0, 0.0}, 1e30, 1e30));

    // A left chain deeper than 128 levels needs hardly any stack at all.
    const CollisionBvh left = build_collision_bvh(chain(140, 1.0f));
    // In a left chain the right child is a single leaf, taken and dropped before the walk goes
    // left. The entries don't pile up, so depth alone is no reason to refuse a tree.
    EXPECT_LE(bvh_stack_need(left), 4u);
    std::uint64_t count = 0;
    CapsuleContact contacts[kMaxCapsuleContacts];
    map_of(left).capsule_contacts({0.0, 0.0, 0.0}, 1e30, 1e30, contacts, count);
    // All 140 triangles are in reach, so the gather ends at a full array and not at the end of the
    // tree.
    EXPECT_EQ(count, kMaxCapsuleContacts);
}

TEST(CollisionBvh, HandAssembledTreeDeeperThanTheStackThrowsOnQuery) {
    CollisionBvh bvh;
    // One triangle serves every node. The test is about the shape of the tree, and what the leaves
    // hold makes no difference.
    bvh.triangles.push_back(tri({0, 0, 0}, {1, 0, 0}, {0, 0, 1}));
    bvh.order.push_back(0);
    // Node i has its left child at i + 1 and its right child at i + 2, so
    // every level leaves one pending entry: 200 levels.
    const int levels = 200;
    for (int i = 0; i < levels; ++i) {
        CollisionBvhNode n;
        // All nodes share one box that both queries below meet, so no subtree is skipped and the
        // walk must go the whole way down.
        n.min = {-1, -1, -1};
        n.max = {2, 2, 2};
        n.first = 0;
        n.end = 1;
        // Inner node 2i points right to node 2i + 2, the next level's inner node, for example 0 to
        // 2 and 2 to 4. The last level has right = 0 and ends the chain as a leaf, which gives 399
        // nodes.
        n.right = (i + 1 < levels) ? static_cast<std::uint32_t>(2 * i + 2) : 0;
        bvh.nodes.push_back(n);        // node 2i: internal
        CollisionBvhNode leaf = n;
        leaf.right = 0;
        if (i + 1 < levels) bvh.nodes.push_back(leaf);  // node 2i + 1: its left leaf
    }
    // The leaf gather walks the tree as the triangle queries do.
    std::array<const CollisionBvhNode*, 4> leaves{};
    std::size_t count = 0;
    try {
        // The walk goes right first, so it runs out of stack before it reaches a leaf. The four
        // output slots therefore can't fill and end the gather early.
        bvh.collect_box_leaves({0, 0, 0}, {1, 1, 1}, leaves.data(), leaves.size(), count);
        // ADD_FAILURE records the failure and goes on, so the floor cast below is still tried.
        // FAIL would leave the test here.
        ADD_FAILURE() << "the leaf gather walked past its stack";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Collision BVH traversal stack overflow");
    }
    const MovementMap map = map_of(std::move(bvh));
    try {
        map.floor_distance({0.25, 1.0, 0.25}, 5.0, 0.0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Collision BVH traversal stack overflow");
    }
}

// A cast that hits nothing returns the maximum passed in, so 5.0 means a miss in these cases and
// 0.5 means the floor at distance 1 was too far.
TEST(CollisionBvh, FloorCastIgnoresPointsOnTheBoxBoundAndVeryNearHits) {
    const MovementMap map = map_of(build_collision_bvh({tri({0, 0, 0}, {2, 0, 0}, {0, 0, 2})}));
    EXPECT_EQ(map.floor_distance({0.5, 1.0, 0.5}, 5.0, 0.0), 1.0);
    EXPECT_EQ(map.floor_distance({0.0, 1.0, 0.5}, 5.0, 0.0), 5.0);  // x on the box's lower x bound
    EXPECT_EQ(map.floor_distance({0.5, 1.0, 0.0}, 5.0, 0.0), 5.0);  // z on the bound
    EXPECT_EQ(map.floor_distance({0.5, 1e-8, 0.5}, 5.0, 0.0), 5.0);  // must exceed 1e-7
    EXPECT_EQ(map.floor_distance({0.5, 1.0, 0.5}, 0.5, 0.0), 0.5);  // nothing nearer than the maximum
    EXPECT_EQ(map.floor_distance({0.5, -1.0, 0.5}, 5.0, 0.0), 5.0);  // below the floor
}

TEST(CollisionBvh, FloorCastFiltersByNormal) {
    // A 60 degree slope: |normal y| = 0.5.
    const float h = static_cast<float>(std::sqrt(3.0));
    // The edges from the first corner are (1, h, 0) and (0, 0, 4), so the normal is (4h, -4, 0)
    // with length 8 and |y| = 4 / 8. It points down, which shows that the filter takes its
    // absolute value. At x = 0.2 the slope is about 0.35 high, so the cast from 3 hits at about
    // 2.65.
    const MovementMap map = map_of(build_collision_bvh({tri({0, 0, -1}, {1, h, -1}, {0, 0, 3})}));
    EXPECT_LT(map.floor_distance({0.2, 3.0, 0.0}, 5.0, 0.49), 5.0);
    EXPECT_EQ(map.floor_distance({0.2, 3.0, 0.0}, 5.0, 0.51), 5.0);
}

TEST(CollisionBvh, RayTriangleIsTwoSidedAndReportsMisses) {
    const CollisionTriangle t = tri({0, 0, 0}, {1, 0, 0}, {0, 0, 1});
    EXPECT_DOUBLE_EQ(intersect_ray_triangle({0.2, 1, 0.2}, {0, -1, 0}, t, 1e-12), 1.0);
    EXPECT_DOUBLE_EQ(intersect_ray_triangle({0.2, -1, 0.2}, {0, 1, 0}, t, 1e-12), 1.0);
    // The plane lies at t = -1 here, the same number that stands for a miss. A caller that asks
    // for t >= 0 treats both alike.
    EXPECT_DOUBLE_EQ(intersect_ray_triangle({0.2, 1, 0.2}, {0, 1, 0}, t, 1e-12), -1.0);  // behind: negative t
    // The point is inside the square but outside the triangle, as 0.8 + 0.8 exceeds 1.
    EXPECT_EQ(intersect_ray_triangle({0.8, 1, 0.8}, {0, -1, 0}, t, 1e-12), -1.0);
    EXPECT_EQ(intersect_ray_triangle({0.2, 1, 0.2}, {1, 0, 0}, t, 1e-12), -1.0);  // parallel
}

// Visits the regions around a right triangle in the y = 0 plane one by one: the three corners, the
// two edges along the axes, the face and the slanted edge. Corner and edge answers are exact
// because the projections fall on whole numbers.
TEST(CollisionBvh, ClosestPointOnTriangleRegions) {
    const Vec3 a{0, 0, 0}, b{2, 0, 0}, c{0, 0, 2};
    EXPECT_EQ(closest_point_on_triangle({-1, 1, -1}, a, b, c), a);
    EXPECT_EQ(closest_point_on_triangle({3, 0, -1}, a, b, c), b);
    EXPECT_EQ(closest_point_on_triangle({-1, 0, 3}, a, b, c), c);
    EXPECT_EQ(closest_point_on_triangle({1, 5, -1}, a, b, c), (Vec3{1, 0, 0}));
    EXPECT_EQ(closest_point_on_triangle({-1, 5, 1}, a, b, c), (Vec3{0, 0, 1}));
    EXPECT_EQ(closest_point_on_triangle({0.5, 3, 0.5}, a, b, c), (Vec3{0.5, 0, 0.5}));
    // The slanted edge is the line x + z = 2, and the point (2, 0, 2) drops onto its middle, (1,
    // 0, 1).
    const Vec3 on_bc = closest_point_on_triangle({2, 0, 2}, a, b, c);
    EXPECT_DOUBLE_EQ(on_bc.x, 1.0);
    EXPECT_DOUBLE_EQ(on_bc.z, 1.0);
}

TEST(CollisionBvh, ClosestSegmentSegmentAgainstSampling) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int i = 0; i < 200; ++i) {
        const Vec3 p1{u(rng), u(rng), u(rng)}, d1{u(rng), u(rng), u(rng)};
        const Vec3 p2{u(rng), u(rng), u(rng)}, d2{u(rng), u(rng), u(rng)};
        const auto [s, t] = closest_segment_segment(p1, d1, p2, d2);
        const double best = length((p1 + d1 * s) - (p2 + d2 * t));
        // A grid of 101 by 101 parameter pairs can come close to the least distance but not below
        // it, apart from rounding. So the computed pair has to be at least as near as the best of
        // the grid.
        double sampled = 1e300;
        for (int a = 0; a <= 100; ++a) {
            for (int b = 0; b <= 100; ++b) {
                sampled = std::min(sampled, length((p1 + d1 * (a / 100.0)) - (p2 + d2 * (b / 100.0))));
            }
        }
        EXPECT_LE(best, sampled + 1e-12);
    }
    // Degenerate segments are points.
    EXPECT_EQ(closest_segment_segment({0, 0, 0}, {0, 0, 0}, {-1, 1, 0}, {2, 0, 0}),
              (std::pair<double, double>{0.0, 0.5}));
}

// The closest-points search exactly as specified: every candidate computed.
SegmentTriangleClosest reference_closest(const Vec3& p, const Vec3& q, const CollisionTriangle& triangle) {
    // The full search behind the fast one. The nearest points of a segment and a triangle that
    // don't cross lie at an end of the segment or on an edge of the triangle, so two ends and
    // three edges are enough candidates once a crossing is ruled out.
    const Vec3 d = q - p;
    // The direction is the whole segment and isn't normalised, so t is a fraction of it, and 0 to
    // 1 means the crossing lies between the ends.
    const double t = intersect_ray_triangle(p, d, triangle, 1e-14);
    if (t >= 0.0 && t <= 1.0) {
        const Vec3 x = p + d * t;
        return {x, x, 0.0};
    }
    const Vec3 a = widen(triangle.a), b = widen(triangle.b), c = widen(triangle.c);
    SegmentTriangleClosest best{closest_point_on_triangle(p, a, b, c), p, 0.0};
    best.distance_squared = length_squared(p - best.on_triangle);
    const auto consider = [&best](const Vec3& on_triangle, const Vec3& on_segment) {
        const double d2 = length_squared(on_segment - on_triangle);
        // The comparison is strict, so of two equally near candidates the earlier one stays. The
        // order p, q, then edges ab, bc and ca is therefore part of the answer, and a shortcut has
        // to keep it to return the same points.
        if (d2 < best.distance_squared) best = {on_triangle, on_segment, d2};
    };
    consider(closest_point_on_triangle(q, a, b, c), q);
    const Vec3* edges[3][2] = {{&a, &b}, {&b, &c}, {&c, &a}};
    for (const auto& edge : edges) {
        const Vec3 e = *edge[1] - *edge[0];
        // The segment goes in first, so s belongs to it and u to the triangle's edge. Swapped, the
        // two points below would be put on the wrong lines.
        const auto [s, u] = closest_segment_segment(p, d, *edge[0], e);
        consider(*edge[0] + e * u, p + d * s);
    }
    return best;
}

// Compares distance and both points exactly, since a skipped candidate that ought to have won, or
// a tie settled the other way, would change which points come back.
TEST(CollisionBvh, ClosestSegmentTriangleSkipsOnlyCandidatesThatCannotWin) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> f(-2.0f, 2.0f);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int shortcut_cases = 0;
    for (int i = 0; i < 20000; ++i) {
        CollisionTriangle t{{f(rng), f(rng), f(rng)}, {f(rng), f(rng), f(rng)}, {f(rng), f(rng), f(rng)}};
        if (i % 3 == 0) {
            // Flat floors, as under a standing capsule.
            t.a.y = t.b.y = t.c.y = 0.0f;
        }
        Vec3 p{u(rng), u(rng), u(rng)};
        Vec3 q{u(rng), u(rng), u(rng)};
        if (i % 2 == 0) {
            // Vertical segments over a point of the triangle (or near an edge).
            const double w1 = unit(rng), w2 = unit(rng) * (1.0 - w1);
            const Vec3 a = widen(t.a), b = widen(t.b), c = widen(t.c);
            // The weights are at least 0 and sum to at most 1, so x lies in the triangle: with w1
            // = 0.3, w2 can be at most 0.7.
            const Vec3 x = a + (b - a) * w1 + (c - a) * w2;
            // The lower end is lifted 0.01 to 1.01 above that point, and the upper end goes 1.12
            // higher.
            const double lift = 0.01 + unit(rng);
            p = {x.x, x.y + lift, x.z};
            q = {x.x, x.y + lift + 1.12, x.z};
            // The segment shrinks to 1e-9, where a division by its squared length works with about
            // 1e-18.
            if (i % 8 == 0) p.y = q.y - 1e-9;  // nearly a point
            ++shortcut_cases;
        }
        const SegmentTriangleClosest fast = closest_segment_triangle(p, q, t);
        const SegmentTriangleClosest slow = reference_closest(p, q, t);
        ASSERT_EQ(fast.distance_squared, slow.distance_squared) << i;
        ASSERT_EQ(fast.on_triangle, slow.on_triangle) << i;
        ASSERT_EQ(fast.on_segment, slow.on_segment) << i;
    }
    EXPECT_GT(shortcut_cases, 5000);
}

// A gather without an array may stop at the first sure sign of touching and needn't find the
// nearest points. Its answer still has to match whether the full test would store a contact.
TEST(CollisionBvh, OverlapAnswerAgreesWithTheFullContactTest) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> f(-1.0f, 1.0f);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int touching = 0;
    for (int i = 0; i < 40000; ++i) {
        CollisionTriangle t{{f(rng), f(rng), f(rng)}, {f(rng), f(rng), f(rng)}, {f(rng), f(rng), f(rng)}};
        if (i % 2 == 0) t.a.y = t.b.y = t.c.y = 0.0f;
        const Vec3 c{u(rng), u(rng) * 1.5, u(rng)};
        // As u runs from -1 to 1, the radius runs from 0.2 to 0.8 and the half segment from 0 to
        // 0.6.
        const double radius = 0.2 + 0.3 * (u(rng) + 1.0);
        const double half_segment = 0.3 * (u(rng) + 1.0);
        CapsuleContact contacts[kMaxCapsuleContacts];
        std::uint64_t count = 0;
        std::uint64_t unused = 0;
        CapsuleGather with_array{c, {c.x, c.y - half_segment, c.z}, {c.x, c.y + half_segment, c.z}, radius,
                                 contacts, &count, half_segment};
        CapsuleGather without = with_array;
        without.contacts = nullptr;
        without.count = &unused;
        // The returned value isn't used, because with an array it says that the array is full and
        // not that the triangle touches. The count tells whether there was a contact.
        capsule_triangle_contact(with_array, t);
        ASSERT_EQ(capsule_triangle_contact(without, t), count > 0) << i;
        touching += count > 0;
    }
    EXPECT_GT(touching, 5000);
}

TEST(CollisionBvh, ContactsStopAtTheArrayCapacity) {
    // 40 small triangles stacked at the same spot all touch the capsule.
    std::vector<CollisionTriangle> soup;
    for (int i = 0; i < 40; ++i) {
        // The heights run from -0.1 to 0.095, all well within the radius of 0.5. That makes 40
        // touches for an array that stops at 32.
        const float y = -0.1f + 0.005f * static_cast<float>(i);
        soup.push_back(tri({-0.1f, y, -0.1f}, {0.1f, y, -0.1f}, {0.0f, y, 0.1f}));
    }
    const MovementMap map = map_of(build_collision_bvh(soup));
    CapsuleContact contacts[kMaxCapsuleContacts];
    std::uint64_t count = 0;
    // True means the array filled and the gather stopped.
    EXPECT_TRUE(map.capsule_contacts({0, 0, 0}, 0.5, 0.0, contacts, count));
    EXPECT_EQ(count, kMaxCapsuleContacts);
}

TEST(CollisionBvh, ContactsNeverStorePastTheArrayWhateverTheCount) {
    const MovementMap map = map_of(build_collision_bvh({tri({-1, 0, -1}, {1, 0, -1}, {0, 0, 1})}));
    // The starts are one below the capacity, the capacity, beyond it, and the largest 64-bit
    // value, where adding one would wrap to 0 and make the array look empty.
    for (const std::uint64_t start : {std::uint64_t{31}, std::uint64_t{32}, std::uint64_t{40}, ~std::uint64_t{0}}) {
        CapsuleContact storage[64];
        // A stored depth is positive for a touching capsule, so -7 marks a slot that nobody wrote.
        // The array is larger than the capacity so that a write past slot 31 can be seen.
        for (CapsuleContact& c : storage) c.depth = -7.0;
        std::uint64_t count = start;
        EXPECT_TRUE(map.capsule_contacts({0, 0.1, 0}, 0.5, 0.0, storage, count));
        for (std::size_t i = 0; i < 64; ++i) {
            if (start == 31 && i == 31) {
                // The ball's centre is 0.1 above the triangle, so with a radius of 0.5 the depth
                // is 0.4.
                EXPECT_NEAR(storage[i].depth, 0.4, 1e-12);
            } else {
                EXPECT_EQ(storage[i].depth, -7.0) << "start " << start << " slot " << i;
            }
        }
        // Only the start of 31 has room and moves on to 32. The others are left as they were, not
        // cut down to the capacity.
        EXPECT_EQ(count, start == 31 ? 32u : start);
    }
}

TEST(CollisionBvh, ContactRecordDescribesTheTouch) {
    const MovementMap map = map_of(build_collision_bvh({tri({-1, 0, -1}, {1, 0, -1}, {0, 0, 1})}));
    CapsuleContact contacts[kMaxCapsuleContacts];
    std::uint64_t count = 0;
    // The lower end of the axis is at 0.5 - 0.2 = 0.3 above the floor, so the depth is 0.42 - 0.3
    // = 0.12. The call returns false because the array has room left, although a contact was
    // stored.
    EXPECT_FALSE(map.capsule_contacts({0.1, 0.5, 0.2}, 0.42, 0.2, contacts, count));
    ASSERT_EQ(count, 1u);
    const CapsuleContact& c = contacts[0];
    EXPECT_DOUBLE_EQ(c.normal.y, 1.0);
    EXPECT_NEAR(c.depth, 0.42 - 0.3, 1e-12);
    EXPECT_DOUBLE_EQ(c.slope, 1.0);
    // The nearest floor point is straight below the axis, so it has no sideways distance.
    EXPECT_NEAR(c.horizontal_distance, 0.0, 1e-12);
    EXPECT_EQ(c.at_bottom, 1);
    // The count is the caller's: it is not reset.
    EXPECT_FALSE(map.capsule_contacts({0.1, 0.5, 0.2}, 0.42, 0.2, contacts, count));
    EXPECT_EQ(count, 2u);
}

// The contact test as written out in full, without any of the early outs:
// the plane test, the literal closest-point search, then the record.
bool reference_contact(const CapsuleGather& gather, const CollisionTriangle& triangle) {
    // The return value has two meanings. With an array it is true when the gather should stop
    // because the array is full; without one it is true when the triangle touches.
    const double r = gather.radius;
    const Vec3 a = widen(triangle.a);
    const Vec3 n = cross(widen(triangle.b) - a, widen(triangle.c) - a);
    // The normal isn't normalised: nn is its squared length, four times the squared area. Keeping
    // it squared lets the plane test do without a root.
    const double nn = dot(n, n);
    // A triangle with next to no area has no dependable plane, so it goes straight to the
    // closest-point search.
    if (nn > 1e-24) {
        const double d_low = dot(gather.lower - a, n);
        const double d_high = dot(gather.upper - a, n);
        // d_low and d_high are plane distances times the normal's length, so their squares are
        // compared with the squared radius times nn. The radius is widened by 1e-6 so that
        // rounding can't reject a triangle the exact search would find touching.
        const double limit = (r + 1e-6) * (r + 1e-6) * nn;
        // Both ends must lie on the same side and both beyond the limit. With ends on opposite
        // sides the axis crosses the plane, and their distances say nothing about how near it
        // comes.
        if (((d_low > 0.0 && d_high > 0.0) || (d_low < 0.0 && d_high < 0.0)) && d_low * d_low > limit &&
            d_high * d_high > limit) {
            return false;
        }
    }
    const SegmentTriangleClosest closest = reference_closest(gather.lower, gather.upper, triangle);
    // Touching at exactly the radius isn't a contact.
    if (closest.distance_squared >= r * r) return false;
    if (gather.contacts == nullptr) return true;
    // A count at or past the capacity stores nothing and asks for a stop, so whatever the caller's
    // count is, no slot past the array is written.
    if (*gather.count >= kMaxCapsuleContacts) return true;
    const double d = std::sqrt(closest.distance_squared);
    // A triangle whose normal is zero divides by 1 instead, giving a zero normal and slope where
    // it would otherwise give NaN.
    const double g = nn > 0.0 ? std::sqrt(nn) : 1.0;
    CapsuleContact contact;
    // When the axis meets the triangle the two nearest points coincide and give no direction, so
    // the face's own normal is used and the depth is the whole radius. Otherwise the normal points
    // from the triangle to the axis.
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
    // The touch counts as at the bottom when the nearest axis point is within 1e-6 of the lower
    // end's height.
    contact.at_bottom = closest.on_segment.y - gather.lower.y <= 1e-6 ? 1 : 0;
    gather.contacts[*gather.count] = contact;
    *gather.count += 1;
    // Storing the last free slot already returns true: from 31 the count goes to 32 and the gather
    // stops without trying another triangle.
    return *gather.count >= kMaxCapsuleContacts;
}

// Triangles placed around the capsule at the radius plus or minus a hair:
// box-face halves seen corner-on, flat floors and walls, and random slivers
// whose nearest vertex sits at distance r + delta from a point of the axis.
std::vector<CollisionTriangle> near_touching(std::mt19937& rng, const CapsuleGather& gather) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> sym(-1.0, 1.0);
    // A negative delta puts the feature inside the radius and a positive one outside. The corners
    // are rounded to float, and near 20 floats are about 2e-6 apart, so for the smallest deltas
    // the rounding decides on which side the triangle ends up.
    const double deltas[] = {-1e-3, -1e-6, -1e-7, -1e-9, -1e-12, 0.0, 1e-12, 1e-9, 1e-7, 1e-6, 1e-3};
    const double delta = deltas[rng() % std::size(deltas)];
    const double r = gather.radius;
    const auto f = [](double v) { return static_cast<float>(v); };
    std::vector<CollisionTriangle> out;
    switch (rng() % 5) {
        case 0: {
            // An axis-aligned box whose corner region faces the axis.
            const double angle = unit(rng) * 6.283185307179586;
            const double dist = r + delta;
            const double dy = sym(rng) * dist;
            // The height dy and the sideways distance h are the legs of a right triangle with dist
            // as its long side: with dist = 0.5 and dy = 0.3, h is 0.4. The corner then lies
            // exactly dist from an end of the axis. The max keeps the root's argument from dipping
            // below zero by rounding.
            const double h = std::sqrt(std::max(0.0, dist * dist - dy * dy));
            const double x0 = gather.center.x + h * std::cos(angle);
            const double z0 = gather.center.z + h * std::sin(angle);
            // The corner goes above the upper end or below the lower one, so the end's round cap
            // faces it and not the straight side.
            const double y0 = dy >= 0.0 ? gather.upper.y + dy : gather.lower.y + dy;
            // The signs make the box grow away from the axis, which leaves the corner p as its
            // nearest point.
            const double sx = std::cos(angle) >= 0.0 ? 1.0 : -1.0;
            const double sz = std::sin(angle) >= 0.0 ? 1.0 : -1.0;
            const double sy = dy >= 0.0 ? 1.0 : -1.0;
            const double size = 0.05 + 0.5 * unit(rng);
            const Vec3f p{f(x0), f(y0), f(z0)};
            const Vec3f px{f(x0 + sx * size), f(y0), f(z0)};
            const Vec3f pz{f(x0), f(y0), f(z0 + sz * size)};
            const Vec3f py{f(x0), f(y0 + sy * size), f(z0)};
            const Vec3f pxz{f(x0 + sx * size), f(y0), f(z0 + sz * size)};
            // Both halves of the level face and one half of each upright face share p, so several
            // triangles tie for the same nearest corner.
            out.push_back({p, px, pz});
            out.push_back({px, pxz, pz});
            out.push_back({p, px, py});
            out.push_back({p, pz, py});
            break;
        }
        case 1: {
            // A floor under the lower end or a wall beside the axis.
            const double size = 0.1 + unit(rng);
            // The floor lies r + delta below the lower end. Its middle is shifted by up to 0.3
            // sideways, so the axis can stand over the triangle's inside, its edge or beside it.
            const Vec3 o{gather.center.x + sym(rng) * 0.3, gather.lower.y - r - delta, gather.center.z + sym(rng) * 0.3};
            if (rng() % 2 == 0) {
                out.push_back({{f(o.x - size), f(o.y), f(o.z - size)}, {f(o.x + size), f(o.y), f(o.z - size)},
                               {f(o.x), f(o.y), f(o.z + size)}});
            } else {
                // The wall is a plane at r + delta from the axis on x, reaching past both ends of
                // the segment in height.
                const double x = gather.center.x + r + delta;
                out.push_back({{f(x), f(gather.lower.y - size), f(o.z - size)},
                               {f(x), f(gather.upper.y + size), f(o.z - size)},
                               {f(x), f(gather.center.y), f(o.z + size)}});
            }
            break;
        }
        case 3: {
            // A floor triangle beside the one under the axis, its edge facing
            // the axis, or a wall whose edge does: clear of the capsule by a
            // hair, or touching it by one, along the plane and the edge.
            const double angle = unit(rng) * 6.283185307179586;
            const Vec3 out_dir{std::cos(angle), 0.0, std::sin(angle)};
            // A quarter turn of out_dir on the level, so an edge running along it stands square to
            // the line from the axis.
            const Vec3 along{-out_dir.z, 0.0, out_dir.x};
            const double size = 0.05 + unit(rng);
            if (rng() % 2 == 0) {
                const double h = unit(rng) * r;
                // The edge is h below the lower end and `lateral` to the side, chosen so that the
                // two together come to r + delta. The square is kept at zero or more because a
                // negative delta can let h outgrow the distance.
                const double lateral = std::sqrt(std::max(0.0, (r + delta) * (r + delta) - h * h));
                const Vec3 e{gather.center.x + out_dir.x * lateral, gather.lower.y - h,
                             gather.center.z + out_dir.z * lateral};
                // The edge runs equally far to both sides of e, which is therefore its nearest
                // point, and the third corner lies farther out.
                const Vec3 p0 = e - along * size;
                const Vec3 p1 = e + along * size;
                const Vec3 p2 = e + out_dir * size + along * (sym(rng) * size);
                out.push_back({{f(p0.x), f(p0.y), f(p0.z)}, {f(p1.x), f(p1.y), f(p1.z)}, {f(p2.x), f(p2.y), f(p2.z)}});
            } else {
                // Here the edge is upright and longer than the axis on both ends, so it keeps the
                // same distance along the whole segment and many pairs of points tie for nearest.
                const double lateral = r + delta;
                const Vec3 e{gather.center.x + out_dir.x * lateral, gather.center.y, gather.center.z + out_dir.z * lateral};
                const Vec3 p0{e.x, gather.lower.y - size, e.z};
                const Vec3 p1{e.x, gather.upper.y + size, e.z};
                const Vec3 p2 = e + out_dir * size + along * size;
                out.push_back({{f(p0.x), f(p0.y), f(p0.z)}, {f(p1.x), f(p1.y), f(p1.z)}, {f(p2.x), f(p2.y), f(p2.z)}});
            }
            break;
        }
        case 4: {
            // A needle beside the axis whose narrowest angle lies about the
            // shape limit of the edge test (a sine near 1e-3).
            const double angle = unit(rng) * 6.283185307179586;
            const Vec3 out_dir{std::cos(angle), sym(rng) * 0.3, std::sin(angle)};
            const Vec3 u = out_dir / length(out_dir);
            // The tip is r + delta from the capsule's centre, in a direction that may tilt up or
            // down by up to 0.3 to 1.
            const Vec3 v0 = Vec3{gather.center.x, gather.center.y, gather.center.z} + u * (r + delta);
            const double len = 0.2 + unit(rng);
            // The far end is between 0.5 and 1.5 thousandths of the length wide, so the sine of
            // the tip's angle falls on both sides of 1e-3.
            const double spread = len * 1e-3 * (0.5 + unit(rng));
            const Vec3 side{-u.z, 0.0, u.x};
            const Vec3 v1 = v0 + u * len;
            const Vec3 v2 = v0 + u * len + side * spread;
            out.push_back({{f(v0.x), f(v0.y), f(v0.z)}, {f(v1.x), f(v1.y), f(v1.z)}, {f(v2.x), f(v2.y), f(v2.z)}});
            break;
        }
        default: {
            // A sliver whose first vertex is nearest the axis.
            const double k = unit(rng);
            const Vec3 axis_point{gather.center.x, gather.lower.y + k * (gather.upper.y - gather.lower.y),
                                  gather.center.z};
            Vec3 dir{sym(rng), sym(rng) * 0.5, sym(rng)};
            dir = dir / length(dir);
            const Vec3 v = axis_point + dir * (r + delta);
            // The other two corners are moved 0.01 to 1.01 farther out and then shaken by up to
            // 0.2 on each axis, which turns the sliver at random.
            const Vec3 w1 = v + dir * (0.01 + unit(rng)) + Vec3{sym(rng), sym(rng), sym(rng)} * 0.2;
            const Vec3 w2 = v + dir * (0.01 + unit(rng)) + Vec3{sym(rng), sym(rng), sym(rng)} * 0.2;
            out.push_back({{f(v.x), f(v.y), f(v.z)}, {f(w1.x), f(w1.y), f(w1.z)}, {f(w2.x), f(w2.y), f(w2.z)}});
            break;
        }
    }
    return out;
}

// Compares by value, under which 0.0 and -0.0 are equal. expect_same_bits is the stricter form.
void expect_same_contact(const CapsuleContact& a, const CapsuleContact& b, int i) {
    ASSERT_EQ(a.normal, b.normal) << i;
    ASSERT_EQ(a.depth, b.depth) << i;
    ASSERT_EQ(a.slope, b.slope) << i;
    ASSERT_EQ(a.horizontal_distance, b.horizontal_distance) << i;
    ASSERT_EQ(a.at_bottom, b.at_bottom) << i;
}

// The contact test is run from the triangle and from a frame built of it, with and without an
// array, each against the full test. Most rounds place the triangles a hair from the radius, where
// an early out with too wide a margin would give itself away.
TEST(CollisionBvh, ContactEarlyOutsMatchTheFullTestBitForBit) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> u(-20.0, 20.0);
    std::uniform_real_distribution<float> f(-2.0f, 2.0f);
    int touching = 0;
    int missed = 0;
    for (int i = 0; i < 60000; ++i) {
        const Vec3 c{u(rng), u(rng) * 0.1, u(rng)};
        const double radius = i % 2 == 0 ? 0.42 : 0.43;
        const double half_segment = i % 3 == 0 ? 0.56 : 0.3;
        CapsuleContact fast[kMaxCapsuleContacts];
        CapsuleContact slow[kMaxCapsuleContacts];
        std::uint64_t fast_count = 0;
        std::uint64_t slow_count = 0;
        CapsuleGather gather{c, {c.x, c.y - half_segment, c.z}, {c.x, c.y + half_segment, c.z}, radius,
                             fast, &fast_count, half_segment};
        // The copy is pointed at its own array and count. Left as copied, it would write into the
        // fast gather's.
        CapsuleGather reference = gather;
        reference.contacts = slow;
        reference.count = &slow_count;
        CapsuleContact framed_contacts[kMaxCapsuleContacts];
        std::uint64_t framed_count = 0;
        CapsuleGather framed = gather;
        framed.contacts = framed_contacts;
        framed.count = &framed_count;
        std::vector<CollisionTriangle> triangles;
        if (i % 4 == 0) {
            // Random soup around the capsule.
            const Vec3f o{static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z)};
            triangles.push_back({{o.x + f(rng), o.y + f(rng), o.z + f(rng)},
                                 {o.x + f(rng), o.y + f(rng), o.z + f(rng)},
                                 {o.x + f(rng), o.y + f(rng), o.z + f(rng)}});
        } else {
            triangles = near_touching(rng, gather);
        }
        for (const CollisionTriangle& t : triangles) {
            // The contacts of one capsule's triangles gather in one array, and the counts are
            // compared after each triangle, so the first that differs is the one reported.
            ASSERT_EQ(capsule_triangle_contact(gather, t), reference_contact(reference, t)) << i;
            ASSERT_EQ(fast_count, slow_count) << i;
            std::uint64_t unused = 0;
            CapsuleGather overlap = gather;
            overlap.contacts = nullptr;
            overlap.count = &unused;
            // Both gathers share `unused`, which does no harm because a gather without an array
            // returns before it touches the count.
            CapsuleGather overlap_reference = overlap;
            ASSERT_EQ(capsule_triangle_contact(overlap, t), reference_contact(overlap_reference, t)) << i;
            // The same test through a frame built once.
            ASSERT_EQ(CapsuleTriangleTest(overlap).contact(TriangleFrame(t), triangle_bounds(t)),
                      reference_contact(overlap_reference, t))
                << i;
        }
        // The framed gather fills its array from empty, so the full test is run again from empty
        // too. Their counts go up together and their answers about stopping can be compared one by
        // one.
        CapsuleContact slow_again[kMaxCapsuleContacts];
        std::uint64_t slow_again_count = 0;
        CapsuleGather reference_again = gather;
        reference_again.contacts = slow_again;
        reference_again.count = &slow_again_count;
        for (const CollisionTriangle& t : triangles) {
            ASSERT_EQ(CapsuleTriangleTest(framed).contact(TriangleFrame(t), triangle_bounds(t)),
                      reference_contact(reference_again, t))
                << i;
        }
        ASSERT_EQ(framed_count, slow_count) << i;
        // The second run of the full test repeats the first, so the framed contacts may be
        // compared with those already in `slow`.
        for (std::uint64_t k = 0; k < framed_count; ++k) expect_same_contact(framed_contacts[k], slow[k], i);
        for (std::uint64_t k = 0; k < fast_count; ++k) expect_same_contact(fast[k], slow[k], i);
        touching += fast_count > 0;
        // Counts the rounds in which at least one triangle gave no contact.
        missed += fast_count < triangles.size();
    }
    EXPECT_GT(touching, 10000);
    EXPECT_GT(missed, 10000);
}

// Unlike ==, this tells 0.0 from -0.0 and finds a NaN equal to itself when the bits are the same.
bool same_bits(double u, double v) { return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v); }

void expect_same_bits(const CapsuleContact& a, const CapsuleContact& b, int i) {
    ASSERT_TRUE(same_bits(a.normal.x, b.normal.x) && same_bits(a.normal.y, b.normal.y) &&
                same_bits(a.normal.z, b.normal.z))
        << i;
    ASSERT_TRUE(same_bits(a.depth, b.depth)) << i;
    ASSERT_TRUE(same_bits(a.slope, b.slope)) << i;
    ASSERT_TRUE(same_bits(a.horizontal_distance, b.horizontal_distance)) << i;
    ASSERT_EQ(a.at_bottom, b.at_bottom) << i;
}

// Floor cells of one size around a point, at one height: the level
// triangles a standing capsule meets, the one under it and its neighbours.
std::vector<CollisionTriangle> floor_cells(std::mt19937& rng, const Vec3& around, double y) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double cell = 0.25 + 1.5 * unit(rng);
    // Rounds down to the cell that holds the point and steps one cell back, so that cell becomes
    // the middle of a 3 by 3 block. With cell = 0.5 and x = 1.3 the block starts at 0.5, and its
    // middle column, 1.0 to 1.5, holds 1.3.
    const double x0 = std::floor(around.x / cell) * cell - cell;
    const double z0 = std::floor(around.z / cell) * cell - cell;
    const auto f = [](double v) { return static_cast<float>(v); };
    std::vector<CollisionTriangle> out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // A cell's upper bound and its neighbour's lower bound come from the same expression,
            // so both round to the same float and the floor has neither gap nor overlap.
            const float xa = f(x0 + i * cell), xb = f(x0 + (i + 1) * cell);
            const float za = f(z0 + j * cell), zb = f(z0 + (j + 1) * cell);
            // The two halves share the diagonal from (xa, za) to (xb, zb). An axis over it, or
            // over a cell's edge, is equally near to both neighbours.
            out.push_back({{xa, f(y), za}, {xa, f(y), zb}, {xb, f(y), zb}});
            out.push_back({{xa, f(y), za}, {xb, f(y), zb}, {xb, f(y), za}});
        }
    }
    return out;
}

// The contact test past the box test, against the test as it stood before
// (tests/sim/collision/contact_test_reference.h), through the frame and the
// triangle, with and without a contact array: the same answer and the same
// records, compared as bits. Capsules over level floors and their cell
// edges, beside walls, near the radius by a hair, tilted and degenerate
// segments, and axes at huge, infinite and NaN places.
TEST(CollisionBvh, ContactTestMatchesTheReferenceBitForBit) {
    std::mt19937 rng(71);
    std::uniform_real_distribution<double> u(-40.0, 40.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<float> f(-2.0f, 2.0f);
    const double odd[] = {0.0, -0.0, 1e30, -1e200, 3e38, std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    int touching = 0;
    int clear = 0;
    int crossing = 0;
    for (int i = 0; i < 40000; ++i) {
        Vec3 c{u(rng), u(rng) * 0.1, u(rng)};
        // One round in five takes any radius from 0 to 1, and one in seven a half segment of 0,
        // where both ends of the axis coincide.
        const double radius = i % 5 == 0 ? unit(rng) : (i % 2 == 0 ? 0.42 : 0.43);
        const double half_segment = i % 7 == 0 ? 0.0 : (i % 3 == 0 ? 0.56 : 0.3);
        std::vector<CollisionTriangle> triangles;
        switch (i % 6) {
            case 0: {
                const Vec3f o{static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z)};
                triangles.push_back({{o.x + f(rng), o.y + f(rng), o.z + f(rng)},
                                     {o.x + f(rng), o.y + f(rng), o.z + f(rng)},
                                     {o.x + f(rng), o.y + f(rng), o.z + f(rng)}});
                // Degenerate ones: a repeated corner, three in a row.
                const CollisionTriangle t = triangles.back();
                triangles.push_back({t.a, t.a, t.b});
                // The third corner is b mirrored away from a, so b lies midway between them and
                // the triangle has next to no area.
                triangles.push_back({t.a, t.b, {2 * t.b.x - t.a.x, 2 * t.b.y - t.a.y, 2 * t.b.z - t.a.z}});
                break;
            }
            case 1:
            case 2: {
                // Level floors just under, at and into the lower end.
                const double deltas[] = {-0.1, -1e-3, -1e-6, 0.0, 1e-6, 1e-3, 0.05};
                // Or one the axis crosses.
                const double y = rng() % 5 == 0 ? c.y + (unit(rng) - 0.5) * (2.0 * half_segment + 0.1)
                                                : c.y - half_segment - radius + deltas[rng() % std::size(deltas)];
                triangles = floor_cells(rng, c, y);
                if (i % 12 == 1) {
                    // The axis on a cell edge or corner.
                    c.x = static_cast<float>(triangles[8].a.x);
                    if (rng() % 2 == 0) c.z = static_cast<float>(triangles[8].a.z);
                }
                break;
            }
            default: {
                // This gather only tells near_touching where the capsule is, so it needs neither
                // an array nor a count.
                const CapsuleGather at{c, {c.x, c.y - half_segment, c.z}, {c.x, c.y + half_segment, c.z}, radius,
                                       nullptr, nullptr, half_segment};
                triangles = near_touching(rng, at);
                break;
            }
        }
        CapsuleGather gather{c, {c.x, c.y - half_segment, c.z}, {c.x, c.y + half_segment, c.z}, radius,
                             nullptr, nullptr, half_segment};
        if (i % 97 == 0) {
            // An axis at an odd place: one coordinate huge, infinite or NaN.
            const double v = odd[rng() % std::size(odd)];
            double* coordinate[] = {&gather.center.x, &gather.center.y, &gather.center.z};
            const int k = static_cast<int>(rng() % 3);
            *coordinate[k] = v;
            // The ends are worked out again from the changed centre, so the axis stays upright
            // even when its place is infinite or NaN.
            gather.lower = {gather.center.x, gather.center.y - half_segment, gather.center.z};
            gather.upper = {gather.center.x, gather.center.y + half_segment, gather.center.z};
        } else if (i % 11 == 0) {
            // A tilted segment, or one whose ends differ only in a zero's sign.
            if (rng() % 2 == 0) {
                gather.upper.x += (unit(rng) - 0.5) * 0.2;
                gather.lower.z -= (unit(rng) - 0.5) * 0.2;
            } else {
                // The two zeros compare as equal but differ in bits, so the axis is upright by
                // value and yet not the same number at both ends.
                gather.lower.x = 0.0;
                gather.upper.x = -0.0;
                gather.center.x = 0.0;
            }
        }
        for (const CollisionTriangle& t : triangles) {
            const TriangleFrame frame(t);
            // Each triangle gets fresh arrays and counts, so a contact of an earlier triangle
            // can't hide a difference.
            CapsuleContact fast[kMaxCapsuleContacts];
            CapsuleContact slow[kMaxCapsuleContacts];
            CapsuleContact through_triangle[kMaxCapsuleContacts];
            std::uint64_t fast_count = 0;
            std::uint64_t slow_count = 0;
            std::uint64_t triangle_count = 0;
            CapsuleGather a = gather;
            a.contacts = fast;
            a.count = &fast_count;
            CapsuleGather b = gather;
            b.contacts = slow;
            b.count = &slow_count;
            CapsuleGather c2 = gather;
            c2.contacts = through_triangle;
            c2.count = &triangle_count;
            const bool expected = reference::contact_within_frame(b, frame);
            ASSERT_EQ(capsule_contact_past_box(a, frame), expected) << i;
            ASSERT_EQ(capsule_contact_past_box(c2, t), expected) << i;
            ASSERT_EQ(fast_count, slow_count) << i;
            ASSERT_EQ(triangle_count, slow_count) << i;
            for (std::uint64_t k = 0; k < slow_count; ++k) {
                expect_same_bits(fast[k], slow[k], i);
                expect_same_bits(through_triangle[k], slow[k], i);
            }
            CapsuleGather overlap = gather;
            std::uint64_t unused = 0;
            overlap.count = &unused;
            const bool overlap_expected = reference::contact_within_frame(overlap, frame);
            ASSERT_EQ(capsule_contact_past_box(overlap, frame), overlap_expected) << i;
            ASSERT_EQ(capsule_contact_past_box(overlap, t), overlap_expected) << i;
            touching += slow_count > 0;
            clear += slow_count == 0;
            // A depth of the whole radius is the mark of an axis that meets the triangle itself.
            crossing += slow_count > 0 && slow[0].depth == radius;
        }
    }
    // Contacts, misses and axes through the triangle each have to turn up in number, since they
    // end in different branches.
    EXPECT_GT(touching, 20000);
    EXPECT_GT(clear, 100000);
    EXPECT_GT(crossing, 5000);
}

TEST(CollisionBvh, VerticalOverlapsMatchTheFullTestBitForBit) {
    // One triangle met by capsules on one axis at many heights, as a
    // step-down meets it: around the heights where it starts to touch.
    std::mt19937 rng(53);
    std::uniform_real_distribution<double> u(-20.0, 20.0);
    std::uniform_real_distribution<double> drop(-0.05, 0.05);
    std::uniform_real_distribution<float> f(-2.0f, 2.0f);
    int touching = 0;
    int checked = 0;
    for (int i = 0; i < 30000; ++i) {
        const Vec3 c{u(rng), u(rng) * 0.1, u(rng)};
        const double radius = i % 2 == 0 ? 0.42 : 0.43;
        const double half_segment = i % 3 == 0 ? 0.56 : 0.3;
        std::uint64_t unused = 0;
        // Gives the gather lowered by d, so a negative d raises it. Only heights change: x, z and
        // the radius stay as the prepared triangle was given them.
        const auto at = [&](double d) {
            const Vec3 lowered{c.x, c.y - d, c.z};
            return CapsuleGather{lowered, {c.x, lowered.y - half_segment, c.z}, {c.x, lowered.y + half_segment, c.z},
                                 radius, nullptr, &unused, half_segment};
        };
        std::vector<CollisionTriangle> triangles;
        if (i % 4 == 0) {
            const Vec3f o{static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.z)};
            triangles.push_back({{o.x + f(rng), o.y + f(rng), o.z + f(rng)},
                                 {o.x + f(rng), o.y + f(rng), o.z + f(rng)},
                                 {o.x + f(rng), o.y + f(rng), o.z + f(rng)}});
        } else {
            triangles = near_touching(rng, at(0.0));
        }
        for (const CollisionTriangle& t : triangles) {
            // Built once for the axis and radius and then asked at six heights. A gather on
            // another axis or with another radius would get a wrong answer from it.
            const VerticalOverlapTriangle vertical(TriangleFrame(t), c.x, c.z, radius);
            for (int k = 0; k < 6; ++k) {
                // The first three heights are the starting one and 1e-9 to either side; the other
                // three are drawn within 0.05 of it.
                const double d = k == 0 ? 0.0 : (k == 1 ? 1e-9 : (k == 2 ? -1e-9 : drop(rng)));
                const CapsuleGather gather = at(d);
                const bool expected = reference_contact(gather, t);
                ASSERT_EQ(vertical.overlaps(gather), expected) << i << " " << k;
                touching += expected;
                ++checked;
            }
        }
    }
    // Between a tenth and nine tenths of the answers must be touches, so a test that always said
    // the same thing would fail here.
    EXPECT_GT(touching, checked / 10);
    EXPECT_LT(touching, checked - checked / 10);
}

// The node box test as written with doubles.
bool reference_meets(const CollisionBvhNode& n, const Vec3& lo, const Vec3& hi) {
    return n.min.x <= hi.x && n.max.x >= lo.x && n.min.y <= hi.y && n.max.y >= lo.y && n.min.z <= hi.z &&
           n.max.z >= lo.z;
}

TEST(CollisionBvh, FloatNodeBoxTestAgreesWithTheDoubleCompareOnEveryEdge) {
    // Query bounds on, one double ulp beside, and half a float ulp beside
    // float values, zeros of both signs, denormals, values past the float
    // range, infinities and NaN; node bounds the floats around them.
    std::mt19937 rng(47);
    std::uniform_real_distribution<double> u(-50.0, 50.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double edge_values[] = {0.0, -0.0, 1e-45, -1e-45, 1e-310, -1e-310, 3.5e38, -3.5e38, 1e300, -1e300,
                               inf, -inf, std::numeric_limits<double>::quiet_NaN()};
    const auto query_value = [&]() -> double {
        const double base = static_cast<float>(u(rng));
        switch (rng() % 6) {
            case 0: return base;
            case 1: return std::nextafter(base, inf);
            case 2: return std::nextafter(base, -inf);
            // The shift is between a quarter and about half of the gap to the next float. The
            // value therefore lies strictly between two floats, where rounding the query the wrong
            // way would change the answer.
            case 3: return base + std::abs(base) * 3e-8 * (rng() % 2 == 0 ? 1.0 : -1.0);
            case 4: return edge_values[rng() % std::size(edge_values)];
            default: return u(rng);
        }
    };
    const auto node_value = [&](double near) -> float {
        // A NaN query gets a node near 0 instead, so the node itself stays an ordinary box.
        const float f = std::isnan(near) ? 0.0f : static_cast<float>(near);
        switch (rng() % 4) {
            case 0: return f;
            case 1: return std::nextafter(f, std::numeric_limits<float>::infinity());
            case 2: return std::nextafter(f, -std::numeric_limits<float>::infinity());
            default: return static_cast<float>(u(rng));
        }
    };
    int met = 0;
    for (int i = 0; i < 200000; ++i) {
        const Vec3 lo{query_value(), query_value(), query_value()};
        const Vec3 hi{query_value(), query_value(), query_value()};
        // A node's min is compared with the query's hi and its max with lo, so each node value is
        // placed next to the bound it is compared with.
        const double near[6] = {hi.x, hi.y, hi.z, lo.x, lo.y, lo.z};
        CollisionBvhNode node;
        node.min = {node_value(near[0]), node_value(near[1]), node_value(near[2])};
        node.max = {node_value(near[3]), node_value(near[4]), node_value(near[5])};
        // Half of the nodes get their min beside lo and their max beside hi instead, the way a box
        // that fits the query would lie.
        if (rng() % 2 == 0) {
            node.min = {node_value(lo.x), node_value(lo.y), node_value(lo.z)};
            node.max = {node_value(hi.x), node_value(hi.y), node_value(hi.z)};
        }
        node.first = static_cast<std::uint32_t>(rng());  // its bits sit beside the box in the load
        const bool expected = reference_meets(node, lo, hi);
        ASSERT_EQ(NodeBoxTest(lo, hi).meets(node), expected) << i;
        met += expected;
    }
    EXPECT_GT(met, 5000);
}

// A float f is at most a double v exactly when f is at most the largest float not above v, and
// likewise upward. With the query bounds rounded so, a float compare gives the double's answer.
// Rounding to nearest wouldn't do: it can go past v.
TEST(CollisionBvh, FloatRoundingOfQueryBoundsIsTight) {
    const float one = 1.0f;
    EXPECT_EQ(NodeBoxTest::float_at_most(1.0), one);
    EXPECT_EQ(NodeBoxTest::float_at_least(1.0), one);
    EXPECT_EQ(NodeBoxTest::float_at_most(std::nextafter(1.0, 2.0)), one);
    // The double just above 1 rounds down to 1 but up to the next float, about 1.00000012.
    EXPECT_EQ(NodeBoxTest::float_at_least(std::nextafter(1.0, 2.0)), std::nextafter(one, 2.0f));
    EXPECT_EQ(NodeBoxTest::float_at_most(std::nextafter(1.0, 0.0)), std::nextafter(one, 0.0f));
    // The value is far smaller than the least float, but below zero, so the largest float not
    // above it is the smallest negative one and not zero.
    EXPECT_EQ(NodeBoxTest::float_at_most(-1e-300), -std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(NodeBoxTest::float_at_least(1e-300), std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(NodeBoxTest::float_at_most(1e300), std::numeric_limits<float>::max());
    EXPECT_EQ(NodeBoxTest::float_at_least(-1e300), -std::numeric_limits<float>::max());
    // No finite float lies below -1e300, so only minus infinity is left. On the other side, 1e300
    // comes down to the largest finite float.
    EXPECT_EQ(NodeBoxTest::float_at_most(-1e300), -std::numeric_limits<float>::infinity());
    // A NaN stays a NaN, so each later comparison with it is false, as with the double.
    EXPECT_TRUE(std::isnan(NodeBoxTest::float_at_most(std::numeric_limits<double>::quiet_NaN())));
}

// The four-lane roundings give each lane the scalar form's float, bit for
// bit: values on and beside floats, between denormals, zeros of both signs,
// past the float range, infinite and NaN.
TEST(CollisionBvh, LaneRoundingOfQueryBoundsIsTheScalarRounding) {
    std::mt19937 rng(83);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double fmin = static_cast<double>(std::numeric_limits<float>::denorm_min());
    const double fmax = static_cast<double>(std::numeric_limits<float>::max());
    const double odd[] = {0.0, -0.0, fmin, -fmin, fmin * 0.5, -fmin * 0.5, fmin * 1.5, 1e-300, -1e-300, fmax,
                          -fmax, std::nextafter(fmax, inf), -std::nextafter(fmax, inf), 1e39, -1e39, 1e300, -1e300,
                          inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1.0, std::nextafter(1.0, 2.0),
                          std::nextafter(1.0, 0.0), -1.0, std::nextafter(-1.0, 0.0)};
    const auto value = [&]() {
        switch (rng() % 4) {
            case 0: return odd[rng() % std::size(odd)];
            case 1: return wide(rng);
            case 2: {
                // A float, or a double one step beside one.
                const double f = static_cast<float>(wide(rng) * std::pow(10.0, static_cast<int>(rng() % 60) - 40));
                // One third of these are the float itself and the rest are a double step to one
                // side, where the two directions of rounding part.
                const int k = static_cast<int>(rng() % 3);
                return k == 0 ? f : std::nextafter(f, k == 1 ? inf : -inf);
            }
            // Values within four of the smallest floats around zero, mostly between two of them,
            // where the spacing no longer shrinks with the value.
            default: return unit(rng) * fmin * 4.0;
        }
    };
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    for (int i = 0; i < 200000; ++i) {
        const double v[4] = {value(), value(), value(), value()};
        // _mm_store_ps needs a 16-byte aligned address and faults on others. It writes the lowest
        // lane first, so element k belongs to argument k.
        alignas(16) float most[4];
        alignas(16) float least[4];
        _mm_store_ps(most, NodeBoxTest::floats_at_most(v[0], v[1], v[2], v[3]));
        _mm_store_ps(least, NodeBoxTest::floats_at_least(v[0], v[1], v[2], v[3]));
        for (int k = 0; k < 4; ++k) {
            // Bits are compared because the sign of a zero has to agree as well.
            ASSERT_EQ(bits(most[k]), bits(NodeBoxTest::float_at_most(v[k]))) << i << " " << v[k];
            ASSERT_EQ(bits(least[k]), bits(NodeBoxTest::float_at_least(v[k]))) << i << " " << v[k];
        }
    }
}

TEST(CollisionBvh, VerticalGatherHeightsAreTheGathersOwnBits) {
    // Centres on and beside floats, zeros of both signs, denormals, values
    // whose sums round, huge, infinite and NaN ones, with radii and half
    // segments of the rules and odd ones: each height is the bits the
    // gather, its gather box and its triangle test hold.
    std::mt19937 rng(131);
    std::uniform_real_distribution<double> u(-40.0, 40.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double edges[] = {0.0, -0.0, 5e-324, -5e-324, 1e-310, 1e300, -1e300, 1.7e308, -1.7e308, inf, -inf, nan};
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    std::uint64_t unused = 0;
    for (int i = 0; i < 20000; ++i) {
        double y = u(rng);
        switch (i % 5) {
            case 0: y = edges[rng() % std::size(edges)]; break;
            case 1: y = static_cast<float>(y); break;
            case 2: y = std::nextafter(static_cast<double>(static_cast<float>(y)), inf); break;
            default: break;
        }
        const double radius = i % 3 == 0 ? 0.42 : (i % 3 == 1 ? 0.43 : std::abs(u(rng)) * 0.1 + 1e-9);
        // A half segment of 0 puts both ends at the centre's height.
        const double half_segment = i % 4 == 0 ? 0.56 : (i % 4 == 1 ? 0.0 : std::abs(u(rng)) * 0.05);
        const Vec3 c{u(rng), y, u(rng)};
        const CapsuleGather g{c, {c.x, c.y - half_segment, c.z}, {c.x, c.y + half_segment, c.z}, radius,
                              nullptr, &unused, half_segment};
        const CapsuleGatherBox box(g);
        const CapsuleTriangleTest test(g);
        // The heights are made from y, the half segment and the radius alone, without building a
        // gather. They stand in for the gather's values only if the sums are grouped the same way:
        // adding the radius before the half segment, for one, could round the last bit otherwise.
        const VerticalGatherHeights h(y, half_segment, radius);
        ASSERT_EQ(bits(h.lower), bits(g.lower.y)) << i;
        ASSERT_EQ(bits(h.upper), bits(g.upper.y)) << i;
        ASSERT_EQ(bits(h.box_lo), bits(box.lo.y)) << i;
        ASSERT_EQ(bits(h.box_hi), bits(box.hi.y)) << i;
        ASSERT_EQ(bits(h.y_lo), bits(test.y_lo())) << i;
        ASSERT_EQ(bits(h.y_hi), bits(test.y_hi())) << i;
    }
}

TEST(CollisionBvh, VerticalBoxLanesMatchTheScalarTestsBitForBit) {
    // Boxes kept for a vertical sweep, as a step-down keeps them, met by
    // gathers at many heights on the sweep's axis: their y bounds and their
    // leaves' lie on, one float beside and between the bounds the scalar
    // tests compare with, with boxes beside the axis (x and z gaps) and
    // boxes reaching across it. A round at NaN height has every lane
    // refuse as the scalar tests do.
    std::mt19937 rng(61);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto f = [](double v) { return static_cast<float>(v); };
    const auto beside = [&](double v) -> float {
        // Next to a NaN there is no float, so 0 is used for the neighbours.
        const float on = std::isnan(v) ? 0.0f : f(v);
        switch (rng() % 5) {
            case 0: return NodeBoxTest::float_at_most(v);
            case 1: return NodeBoxTest::float_at_least(v);
            case 2: return std::nextafter(on, std::numeric_limits<float>::infinity());
            case 3: return std::nextafter(on, -std::numeric_limits<float>::infinity());
            // The last case lands up to 0.1 away, which gives plain answers among the close ones.
            default: return f(v + (unit(rng) - 0.5) * 0.2);
        }
    };
    // A radius whose reach (radius + 1e-7) is exactly 0.5: with the axis
    // and the box bounds on floats, gaps of exactly the reach tie with it.
    double tie_radius = 0.5 - 1e-7;
    while (tie_radius + 1e-7 > 0.5) tie_radius = std::nextafter(tie_radius, 0.0);
    while (tie_radius + 1e-7 < 0.5) tie_radius = std::nextafter(tie_radius, 1.0);
    // An exact tie tells < from <=, and it can arise only if the padded radius is 0.5 to the last
    // bit. The loops step the radius by single doubles until the sum rounds to it.
    ASSERT_EQ(tie_radius + 1e-7, 0.5);
    int passed = 0;
    int refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const double radius = trial % 3 == 0 ? 0.42 : (trial % 3 == 1 ? 0.5 : tie_radius);
        const double half_segment = trial % 4 == 0 ? 0.56 : 0.25;
        const double x = f(unit(rng) * 8.0 - 4.0);
        const double z = f(unit(rng) * 8.0 - 4.0);
        // The height is a whole number of 1/1024 between 0 and 2, so it is exact as a float too.
        const double top = std::round(unit(rng) * 2048.0) / 1024.0;
        const double drop = 0.45;
        std::uint64_t unused = 0;
        const auto at = [&](double d) {
            const Vec3 c{x, top - d, z};
            return CapsuleGather{c, {x, c.y - half_segment, z}, {x, c.y + half_segment, z}, radius,
                                 nullptr, &unused, half_segment};
        };
        // Two ends of the sweep, one NaN height, and eight heights drawn between the ends.
        std::vector<double> heights{0.0, drop, std::numeric_limits<double>::quiet_NaN()};
        for (int k = 0; k < 8; ++k) heights.push_back(unit(rng) * drop);
        // The y bounds the rounds compare with.
        std::vector<double> bounds;
        for (const double d : heights) {
            const CapsuleGather g = at(d);
            const CapsuleGatherBox box(g);
            const CapsuleTriangleTest test(g);
            // These are the numbers a round compares box heights with. Box bounds are picked from
            // among them, so ties and near misses are common.
            for (const double v : {box.lo.y, box.hi.y, test.y_lo(), test.y_hi(), g.lower.y, g.upper.y}) {
                if (!std::isnan(v)) bounds.push_back(v);
            }
        }
        CapsuleGather sweep = at(0.0);
        // The sweep's gather reaches from the lower end at the full drop to the upper end at the
        // top, so its box covers the capsule at each height in between.
        sweep.lower = at(drop).lower;
        const CapsuleTriangleTest sweep_test(sweep);
        const CapsuleGatherBox sweep_box(sweep);
        const auto pick = [&] { return beside(bounds[rng() % bounds.size()]); };
        // A side: on, beside or past the reach on one side, or across the axis.
        const auto side = [&](double q, float& lo, float& hi) {
            // s chooses the side of the axis. With the axis at 0, s = 1 and radius 0.42, the first
            // case puts the near edge at about 0.4200001 and the far one up to 0.5 beyond it, so
            // the gap is just the reach. The last case starts on the other side and may span the
            // axis.
            const double s = rng() % 2 == 0 ? 1.0 : -1.0;
            float edge = 0.0f;
            switch (rng() % 3) {
                case 0: edge = beside(q + s * (radius + 1e-7)); break;
                case 1: edge = beside(q + s * radius * unit(rng)); break;
                default: edge = f(q - s * unit(rng) * 0.5); break;
            }
            const float far = f(edge + s * unit(rng) * 0.5);
            lo = std::min(edge, far);
            hi = std::max(edge, far);
        };
        VerticalBoxLanes lanes;
        std::vector<std::pair<CollisionBvhNode, TriangleBounds>> slots;
        // Boxes are drawn until 101 are kept, an odd number, so the last pair has one lane without
        // a box. The limit of 4000 ends the loop if too few pass.
        for (int attempt = 0; attempt < 4000 && slots.size() < 101; ++attempt) {
            TriangleBounds box;
            side(x, box.min.x, box.max.x);
            side(z, box.min.z, box.max.z);
            box.min.y = pick();
            box.max.y = pick();
            if (box.min.y > box.max.y) std::swap(box.min.y, box.max.y);
            CollisionBvhNode leaf;
            // The leaf is up to 0.1 wider than the box on x and z, but its heights are drawn on
            // their own. A round can then refuse the leaf where it would take the box, so both
            // parts of the test get used.
            leaf.min = {box.min.x - f(unit(rng) * 0.1), pick(), box.min.z - f(unit(rng) * 0.1)};
            leaf.max = {box.max.x + f(unit(rng) * 0.1), pick(), box.max.z + f(unit(rng) * 0.1)};
            if (leaf.min.y > leaf.max.y) std::swap(leaf.min.y, leaf.max.y);
            // Only boxes the sweep as a whole may touch are kept.
            if (!sweep_test.may_touch(box) || !sweep_box.meets(leaf)) continue;
            lanes.set(slots.size(), leaf, box, x, z);
            slots.emplace_back(leaf, box);
        }
        ASSERT_GT(slots.size(), 50u) << trial;
        // Closing comes after the last set and before the first round, so the unpaired lane is
        // settled by the time it is read.
        lanes.close(slots.size());
        for (const double d : heights) {
            const CapsuleGather g = at(d);
            const CapsuleGatherBox box(g);
            const CapsuleTriangleTest test(g);
            const VerticalBoxLanes::Round round(g, box, test);
            // The same round from the gather's heights alone.
            const VerticalBoxLanes::Round by_heights(VerticalGatherHeights(g.center.y, half_segment, radius),
                                                     test.reach_squared());
            for (std::size_t i = 0; i < slots.size(); ++i) {
                const bool expected = box.meets(slots[i].first) && test.may_touch(slots[i].second);
                // Lanes are asked in pairs: the index with its lowest bit cleared starts the pair,
                // and that bit picks the answer. Slot 5 is bit 1 of the pair starting at 4.
                const bool lane = ((lanes.passes(round, i & ~std::size_t{1}) >> (i & 1)) & 1) != 0;
                ASSERT_EQ(lane, expected) << trial << " " << d << " " << i;
                ASSERT_EQ(lanes.passes(by_heights, i & ~std::size_t{1}), lanes.passes(round, i & ~std::size_t{1}))
                    << trial << " " << d << " " << i;
                // The single form takes the slot's own number, not the start of its pair.
                ASSERT_EQ(lanes.passes_one(VerticalGatherHeights(g.center.y, half_segment, radius),
                                           test.reach_squared(), i),
                          expected)
                    << trial << " " << d << " " << i;
                passed += expected;
                refused += !expected;
            }
            // The closed lane past an odd count never passes.
            if (slots.size() % 2 == 1) {
                // Bit 1 of the last pair has no box behind it. If it passed, a caller would go on
                // to a slot that doesn't exist.
                EXPECT_EQ(lanes.passes(round, slots.size() - 1) & 2, 0);
            }
        }
    }
    EXPECT_GT(passed, 10000);
    EXPECT_GT(refused, 10000);
}

// The tree's traversal as it was first written: each node's box tested when
// it is taken from the stack; `leaf` returns true to stop.
template <typename Enter, typename Leaf>
bool reference_walk(const CollisionBvh& bvh, Enter enter, Leaf leaf) {
    if (bvh.nodes.empty()) return false;
    // The stack is a vector and can grow, so this walk has no depth limit of its own.
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t index = stack.back();
        const CollisionBvhNode& node = bvh.nodes[index];
        // Refusing a node drops its whole subtree, as its children are never pushed.
        if (!enter(node)) {
            stack.pop_back();
            continue;
        }
        if (node.right == 0) {
            // The leaf leaves the stack before it is handed over, so the walk goes on properly if
            // the leaf doesn't stop it.
            stack.pop_back();
            if (leaf(node)) return true;
            continue;
        }
        // The node's own entry becomes its left child and the right child goes on top, so the
        // right side is finished first. The order of contacts, and which of them fit in a full
        // array, follow from this.
        stack.back() = index + 1;
        stack.push_back(node.right);
    }
    return false;
}

bool reference_box_leaves(const CollisionBvh& bvh, const Vec3& lo, const Vec3& hi, const CollisionBvhNode** out,
                          std::size_t capacity, std::size_t& count) {
    const NodeBoxTest box(lo, hi);
    // The walk returns true when a leaf stopped it, so the result is turned round: true means that
    // everything fitted.
    return !reference_walk(
        bvh, [&](const CollisionBvhNode& n) { return box.meets(n); },
        [&](const CollisionBvhNode& n) {
            // The room is checked when another leaf arrives. Three leaves in an array of three
            // still fit; a fourth stops the walk with the count at 3.
            if (count >= capacity) return true;
            out[count++] = &n;
            return false;
        });
}

bool reference_box_triangles(const CollisionBvh& bvh, const Vec3& lo, const Vec3& hi, BoxCandidate* out,
                             std::size_t capacity, std::size_t& count) {
    const NodeBoxTest box(lo, hi);
    return !reference_walk(
        bvh, [&](const CollisionBvhNode& n) { return box.meets(n); },
        [&](const CollisionBvhNode& n) {
            for (std::uint32_t i = n.first; i < n.end; ++i) {
                // The room is checked for each triangle, so a leaf may be listed in part before
                // the gather stops.
                if (count >= capacity) return true;
                out[count++] = {&bvh.triangles[bvh.order[i]], &n, &bvh.bounds[i]};
            }
            return false;
        });
}

// Hands each triangle of a met leaf to the contact test and stops when that returns true: for a
// full array, or for the first touch when there is none.
bool reference_capsule_contacts(const CollisionBvh& bvh, const CapsuleGather& gather) {
    const CapsuleGatherBox box(gather);
    return reference_walk(
        bvh, [&](const CollisionBvhNode& n) { return box.meets(n); },
        [&](const CollisionBvhNode& n) {
            for (std::uint32_t i = n.first; i < n.end; ++i) {
                if (capsule_triangle_contact(gather, bvh.triangles[bvh.order[i]], bvh.bounds[i])) return true;
            }
            return false;
        });
}

TEST(CollisionBvh, LeafGatherListsTheTraversalsLeavesInItsOrder) {
    // Boxes of every size over soups and a floor with clutter, with bounds
    // on node bounds, inverted, empty and NaN; short output arrays stop
    // both gathers at the same leaf.
    std::vector<CollisionBvh> trees;
    trees.push_back(build_collision_bvh(random_soup(71, 3000, 20.0f, 1.0f)));
    trees.push_back(build_collision_bvh(random_soup(72, 200, 2.0f, 0.2f)));
    trees.push_back(build_collision_bvh(random_soup(73, 3, 1.0f, 0.5f)));
    std::vector<CollisionTriangle> floor;
    for (float x = -10.0f; x < 10.0f; x += 1.0f) {
        for (float z = -10.0f; z < 10.0f; z += 1.0f) {
            floor.push_back({{x, 0.0f, z}, {x + 1.0f, 0.0f, z}, {x, 0.0f, z + 1.0f}});
            floor.push_back({{x + 1.0f, 0.0f, z}, {x + 1.0f, 0.0f, z + 1.0f}, {x, 0.0f, z + 1.0f}});
        }
    }
    trees.push_back(build_collision_bvh(std::move(floor)));
    trees.push_back(build_collision_bvh({}));
    std::mt19937 rng(79);
    std::uniform_real_distribution<double> where(-22.0, 22.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::size_t listed = 0;
    for (const CollisionBvh& bvh : trees) {
        for (int i = 0; i < 3000; ++i) {
            Vec3 lo{where(rng), where(rng) * 0.2, where(rng)};
            // The size runs from 0.01 to 10 with even weight on each power of ten, so small boxes
            // are as common as large ones.
            const double size = std::pow(10.0, unit(rng) * 3.0 - 2.0);
            Vec3 hi{lo.x + size, lo.y + size * unit(rng), lo.z + size};
            if (!bvh.nodes.empty() && i % 5 == 0) {
                // Bounds exactly on a node's.
                const CollisionBvhNode& n = bvh.nodes[rng() % bvh.nodes.size()];
                // Starting at a node's max makes the query touch that node in one corner point,
                // which the closed comparisons still count.
                lo = widen(rng() % 2 == 0 ? n.max : n.min);
                hi = {lo.x + size, lo.y + size, lo.z + size};
            }
            if (i % 97 == 0) hi = {lo.x - 1.0, lo.y, lo.z};  // inverted
            if (i % 101 == 0) lo.y = nan;
            // One round in seven has room for at most five, so the gather often stops early, and a
            // capacity of 0 occurs as well.
            const std::size_t capacity = i % 7 == 0 ? rng() % 6 : 512;
            // The slot past the capacity stays null unless a gather writes too far, and since
            // whole vectors are compared, such a write would show.
            std::vector<const CollisionBvhNode*> fast(capacity + 1, nullptr);
            std::vector<const CollisionBvhNode*> slow(capacity + 1, nullptr);
            // Both start from a count already under way.
            std::size_t fast_count = capacity > 0 && i % 3 == 0 ? 1 : 0;
            // A count that starts at 1 leaves the first slot alone and adds after it, so the
            // gather must go on from the caller's count and not reset it.
            std::size_t slow_count = fast_count;
            const bool fast_fits = bvh.collect_box_leaves(lo, hi, fast.data(), capacity, fast_count);
            const bool slow_fits = reference_box_leaves(bvh, lo, hi, slow.data(), capacity, slow_count);
            ASSERT_EQ(fast_fits, slow_fits) << i;
            ASSERT_EQ(fast_count, slow_count) << i;
            // Pointers are compared, so it has to be the same node and not just one with an equal
            // box.
            ASSERT_EQ(fast, slow) << i;
            listed += fast_count;
            std::vector<BoxCandidate> fast_triangles(capacity * 2 + 1);
            std::vector<BoxCandidate> slow_triangles(capacity * 2 + 1);
            fast_count = slow_count = 0;
            ASSERT_EQ(bvh.collect_box_triangles(lo, hi, fast_triangles.data(), capacity * 2, fast_count),
                      reference_box_triangles(bvh, lo, hi, slow_triangles.data(), capacity * 2, slow_count))
                << i;
            ASSERT_EQ(fast_count, slow_count) << i;
            for (std::size_t k = 0; k < fast_count; ++k) {
                ASSERT_EQ(fast_triangles[k].triangle, slow_triangles[k].triangle) << i;
                ASSERT_EQ(fast_triangles[k].leaf, slow_triangles[k].leaf) << i;
                // The bounds are kept in the order of the leaves, not of the input, so this
                // pointer also shows that the right index was used.
                ASSERT_EQ(fast_triangles[k].bounds, slow_triangles[k].bounds) << i;
            }
        }
    }
    EXPECT_GT(listed, 20000u);
}

TEST(CollisionBvh, CapsuleGatherStoresTheTraversalsContactsInItsOrder) {
    // Capsules of every size in a soup and on a cluttered floor: the same
    // contacts, bit for bit and in the same order, as the traversal first
    // written gives, the same stop when the array fills, and the same
    // answer for overlap gathers.
    std::vector<CollisionTriangle> clutter = random_soup(83, 400, 3.0f, 0.3f);
    // The floor adds 512 level triangles through the middle of the soup, so many capsules touch
    // more than one triangle.
    for (float x = -4.0f; x < 4.0f; x += 0.5f) {
        for (float z = -4.0f; z < 4.0f; z += 0.5f) {
            clutter.push_back({{x, 0.0f, z}, {x + 0.5f, 0.0f, z}, {x, 0.0f, z + 0.5f}});
            clutter.push_back({{x + 0.5f, 0.0f, z}, {x + 0.5f, 0.0f, z + 0.5f}, {x, 0.0f, z + 0.5f}});
        }
    }
    const CollisionBvh trees[] = {build_collision_bvh(std::move(clutter)),
                                  build_collision_bvh(random_soup(89, 2000, 12.0f, 1.0f))};
    std::mt19937 rng(97);
    std::uniform_real_distribution<double> where(-4.0, 4.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t stored = 0;
    for (const CollisionBvh& bvh : trees) {
        for (int i = 0; i < 4000; ++i) {
            const Vec3 c{where(rng), where(rng) * 0.5, where(rng)};
            // One capsule in ten may have a radius up to 3.05, which meets enough triangles to
            // fill the array; the others stay at 0.55 or less.
            const double radius = 0.05 + unit(rng) * (i % 10 == 0 ? 3.0 : 0.5);
            const double half_segment = unit(rng) * 0.8;
            CapsuleContact fast[kMaxCapsuleContacts];
            CapsuleContact slow[kMaxCapsuleContacts];
            // A start anywhere below the capacity moves the point at which the array fills.
            std::uint64_t fast_count = i % 4 == 0 ? rng() % kMaxCapsuleContacts : 0;
            std::uint64_t slow_count = fast_count;
            const CapsuleGather gather{c,      {c.x, c.y - half_segment, c.z}, {c.x, c.y + half_segment, c.z},
                                       radius, fast,
                                       &fast_count, half_segment};
            CapsuleGather reference = gather;
            reference.contacts = slow;
            reference.count = &slow_count;
            ASSERT_EQ(bvh.collect_capsule_contacts(gather), reference_capsule_contacts(bvh, reference)) << i;
            ASSERT_EQ(fast_count, slow_count) << i;
            for (std::uint64_t k = 0; k < fast_count; ++k) {
                const auto bits = [](const CapsuleContact& c) {
                    return std::array<std::uint64_t, 6>{
                        std::bit_cast<std::uint64_t>(c.normal.x), std::bit_cast<std::uint64_t>(c.normal.y),
                        std::bit_cast<std::uint64_t>(c.normal.z), std::bit_cast<std::uint64_t>(c.depth),
                        std::bit_cast<std::uint64_t>(c.slope), std::bit_cast<std::uint64_t>(c.horizontal_distance)};
                };
                ASSERT_EQ(bits(fast[k]), bits(slow[k])) << i << " " << k;
                ASSERT_EQ(fast[k].at_bottom, slow[k].at_bottom) << i << " " << k;
            }
            stored += fast_count;
            std::uint64_t unused = 0;
            CapsuleGather overlap = gather;
            overlap.contacts = nullptr;
            overlap.count = &unused;
            ASSERT_EQ(bvh.collect_capsule_contacts(overlap), reference_capsule_contacts(bvh, overlap)) << i;
        }
    }
    EXPECT_GT(stored, 20000u);
}

// VerticalOverlapTriangle as it was before level triangles answered their
// edge sides once: every early out worked out in full.
class ReferenceVerticalOverlap {
public:
    // Splits both products into the part that the axis fixes and the part that varies with height,
    // so a query only adds the latter. Everything kept here belongs to one x, one z and one
    // radius.
    ReferenceVerticalOverlap(const TriangleFrame& frame, double x, double z, double radius)
        : frame_(frame),
          plane_x_((x - frame.a.x) * frame.n.x),
          plane_z_((z - frame.a.z) * frame.n.z),
          limit_((radius + 1e-6) * (radius + 1e-6) * frame.nn),
          touching_((radius * radius * (1.0 - 1e-9) - 1e-12) * frame.nn) {
        // The edges run a to b to c to a and each start is the corner its edge leaves from. With
        // this winding the inside lies on the non-negative side of all three.
        const Vec3* starts[3] = {&frame.a, &frame.b, &frame.c};
        const Vec3 edges[3] = {frame.b - frame.a, frame.c - frame.b, frame.a - frame.c};
        for (int k = 0; k < 3; ++k) {
            const Vec3& u = edges[k];
            const double vx = x - starts[k]->x;
            const double vz = z - starts[k]->z;
            // For a = (0, 0, 0), b = (0, 0, 1) and c = (1, 0, 0) the normal is (0, 1, 0). The edge
            // from a to b on an axis at x = 0.2 has a cross_y of 1 * 0.2 = 0.2, the inner side; at
            // x = -0.2 it would be -0.2, outside.
            edge_[k] = {u.x, u.z, starts[k]->y, u.y * vz, (u.z * vx - u.x * vz) * frame.n.y, u.y * vx};
        }
    }

    // kClear and kTouches are final. kOpen only says that the cheap tests couldn't tell.
    enum class Early { kClear, kTouches, kOpen };

    // The answer of the test's early outs for a gather without a contact
    // array whose ends lie on the axis; kOpen when the full search decides.
    Early early(const CapsuleGather& gather) const {
        // Written as a negated comparison so that a NaN goes to the full search along with
        // triangles of no area.
        if (!(frame_.nn > 1e-24)) return Early::kOpen;
        const double d_low = plane(gather.lower.y);
        const double d_high = plane(gather.upper.y);
        // Ends on one side and both beyond the widened radius keep the whole segment clear of the
        // plane, and so of the triangle.
        if (((d_low > 0.0 && d_high > 0.0) || (d_low < 0.0 && d_high < 0.0)) && d_low * d_low > limit_ &&
            d_high * d_high > limit_) {
            return Early::kClear;
        }
        // An end that lies over the triangle and nearer to its plane than the radius is a touch
        // without any search. If the end is over the outside, the plane's distance is less than
        // the triangle's and proves nothing.
        if (d_low * d_low < touching_ && inside(gather.lower.y)) return Early::kTouches;
        if (d_high * d_high < touching_ && inside(gather.upper.y)) return Early::kTouches;
        return Early::kOpen;
    }

    // capsule_contact_past_box(gather, frame) for such a gather.
    bool overlaps(const CapsuleGather& gather) const {
        const Early answer = early(gather);
        return answer == Early::kOpen ? capsule_contact_past_box(gather, frame_) : answer == Early::kTouches;
    }

    const TriangleFrame& frame() const { return frame_; }

private:
    // One edge's share of the side test, with the products that don't depend on the height already
    // made. Only the two terms with uz and ux are left to multiply by it.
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
        // Zero counts as inside, so a point exactly over an edge or corner is taken. A NaN fails
        // the comparison and gives false, which leaves the answer open.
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
    // Compared with squared plane distances that carry the factor nn, so both limits carry it too.
    // With nn = 1 and radius 0.42 this one is about 0.176401, a little above the squared radius of
    // 0.1764.
    double limit_;
    // A little below the squared radius, so rounding can't turn a near miss into a touch.
    // Distances between the two limits stay open and go to the full search.
    double touching_;
    Edge edge_[3];
};

TEST(CollisionBvh, LevelTrianglesAnswerTheEarlyOutsAsTheFullProductsDo) {
    // Level triangles (one height for all three corners) and tilted twins,
    // met on axes through their corners, on their edges' lines, just inside
    // and outside them, and at heights above, below, on the plane, infinite
    // and NaN.
    std::mt19937 rng(101);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto f = [](double v) { return static_cast<float>(v); };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int touches = 0;
    int opens = 0;
    for (int i = 0; i < 4000; ++i) {
        const float y = f(unit(rng) * 4.0 - 2.0);
        // The corners share one y, the case in which the normal points straight up or down and the
        // answer to the side test no longer depends on the height.
        const auto corner = [&] { return Vec3f{f(unit(rng) * 2.0 - 1.0), y, f(unit(rng) * 2.0 - 1.0)}; };
        CollisionTriangle t{corner(), corner(), corner()};
        if (i % 5 == 0) t.b = {f(t.a.x + 1.0), y, t.a.z};  // axis-aligned edges
        if (i % 5 == 1) t.c = {t.a.x, y, f(t.a.z + 1.0)};
        // A single float step makes the triangle no longer level, so code for level ones must not
        // take it.
        if (i % 7 == 0) t.c.y = std::nextafter(y, 10.0f);  // tilted by a hair
        const TriangleFrame frame(t);
        const Vec3 a = widen(t.a), b = widen(t.b), c = widen(t.c);
        double x = 0.0;
        double z = 0.0;
        switch (rng() % 4) {
            case 0: x = a.x; z = a.z; break;  // on a corner
            case 1: {
                const double s = unit(rng);  // on an edge's line, on floats where they fall
                // Rounding to float may leave the axis on the edge's line or put it a hair to
                // either side.
                x = f(a.x + (b.x - a.x) * s);
                z = f(a.z + (b.z - a.z) * s);
                break;
            }
            case 2: {
                const double u = unit(rng), v = unit(rng) * (1.0 - u);  // inside, or just past
                x = a.x + (b.x - a.x) * u + (c.x - a.x) * v;
                z = a.z + (b.z - a.z) * u + (c.z - a.z) * v;
                // One double step may carry the axis over an edge, though most of these points
                // stay inside.
                if (rng() % 2 == 0) x = std::nextafter(x, rng() % 2 == 0 ? inf : -inf);
                break;
            }
            default: x = unit(rng) * 3.0 - 1.5; z = unit(rng) * 3.0 - 1.5; break;
        }
        const double radius = i % 2 == 0 ? 0.42 : 0.3;
        const double half_segment = 0.56;
        const VerticalOverlapTriangle fast(frame, x, z, radius);
        const ReferenceVerticalOverlap slow(frame, x, z, radius);
        std::uint64_t unused = 0;
        // The heights of the lower end: on the plane, half a radius above and below it, somewhere
        // within the radius, a little below, far above, and the three that aren't finite.
        for (const double low : {y + 0.0, y + radius * 0.5, y - radius * 0.5, y + radius * unit(rng), y - 0.1,
                                 y + 2.0, inf, -inf, nan}) {
            const CapsuleGather g{{x, low + half_segment, z}, {x, low, z}, {x, low + 2.0 * half_segment, z},
                                  radius, nullptr, &unused, half_segment};
            // The answers are compared as integers, so both enums must list their values in the
            // same order.
            const int expected = static_cast<int>(slow.early(g));
            ASSERT_EQ(static_cast<int>(fast.early(g)), expected) << i << " " << low;
            // The form that takes only the two heights has to agree with the one that takes the
            // whole gather.
            ASSERT_EQ(static_cast<int>(fast.early(g.lower.y, g.upper.y)), expected) << i << " " << low;
            touches += expected == static_cast<int>(ReferenceVerticalOverlap::Early::kTouches);
            opens += expected == static_cast<int>(ReferenceVerticalOverlap::Early::kOpen);
        }
    }
    EXPECT_GT(touches, 3000);
    EXPECT_GT(opens, 3000);
}

// Rounding a reach bound to float is allowed only in the direction that leaves the compare
// unchanged. Each lane answer is held against may_touch, which compares with the double bounds.
TEST(CollisionBvh, ReachBoxLanesAnswerAsTheDoubleBoxTest) {
    // Gathers whose reach box bounds lie on floats, one double ulp beside
    // them and between them, met by boxes whose bounds are those floats and
    // their neighbours: the float lanes answer as may_touch does. A NaN or
    // infinite gather: lanes that are not valid() are never asked, and
    // infinite ones answer as well.
    std::mt19937 rng(103);
    std::uniform_real_distribution<double> u(-5.0, 5.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    const auto near_float = [&](double v) -> double {
        const double on = static_cast<float>(v);
        switch (rng() % 4) {
            case 0: return on;
            case 1: return std::nextafter(on, inf);
            case 2: return std::nextafter(on, -inf);
            default: return v;
        }
    };
    const auto box_value = [&](double near) -> float {
        const float f = static_cast<float>(near);
        switch (rng() % 4) {
            case 0: return f;
            case 1: return std::nextafter(f, std::numeric_limits<float>::infinity());
            case 2: return std::nextafter(f, -std::numeric_limits<float>::infinity());
            default: return static_cast<float>(near + (unit(rng) - 0.5) * 0.3);
        }
    };
    int passed = 0;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        const double radius = i % 3 == 0 ? 0.42 : unit(rng);
        const double half_segment = unit(rng) * 0.6;
        // Centres put so that a reach bound (centre +- (radius + 1e-7)) sits
        // near a float.
        const double reach = radius + 1e-7;
        // On x the centre is a value near a float less the reach, so the reach box's upper bound
        // comes back to that value. On z the reach is added, and there it is the lower bound that
        // does.
        const Vec3 c{near_float(u(rng)) - reach, near_float(u(rng)) - half_segment + reach, near_float(u(rng)) + reach};
        std::uint64_t unused = 0;
        CapsuleGather g{c, {c.x, c.y - half_segment, c.z}, {c.x, c.y + half_segment, c.z}, radius, nullptr, &unused,
                        half_segment};
        // The centre and both ends move together, so the axis stays upright at its NaN place.
        if (i % 500 == 0) g.center.x = g.lower.x = g.upper.x = std::numeric_limits<double>::quiet_NaN();
        // An infinite lower end gives an infinite lower reach bound and no NaN, so these lanes
        // stay valid and have to answer.
        if (i % 500 == 1) g.lower.y = -inf;
        const CapsuleTriangleTest test(g);
        const ReachBoxLanes lanes(test);
        const Vec3 lo = test.reach_lo();
        const Vec3 hi = test.reach_hi();
        // The sum is a NaN as soon as one bound is. The one infinity put in above has no opposite
        // to cancel with, so it can't make one.
        ASSERT_EQ(lanes.valid(), !std::isnan(lo.x + lo.y + lo.z + hi.x + hi.y + hi.z)) << i;
        if (!lanes.valid()) continue;
        for (int k = 0; k < 8; ++k) {
            const double near_lo[3] = {lo.x, lo.y, lo.z};
            const double near_hi[3] = {hi.x, hi.y, hi.z};
            TriangleBounds box;
            // Pointers to the six bounds let one loop place a box axis by axis.
            float* mins[3] = {&box.min.x, &box.min.y, &box.min.z};
            float* maxs[3] = {&box.max.x, &box.max.y, &box.max.z};
            for (int a = 0; a < 3; ++a) {
                // Each side on the far bound, the near one, or across.
                const double centre = (std::isinf(near_lo[a]) ? near_hi[a] - 1.0 : near_lo[a] + reach);
                *mins[a] = box_value(rng() % 2 == 0 ? near_hi[a] : centre - unit(rng));
                *maxs[a] = box_value(rng() % 2 == 0 ? near_lo[a] : centre + unit(rng));
                // Boxes of real triangles are finite, so a bound that came out infinite is
                // replaced by 0.
                if (std::isinf(*mins[a]) || std::isnan(*mins[a])) *mins[a] = 0.0f;
                if (std::isinf(*maxs[a]) || std::isnan(*maxs[a])) *maxs[a] = 0.0f;
                // The two sides are drawn separately and may come out reversed; a box has to have
                // its min at or below its max.
                if (*mins[a] > *maxs[a]) std::swap(*mins[a], *maxs[a]);
            }
            const bool expected = test.may_touch(box);
            ASSERT_EQ(lanes.may_touch(box), expected) << i << " " << k;
            passed += expected;
            refused += !expected;
        }
    }
    // Both answers have to be common, as lanes stuck on either one would agree with may_touch part
    // of the time.
    EXPECT_GT(passed, 10000);
    EXPECT_GT(refused, 10000);
}

}  // namespace
}  // namespace qz::sim
