/*
 * Builds trees over a mixed yard, random soups, a far-off soup, a very wide one and a single
 * triangle, and holds the grid in `columns` against answers worked out from the tree alone. The
 * lists of each cell are rebuilt by scanning the leaves in walk order, and the choice of cell by
 * cell_holding is recomputed from the grid's origin, cell size and windows. Capsule gathers are
 * then run beside a plain walk of the same tree and compared bit for bit. The seeds are fixed, and
 * each test ends with counts that fail it when too few cases reached the part under test.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sim/collision/collision_bvh.h"
#include "tests/sim/collision/collision_bvh_walk_reference.h"
#include "tests/sim/collision_shapes.h"

namespace qz::sim {
namespace {

// Scatters `count` triangles about (x, 0, z) in a slab a tenth as high as it is wide: with extent
// 30 the centres lie within 30 on x and z but within 3 on y. The grid divides only x and z, so a
// flat slab puts many triangles in one column. One seed gives one soup.
std::vector<CollisionTriangle> soup(std::uint32_t seed, std::size_t count, float extent, float size, float x = 0.0f,
                                    float z = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> where(-extent, extent);
    std::uniform_real_distribution<float> offset(-size, size);
    std::vector<CollisionTriangle> out;
    for (std::size_t i = 0; i < count; ++i) {
        const Vec3f c{x + where(rng), where(rng) * 0.1f, z + where(rng)};
        // The draws stand in braces, which C++ evaluates from left to right, so the sequence of
        // random numbers behind each corner is fixed. The same draws as function arguments could
        // come in another order.
        const auto vertex = [&] { return Vec3f{c.x + offset(rng), c.y + offset(rng), c.z + offset(rng)}; };
        out.push_back({vertex(), vertex(), vertex()});
    }
    return out;
}

// A floor with crates crowded on part of it (cells too dense to list), a
// few large faces reaching over many cells, slivers, and triangles of one
// point and of one line.
std::vector<CollisionTriangle> yard() {
    std::vector<CollisionTriangle> out;
    test::add_floor(out, 12.0f, 0.0f, 1.0f);
    // Twelve steps each way make 144 crates 0.3 wide on a 0.5 pitch. The step 0.5 is exact in a
    // float, so the loop variable gathers no rounding and the count can't drift.
    for (float x = -6.0f; x < 0.0f; x += 0.5f) {
        for (float z = -6.0f; z < 0.0f; z += 0.5f) test::add_box(out, {x, 0.0f, z}, {x + 0.3f, 0.3f, z + 0.3f});
    }
    // This face is half of a 24 by 24 square, but its box is the whole square. Cells are filled by
    // box, so the half the triangle doesn't cover has to list it as well.
    out.push_back({{-12.0f, 3.0f, -12.0f}, {12.0f, 3.0f, -12.0f}, {12.0f, 3.0f, 12.0f}});
    // An upright face at x = 4 has a box with no width on x, which still has to be found by the
    // closed comparisons with a window.
    out.push_back({{4.0f, 0.0f, -10.0f}, {4.0f, 4.0f, -10.0f}, {4.0f, 4.0f, 10.0f}});
    out.push_back({{1.0f, 0.2f, 1.0f}, {1.00001f, 0.2f, 7.0f}, {1.0f, 0.3f, 7.0f}});
    out.push_back({{2.5f, 1.0f, 2.5f}, {2.5f, 1.0f, 2.5f}, {2.5f, 1.0f, 2.5f}});
    // Three corners on the line z = 5 give a triangle without area whose box has no height and no
    // depth.
    out.push_back({{-3.0f, 1.0f, 5.0f}, {-1.0f, 1.0f, 5.0f}, {-2.0f, 1.0f, 5.0f}});
    return out;
}

// Each call builds the trees afresh from fixed seeds, so tests that call it separately see equal
// trees and may not count on equal addresses. No tree here is empty, which is why the callers read
// nodes[0] without asking.
std::vector<CollisionBvh> trees() {
    std::vector<CollisionBvh> out;
    out.push_back(build_collision_bvh(yard()));
    out.push_back(build_collision_bvh(soup(11, 3000, 30.0f, 1.5f)));
    out.push_back(build_collision_bvh(soup(12, 400, 3.0f, 0.4f)));
    out.push_back(build_collision_bvh(soup(13, 200, 20.0f, 6.0f)));
    // Far from the origin, where the windows' floats are coarse.
    out.push_back(build_collision_bvh(soup(14, 800, 10.0f, 1.0f, 250000.0f, -20000.0f)));
    // So wide that the cells grow past 2 m to stay few enough.
    std::vector<CollisionTriangle> wide = soup(15, 300, 4000.0f, 2.0f);
    // One triangle 6,000,000 across stretches the plan. Cells of 2 m would need 3,000,000 by
    // 3,000,000 of them, while the grid is held to 262,144 cells in all, so the cell size has to
    // give way.
    wide.push_back({{-3e6f, 0.0f, -3e6f}, {3e6f, 0.0f, -3e6f}, {0.0f, 0.0f, 3e6f}});
    out.push_back(build_collision_bvh(std::move(wide)));
    // With one triangle the root is itself the leaf, the smallest tree that still gets columns.
    out.push_back(build_collision_bvh({{{1.0f, 2.0f, 3.0f}, {1.5f, 2.0f, 3.0f}, {1.0f, 2.5f, 3.5f}}}));
    return out;
}

// Every leaf, right child first, as the walks reach them.
void leaves_in_walk_order(const CollisionBvh& bvh, std::uint32_t index, std::vector<std::uint32_t>& out) {
    const CollisionBvhNode& node = bvh.nodes[index];
    // A right child of 0 marks a leaf: node 0 is the root and can't be anyone's child. An inner
    // node's left child is the one stored directly after it.
    if (node.right == 0) {
        out.push_back(index);
        return;
    }
    leaves_in_walk_order(bvh, node.right, out);
    leaves_in_walk_order(bvh, index + 1, out);
}

// Works out every cell's list by testing each leaf's triangles against the window, then compares
// leaves, their order and their triangles with what the grid holds. The order matters because
// contacts are stored as leaves are met, so another order would give other contacts when the array
// fills.
TEST(LeafColumns, EachCellListsTheLeavesWithTrianglesInItsWindowInTheWalksOrder) {
    std::size_t listed = 0;
    std::size_t dense = 0;
    for (const CollisionBvh& bvh : trees()) {
        const LeafColumns& columns = bvh.columns;
        ASSERT_GT(columns.columns_x, 0u);
        ASSERT_GT(columns.columns_z, 0u);
        // The product is taken in size_t, since two 32-bit counts could wrap round and pass the
        // limit by accident.
        ASSERT_LE(static_cast<std::size_t>(columns.columns_x) * columns.columns_z, std::size_t{1} << 18);
        const CollisionBvhNode& root = bvh.nodes[0];
        // The windows cover the tree's plan.
        ASSERT_LE(columns.x_lo.front(), root.min.x);
        ASSERT_GE(columns.x_hi.back(), root.max.x);
        ASSERT_LE(columns.z_lo.front(), root.min.z);
        ASSERT_GE(columns.z_hi.back(), root.max.z);
        std::vector<std::uint32_t> order;
        leaves_in_walk_order(bvh, 0, order);
        for (std::uint32_t ix = 0; ix < columns.columns_x; ++ix) {
            for (std::uint32_t iz = 0; iz < columns.columns_z; ++iz) {
                const float x0 = columns.x_lo[ix], x1 = columns.x_hi[ix];
                const float z0 = columns.z_lo[iz], z1 = columns.z_hi[iz];
                std::vector<ColumnLeaf> expected;
                std::vector<std::uint32_t> expected_triangles;
                for (const std::uint32_t index : order) {
                    const CollisionBvhNode& node = bvh.nodes[index];
                    // `first` is where this leaf's triangles would begin in the cell's list. The
                    // entry is kept only if the loop below adds a triangle, so a leaf whose own
                    // box meets the window while none of its triangles do is left out.
                    ColumnLeaf entry{index, static_cast<std::uint32_t>(expected_triangles.size())};
                    for (std::uint32_t k = node.first; k < node.end; ++k) {
                        const TriangleBounds& b = bvh.bounds[k];
                        // The comparisons are closed on both sides: a box that ends exactly on the
                        // window's bound belongs to the cell. A box touching the bounds of two
                        // windows is listed in both.
                        if (b.min.x <= x1 && b.max.x >= x0 && b.min.z <= z1 && b.max.z >= z0) {
                            expected_triangles.push_back(k);
                        }
                    }
                    if (entry.first < expected_triangles.size()) expected.push_back(entry);
                }
                // Cells run along z first. With 10 columns on z, the cell at ix = 2, iz = 3 is
                // number 2 * 10 + 3 = 23.
                const std::size_t c = static_cast<std::size_t>(ix) * columns.columns_z + iz;
                if ((columns.cell_first[c] & LeafColumns::kWalkCell) != 0) {
                    // Left to the walk only when the list would be long.
                    EXPECT_GT(expected.size(), 48u) << ix << " " << iz;
                    // A cell left to the walk keeps no entries: its start equals the start of the
                    // next cell. The flag shares the word with the offset, so it has to be masked
                    // off on both sides before they are compared.
                    EXPECT_EQ(columns.cell_first[c] & ~LeafColumns::kWalkCell,
                              columns.cell_first[c + 1] & ~LeafColumns::kWalkCell);
                    ++dense;
                    continue;
                }
                ASSERT_LE(expected.size(), 48u) << ix << " " << iz;
                const std::uint32_t begin = columns.cell_first[c];
                // The end of a list is the start of the next cell's, and that cell may carry the
                // flag. Unmasked, the flag's bit would be read as part of the offset.
                const std::uint32_t end = columns.cell_first[c + 1] & ~LeafColumns::kWalkCell;
                ASSERT_EQ(end - begin, expected.size()) << ix << " " << iz;
                for (std::size_t j = 0; j < expected.size(); ++j) {
                    const ColumnLeaf& got = columns.leaves[begin + j];
                    // A leaf's triangles end where the next entry's begin. For the last leaf of a
                    // list, the entry read is the one after the list, so its `first` has to close
                    // the range too.
                    const ColumnLeaf& next = columns.leaves[begin + j + 1];
                    ASSERT_EQ(got.node, expected[j].node);
                    const std::uint32_t expected_end = j + 1 < expected.size()
                                                           ? expected[j + 1].first
                                                           : static_cast<std::uint32_t>(expected_triangles.size());
                    // Lengths are compared rather than offsets, because the expected offsets begin
                    // at zero in each cell and the stored ones run on over the grid. Two leaves
                    // with 2 and 3 triangles are expected at 0 and 2 with the end at 5, wherever
                    // the cell's part begins.
                    ASSERT_EQ(next.first - got.first, expected_end - expected[j].first);
                    for (std::uint32_t e = 0; e < next.first - got.first; ++e) {
                        // The stored numbers are positions in `order` and `bounds`, not numbers of
                        // triangles in the input.
                        ASSERT_EQ(columns.triangles[got.first + e], expected_triangles[expected[j].first + e]);
                    }
                }
                listed += expected.size();
            }
        }
    }
    // Both kinds of cell have to occur often enough, or the comparisons above would say little.
    EXPECT_GT(listed, 20000u);
    EXPECT_GT(dense, 4u);
}

TEST(LeafColumns, AnEmptyTreeHasNoColumnsAndHoldsNoBox) {
    const CollisionBvh empty = build_collision_bvh({});
    EXPECT_EQ(empty.columns.columns_x, 0u);
    LeafColumns::Cell cell;
    EXPECT_FALSE(empty.columns.cell_holding(0.0, 0.1, 0.0, 0.1, cell));
    // A tree assembled by hand has none either.
    const CollisionBvh by_hand = [] {
        CollisionBvh bvh;
        // This tree has a root and a triangle but its columns were never filled, so cell_holding
        // has to refuse on the grid's own size and not on the absence of nodes.
        bvh.triangles.push_back({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}});
        bvh.order = {0};
        CollisionBvhNode root;
        root.max = {1.0f, 0.0f, 1.0f};
        root.end = 1;
        bvh.nodes.push_back(root);
        return bvh;
    }();
    EXPECT_FALSE(by_hand.columns.cell_holding(0.0, 0.1, 0.0, 0.1, cell));
}

// A box is served by the cell under its centre or not at all: a neighbouring cell is not tried
// even when its window would hold the box. The test repeats that choice with its own arithmetic
// and compares both the answer and the range of leaves.
TEST(LeafColumns, TheCentresCellIsTakenWhenItsWindowHoldsTheBox) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t held = 0;
    for (const CollisionBvh& bvh : trees()) {
        const LeafColumns& columns = bvh.columns;
        const CollisionBvhNode& root = bvh.nodes[0];
        const double cell = 1.0 / columns.inverse_cell;
        for (int i = 0; i < 20000; ++i) {
            // The centres reach 3 beyond the tree on both sides, so some fall outside the grid and
            // must be refused.
            const double x = root.min.x - 3.0 + (root.max.x - root.min.x + 6.0) * unit(rng);
            const double z = root.min.z - 3.0 + (root.max.z - root.min.z + 6.0) * unit(rng);
            // Even rounds give boxes up to 1.5 wide and odd ones up to 6, so both boxes that fit a
            // window and boxes that are too wide occur.
            const double half_x = unit(rng) * (i % 2 == 0 ? 0.75 : 3.0);
            const double half_z = unit(rng) * (i % 2 == 0 ? 0.75 : 3.0);
            double x0 = x - half_x, x1 = x + half_x, z0 = z - half_z, z1 = z + half_z;
            if (i % 7 == 0) {
                // On a window's bound, or one step past it.
                const std::uint32_t ix = static_cast<std::uint32_t>(rng() % columns.columns_x);
                x0 = columns.x_lo[ix];
                // The step is one double, far finer than the float the window is kept in. It shows
                // that the bound is compared as a double and not after rounding the query to
                // float.
                if (i % 3 == 0) x0 = std::nextafter(x0, -1e300);
                x1 = std::min<double>(x0 + cell, columns.x_hi[ix]);
            }
            if (i % 101 == 0) x1 = nan;
            LeafColumns::Cell got;
            const bool holds = columns.cell_holding(x0, x1, z0, z1, got);
            // The same decision, worked out on its own.
            const double fx = ((x0 + x1) * 0.5 - columns.origin_x) * columns.inverse_cell;
            const double fz = ((z0 + z1) * 0.5 - columns.origin_z) * columns.inverse_cell;
            // The range is settled before the casts below, since converting a negative, too large
            // or NaN double to an unsigned integer is undefined. A NaN makes both comparisons on
            // fx false and so ends here.
            bool expected = fx >= 0.0 && fz >= 0.0 && fx < columns.columns_x && fz < columns.columns_z;
            std::size_t c = 0;
            if (expected) {
                const auto ix = static_cast<std::uint32_t>(std::floor(fx));
                const auto iz = static_cast<std::uint32_t>(std::floor(fz));
                c = static_cast<std::size_t>(ix) * columns.columns_z + iz;
                // Touching the window's bound from inside still counts as held, and a cell marked
                // for the walk is refused however well the box fits.
                expected = x0 >= columns.x_lo[ix] && x1 <= columns.x_hi[ix] && z0 >= columns.z_lo[iz] &&
                           z1 <= columns.z_hi[iz] && (columns.cell_first[c] & LeafColumns::kWalkCell) == 0;
            }
            ASSERT_EQ(holds, expected) << i;
            if (!holds) continue;
            ++held;
            EXPECT_EQ(got.begin, columns.leaves.data() + columns.cell_first[c]);
            EXPECT_EQ(got.end, columns.leaves.data() + (columns.cell_first[c + 1] & ~LeafColumns::kWalkCell));
        }
    }
    EXPECT_GT(held, 30000u);
}

// Compares bit patterns, so 0.0 and -0.0 count as different and equal NaNs as the same. A failed
// ASSERT leaves this helper only; the test that called it goes on.
void expect_same_contacts(const CapsuleContact* a, const CapsuleContact* b, std::uint64_t count, int i) {
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto bits = [](const CapsuleContact& c) {
            return std::array{std::bit_cast<std::uint64_t>(c.normal.x), std::bit_cast<std::uint64_t>(c.normal.y),
                              std::bit_cast<std::uint64_t>(c.normal.z), std::bit_cast<std::uint64_t>(c.depth),
                              std::bit_cast<std::uint64_t>(c.slope),
                              std::bit_cast<std::uint64_t>(c.horizontal_distance),
                              static_cast<std::uint64_t>(c.at_bottom)};
        };
        ASSERT_EQ(bits(a[k]), bits(b[k])) << i << " contact " << k;
    }
}

TEST(LeafColumns, CapsuleGathersThroughTheColumnsMatchTheWalkBitForBit) {
    // Capsules anywhere and with their reach ending on, just inside and just
    // past a window's bounds, over trees that hold triangles ending there as
    // well: the same contacts in the same order, the same stop when the
    // array fills, the same overlap answers.
    std::vector<CollisionBvh> all = trees();
    {
        // Triangles whose boxes end on the windows' bounds and one float
        // beside them, across a floor.
        const CollisionBvh probe = build_collision_bvh(yard());
        // The bounds aimed at come from the probe's grid, as the grid of the tree to be built
        // isn't there to ask yet.
        std::vector<CollisionTriangle> edges = yard();
        std::mt19937 rng(21);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int k = 0; k < 600; ++k) {
            const LeafColumns& c = probe.columns;
            const std::uint32_t ix = static_cast<std::uint32_t>(rng() % c.columns_x);
            const std::uint32_t iz = static_cast<std::uint32_t>(rng() % c.columns_z);
            const bool on_x = rng() % 2 == 0;
            const bool upper = rng() % 2 == 0;
            float bound = on_x ? (upper ? c.x_hi[ix] : c.x_lo[ix]) : (upper ? c.z_hi[iz] : c.z_lo[iz]);
            // The step is -1, 0 or 1 floats, putting the box's end just below, on or just above
            // the bound.
            const int step = static_cast<int>(rng() % 3) - 1;
            if (step != 0) bound = std::nextafter(bound, step > 0 ? 1e30f : -1e30f);
            // The triangle leans away from the window: past an upper bound it runs up by 0.3, past
            // a lower one down by 0.3. Its box then meets the window at that bound alone, and one
            // float decides whether the cell lists it.
            const float depth = upper ? 0.3f : -0.3f;
            const float across = (on_x ? c.z_lo[iz] : c.x_lo[ix]) + 3.0f * unit(rng);
            const float y = 0.6f * unit(rng);
            const Vec3f a = on_x ? Vec3f{bound, y, across} : Vec3f{across, y, bound};
            const Vec3f b = on_x ? Vec3f{bound + depth, y + 0.5f, across + 0.4f}
                                 : Vec3f{across + 0.4f, y + 0.5f, bound + depth};
            const Vec3f d = on_x ? Vec3f{bound + depth * unit(rng), y + 1.0f, across - 0.3f}
                                 : Vec3f{across - 0.3f, y + 1.0f, bound + depth * unit(rng)};
            edges.push_back({a, b, d});
        }
        all.push_back(build_collision_bvh(std::move(edges)));
    }
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t through_columns = 0;
    std::size_t stored = 0;
    for (const CollisionBvh& bvh : all) {
        const LeafColumns& columns = bvh.columns;
        const CollisionBvhNode& root = bvh.nodes[0];
        for (int i = 0; i < 6000; ++i) {
            CapsuleGather gather;
            gather.radius = i % 5 == 0 ? 0.05 + unit(rng) : 0.42;
            gather.half_segment = unit(rng) * 0.8;
            double x = root.min.x + (root.max.x - root.min.x) * unit(rng);
            double z = root.min.z + (root.max.z - root.min.z) * unit(rng);
            if (i % 3 == 0) {
                // The reach box ending on a window's bound, or a float beside it.
                const std::uint32_t ix = static_cast<std::uint32_t>(rng() % columns.columns_x);
                // The triangle test pads the radius by 1e-7, so the centre is set off by the
                // padded reach. With radius 0.42 and a lower bound of 4, the centre goes to
                // 4.4200001 and the reach box begins at 4.
                const double reach = gather.radius + 1e-7;
                const double bound = rng() % 2 == 0 ? columns.x_lo[ix] + reach : columns.x_hi[ix] - reach;
                x = bound;
                if (rng() % 3 == 0) x = std::nextafter(x, rng() % 2 == 0 ? 1e300 : -1e300);
            }
            const double y = root.min.y + (root.max.y - root.min.y + 1.0) * unit(rng);
            gather.center = {x, y, z};
            gather.lower = {x, y - gather.half_segment, z};
            gather.upper = {x, y + gather.half_segment, z};
            const CapsuleTriangleTest test(gather);
            LeafColumns::Cell cell;
            // Adds one for each capsule a cell could serve. The gather below makes its own choice;
            // this count only shows that the columns' path is really taken.
            through_columns += columns.cell_holding(test.reach_lo().x, test.reach_hi().x, test.reach_lo().z,
                                                    test.reach_hi().z, cell);
            CapsuleContact fast[kMaxCapsuleContacts];
            CapsuleContact slow[kMaxCapsuleContacts];
            // Every eleventh gather starts two short of a full array, so the third touch already
            // meets the full array and the stop is compared as well.
            std::uint64_t fast_count = i % 11 == 0 ? kMaxCapsuleContacts - 2 : 0;
            std::uint64_t slow_count = fast_count;
            CapsuleGather a = gather;
            a.contacts = fast;
            a.count = &fast_count;
            CapsuleGather b = gather;
            b.contacts = slow;
            b.count = &slow_count;
            ASSERT_EQ(bvh.collect_capsule_contacts(a), test::reference_collect_capsule_contacts(bvh, b)) << i;
            ASSERT_EQ(fast_count, slow_count) << i;
            expect_same_contacts(fast, slow, fast_count, i);
            stored += fast_count;
            std::uint64_t unused = 0;
            CapsuleGather overlap = gather;
            // Without a contact array the gather only answers whether anything touches.
            overlap.count = &unused;
            ASSERT_EQ(bvh.collect_capsule_contacts(overlap), test::reference_collect_capsule_contacts(bvh, overlap))
                << i;
        }
    }
    EXPECT_GT(through_columns, 30000u);
    EXPECT_GT(stored, 20000u);
}

}  // namespace
}  // namespace qz::sim
