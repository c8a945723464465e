// The any-hit queries (hits_class_above, segment_clear) against their walk
// as it stood before (projectile_bvh_any_reference.h) and against the hit
// list of the walk as first written, and closest_hit against the first
// walk's, bit for bit: sight lines on the sample duel map and
// segments that end on, start on or run along its triangles, and single
// triangles met at their corners, edges and faces.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sim/collision/projectile_bvh.h"
#include "tests/sim/collision/projectile_bvh_any_reference.h"
#include "tests/sim/collision/projectile_bvh_reference.h"
#include "tests/support/sample_duel_content.h"

namespace qz::sim {
namespace {

struct Segment {
    Vec3 from;
    Vec3 to;
};

constexpr std::uint8_t kBounds[] = {0, 2, 4, 5, 7};

// Hints carried from one call to the next, one per class bound, as a sight
// line's memo carries its own.
using CarriedHints = std::array<ProjectileLeafHint, std::size(kBounds)>;

// Every answer of both queries on one segment: hits_class_above along the
// unit direction over the segment's length (as a sight line asks) and over
// the unnormalised difference to 1 (as another caller may), without a hint,
// with a fresh one and with the hint `carried` holds from the calls before,
// segment_clear with and without a margin. Returns how many of the answers
// were "blocked", so a caller can see that its segments exercise both
// outcomes.
int expect_same_answers(const ProjectileBvh& bvh, const Segment& s, std::vector<ProjectileHit>& hits,
                        CarriedHints& carried) {
    int blocked = 0;
    const Vec3 d = s.to - s.from;
    const double distance = length(d);
    struct Ray {
        Vec3 direction;
        double limit;
    };
    std::vector<Ray> rays = {{d, 1.0}};
    if (distance > 0.0) rays.push_back({d / distance, distance});
    for (const Ray& ray : rays) {
        // The nearest hit too: its walk tests a leaf's triangles two at a time as well.
        const auto closest = bvh.closest_hit(s.from, ray.direction, ray.limit);
        const auto closest_expected = reference::closest_hit(bvh, s.from, ray.direction, ray.limit);
        EXPECT_EQ(closest.has_value(), closest_expected.has_value());
        if (closest && closest_expected) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(closest->distance),
                      std::bit_cast<std::uint64_t>(closest_expected->distance));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(closest->normal.x),
                      std::bit_cast<std::uint64_t>(closest_expected->normal.x));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(closest->normal.y),
                      std::bit_cast<std::uint64_t>(closest_expected->normal.y));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(closest->normal.z),
                      std::bit_cast<std::uint64_t>(closest_expected->normal.z));
            EXPECT_EQ(closest->surface_id, closest_expected->surface_id);
        }
        reference::ray_hits_into(bvh, s.from, ray.direction, ray.limit, hits);
        for (std::size_t b = 0; b < std::size(kBounds); ++b) {
            const std::uint8_t bound = kBounds[b];
            const bool expected = std::any_of(hits.begin(), hits.end(),
                                              [&](const ProjectileHit& h) { return h.surface_class > bound; });
            const bool got = bvh.hits_class_above(s.from, ray.direction, ray.limit, bound);
            EXPECT_EQ(got, expected) << int{bound};
            EXPECT_EQ(any_reference::hits_class_above(bvh, s.from, ray.direction, ray.limit, bound), expected)
                << int{bound};
            ProjectileLeafHint fresh;
            EXPECT_EQ(bvh.hits_class_above(s.from, ray.direction, ray.limit, bound, fresh), expected) << int{bound};
            // A blocked answer names the leaf that gave it, except where no
            // packed walk ran or the root is a leaf itself.
            if (!expected) {
                EXPECT_EQ(fresh.lane, ProjectileLeafHint::kNone);
            }
            EXPECT_EQ(bvh.hits_class_above(s.from, ray.direction, ray.limit, bound, carried[b]), expected)
                << int{bound};
            blocked += got ? 1 : 0;
        }
    }
    for (const double margin : {0.0, 0.03}) {
        const bool expected = reference::segment_clear(bvh, s.from, s.to, margin);
        const bool got = bvh.segment_clear(s.from, s.to, margin);
        EXPECT_EQ(got, expected) << margin;
        EXPECT_EQ(any_reference::segment_clear(bvh, s.from, s.to, margin), expected) << margin;
        blocked += got ? 0 : 1;
    }
    return blocked;
}

