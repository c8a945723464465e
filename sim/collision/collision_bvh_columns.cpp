#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/collision/collision_bvh.h"

namespace qz::sim {
namespace {

constexpr double kCell = 2.0;
constexpr std::size_t kMaxCells = std::size_t{1} << 18;
constexpr std::size_t kMaxTriangleEntries = std::size_t{1} << 21;
// A built tree's leaves hold at most four triangles; one mask bit each.
constexpr std::uint32_t kMaxLeafTriangles = 32;
constexpr std::uint32_t kMaxCellLeaves = 48;

// The windows of `count` columns from `origin` on, each cell widened by the
// margin and rounded outward to floats.
void windows(double origin, double cell, std::uint32_t count, std::vector<float>& lo, std::vector<float>& hi) {
    lo.resize(count);
    hi.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        lo[i] = NodeBoxTest::float_at_most(origin + static_cast<double>(i) * cell - LeafColumns::kMargin);
        hi[i] = NodeBoxTest::float_at_least(origin + static_cast<double>(i + 1) * cell + LeafColumns::kMargin);
    }
}

// The columns whose windows [lo[i], hi[i]] meet [min, max] (as floats), as
// a range [first, last]; first > last when none does. The windows grow with
// i on both ends, so those that meet are one run.
struct Span {
    std::uint32_t first = 1;
    std::uint32_t last = 0;
};

// The windows of column i start near origin + i cell - margin: a guess
// from that, moved to the exact run by the stored bounds.
Span span_of(float min, float max, double origin, double inverse_cell, const std::vector<float>& lo,
             const std::vector<float>& hi) {
    Span s;
    const auto count = static_cast<std::int64_t>(lo.size());
    const auto guess = [&](double v) {
        const double at = std::floor((v - origin) * inverse_cell);
        return static_cast<std::int64_t>(std::clamp(at, -1.0, static_cast<double>(count)));
    };
    // The first window that ends at or after min (hi grows with i).
    std::int64_t first = std::clamp<std::int64_t>(guess(static_cast<double>(min) - LeafColumns::kMargin) - 1, 0,
                                                  count);
    while (first > 0 && hi[static_cast<std::size_t>(first - 1)] >= min) --first;
    while (first < count && hi[static_cast<std::size_t>(first)] < min) ++first;
    if (first >= count || !(lo[static_cast<std::size_t>(first)] <= max)) return s;
    // The last window that starts at or before max (lo grows with i).
    std::int64_t last =
        std::clamp<std::int64_t>(guess(static_cast<double>(max) + LeafColumns::kMargin) + 1, first, count - 1);
    while (last > first && lo[static_cast<std::size_t>(last)] > max) --last;
    while (last + 1 < count && lo[static_cast<std::size_t>(last + 1)] <= max) ++last;
    s.first = static_cast<std::uint32_t>(first);
    s.last = static_cast<std::uint32_t>(last);
    return s;
}

}  // namespace

