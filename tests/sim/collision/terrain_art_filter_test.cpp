/*
 * Checks the filter that removes terrain art lying on or close to walkable ground, so that the
 * merged triangle list does not hold the same floor twice. Pass 1 (select_art_triangles) cuts art
 * against all walkable triangles, and pass 2 (merge_sloped_art) puts the walk triangles first and
 * cuts the kept art again against the sloped ones, with a wider clearance and an edge margin. Both
 * look up nearby records in a CollisionFilterGrid and split partly covered art with
 * subdivide_coverage. Small scenes pin each rule; random scenes then compare the results with
 * plain reference versions kept here.
 */
#include "sim/collision/terrain_art_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "tests/support/expect_error.h"

namespace qz::sim {
namespace {

using Tris = std::vector<CollisionTriangle>;

// A flat square x0..x1, z0..z1 at height y as two triangles.
void add_square(Tris& out, float x0, float z0, float x1, float z1, float y) {
    // Both halves share the diagonal from (x0, z0) to (x1, z1), and their raw cross products point
    // down. The filter must therefore turn normals upward before it judges a slope.
    out.push_back({{x0, y, z0}, {x1, y, z0}, {x1, y, z1}});
    out.push_back({{x0, y, z0}, {x1, y, z1}, {x0, y, z1}});
}

Tris square(float x0, float z0, float x1, float z1, float y) {
    Tris out;
    add_square(out, x0, z0, x1, z1, y);
    return out;
}

const float kTan20 = static_cast<float>(std::tan(20.0 * 3.141592653589793 / 180.0));

// A 20 degree ramp rising along +x over x0..x1, z0..z1, lifted by `lift`.
Tris ramp(float x0, float z0, float x1, float z1, float lift) {
    // Height depends on x itself, not on the distance from x0. Ramps with different extents thus
    // lie in one plane, and `lift` is the exact vertical gap between them.
    const auto y = [&](float x) { return x * kTan20 + lift; };
    return {{{x0, y(x0), z0}, {x1, y(x1), z0}, {x1, y(x1), z1}}, {{x0, y(x0), z0}, {x1, y(x1), z1}, {x0, y(x0), z1}}};
}

Tris concat(Tris a, const Tris& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool same(const CollisionTriangle& a, const CollisionTriangle& b) { return a.a == b.a && a.b == b.b && a.c == b.c; }

// A failed ASSERT leaves only this helper, which is enough to keep the loop from reading past the
// shorter list. Order counts: the same triangles in another order fail.
void expect_same(const Tris& got, const Tris& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << "triangle " << i;
}

double area_xz(const CollisionTriangle& t) {
    // Half the cross product of two edges seen from above. The absolute value makes the winding
    // irrelevant, and widening before the subtraction avoids float rounding.
    return 0.5 * std::abs((double(t.b.x) - t.a.x) * (double(t.c.z) - t.a.z) - (double(t.c.x) - t.a.x) * (double(t.b.z) - t.a.z));
}

// Empty lists mean that nothing is excluded. The default clearance and margin apply to pass 2
// only, since pass 1 has its own fixed bands.
Tris filter(const Tris& walk, const Tris& art, std::vector<std::uint8_t> classes = {},
            std::vector<std::uint8_t> ignore = {}, double clearance = 0.35, double margin = 0.1) {
    return filter_terrain_art(walk, art, classes, ignore, clearance, margin);
}

TEST(TerrainArtFilter, LimitsAndUpNormal) {
    EXPECT_EQ(terrain_walkable_limit(), 0.7100010406638576);
    // Clockwise seen from above still gives an upward normal.
    const Vec3 down = triangle_up_normal({0, 0, 0}, {1, 0, 0}, {0, 0, 1});
    EXPECT_EQ(down, (Vec3{0, 1, 0}));
    // A degenerate triangle gets the zero vector. Its y of 0 is below the walkable limit, so it
    // never counts as a floor.
    EXPECT_EQ(triangle_up_normal({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), (Vec3{}));
}

TEST(TerrainArtFilter, WithoutWalkTrianglesOnlyIgnorePawnArtIsLeftOut) {
    const Tris art = concat(square(0, 0, 1, 1, 0), square(5, 5, 6, 6, 1));
    // Walk classes of 0 play no part without walk triangles.
    expect_same(filter({}, art, {0, 0, 0, 0}), art);
    expect_same(filter({}, art, {}, {0, 1, 0, 1}), {art[0], art[2]});
}

TEST(TerrainArtFilter, WalkWithoutWalkableTrianglesKeepsArtAfterWalk) {
    const Tris wall = {{{0, 0, 0}, {4, 0, 0}, {0, 3, 0}}};
    const Tris art = concat(square(0, 0, 4, 4, 0.05f), square(8, 8, 9, 9, 0));
    // The art lies 0.05 from the wall's base, yet nothing is cut, because a wall gives no floor to
    // compare with. Unlike the case without walk triangles, class 0 does count here and drops
    // art[2].
    expect_same(filter(wall, art, {1, 1, 0, 1}), {wall[0], art[0], art[1], art[3]});
}

struct FloorCase {
    const char* name;
    float art_y;
    bool kept;
};

class FlatArtOverFloor : public ::testing::TestWithParam<FloorCase> {};

TEST_P(FlatArtOverFloor, ThinBandIsDroppedHigherArtStays) {
    const Tris walk = square(0, 0, 4, 4, 0);
    const Tris art = square(1, 1, 3, 3, GetParam().art_y);
    // Art 0.3 above stays although that is within the default clearance of 0.35: a level floor is
    // not a sloped record, so pass 2 never tests against it and only pass 1's band of 0.1 applies.
    expect_same(filter(walk, art), GetParam().kept ? concat(walk, art) : walk);
}

INSTANTIATE_TEST_SUITE_P(Heights, FlatArtOverFloor,
                         ::testing::Values(FloorCase{"on", 0.0f, false}, FloorCase{"above5cm", 0.05f, false},
                                           FloorCase{"below5cm", -0.05f, false}, FloorCase{"above30cm", 0.3f, true},
                                           FloorCase{"below30cm", -0.3f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerrainArtFilter, ArtHalfOverAFloorIsCutInPlace) {
    const Tris walk = square(0, 0, 4, 4, 0);
    const Tris far_before = square(20, 20, 21, 21, 0.05f);
    // x 3..4 over the floor, 4..5 beyond it; both centroids lie inside the grid.
    const Tris half = square(3, 1, 5, 3, 0.05f);
    const Tris far_after = square(-9, -9, -8, -8, 0.05f);
    const Tris art = concat(concat(far_before, half), far_after);
    // One half has its centroid at x = 4.33, past the floor's edge at 4. Both positions fall in
    // grid cell 8 (4.33 / 0.5 and 4 / 0.5), so the height check still finds the floor there and
    // the triangle goes on to be split instead of being kept whole.
    const Tris out = filter(walk, art);

    // Walk first, then the art in order with the pieces where `half` stood.
    ASSERT_GT(out.size(), walk.size() + 4);
    // The size check above proves that at least one piece lies between the first four and the last
    // two triangles, so the iterator ranges used below are valid.
    expect_same(Tris(out.begin(), out.begin() + 4), concat(walk, far_before));
    expect_same(Tris(out.end() - 2, out.end()), far_after);
    double area = 0.0;
    for (auto it = out.begin() + 4; it != out.end() - 2; ++it) {
        EXPECT_EQ(it->a.y, 0.05f);
        EXPECT_EQ(it->b.y, 0.05f);
        // Every piece lies beyond the floor's edge, give or take one subdivision cell.
        EXPECT_GE(std::max({it->a.x, it->b.x, it->c.x}), 4.0f);
        EXPECT_GE(std::min({it->a.x, it->b.x, it->c.x}), 3.5f);
        area += area_xz(*it);
    }
    // The part beyond the edge is 1 x 2 m; pieces straddling the edge would add a little.
    EXPECT_GE(area, 2.0);
    // The lower bound shows that no uncovered ground is lost, the upper one that little covered
    // ground is kept.
    EXPECT_LE(area, 2.5);
}

TEST(TerrainArtFilter, WallsAtFloorHeightDropHigherWallsStay) {
    const Tris walk = square(0, 0, 4, 4, 0);
    const CollisionTriangle low{{1, 0, 1}, {3, 0, 1}, {2, 0.15f, 1}};  // centroid 0.05 up
    const CollisionTriangle high{{1, 1, 1}, {3, 1, 1}, {2, 3, 1}};
    // Steep art is not split. It is judged once, by its centroid: 0.05 up lies in the floor's band
    // and drops the whole triangle, while (1 + 1 + 3) / 3 = 1.67 is far above it.
    expect_same(filter(walk, {low, high}), {walk[0], walk[1], high});
}

TEST(TerrainArtFilter, ArtOutsideThePassOneGridStaysWhole) {
    const Tris walk = square(0, 0, 4, 4, 0);
    const Tris art = square(10, 0, 12, 2, 0.0f);
    // The art is level with the floor, but its centroids fall outside the grid, which ends at x =
    // 4.5 with the cell that holds the floor's edge. No record can cover them.
    expect_same(filter(walk, art), concat(walk, art));
}

TEST(TerrainArtFilter, ExcludedArtIsLeftOutEverywhere) {
    const Tris walk = square(0, 0, 4, 4, 0);
    const Tris art = concat(square(10, 0, 11, 1, 2), square(12, 0, 13, 1, 2));
    // Either list alone is enough to exclude: art[1] goes by its class of 0 and art[2] by its
    // ignore flag. All this art is far from the floor, so nothing else could drop it.
    expect_same(filter(walk, art, {1, 0, 1, 1}, {0, 0, 1, 0}), {walk[0], walk[1], art[0], art[3]});
    // A list that is given must match the art in length, here 2 classes for 4 triangles. Only an
    // empty one may differ.
    EXPECT_THROW_MESSAGE(filter(walk, art, {1, 1}), std::invalid_argument, "Terrain art lists differ in length");
}

TEST(TerrainArtFilter, RampArtInBothPasses) {
    const Tris walk = ramp(0, 0, 4, 4, 0);
    const double limit = terrain_walkable_limit();
    // Within the ramp's pass-1 clearance of 0.2: gone after pass 1.
    const Tris close = ramp(0.5f, 0.5f, 3.5f, 3.5f, 0.15f);
    EXPECT_TRUE(select_art_triangles(walk, close, {}, {}, limit).empty());
    expect_same(filter(walk, close), walk);
    // 0.3 above passes pass 1 whole and is dropped by pass 2 (clearance 0.35) ...
    const Tris above = ramp(0.5f, 0.5f, 3.5f, 3.5f, 0.3f);
    expect_same(select_art_triangles(walk, above, {}, {}, limit), above);
    // Pass 2 is also called by itself here, which shows that it is the one that drops the art and
    // that the whole filter is just the two passes in a row.
    expect_same(merge_sloped_art(walk, above, 0.35, 0.1, limit), walk);
    expect_same(filter(walk, above), walk);
    // ... but not with the smallest clearance.
    expect_same(filter(walk, above, {}, {}, 0.2, 0.1), concat(walk, above));
}

TEST(TerrainArtFilter, EdgeMarginCoversArtJustBeyondASlope) {
    const Tris walk = ramp(0, 0, 4, 4, 0);
    // A strip 0.05 m wide beyond the ramp's z = 4 edge, 0.15 m above its plane.
    const Tris strip = ramp(0.5f, 4.02f, 3.5f, 4.07f, 0.15f);
    // Pass 1 leaves the strip alone, as it knows no margin. In pass 2 the strip ends 0.07 beyond
    // the edge, inside the margin of 0.1, and its height of 0.15 is under the clearance.
    expect_same(filter(walk, strip, {}, {}, 0.35, 0.1), walk);
    expect_same(filter(walk, strip, {}, {}, 0.35, 0.0), concat(walk, strip));
}

TEST(TerrainArtFilter, GridBoundsError) {
    for (const bool along_x : {true, false}) {
        const auto wide = [&](float extent) {
            return along_x ? Tris{{{0, 0, 0}, {extent, 0, 0}, {0, 0, 1}}} : Tris{{{0, 0, 0}, {1, 0, 0}, {0, 0, extent}}};
        };
        const Tris art = square(1, 1, 2, 2, 5);
        // With cells of 0.5 a side of 4095.75 takes 8192 cells, the most that fit, and 4096 would
        // take 8193. Both axes are tried, since each has its own count.
        EXPECT_NO_THROW(filter(wide(4095.75f), art));
        EXPECT_THROW_MESSAGE(filter(wide(4096.0f), art), std::runtime_error,
                             "Terrain art exceeds collision filter grid bounds");
    }
    // The grid of pass 2 spans the widened boxes: a slope just inside the limit fails once widened.
    const Tris slope = {{{0, 0, 0}, {4095.75f, 4095.75f * kTan20, 0}, {0, 0, 1}}};
    EXPECT_NO_THROW(filter(slope, {}, {}, {}, 0.35, 0.0));
    // A margin of 0.25 on both sides makes the box 4096.25 long, or 8193 cells. It fails even
    // without art, because the grid is built before art is looked at.
    EXPECT_THROW_MESSAGE(filter(slope, {}, {}, {}, 0.35, 0.25), std::runtime_error,
                         "Terrain art exceeds collision filter grid bounds");
}

TEST(CollisionFilterGrid, CellsAndBoxesOutsideTheGrid) {
    // The count is the extent divided by 0.5, rounded down, plus one: 2 / 0.5 + 1 = 5 and 1 / 0.5
    // + 1 = 3. The extra cell holds points lying exactly on the upper edge.
    CollisionFilterGrid grid(0.0, 0.0, 2.0, 1.0);
    EXPECT_EQ(grid.nx(), 5);
    EXPECT_EQ(grid.nz(), 3);
    // A box that reaches past the grid is clamped to it: x from -5 starts at cell 0, and 0.7 ends
    // in cell 1.
    const FilterCellRange inside = grid.box_cells(-5.0, 0.6, 0.7, 0.9);
    EXPECT_EQ(inside.ix0, 0);
    EXPECT_EQ(inside.ix1, 1);
    EXPECT_EQ(inside.iz0, 1);
    EXPECT_EQ(inside.iz1, 1);
    // Nothing in common with the grid is reported as a reversed range, ix0 > ix1, so that a loop
    // over it does not run at all.
    const FilterCellRange beyond = grid.box_cells(3.0, 0.0, 4.0, 1.0);
    EXPECT_GT(beyond.ix0, beyond.ix1);
    // A point is not clamped as a box is. Moving -0.1 into cell 0 would test it against records it
    // does not lie over.
    const FilterCellRange point = grid.point_cells(-0.1, 0.2);
    EXPECT_GT(point.ix0, point.ix1);
    // NaN has to be caught before it is turned into an index, as converting it to an integer is
    // undefined.
    const FilterCellRange nan = grid.point_cells(std::nan(""), 0.2);
    EXPECT_GT(nan.ix0, nan.ix1);
}

// A level right triangle with legs of 0.1 and a box without margin. Tests that need a larger
// record overwrite the corners or only the box.
FilterTriangle flat_record(double x0, double z0, double y) {
    FilterTriangle r;
    r.v0 = {x0, y, z0};
    r.v1 = {x0 + 0.1, y, z0};
    r.v2 = {x0, y, z0 + 0.1};
    r.box_min = {x0, y, z0};
    r.box_max = {x0 + 0.1, y, z0 + 0.1};
    r.normal = {0, 1, 0};
    r.clearance = 0.1;
    return r;
}

TEST(CollisionFilterGrid, NearHeightTestsTwentyThreeEntriesThenAMergedRange) {
    std::vector<FilterTriangle> records;
    for (int i = 0; i < 23; ++i) records.push_back(flat_record(0.1, 0.1, 5.0));
    const auto near = [&](double y) {
        // A grid 0.4 wide is a single cell, so every record lands in one list. It is built anew on
        // each call and so sees records pushed in between.
        CollisionFilterGrid grid(0.0, 0.0, 0.4, 0.4);
        grid.add_records(records);
        // The point (0.2, 0.2) lies beyond the long side of these triangles. near_height asks only
        // about heights in the cell, not whether the point is over a triangle.
        return grid.near_height({0.2, y, 0.2}, records);
    };
    EXPECT_TRUE(near(4.95));
    EXPECT_FALSE(near(0.05));
    // Entries 24 on are merged: -1 and 1 bracket the point though neither is within 0.1.
    for (int i = 0; i < 7; ++i) records.push_back(flat_record(0.1, 0.1, i % 2 == 0 ? -1.0 : 1.0));
    // A yes from near_height is enough for pass 1 to drop steep art, so the merged range is part
    // of the filter's results and not merely a shortcut.
    EXPECT_TRUE(near(0.05));
    EXPECT_TRUE(near(1.09));
    EXPECT_FALSE(near(1.2));
    // 3.0 lies between the merged range, which ends at 1.1 with the clearance, and the first
    // entries, which start at 4.9. The merge must not take in those first 23.
    EXPECT_FALSE(near(3.0));
}

TEST(CollisionFilterGrid, CellListsHoldEveryCoveringRecordInOrder) {
    std::vector<FilterTriangle> records = {flat_record(0.0, 0.0, 0.0), flat_record(0.6, 0.6, 0.0),
                                           flat_record(0.45, 0.45, 0.0)};
    CollisionFilterGrid grid(0.0, 0.0, 1.0, 1.0);
    grid.add_records(records);
    const auto list = [&](int ix, int iz) {
        const auto cell = grid.cell(ix, iz);
        return std::vector<std::uint32_t>(cell.begin(), cell.end());
    };
    // Record 2 spans 0.45 to 0.55 and so crosses the cell border at 0.5 on both axes, which puts
    // it in four lists. Within a list the indices ascend.
    EXPECT_EQ(list(0, 0), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(list(1, 1), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(list(0, 1), (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(list(2, 2).empty());
}

TEST(CollisionFilterGrid, EntryBudgetGrowsWithTheRecordCountUpToItsCeiling) {
    EXPECT_EQ(filter_grid_entry_budget(0), 1 << 22);
    EXPECT_EQ(filter_grid_entry_budget(1000), (1 << 22) + 64000);
    EXPECT_EQ(filter_grid_entry_budget(983039), (1 << 26) - 64);
    EXPECT_EQ(filter_grid_entry_budget(983040), 1 << 26);
    // Here 64 times the count would wrap around. The last step below the ceiling is 983,039,
    // because 983,040 x 64 is exactly 2^26 - 2^22.
    EXPECT_EQ(filter_grid_entry_budget(SIZE_MAX), 1 << 26);
}

// Each record alone fits the grid; together their cell lists pass the budget.
TEST(CollisionFilterGrid, LargeOverlappingRecordsFailBeforeTheListsAreBuilt) {
    const auto whole_grid = [] {
        FilterTriangle r = flat_record(0, 0, 0);
        // Only the box is enlarged and the corners stay 0.1 apart: the lists are filled by box, so
        // one record reaches all 2001 x 2001 = 4,004,001 cells.
        r.box_max = {1000, 0, 1000};
        return r;
    };
    // 2001 x 2001 cells: one record fits the budget of one (2^22 + 64), two do not.
    std::vector<FilterTriangle> records{whole_grid()};
    CollisionFilterGrid one(0.0, 0.0, 1000.0, 1000.0);
    one.add_records(records);
    EXPECT_EQ(one.cell(2000, 2000).size(), 1u);
    records.push_back(whole_grid());
    CollisionFilterGrid two(0.0, 0.0, 1000.0, 1000.0);
    EXPECT_THROW_MESSAGE(two.add_records(records), std::runtime_error,
                         "Terrain art filter grid lists too many cells in all");
}

// A huge edge margin widens every sloped record's box in pass 2.
TEST(TerrainArtFilter, HugeEdgeMarginFailsTheLoadClearly) {
    const Tris walk = concat(ramp(0, 0, 4, 4, 0), ramp(10, 0, 14, 4, 0));
    const Tris art = square(1, 1, 2, 2, 5);
    // The two ramps give four sloped records. With a margin of 200 each box is 404 wide and covers
    // 809 x 809 cells, about 2.6 million entries in all, under the base budget of 2^22.
    EXPECT_NO_THROW(filter(walk, art, {}, {}, 0.35, 200.0));
    // At 1000 a single box already covers 4009 x 4009 cells, about 16 million. The grid itself,
    // 4029 cells on its longer side, is within bounds, so the budget is what fails.
    EXPECT_THROW_MESSAGE(filter(walk, art, {}, {}, 0.35, 1000.0), std::runtime_error,
                         "Terrain art filter grid lists too many cells in all");
}

TEST(SubdivideCoverage, AgreeingSamplesDecideWithoutSplitting) {
    CollisionFilterGrid grid(0.0, 0.0, 4.0, 4.0);
    const Tris floor = square(0, 0, 4, 4, 0);
    std::vector<FilterTriangle> records;
    for (const auto& t : floor) {
        FilterTriangle r = flat_record(0, 0, 0);
        r.v0 = widen(t.a);
        r.v1 = widen(t.b);
        r.v2 = widen(t.c);
        r.box_min = {0, 0, 0};
        r.box_max = {4, 0, 4};
        records.push_back(r);
    }
    grid.add_records(records);
    // The test refers to the grid by pointer, so the grid has to outlive it, and the records must
    // be the ones the grid was filled with, since its lists hold indices into them.
    const CoverageTest test{CoverageTest::Kind::flat, &grid, records, 0.0};
    Tris out;
    // The result is 1 for fully covered, 0 for not covered at all and 2 for split. With 0 nothing
    // is appended, so a caller that wants to keep the triangle must add it whole itself.
    EXPECT_EQ(subdivide_coverage({Vec3{1, 0.05, 1}, Vec3{1.5, 0.05, 1}, Vec3{1, 0.05, 1.5}}, 0, true, test, out), 1);
    EXPECT_EQ(subdivide_coverage({Vec3{1, 0.5, 1}, Vec3{1.5, 0.5, 1}, Vec3{1, 0.5, 1.5}}, 0, true, test, out), 0);
    EXPECT_TRUE(out.empty());
    // A large triangle half over the floor splits and appends only uncovered pieces.
    EXPECT_EQ(subdivide_coverage({Vec3{2, 0.05, 1}, Vec3{6, 0.05, 1}, Vec3{2, 0.05, 3}}, 0, true, test, out), 2);
    ASSERT_FALSE(out.empty());
    for (const auto& piece : out) EXPECT_GE(std::max({piece.a.x, piece.b.x, piece.c.x}), 4.0f);
}

// Pass 1 as first written, with a full FilterTriangle per walkable walk
// triangle, through the grid's FilterTriangle functions.
std::vector<CollisionTriangle> reference_select_art(std::span<const CollisionTriangle> walk,
                                                    std::span<const CollisionTriangle> art,
                                                    std::span<const std::uint8_t> walk_classes,
                                                    std::span<const std::uint8_t> ignore_pawn, double walkable_limit) {
    // All tests run in double. Widening a float is exact, so the corners keep their values and
    // only the arithmetic after it can round.
    const auto widen3 = [](const CollisionTriangle& t) { return std::array<Vec3, 3>{widen(t.a), widen(t.b), widen(t.c)}; };
    const auto lo3 = [](const std::array<Vec3, 3>& v) {
        return Vec3{std::min({v[0].x, v[1].x, v[2].x}), std::min({v[0].y, v[1].y, v[2].y}),
                    std::min({v[0].z, v[1].z, v[2].z})};
    };
    const auto hi3 = [](const std::array<Vec3, 3>& v) {
        return Vec3{std::max({v[0].x, v[1].x, v[2].x}), std::max({v[0].y, v[1].y, v[2].y}),
                    std::max({v[0].z, v[1].z, v[2].z})};
    };
    // An empty list excludes nothing, and the check for it must come first, as indexing an empty
    // span is undefined.
    const auto excluded = [&](std::size_t i) {
        return (!walk_classes.empty() && walk_classes[i] == 0) || (!ignore_pawn.empty() && ignore_pawn[i] != 0);
    };
    std::vector<FilterTriangle> records;
    double min_x = std::numeric_limits<double>::infinity(), min_z = min_x;
    double max_x = -std::numeric_limits<double>::infinity(), max_z = max_x;
    for (const CollisionTriangle& w : walk) {
        const auto v = widen3(w);
        const Vec3 lo = lo3(v);
        const Vec3 hi = hi3(v);
        // The bounds grow before the slope test, so walls widen the grid too. Moving this below
        // the test would change which centroids fall inside the grid.
        min_x = std::min(min_x, lo.x);
        min_z = std::min(min_z, lo.z);
        max_x = std::max(max_x, hi.x);
        max_z = std::max(max_z, hi.z);
        const Vec3 n = triangle_up_normal(v[0], v[1], v[2]);
        if (n.y < walkable_limit) continue;
        FilterTriangle r;
        r.v0 = v[0];
        r.v1 = v[1];
        r.v2 = v[2];
        r.box_min = lo;
        r.box_max = hi;
        r.normal = n;
        // The height allowed above a floor is 0.1 when it is nearly level and 0.2 when it is
        // sloped.
        r.clearance = n.y >= terrain_flat_limit ? 0.1 : 0.2;
        records.push_back(r);
    }
    std::vector<CollisionTriangle> kept;
    // Without a floor there is nothing to cover the art, and the grid is not needed.
    if (records.empty()) {
        for (std::size_t i = 0; i < art.size(); ++i) {
            if (!excluded(i)) kept.push_back(art[i]);
        }
        return kept;
    }
    CollisionFilterGrid grid(min_x, min_z, max_x, max_z);
    grid.add_records(records);
    const CoverageTest test{CoverageTest::Kind::flat, &grid, records, 0.0};
    for (std::size_t i = 0; i < art.size(); ++i) {
        if (excluded(i)) continue;
        const auto v = widen3(art[i]);
        // A cheap first test at the centroid. Art that is not near any listed height is kept
        // whole, without being split.
        if (!grid.near_height((v[0] + v[1] + v[2]) / 3.0, records)) {
            kept.push_back(art[i]);
            continue;
        }
        // This has to follow the height test: steep art is dropped only near a floor's height.
        // Moved ahead of it, the line would remove every wall.
        if (triangle_up_normal(v[0], v[1], v[2]).y < walkable_limit) continue;
        // With 1 the art is covered and nothing is added. With 2 the uncovered pieces are already
        // in `kept`, so adding the art again would double it.
        if (subdivide_coverage(v, 0, true, test, kept) == 0) kept.push_back(art[i]);
    }
    return kept;
}

// Walk floors of flat, slightly tilted and sloped cells and art over them at
// heights about the band edges (0.1 m below, the 0.1 and 0.2 m clearances),
// cut and jittered so that samples land on edges and corners: the compact
// records must give pass 1's answers exactly.
TEST(TerrainArtFilter, CompactPassOneRecordsGiveTheFirstAnswers) {
    // The fixed seed makes runs with the same standard library draw the same scenes, so a failing
    // world number can be reproduced.
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Widened to double, 0.1f lies slightly above 0.1 and 0.2f slightly above 0.2, so over level
    // ground at 0 these entries fall just outside the band. The neighbours in the list fall
    // clearly on one side.
    const float heights[] = {-0.1f, -0.0999f, 0.0f, 0.05f, 0.0999f, 0.1f, 0.1001f, 0.1999f, 0.2f, 0.2001f, 0.35f};
    for (int world = 0; world < 30; ++world) {
        Tris walk;
        // Floor cells are half, equal to and twice the grid's cell of 0.5, so records share lists,
        // fill one cell or span several.
        const float cell = world % 3 == 0 ? 0.25f : (world % 3 == 1 ? 0.5f : 1.0f);
        for (int i = 0; i < 12; ++i) {
            for (int k = 0; k < 12; ++k) {
                const float x = cell * static_cast<float>(i);
                const float z = cell * static_cast<float>(k);
                // Flat, tilted by half a degree, or a 20 degree slope (clearance 0.2).
                const float tilt = (i + k + world) % 5 == 0 ? 0.01f * cell : ((i + k) % 7 == 0 ? kTan20 * cell : 0.0f);
                // Only the far side in x is raised and the next floor cell starts at 0 again,
                // which leaves small steps for the art to straddle.
                walk.push_back({{x, 0.0f, z}, {x + cell, tilt, z}, {x + cell, tilt, z + cell}});
                walk.push_back({{x, 0.0f, z}, {x + cell, tilt, z + cell}, {x, 0.0f, z + cell}});
            }
        }
        // Every corner in turn first, so each can be a box's extreme.
        for (std::size_t i = 0; i < walk.size(); ++i) {
            CollisionTriangle& t = walk[i];
            // The corners are rotated, never swapped, so the winding stays the same. The braced
            // value copies all three before the assignment overwrites any.
            if (i % 3 == 1) t = {t.b, t.c, t.a};
            if (i % 3 == 2) t = {t.c, t.a, t.b};
        }
        Tris art;
        std::vector<std::uint8_t> classes;
        std::vector<std::uint8_t> ignore;
        for (int a = 0; a < 300; ++a) {
            const float x = unit(rng) * 12.0f * cell;
            const float z = unit(rng) * 12.0f * cell;
            const float y = heights[rng() % std::size(heights)] + (a % 4 == 0 ? unit(rng) * 1e-4f : 0.0f);
            const float size = (a % 3 == 0 ? 0.3f : 1.5f) * unit(rng) + 0.05f;
            // Every fifth piece rises by 0.3 of its length. Its normal's y is about 0.96, so it
            // still counts as walkable and is split, while parts of it leave the height band.
            const float rise = a % 5 == 0 ? size * 0.3f : 0.0f;
            art.push_back({{x, y, z}, {x + size, y + rise, z}, {x, y, z + size}});
            classes.push_back(static_cast<std::uint8_t>(a % 11 == 0 ? 0 : 5));
            ignore.push_back(static_cast<std::uint8_t>(a % 13 == 0 ? 1 : 0));
        }
        const double limit = terrain_walkable_limit();
        const auto classes_of = [&](int mode) { return mode == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(classes); };
        // Mode 0 passes empty lists and mode 1 passes both, so each scene runs with and without
        // exclusions.
        for (int mode = 0; mode < 2; ++mode) {
            const Tris got = select_art_triangles(walk, art, classes_of(mode), mode == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(ignore), limit);
            const Tris want = reference_select_art(walk, art, classes_of(mode), mode == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(ignore), limit);
            ASSERT_EQ(got.size(), want.size()) << world;
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(got[i].a == want[i].a && got[i].b == want[i].b && got[i].c == want[i].c) << world << " " << i;
            }
        }
    }
}

// covers_flat over compact records as it was before its scan could start at
// a hint, word for word, through the grid's public cells.
bool reference_covers_flat(const CollisionFilterGrid& grid, const Vec3& point,
                           std::span<const FlatFilterRecord> records) {
    // A point lies in at most one cell, so one list holds every record that could cover it. The
    // reversed range stands for a point outside the grid.
    const FilterCellRange range = grid.point_cells(point.x, point.z);
    if (range.ix0 > range.ix1) return false;
    const double px = point.x, py = point.y, pz = point.z;
    for (const std::uint32_t index : grid.cell(range.ix0, range.iz0)) {
        const FlatFilterRecord& r = records[index];
        const double up = r.flat != 0 ? 0.1 : 0.2;
        // A quick refusal by the record's height range. The extra 0.0001 keeps rounding from
        // refusing a point that the exact test below would accept at the band's edge.
        if (py < static_cast<double>(r.min_y) - 0.1 - 0.0001 || py > static_cast<double>(r.max_y) + up + 0.0001) {
            continue;
        }
        const Vec3 v0 = widen(r.v0);
        const Vec3 v1 = widen(r.v1);
        const Vec3 v2 = widen(r.v2);
        const double x0 = v0.x, z0 = v0.z, x1 = v1.x, z1 = v1.z, x2 = v2.x, z2 = v2.z;
        double l0 = 0.0;
        double l1 = 0.0;
        // d is twice the signed area seen from above, and l0 to l2 are the corner weights. For
        // corners (0, 0), (1, 0), (0, 1) and the point (0.25, 0.25), d is 1 and the weights are
        // 0.5, 0.25 and 0.25.
        const double d = (z0 - z2) * (x2 - x1) + (z1 - z2) * (x0 - x2);
        if (d != 0.0) {
            l0 = ((pz - z2) * (x2 - x1) + (px - x2) * (z1 - z2)) / d;
            l1 = ((z2 - z0) * (px - x2) + (pz - z2) * (x0 - x2)) / d;
        }
        // A triangle with no area from above has no weights and covers nothing.
        if (d == 0.0) continue;
        const double l2 = 1.0 - l0 - l1;
        // The small tolerance lets points on an edge count as inside despite rounding, so no gap
        // opens between two triangles that share the edge.
        if (l0 < -0.000001 || l1 < -0.000001 || l2 < -0.000001) continue;
        // Height above the triangle's plane at the point. Both ends of the band count as covered.
        const double h = py - (l0 * v0.y + l1 * v1.y + l2 * v2.y);
        if (h >= -0.1 && h <= up) return true;
    }
    return false;
}

// Triangles of every shape the walk sets can hold (plain, thin, needles,
// nearly degenerate, tiny, large, far from the origin, in every corner order)
// and points on and about their corners and edges, at distances from a
// ten-millionth to a hundredth of the triangle (weights about the tolerance),
// at heights about the band's edges, tested one after another with one hint
// and without: where the scan starts never changes an answer.
TEST(CollisionFilterGrid, ScanFromTheHintKeepsCoversFlatAnswers) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // These are fractions of the triangle's size, dense around 1e-6 and 2e-6, because the weight
    // tolerance of 1e-6 makes answers change there.
    const double offsets[] = {0.0, 1e-7, 5e-7, 1e-6, 1.5e-6, 2e-6, 2.01e-6, 3e-6, 4e-6, 5e-6, 1e-5, 2e-5, 1e-4, 1e-2};
    const double heights[] = {-0.1001, -0.1, -0.09999, 0.0, 0.05, 0.09999, 0.1, 0.10001, 0.19999, 0.2, 0.2001};
    int accepted = 0;
    int refused = 0;
    for (int world = 0; world < 60; ++world) {
        // Far from the origin floats are coarse: near 1500 they step by about 0.00012, so small
        // triangles lose their shape or collapse when their corners are stored.
        const double origin = world % 4 == 0 ? 1500.0 : (world % 4 == 1 ? -700.25 : 0.0);
        const double span = world % 3 == 0 ? 2.0 : (world % 3 == 1 ? 12.0 : 60.0);
        std::vector<FlatFilterRecord> records;
        for (int t = 0; t < 150; ++t) {
            const auto at = [&](double x, double z) {
                return Vec3f{static_cast<float>(origin + x), static_cast<float>(unit(rng) * 0.02),
                             static_cast<float>(origin * 0.5 + z)};
            };
            const double cx = unit(rng) * span;
            const double cz = unit(rng) * span;
            // The exponent is drawn evenly from -3 to 1, so sizes of a thousandth come up as often
            // as sizes of several units before the scaling by `span`.
            const double size = std::pow(10.0, -3.0 + 4.0 * unit(rng)) * (span / 12.0);
            const double angle = unit(rng) * 6.283185307179586;
            const double ux = std::cos(angle), uz = std::sin(angle);
            Vec3f a, b, c;
            switch (t % 6) {
                case 0:  // plain
                    a = at(cx, cz);
                    b = at(cx + size * unit(rng), cz + size * unit(rng));
                    c = at(cx - size * unit(rng), cz + size * unit(rng));
                    break;
                case 1:  // a grid square's half, axis-aligned
                    a = at(cx, cz);
                    b = at(cx + size, cz);
                    c = at(cx + size, cz + size);
                    break;
                case 2: {  // thin: the third corner a little off the long side
                    const double off = size * std::pow(10.0, -1.0 - 6.0 * unit(rng));
                    a = at(cx, cz);
                    b = at(cx + size * ux, cz + size * uz);
                    c = at(cx + 0.5 * size * ux - off * uz, cz + 0.5 * size * uz + off * ux);
                    break;
                }
                case 3: {  // a needle: two corners almost on one another
                    const double off = size * std::pow(10.0, -2.0 - 5.0 * unit(rng));
                    a = at(cx, cz);
                    b = at(cx + off * ux, cz + off * uz * unit(rng));
                    c = at(cx + size * uz, cz - size * ux);
                    break;
                }
                case 4:  // degenerate: three corners in a line
                    a = at(cx, cz);
                    b = at(cx + size * ux, cz + size * uz);
                    c = at(cx + 2 * size * ux, cz + 2 * size * uz);
                    break;
                default:  // a sliver, its box's side squared 2^20 times its area
                    a = at(cx, cz);
                    b = at(cx + size, cz);
                    c = at(cx + 0.5 * size, cz + size * (1.0 / 524288.0) * (0.5 + unit(rng)));
                    break;
            }
            const int turn = t % 3;
            const CollisionTriangle w = turn == 0 ? CollisionTriangle{a, b, c}
                                                  : (turn == 1 ? CollisionTriangle{b, c, a} : CollisionTriangle{c, a, b});
            // min_y and max_y must bracket the corners, because covers_flat refuses by them before
            // it looks at the triangle.
            records.push_back({w.a, w.b, w.c, std::min({w.a.y, w.b.y, w.c.y}), std::max({w.a.y, w.b.y, w.c.y}),
                               static_cast<std::uint8_t>(t % 2)});
        }
        double min_x = std::numeric_limits<double>::infinity(), min_z = min_x;
        double max_x = -min_x, max_z = -min_x;
        for (const FlatFilterRecord& r : records) {
            for (const Vec3f& v : {r.v0, r.v1, r.v2}) {
                min_x = std::min<double>(min_x, v.x);
                max_x = std::max<double>(max_x, v.x);
                min_z = std::min<double>(min_z, v.z);
                max_z = std::max<double>(max_z, v.z);
            }
        }
        CollisionFilterGrid grid(min_x, min_z, max_x, max_z);
        const std::span<const FlatFilterRecord> list(records);
        grid.add_records(list);
        // A new hint for each world, as it goes with this grid's lists. Within the world it is
        // carried from point to point, so scans start wherever an earlier point left it.
        CollisionFilterGrid::CoverHint hint;
        const auto check = [&](const Vec3& p) {
            const bool want = reference_covers_flat(grid, p, list);
            // The call without a hint is compared first, so a failure tells whether the test
            // itself or the starting place is at fault.
            ASSERT_EQ(grid.covers_flat(p, list), want) << world << " " << p.x << " " << p.y << " " << p.z;
            ASSERT_EQ(grid.covers_flat(p, list, hint), want) << world << " " << p.x << " " << p.y << " " << p.z;
            ++(want ? accepted : refused);
        };
        for (const FlatFilterRecord& r : records) {
            const Vec3 v[3] = {widen(r.v0), widen(r.v1), widen(r.v2)};
            // Width plus depth of the box sets the scale for the offsets. It is positive for thin
            // triangles too, where the area would be close to zero.
            const double side = std::max({v[0].x, v[1].x, v[2].x}) - std::min({v[0].x, v[1].x, v[2].x}) +
                                std::max({v[0].z, v[1].z, v[2].z}) - std::min({v[0].z, v[1].z, v[2].z});
            for (int k = 0; k < 3; ++k) {
                const Vec3& from = v[k];
                const Vec3& to = v[(k + 1) % 3];
                const Vec3& other = v[(k + 2) % 3];
                // Outward from the edge, in the plane, and along each axis.
                const double ex = to.x - from.x, ez = to.z - from.z;
                // (ez, -ex) is at right angles to the edge. If it points toward the third corner
                // it is reversed, so a positive offset leaves the triangle: for the edge (0, 0) to
                // (1, 0) with the third corner at (0, 1) it is (0, -1) and stays.
                double nx = ez, nz = -ex;
                if (nx * (other.x - from.x) + nz * (other.z - from.z) > 0.0) {
                    nx = -nx;
                    nz = -nz;
                }
                // Two equal corners give an edge of length zero. The floor of 1e-300 prevents a
                // division by zero, and the points then stay on the corner.
                const double n_len = std::max(std::hypot(nx, nz), 1e-300);
                for (const double along : {0.0, 0.5, unit(rng)}) {
                    const double bx = from.x + along * ex;
                    const double bz = from.z + along * ez;
                    const double plane_y = from.y + along * (to.y - from.y);
                    for (const double off : offsets) {
                        const double o = off * side;
                        // The height is measured from the edge's own height, so points on the edge
                        // meet the band limits themselves and not only heights far from them.
                        const double y = plane_y + heights[rng() % std::size(heights)];
                        check({bx + o * nx / n_len, y, bz + o * nz / n_len});
                        check({bx + o * (nx > 0 ? 1 : -1), y, bz});
                        check({bx, y, bz + o * (nz > 0 ? 1 : -1)});
                        // The smallest possible step in double. With an offset of 0 this point is
                        // one step beside the edge point, where the signs of the weights are most
                        // delicate.
                        check({std::nextafter(bx + o, -1e9), y, std::nextafter(bz - o, 1e9)});
                    }
                }
            }
        }
        for (int i = 0; i < 3000; ++i) {
            // These points jump across the whole grid, so the hint often comes from a different
            // cell than the one being scanned.
            check({min_x + unit(rng) * (max_x - min_x), unit(rng) * 0.4 - 0.15, min_z + unit(rng) * (max_z - min_z)});
        }
    }
    // Both answers came up many times.
    EXPECT_GT(accepted, 1000);
    // Agreement would prove little if nearly all the points had the same answer.
    EXPECT_GT(refused, 1000);
}

// Pass 2 as first written, word for word (with the helpers it used): the
// walk triangles copied into a new list, then the art.
namespace first_merge {

// Starts reversed, so the first add sets all four sides. With nothing added it would stay
// infinite, which is why the merge returns before it builds a grid when there are no records.
struct Box2 {
    double min_x = std::numeric_limits<double>::infinity();
    double min_z = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_z = -std::numeric_limits<double>::infinity();

    void add(double x0, double z0, double x1, double z1) {
        min_x = std::min(min_x, x0);
        min_z = std::min(min_z, z0);
        max_x = std::max(max_x, x1);
        max_z = std::max(max_z, z1);
    }
};

std::array<Vec3, 3> widen_triangle(const CollisionTriangle& t) { return {widen(t.a), widen(t.b), widen(t.c)}; }

Vec3 component_min(const Vec3& a, const Vec3& b, const Vec3& c) {
    return {std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})};
}

Vec3 component_max(const Vec3& a, const Vec3& b, const Vec3& c) {
    return {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})};
}

FilterTriangle make_record(const std::array<Vec3, 3>& v, const Vec3& normal, double clearance, double widen_xz) {
    FilterTriangle r;
    r.v0 = v[0];
    r.v1 = v[1];
    r.v2 = v[2];
    r.box_min = component_min(v[0], v[1], v[2]);
    r.box_max = component_max(v[0], v[1], v[2]);
    // Only x and z are widened. The margin lets a slope cover art beside it, while the height
    // range stays that of the corners.
    r.box_min.x -= widen_xz;
    r.box_min.z -= widen_xz;
    r.box_max.x += widen_xz;
    r.box_max.z += widen_xz;
    r.normal = normal;
    r.clearance = clearance;
    return r;
}

std::vector<CollisionTriangle> merge_sloped_art(std::span<const CollisionTriangle> walk,
                                                std::span<const CollisionTriangle> kept_art, double clearance,
                                                double edge_margin, double walkable_limit) {
    std::vector<FilterTriangle> records;
    records.reserve(walk.size());
    Box2 bounds;
    for (const CollisionTriangle& w : walk) {
        const auto v = widen_triangle(w);
        const Vec3 n = triangle_up_normal(v[0], v[1], v[2]);
        // Level floors are left out because pass 1 has dealt with them. Here the wide clearance
        // would also take art that floats well above a level floor.
        if (n.y < walkable_limit || n.y > terrain_sloped_upper_limit) continue;
        records.push_back(make_record(v, n, clearance, edge_margin));
        // The bounds come from the widened boxes. Taken from the bare corners, they would leave
        // the margin at the outer edges outside the grid.
        bounds.add(records.back().box_min.x, records.back().box_min.z, records.back().box_max.x,
                   records.back().box_max.z);
    }

    std::vector<CollisionTriangle> result;
    result.reserve(walk.size() + kept_art.size());
    // Walk triangles come first and unchanged, whatever happens to the art after them.
    result.insert(result.end(), walk.begin(), walk.end());
    if (records.empty()) {
        result.insert(result.end(), kept_art.begin(), kept_art.end());
        return result;
    }

    CollisionFilterGrid grid(bounds.min_x, bounds.min_z, bounds.max_x, bounds.max_z);
    grid.add_records(records);
    // The margin is needed twice: in the boxes, so that a cell beside the slope lists the record,
    // and here, so that the test accepts a point beyond the edge.
    const CoverageTest test{CoverageTest::Kind::sloped, &grid, records, edge_margin};
    for (const CollisionTriangle& a : kept_art) {
        const auto v = widen_triangle(a);
        const Vec3 lo = component_min(v[0], v[1], v[2]);
        const Vec3 hi = component_max(v[0], v[1], v[2]);
        // The art's whole box is searched, not its centroid as in pass 1. A range outside the grid
        // is reversed, so the loops do not run and `any` stays false.
        const FilterCellRange range = grid.box_cells(lo.x, lo.z, hi.x, hi.z);
        bool any = false;
        for (std::int64_t ix = range.ix0; ix <= range.ix1 && !any; ++ix) {
            for (std::int64_t iz = range.iz0; iz <= range.iz1 && !any; ++iz) any = !grid.cell(ix, iz).empty();
        }
        // With every cell empty the test stops at !any and the art is kept without being split.
        // Otherwise 0 keeps it whole, 1 drops it and 2 has already appended its pieces.
        if (!any || subdivide_coverage(v, 0, false, test, result) == 0) result.push_back(a);
    }
    return result;
}

}  // namespace first_merge

// The map load's form builds the merged list in the walk's own vector (its
// storage kept when it has room) and gives the first pass 2's list, piece
// for piece, over floors, ramps and art above and beside them.
TEST(TerrainArtFilter, MergingInTheWalksVectorGivesTheFirstList) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const double limit = terrain_walkable_limit();
    for (int world = 0; world < 40; ++world) {
        Tris walk;
        for (int i = 0; i < 8; ++i) {
            const float x = 2.0f * static_cast<float>(i);
            if ((i + world) % 3 == 0) {
                walk = concat(walk, ramp(x, 0.0f, x + 2.0f, 4.0f, 0.0f));
            } else {
                add_square(walk, x, 0.0f, x + 2.0f, 4.0f, 0.5f * static_cast<float>(i % 2));
            }
        }
        // Level ground gives pass 2 no records, so these worlds follow the early return that only
        // appends the art.
        if (world % 5 == 0) walk = square(0, 0, 16, 4, 0);  // no sloped walk triangle at all
        Tris art;
        for (int a = 0; a < 60; ++a) {
            const float x = unit(rng) * 16.0f;
            const float z = unit(rng) * 4.0f;
            // The heights spread from just under the level floors to above the ramps, and the
            // slope equals the ramps', so pieces run parallel to them at many distances.
            const float y = x * kTan20 * unit(rng) + 0.3f * unit(rng) - 0.1f;
            const float size = 2.0f * unit(rng) + 0.1f;
            art.push_back({{x, y, z}, {x + size, y + size * kTan20, z}, {x, y, z + size}});
        }
        const double margin = world % 4 == 0 ? 0.0 : 0.1;
        const Tris kept = select_art_triangles(walk, art, {}, {}, limit);
        const Tris want = first_merge::merge_sloped_art(walk, kept, 0.35, margin, limit);
        // The explicit span selects the form that leaves the walk list untouched, and `walk` is
        // needed again below.
        expect_same(merge_sloped_art(std::span<const CollisionTriangle>(walk), kept, 0.35, margin, limit), want);

        Tris roomy = walk;
        // Splitting can turn one triangle into many pieces, so the result may be longer than both
        // inputs together. The room must cover the larger of the two for the storage check to
        // hold.
        roomy.reserve(std::max(want.size(), walk.size() + kept.size()));
        const CollisionTriangle* storage = roomy.data();
        const Tris merged = merge_sloped_art(std::move(roomy), kept, 0.35, margin, limit);
        expect_same(merged, want);
        // A vector with enough capacity does not move its elements, so the same address shows that
        // the list was built in place.
        EXPECT_EQ(merged.data(), storage);

        Tris tight = walk;
        // Without spare room the list has to grow while it is being built, and the result must
        // still be the same.
        tight.shrink_to_fit();
        expect_same(merge_sloped_art(std::move(tight), kept, 0.35, margin, limit), want);

        Tris moved = walk;
        // Both passes at once, with the walk list given away. The expected list is built from
        // `walk` itself, which is still whole because only a copy was moved.
        expect_same(filter_terrain_art(std::move(moved), art, {}, {}, 0.35, margin),
                    first_merge::merge_sloped_art(walk, kept, 0.35, margin, limit));
    }
}

// Art enough for pass 1 to select its two halves at once, around the split
// and with excluded art on either side of it: the list of the one pass as
// first written, piece for piece and in order.
TEST(TerrainArtFilter, LargeArtSelectedInTwoHalvesGivesTheOnePassList) {
    std::mt19937 rng(43);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Tris walk;
    for (int i = 0; i < 40; ++i) {
        for (int k = 0; k < 40; ++k) {
            const float x = 0.5f * static_cast<float>(i);
            const float z = 0.5f * static_cast<float>(k);
            const float tilt = (i + k) % 9 == 0 ? 0.5f * kTan20 : 0.0f;
            walk.push_back({{x, 0.0f, z}, {x + 0.5f, tilt, z}, {x + 0.5f, tilt, z + 0.5f}});
            walk.push_back({{x, 0.0f, z}, {x + 0.5f, tilt, z + 0.5f}, {x, 0.0f, z + 0.5f}});
        }
    }
    const float heights[] = {0.0f, 0.02f, 0.05f, 0.1f, 0.15f, 0.3f, 1.0f};
    // Counts on either side of 20,000, and two odd ones beside it that cannot be halved evenly, so
    // a triangle lost or doubled where the halves meet would show.
    for (const std::size_t count : {std::size_t{19999}, std::size_t{20000}, std::size_t{20001}, std::size_t{45001}}) {
        Tris art;
        std::vector<std::uint8_t> classes;
        std::vector<std::uint8_t> ignore;
        for (std::size_t a = 0; a < count; ++a) {
            // The art reaches 0.5 beyond the floor, which ends at 20, so some pieces hang over its
            // edge or lie outside the grid.
            const float x = unit(rng) * 21.0f - 0.5f;
            const float z = unit(rng) * 21.0f - 0.5f;
            const float y = heights[rng() % std::size(heights)];
            const float size = (a % 3 == 0 ? 1.6f : 0.4f) * unit(rng) + 0.05f;
            // Every seventh piece rises by its own depth, at 45 degrees. Its normal's y of 0.7071
            // is just under the walkable limit of 0.7100, so it takes the path for steep art.
            art.push_back({{x, y, z}, {x + size, y, z}, {x, y + (a % 7 == 0 ? size : 0.0f), z + size}});
            classes.push_back(static_cast<std::uint8_t>(a % 11 == 0 ? 0 : 5));
            ignore.push_back(static_cast<std::uint8_t>(a % 13 == 0 ? 1 : 0));
        }
        const double limit = terrain_walkable_limit();
        for (int mode = 0; mode < 2; ++mode) {
            const std::span<const std::uint8_t> c = mode == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(classes);
            const std::span<const std::uint8_t> g = mode == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(ignore);
            const Tris got = select_art_triangles(walk, art, c, g, limit);
            const Tris want = reference_select_art(walk, art, c, g, limit);
            ASSERT_EQ(got.size(), want.size()) << count << " " << mode;
            // At least a quarter of the art must remain, so the comparison cannot pass on two
            // nearly empty lists.
            EXPECT_GT(got.size(), count / 4);
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(got[i].a == want[i].a && got[i].b == want[i].b && got[i].c == want[i].c) << count << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace qz::sim
