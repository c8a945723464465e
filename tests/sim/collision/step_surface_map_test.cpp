/*
 * Builds step surface maps from hand-made triangles and checks which triangles are listed, in
 * which cells, and which inputs are refused. The builder takes triangles with a parallel list of
 * surface ids. Its result holds the surviving triangles and, under each packed cell key, the
 * indices of those whose box touches the cell. cells_of unpacks the keys again, so the
 * expectations read as plain coordinates. The later tests pin the limits from both sides: cells
 * per triangle, range of a cell index and entries in the whole map.
 */
#include "sim/collision/step_surface_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/expect_error.h"

namespace qz::sim {
namespace {

constexpr double kPi = 3.141592653589793;

// A triangle tilted `degrees` from the horizontal about the z axis.
CollisionTriangle tilted(double degrees) {
    // The cross product of the two edges is (-s, c, 0), so the normal's y is the cosine of the
    // angle: 0.5 at 60 degrees, 0.31 at 72, 0.26 at 75 and -0.5 at 120.
    const auto c = static_cast<float>(std::cos(degrees * kPi / 180.0));
    const auto s = static_cast<float>(std::sin(degrees * kPi / 180.0));
    return {{0, 0, 0}, {0, 0, 1}, {c, s, 0}};
}

std::set<std::pair<std::int32_t, std::int32_t>> cells_of(const StepSurfaceMap& map, std::uint32_t index) {
    std::set<std::pair<std::int32_t, std::int32_t>> found;
    for (const auto& [key, list] : map.cells) {
        if (std::find(list.begin(), list.end(), index) == list.end()) continue;
        // Narrowing to 32 bits restores the sign of each half: a low half of 0xFFFFFFFF becomes -1
        // again.
        found.insert({static_cast<std::int32_t>(key >> 32), static_cast<std::int32_t>(key & 0xFFFFFFFF)});
    }
    return found;
}

TEST(StepSurfaceMap, CellKeys) {
    EXPECT_EQ(static_cast<std::uint64_t>(step_surface_cell_key(-1, 0)), 0xFFFFFFFF00000000u);
    // The low half must not spread its sign into the high half, or cells (0, -1) and (-1, -1)
    // would share one key.
    EXPECT_EQ(static_cast<std::uint64_t>(step_surface_cell_key(0, -1)), 0x00000000FFFFFFFFu);
    EXPECT_EQ(step_surface_cell_key(2, 3), (std::int64_t{2} << 32) | 3);
}

struct SlopeCase {
    double degrees;
    bool listed;
};

class StepSurfaceSlope : public ::testing::TestWithParam<SlopeCase> {};

TEST_P(StepSurfaceSlope, SteepTrianglesAreLeftOut) {
    const CollisionTriangle t = tilted(GetParam().degrees);
    const StepSurfaceMap map = build_step_surface_map({&t, 1}, std::vector<std::uint8_t>{3});
    EXPECT_EQ(map.triangles.size(), GetParam().listed ? 1u : 0u);
}

// The cut lies between 72 and 75 degrees. 120 is listed because only the tilt counts, not the side
// that faces up: such a surface lies 60 degrees from the horizontal.
INSTANTIATE_TEST_SUITE_P(Degrees, StepSurfaceSlope,
                         ::testing::Values(SlopeCase{0, true}, SlopeCase{60, true}, SlopeCase{72, true},
                                           SlopeCase{75, false}, SlopeCase{90, false}, SlopeCase{120, true}));

TEST(StepSurfaceMap, ListsFloorsByBoxCellsIncludingNegativeOnes) {
    const std::vector<CollisionTriangle> art = {
        {{-1, 0, 2}, {1, 0, 2}, {1, 0, 3}},         // cells (-1, 0) and (0, 0)
        {{4, 0, -0.5f}, {8, 0, -0.5f}, {8, 0, 0}},  // x 4..8: cx 1 and 2; z -0.5..0: cz -1 and 0
        {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}},          // surface id 0
        {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}},          // degenerate
        {{-9, 0, -9}, {-8.5f, 0, -9}, {-9, 0, -8.5f}},
    };
    // Ids run parallel to the art. The survivors close up, so the lists hold positions in
    // map.triangles and not in the art: art[4] is found under index 2.
    const StepSurfaceMap map = build_step_surface_map(art, std::vector<std::uint8_t>{4, 9, 0, 5, 29});
    ASSERT_EQ(map.triangles.size(), 3u);
    EXPECT_EQ(map.triangles[0].surface_id, 4);
    EXPECT_EQ(map.triangles[1].surface_id, 9);
    EXPECT_EQ(map.triangles[2].surface_id, 29);
    EXPECT_EQ(map.triangles[2].triangle.a, (Vec3f{-9, 0, -9}));
    using Cells = std::set<std::pair<std::int32_t, std::int32_t>>;
    EXPECT_EQ(cells_of(map, 0), (Cells{{-1, 0}, {0, 0}}));
    // Cells are 4 units wide and a box's upper edge counts as inside, so x = 8 reaches cell 2 and
    // z = 0 reaches cell 0.
    EXPECT_EQ(cells_of(map, 1), (Cells{{1, -1}, {1, 0}, {2, -1}, {2, 0}}));
    // Cell indices round down, not toward zero: -9 / 4 = -2.25 gives -3, where truncation would
    // give -2.
    EXPECT_EQ(cells_of(map, 2), (Cells{{-3, -3}}));
    for (const auto& [key, list] : map.cells) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    }
    // The triangle with id 0 and the degenerate one also lie over this cell, so a left-out
    // triangle that still got a list entry would show here.
    EXPECT_EQ(map.cells.at(step_surface_cell_key(0, 0)), (std::vector<std::uint32_t>{0}));
}