class AnyHitOnTheSampleMap : public ::testing::Test {
protected:
    const ProjectileBvh& bvh = test::sample_duel_content().atrium->projectile_bvh;
    std::vector<ProjectileHit> hits;
    CarriedHints carried{};
};

// The duel's own question: from a standing eye at a floor point where a
// scene's spawn check found a player can stand to another one's eye, feet
// (raised 0.1 m) and the point between, 2 to 40 m apart.
TEST_F(AnyHitOnTheSampleMap, SightLinesBetweenSpawnPoints) {
    const auto& content = test::sample_duel_content();
    std::vector<Vec3> floor;
    for (const auto& scene : content.scenes->scenes) {
        floor.insert(floor.end(), scene.attacker.candidates.begin(), scene.attacker.candidates.end());
        floor.insert(floor.end(), scene.defender.candidates.begin(), scene.defender.candidates.end());
    }
    ASSERT_GT(floor.size(), 20u);
    ASSERT_FALSE(bvh.packed.words.empty());
    const double eye = content.movement.eye_stand;
    std::mt19937 rng(8);
    std::uniform_int_distribution<std::size_t> any(0, floor.size() - 1);
    int segments = 0;
    int blocked = 0;
    while (segments < 1500) {
        const Vec3 a = floor[any(rng)];
        const Vec3 b = floor[any(rng)];
        const double apart = length(b - a);
        if (apart < 2.0 || apart > 40.0) continue;
        const Vec3 from{a.x, a.y + eye, a.z};
        const Vec3 target_eye{b.x, b.y + eye, b.z};
        const Vec3 feet{b.x, b.y + 0.1, b.z};
        for (const Vec3& to : {target_eye, feet, (target_eye + feet) * 0.5}) {
            blocked += expect_same_answers(bvh, {from, to}, hits, carried);
            ++segments;
        }
    }
    // Both answers occur often: the segments test what they mean to.
    EXPECT_GT(blocked, segments);
    EXPECT_LT(blocked, segments * 8);
}

// Segments aimed at the map's own triangles: ending exactly on a corner, an
// edge's midpoint or the centroid, starting there, running along an edge
// or across a face in its plane, zero-length ones on a corner, and level
// and vertical ones (zero direction components) through them.
TEST_F(AnyHitOnTheSampleMap, SegmentsOnTheMapsTriangles) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<std::size_t> which(0, bvh.triangles.size() - 1);
    std::uniform_real_distribution<double> offset(-12.0, 12.0);
    std::uniform_int_distribution<int> kind(0, 8);
    int blocked = 0;
    for (int i = 0; i < 3000; ++i) {
        const ProjectileTriangle& t = bvh.triangles[which(rng)];
        const Vec3 a = widen(t.a);
        const Vec3 b = widen(t.b);
        const Vec3 c = widen(t.c);
        const Vec3 points[] = {a, b, c, (a + b) * 0.5, (b + c) * 0.5, ((a + b) + c) / 3.0};
        const Vec3 on = points[static_cast<std::size_t>(i) % 6];
        const Vec3 away = on + Vec3{offset(rng), offset(rng) * 0.3, offset(rng)};
        Segment s;
        switch (kind(rng)) {
            case 0: s = {away, on}; break;                        // ends on it
            case 1: s = {on, away}; break;                        // starts on it
            case 2: s = {a, b}; break;                            // along an edge
            case 3: s = {a + (a - c) * 0.5, b + (b - c) * 0.5}; break;  // in its plane, past an edge
            case 4: s = {on, on}; break;                          // zero length
            case 5: s = {{away.x, on.y, away.z}, on}; break;      // level
            case 6: s = {{on.x, on.y + 5.0, on.z}, on}; break;    // straight down onto it
            case 7: s = {{away.x, on.y, on.z}, on}; break;        // along x only
            default: s = {on * 2.0 - away, away}; break;          // through it
        }
        blocked += expect_same_answers(bvh, s, hits, carried);
    }
    EXPECT_GT(blocked, 3000);
}

