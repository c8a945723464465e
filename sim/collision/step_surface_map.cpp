/*
 * Builds the surface map in one pass over the art: a triangle is filtered by surface id and slope,
 * turned into a range of cells, counted against the limits and then entered in each of those
 * cells. The limits are checked before the triangle is stored, so an oversized model throws before
 * its lists take memory. A lookup must form its key with step_surface_cell_key, as the build does.
 */
#include "sim/collision/step_surface_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sim/math/vec3.h"

namespace qz::sim {
namespace {

constexpr double kCellsPerMetre = 0.25;  // 4 m cells
constexpr double kMinNormalLength = 1e-12;
constexpr double kMinVertical = 0.3;
constexpr std::int64_t kCellBudgetBase = std::int64_t{1} << 20;
constexpr std::int64_t kCellBudgetPerTriangle = 16;
constexpr std::int64_t kCellBudgetCeiling = std::int64_t{1} << 24;

// floor(0.25 x min) .. floor(0.25 x max), checked before any integer
// conversion: art coordinates only need to be finite floats, whose cells can
// lie far beyond 32 bits.
std::pair<std::int64_t, std::int64_t> cell_span(float a, float b, float c) {
    // Cells may be negative: x from -1 to 5 gives floor(-0.25) = -1 and floor(1.25) = 1, so the
    // triangle spans cells -1, 0 and 1.
    const double lo = std::floor(kCellsPerMetre * static_cast<double>(std::min({a, b, c})));
    const double hi = std::floor(kCellsPerMetre * static_cast<double>(std::max({a, b, c})));
    constexpr double kLowest = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double kHighest = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (!(lo >= kLowest && hi <= kHighest)) {
        throw std::runtime_error("Step surface triangle lies outside the cell range");
    }
    return {static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)};
}

}  // namespace

std::int64_t step_surface_cell_key(std::int32_t cx, std::int32_t cz) {
    // Shifted as an unsigned value, and cz goes through 32 bits so that its sign cannot spill into
    // the half that holds cx. Cell (1, -1) becomes 0x1FFFFFFFF, and no two cells share a key.
    const std::uint64_t high = static_cast<std::uint64_t>(static_cast<std::int64_t>(cx)) << 32;
    return static_cast<std::int64_t>(high ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(cz)));
}

std::int64_t step_surface_cell_budget(std::size_t triangle_count) {
    // Compared before multiplying, so that no count can overflow.
    constexpr auto kRoom = static_cast<std::size_t>((kCellBudgetCeiling - kCellBudgetBase) / kCellBudgetPerTriangle);
    // kRoom is 983,040 triangles, the count at which base plus 16 per triangle reaches the ceiling
    // exactly.
    if (triangle_count >= kRoom) return kCellBudgetCeiling;
    return kCellBudgetBase + kCellBudgetPerTriangle * static_cast<std::int64_t>(triangle_count);
}

StepSurfaceMap build_step_surface_map(std::span<const CollisionTriangle> triangles,
                                      std::span<const std::uint8_t> surface_ids) {
    StepSurfaceMap map;
    if (triangles.size() != surface_ids.size() || triangles.empty()) return map;
    const std::int64_t budget = step_surface_cell_budget(triangles.size());
    std::int64_t entries = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const std::uint8_t surface = surface_ids[i];
        if (surface == 0) continue;
        const CollisionTriangle& t = triangles[i];
        // Edges in float32, as stored; the cross product in float64.
        const Vec3 e1{static_cast<double>(t.b.x - t.a.x), static_cast<double>(t.b.y - t.a.y),
                      static_cast<double>(t.b.z - t.a.z)};
        const Vec3 e2{static_cast<double>(t.c.x - t.a.x), static_cast<double>(t.c.y - t.a.y),
                      static_cast<double>(t.c.z - t.a.z)};
        const Vec3 n = cross(e1, e2);
        const double len = length(n);
        // The negated comparison also skips a NaN length. The absolute value lets a triangle
        // facing down count like one facing up; a normal (0, 3, 4) has length 5, is 0.6 vertical
        // and stays.
        if (!(len > kMinNormalLength) || std::abs(n.y) / len < kMinVertical) continue;

        const auto [x0, x1] = cell_span(t.a.x, t.b.x, t.c.x);
        const auto [z0, z1] = cell_span(t.a.z, t.b.z, t.c.z);
        // Each span is checked alone first so that the product cannot overflow.
        const std::int64_t span_x = x1 - x0 + 1;
        const std::int64_t span_z = z1 - z0 + 1;
        if (span_x > max_step_surface_cells || span_z > max_step_surface_cells ||
            span_x * span_z > max_step_surface_cells) {
            throw std::runtime_error("Step surface triangle covers too many cells");
        }
        entries += span_x * span_z;
        if (entries > budget) throw std::runtime_error("Step surface map covers too many cells in all");
        // The index is taken before the push. Triangles come in art order and visit a cell once,
        // which keeps each cell's list ascending and free of duplicates.
        const auto k = static_cast<std::uint32_t>(map.triangles.size());
        map.triangles.push_back({t, surface});
        for (std::int64_t cx = x0; cx <= x1; ++cx) {
            for (std::int64_t cz = z0; cz <= z1; ++cz) {
                map.cells[step_surface_cell_key(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cz))]
                    .push_back(k);
            }
        }
    }
    return map;
}

}  // namespace qz::sim