TEST(StepSurfaceMap, EmptyOrMismatchedInputGivesAnEmptyMap) {
    const CollisionTriangle floor{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    EXPECT_TRUE(build_step_surface_map({}, {}).triangles.empty());
    EXPECT_TRUE(build_step_surface_map({&floor, 1}, {}).triangles.empty());
    // A list of the wrong length is not an error here: two ids for one triangle give an empty map,
    // without a throw.
    EXPECT_TRUE(build_step_surface_map({&floor, 1}, std::vector<std::uint8_t>{1, 1}).cells.empty());
    EXPECT_TRUE(build_step_surface_map({&floor, 1}, std::vector<std::uint8_t>{0}).triangles.empty());
}

// Art coordinates only need to be finite floats: a huge triangle must neither
// overflow the cell indices nor fill memory with cells.
TEST(StepSurfaceMap, HugeOrFarTrianglesFailTheLoadClearly) {
    const std::vector<std::uint8_t> id{1};
    // 256 x 256 cells is the cap.
    const CollisionTriangle cap{{0, 0, 0}, {1023.5f, 0, 0}, {0, 0, 1023.5f}};
    EXPECT_EQ(build_step_surface_map({&cap, 1}, id).cells.size(), 65536u);
    // 1023.5 / 4 = 255.9 ends in cell 255, which makes 256 cells; 1024 / 4 = 256 starts one more,
    // and 257 x 256 is past the cap.
    const CollisionTriangle over{{0, 0, 0}, {1024.0f, 0, 0}, {0, 0, 1023.5f}};
    EXPECT_THROW_MESSAGE(build_step_surface_map({&over, 1}, id), std::runtime_error,
                         "Step surface triangle covers too many cells");
    // This triangle and the next break the cell cap as well, so the expected text also shows that
    // the range is checked before cells are counted.
    const CollisionTriangle huge{{-1e38f, 0, -1e38f}, {1e38f, 0, -1e38f}, {-1e38f, 0, 1e38f}};
    EXPECT_THROW_MESSAGE(build_step_surface_map({&huge, 1}, id), std::runtime_error,
                         "Step surface triangle lies outside the cell range");
    const CollisionTriangle far{{1e11f, 0, 0}, {1e11f, 0, 1}, {1.00001e11f, 0, 0}};
    EXPECT_THROW_MESSAGE(build_step_surface_map({&far, 1}, id), std::runtime_error,
                         "Step surface triangle lies outside the cell range");
    // Far, but its cells still fit 32 bits: a float ulp there is 1 km.
    const CollisionTriangle distant{{-8e9f, 0, 4e9f}, {-8e9f, 0, 4e9f + 512}, {-8e9f + 1024, 0, 4e9f}};
    const StepSurfaceMap map = build_step_surface_map({&distant, 1}, id);
    ASSERT_EQ(map.triangles.size(), 1u);
    const auto cells = cells_of(map, 0);
    EXPECT_EQ(cells.size(), 257u * 129u);
    EXPECT_EQ(*cells.begin(), (std::pair<std::int32_t, std::int32_t>{-2000000000, 1000000000}));
    EXPECT_EQ(*cells.rbegin(), (std::pair<std::int32_t, std::int32_t>{-2000000000 + 256, 1000000000 + 128}));
}

TEST(StepSurfaceMap, CellBudgetGrowsWithTheTriangleCountUpToItsCeiling) {
    EXPECT_EQ(step_surface_cell_budget(0), 1 << 20);
    EXPECT_EQ(step_surface_cell_budget(1000), (1 << 20) + 16000);
    EXPECT_EQ(step_surface_cell_budget(983039), (1 << 24) - 16);
    EXPECT_EQ(step_surface_cell_budget(983040), 1 << 24);
    // Multiplying this count by 16 would wrap around to a budget below the base of 2^20, so the
    // ceiling has to hold without relying on that product.
    EXPECT_EQ(step_surface_cell_budget(SIZE_MAX), 1 << 24);
}

// Each triangle stays within its own cap; together they pass the budget.
TEST(StepSurfaceMap, ManyLargeTrianglesFailTheLoadClearly) {
    const CollisionTriangle cap{{0, 0, 0}, {1023.5f, 0, 0}, {0, 0, 1023.5f}};
    // 16 x 65,536 = 2^20 entries fit the budget of 16 triangles (2^20 + 256).
    std::vector<CollisionTriangle> art(16, cap);
    EXPECT_EQ(build_step_surface_map(art, std::vector<std::uint8_t>(art.size(), 1)).triangles.size(), 16u);
    art.push_back(cap);
    EXPECT_THROW_MESSAGE(build_step_surface_map(art, std::vector<std::uint8_t>(art.size(), 1)), std::runtime_error,
                         "Step surface map covers too many cells in all");
    // Small triangles beside them raise the budget by 16 entries each.
    const CollisionTriangle small{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    // Each small triangle adds one entry, in cell (0, 0). In all 17 x 65,536 + 4,400 = 1,118,512
    // entries stand against a budget of 2^20 + 4,417 x 16 = 1,119,248, so the 17 large ones now
    // fit.
    art.resize(17 + 4400, small);
    EXPECT_EQ(build_step_surface_map(art, std::vector<std::uint8_t>(art.size(), 1)).triangles.size(), art.size());
}

}  // namespace
}  // namespace qz::sim