// One triangle, so each query's answer is that triangle's test: met exactly
// at its corners and edges, grazed in its plane, missed by one step of a
// double past an edge, reached exactly at the segment's end, and met from
// behind; in trees of one, two and five triangles (odd and even leaf runs).
TEST(AnyHitTriangleCases, CornersEdgesAndEnds) {
    const ProjectileTriangle wall{{2, -1, -1}, {2, 1, -1}, {2, -1, 1}, 5, 0, 1};
    const double up = std::nextafter(0.0, 1.0);
    const double edge = std::nextafter(1.0, 2.0);
    std::vector<Segment> segments;
    for (const Vec3 target : {Vec3{2, -1, -1}, Vec3{2, 1, -1}, Vec3{2, -1, 1}, Vec3{2, 0, 0}, Vec3{2, 0, -1},
                              Vec3{2, -1, 0}, Vec3{2, 0.5, -0.5}, Vec3{2, 0.5, -0.5 + 1e-16},
                              Vec3{2, 1.0, -1.0 - 1e-15}, Vec3{2, up, 0}}) {
        segments.push_back({{0, 0, 0}, target});                     // ends on it
        segments.push_back({{0, 0, 0}, target + Vec3{1, 0, 0}});     // through it
        segments.push_back({{4, 0.25, -0.5}, target});              // from behind
        segments.push_back({target, {0, 0, 0}});                     // starts on it
        segments.push_back({{2, 3, 3}, target});                     // in its plane
        segments.push_back({{0, target.y, target.z}, target * edge});  // level, one step past
    }
    segments.push_back({{2, -1, -1}, {2, 1, -1}});  // along an edge
    segments.push_back({{0, 0, 0}, {0, 0, 0}});
    segments.push_back({{2, 0, 0}, {2, 0, 0}});
    std::vector<ProjectileHit> hits;
    for (const int count : {1, 2, 5}) {
        CarriedHints carried{};
        std::vector<ProjectileTriangle> tris(static_cast<std::size_t>(count), wall);
        // The copies but one stand far off, so only one can be met.
        for (int k = 1; k < count; ++k) {
            for (Vec3f* p : {&tris[k].a, &tris[k].b, &tris[k].c}) p->y += 100.0f * static_cast<float>(k);
        }
        std::swap(tris[0], tris[static_cast<std::size_t>(count) / 2]);
        const ProjectileBvh bvh = build_projectile_bvh(tris);
        ASSERT_FALSE(bvh.packed.words.empty());
        for (const Segment& s : segments) expect_same_answers(bvh, s, hits, carried);
    }
}

// A soup whose leaves mix the classes and the projectile set, with rays of
// every scale: each filter of the leaf test against the triangles it skips.
TEST(AnyHitTriangleCases, MixedClassesAndSetsInOneLeaf) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(-3.0f, 3.0f);
    std::uniform_real_distribution<float> size(-2.0f, 2.0f);
    std::vector<ProjectileTriangle> soup;
    for (int i = 0; i < 400; ++i) {
        const Vec3f a{pos(rng), pos(rng), pos(rng)};
        soup.push_back({a, {a.x + size(rng), a.y + size(rng), a.z}, {a.x, a.y + size(rng), a.z + size(rng)},
                        static_cast<std::uint8_t>(1 + i % 7), static_cast<std::uint8_t>(i % 3 == 0), 0});
    }
    const ProjectileBvh bvh = build_projectile_bvh(soup);
    std::normal_distribution<double> n(0.0, 1.0);
    std::uniform_real_distribution<double> scale(-3.0, 3.0);
    std::vector<ProjectileHit> hits;
    CarriedHints carried{};
    for (int i = 0; i < 2000; ++i) {
        const Vec3 from{n(rng) * 4.0, n(rng) * 4.0, n(rng) * 4.0};
        const Vec3 d = Vec3{n(rng), n(rng), n(rng)} * std::pow(10.0, scale(rng));
        expect_same_answers(bvh, {from, from + d}, hits, carried);
    }
}

// Every leaf lane of the packed layout, as hints.
void collect_leaves(const ProjectilePackedTree& tree, std::uint32_t word, std::vector<ProjectileLeafHint>& out) {
    const ProjectileWideNode& node = tree.node(word);
    for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(projectile_node_lanes); ++c) {
        if (std::isinf(node.min_x[c])) continue;  // an unused lane
        if (node.count[c] != 0) {
            out.push_back({word, c});
        } else {
            collect_leaves(tree, node.first[c], out);
        }
    }
}