LeafColumns build_leaf_columns(const CollisionBvh& bvh) {
    LeafColumns columns;
    if (bvh.nodes.empty() || bvh.bounds.size() != bvh.order.size()) return columns;
    const CollisionBvhNode& root = bvh.nodes[0];
    const double width_x = static_cast<double>(root.max.x) - static_cast<double>(root.min.x);
    const double width_z = static_cast<double>(root.max.z) - static_cast<double>(root.min.z);
    double cell = kCell;
    // Counted in doubles, which hold any count of float-wide cells.
    const auto count_for = [&](double width) { return std::floor(width / cell) + 1.0; };
    while (count_for(width_x) * count_for(width_z) > static_cast<double>(kMaxCells)) cell *= 2.0;
    const auto nx = static_cast<std::uint32_t>(count_for(width_x));
    const auto nz = static_cast<std::uint32_t>(count_for(width_z));
    LeafColumns out;
    out.origin_x = root.min.x;
    out.origin_z = root.min.z;
    out.inverse_cell = 1.0 / cell;
    windows(out.origin_x, cell, nx, out.x_lo, out.x_hi);
    windows(out.origin_z, cell, nz, out.z_lo, out.z_hi);

    // The leaves in the order the walks reach them: right child first.
    std::vector<std::uint32_t> leaves;
    {
        std::vector<std::uint32_t> stack{0};
        while (!stack.empty()) {
            const std::uint32_t index = stack.back();
            stack.pop_back();
            const CollisionBvhNode& node = bvh.nodes[index];
            if (node.right == 0) {
                if (node.end - node.first > kMaxLeafTriangles) return columns;
                leaves.push_back(index);
                continue;
            }
            stack.push_back(index + 1);
            stack.push_back(node.right);
        }
    }

    // Each leaf's entries, cell by cell: `visit(cell, node, mask)` for every
    // cell where the triangles of `mask` (bit i for node.first + i) meet the
    // window.
    const auto for_each_entry = [&](auto&& visit) {
        Span xs[kMaxLeafTriangles];
        Span zs[kMaxLeafTriangles];
        for (const std::uint32_t index : leaves) {
            const CollisionBvhNode& node = bvh.nodes[index];
            const std::uint32_t n = node.end - node.first;
            Span x_all{nx, 0};
            Span z_all{nz, 0};
            for (std::uint32_t i = 0; i < n; ++i) {
                const TriangleBounds& b = bvh.bounds[node.first + i];
                xs[i] = span_of(b.min.x, b.max.x, out.origin_x, out.inverse_cell, out.x_lo, out.x_hi);
                zs[i] = span_of(b.min.z, b.max.z, out.origin_z, out.inverse_cell, out.z_lo, out.z_hi);
                if (xs[i].first > xs[i].last || zs[i].first > zs[i].last) continue;
                x_all.first = std::min(x_all.first, xs[i].first);
                x_all.last = std::max(x_all.last, xs[i].last);
                z_all.first = std::min(z_all.first, zs[i].first);
                z_all.last = std::max(z_all.last, zs[i].last);
            }
            if (x_all.first > x_all.last) continue;
            for (std::uint32_t ix = x_all.first; ix <= x_all.last; ++ix) {
                for (std::uint32_t iz = z_all.first; iz <= z_all.last; ++iz) {
                    std::uint32_t mask = 0;
                    for (std::uint32_t i = 0; i < n; ++i) {
                        if (ix >= xs[i].first && ix <= xs[i].last && iz >= zs[i].first && iz <= zs[i].last) {
                            mask |= std::uint32_t{1} << i;
                        }
                    }
                    if (mask != 0) visit(static_cast<std::size_t>(ix) * nz + iz, node, index, mask);
                }
            }
        }
    };

    const std::size_t cells = static_cast<std::size_t>(nx) * nz;
    std::vector<std::uint32_t> leaf_counts(cells, 0);
    std::vector<std::uint32_t> triangle_counts(cells, 0);
    for_each_entry([&](std::size_t c, const CollisionBvhNode&, std::uint32_t, std::uint32_t mask) {
        ++leaf_counts[c];
        triangle_counts[c] += static_cast<std::uint32_t>(std::popcount(mask));
    });
    // A cell of dense clutter would list more leaves than the walk, which
    // passes over whole branches at once, visits nodes for: it is left to
    // the walk.
    std::vector<std::uint8_t> dense(cells, 0);
    std::size_t triangle_entries = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        if (leaf_counts[c] > kMaxCellLeaves) {
            dense[c] = 1;
            leaf_counts[c] = 0;
            triangle_counts[c] = 0;
        }
        triangle_entries += triangle_counts[c];
    }
    // A cell's leaves hold at least one of its triangles each, so this
    // bounds both lists.
    if (triangle_entries > kMaxTriangleEntries) return columns;

    out.cell_first.resize(cells + 1);
    std::vector<std::uint32_t> leaf_at(cells);
    std::vector<std::uint32_t> triangle_at(cells);
    std::uint32_t leaf_sum = 0;
    std::uint32_t triangle_sum = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        out.cell_first[c] = leaf_sum | (dense[c] != 0 ? LeafColumns::kWalkCell : 0);
        leaf_at[c] = leaf_sum;
        triangle_at[c] = triangle_sum;
        leaf_sum += leaf_counts[c];
        triangle_sum += triangle_counts[c];
    }
    out.cell_first[cells] = leaf_sum;
    out.leaves.resize(static_cast<std::size_t>(leaf_sum) + 1);
    out.triangles.resize(triangle_sum);
    for_each_entry([&](std::size_t c, const CollisionBvhNode& node, std::uint32_t index, std::uint32_t mask) {
        if (dense[c] != 0) return;
        ColumnLeaf& entry = out.leaves[leaf_at[c]++];
        entry.node = index;
        entry.first = triangle_at[c];
        for (; mask != 0; mask &= mask - 1) {
            out.triangles[triangle_at[c]++] = node.first + static_cast<std::uint32_t>(std::countr_zero(mask));
        }
    });
    out.leaves[leaf_sum].first = triangle_sum;
    out.columns_x = nx;
    out.columns_z = nz;
    return out;
}

}  // namespace qz::sim
