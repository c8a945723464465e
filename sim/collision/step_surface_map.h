#pragma once
// The step surface map: the art triangles that carry a material surface id and
// are not steep, listed in the 4 m cells of the horizontal plane their boxes
// overlap. Built once per map load and read-only afterwards; nothing in the
// simulation queries it yet, it is kept with the map's movement collision.
//
// Load time only. Safe for any finite art coordinates: cell indices are taken
// in 64 bits, a triangle may touch at most max_step_surface_cells cells and the
// cell lists together hold at most step_surface_cell_budget entries.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "sim/collision/collision_triangle.h"

namespace qz::sim {

// Cells one triangle may cover (a floor 1 km on a side covers 62,500).
inline constexpr std::int64_t max_step_surface_cells = std::int64_t{1} << 16;

// Entries all cell lists together may hold for `triangle_count` art triangles:
// 2^20 (sixteen 1 km floors) plus 16 per triangle, never more than 2^24. Real
// art is mostly small triangles of one to four cells; the budget keeps a
// model of a few large overlapping triangles from filling memory with lists.
std::int64_t step_surface_cell_budget(std::size_t triangle_count);

struct StepSurfaceTriangle {
    CollisionTriangle triangle;
    std::uint8_t surface_id = 0;  // 1..29, never 0
};

struct StepSurfaceMap {
    std::vector<StepSurfaceTriangle> triangles;  // art order
    // Cell key (step_surface_cell_key) -> indices into triangles, ascending.
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> cells;
};

// The key of cell (cx, cz): cx shifted left by 32 bits, XOR cz as an unsigned
// 32-bit value. Cell (-1, 0) is 0xFFFFFFFF00000000, (0, -1) 0x00000000FFFFFFFF.
std::int64_t step_surface_cell_key(std::int32_t cx, std::int32_t cz);

// Lists every triangle with a non-zero surface id whose normal is at least
// 0.3 vertical (|n.y| / |n|), skipping degenerate ones. Returns an empty map
// when the lists differ in length or are empty.
// Throws std::runtime_error "Step surface triangle covers too many cells" for
// a triangle whose box spans more than max_step_surface_cells cells, and
// "Step surface triangle lies outside the cell range" for one whose cells do
// not fit signed 32-bit cell coordinates (beyond about 8.6e9 m), and "Step
// surface map covers too many cells in all" once the lists would pass
// step_surface_cell_budget(triangles.size()) entries.
StepSurfaceMap build_step_surface_map(std::span<const CollisionTriangle> triangles,
                                      std::span<const std::uint8_t> surface_ids);

}  // namespace qz::sim