// Each leaf of the sample map's tree as the hint of sight lines and of
// segments on its triangles: a hinted leaf gives the answer only where the
// walk itself would reach it, so every hint gives the plain answer (the walk
// as it stood before, kept in projectile_bvh_any_reference.h).
TEST_F(AnyHitOnTheSampleMap, EveryLeafAsTheHintGivesThePlainAnswer) {
    ASSERT_EQ(bvh.packed.root_count, 0u);
    std::vector<ProjectileLeafHint> leaves;
    collect_leaves(bvh.packed, bvh.packed.root_first, leaves);
    ASSERT_GT(leaves.size(), 100u);
    const auto& content = test::sample_duel_content();
    std::vector<Vec3> floor;
    for (const auto& scene : content.scenes->scenes) {
        floor.insert(floor.end(), scene.attacker.candidates.begin(), scene.attacker.candidates.end());
        floor.insert(floor.end(), scene.defender.candidates.begin(), scene.defender.candidates.end());
    }
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> any(0, floor.size() - 1);
    std::uniform_int_distribution<std::size_t> which(0, bvh.triangles.size() - 1);
    std::vector<Segment> segments;
    while (segments.size() < 60) {
        const Vec3 a = floor[any(rng)];
        const Vec3 b = floor[any(rng)];
        if (length(b - a) < 2.0) continue;
        segments.push_back({{a.x, a.y + 1.6, a.z}, {b.x, b.y + 0.1, b.z}});
    }
    while (segments.size() < 120) {
        // Ending on a triangle's corner or edge, or passing through it.
        const ProjectileTriangle& t = bvh.triangles[which(rng)];
        const Vec3 corner = widen(t.a);
        const Vec3 edge = (widen(t.b) + widen(t.c)) * 0.5;
        const Vec3 from = floor[any(rng)] + Vec3{0.0, 1.6, 0.0};
        segments.push_back({from, segments.size() % 2 == 0 ? corner : edge + (edge - from) * 0.25});
    }
    int blocked = 0;
    int hinted_blocked = 0;
    for (const Segment& s : segments) {
        const Vec3 d = s.to - s.from;
        const double distance = length(d);
        ASSERT_GT(distance, 0.0);
        const Vec3 direction = d / distance;
        for (const std::uint8_t bound : {std::uint8_t{2}, std::uint8_t{5}}) {
            const bool expected = any_reference::hits_class_above(bvh, s.from, direction, distance, bound);
            blocked += expected ? 1 : 0;
            for (const ProjectileLeafHint& leaf : leaves) {
                ProjectileLeafHint hint = leaf;
                ASSERT_EQ(bvh.hits_class_above(s.from, direction, distance, bound, hint), expected)
                    << leaf.node << " " << leaf.lane;
                // The hint kept means its leaf gave the answer.
                if (expected && hint.node == leaf.node && hint.lane == leaf.lane) ++hinted_blocked;
            }
        }
    }
    EXPECT_GT(blocked, 20);
    EXPECT_LT(blocked, 220);
    EXPECT_GT(hinted_blocked, blocked);
}

// Hints no walk of the tree leaves (a lane past the last, a node beyond the
// layout's end) are not tried: the answer is the walk's.
TEST_F(AnyHitOnTheSampleMap, HintsOutsideTheLayoutAreNotTried) {
    const Vec3 from{0.0, 1.6, 0.0};
    const auto node_words = static_cast<std::uint32_t>(bvh.packed.words.size() / 4);
    for (const ProjectileLeafHint outside :
         {ProjectileLeafHint{0, 8}, ProjectileLeafHint{0, ProjectileLeafHint::kNone}, ProjectileLeafHint{node_words, 0},
          ProjectileLeafHint{node_words - 16, 0}, ProjectileLeafHint{0xFFFFFFF0u, 3}}) {
        for (int k = 0; k < 64; ++k) {
            const double angle = 0.1 * k;
            const Vec3 direction{std::cos(angle), -0.05, std::sin(angle)};
            const double limit = 30.0;
            ProjectileLeafHint hint = outside;
            EXPECT_EQ(bvh.hits_class_above(from, direction, limit, 2, hint),
                      any_reference::hits_class_above(bvh, from, direction, limit, 2));
        }
    }
}

}  // namespace
}  // namespace qz::sim
