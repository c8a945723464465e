/*
 * Joins the walk triangles with the art that does not double them, in two passes. Each pass makes
 * records of the walk floors it cares about, lists them in a CollisionFilterGrid and samples
 * points of the art triangles against the cell under each point; subdivide splits partly covered
 * triangles and keeps the uncovered pieces. The grid stores indices, not records, so every query
 * must be given the same records, in the same order, that were passed to add_records. Pass 1 reads
 * the walk triangles before pass 2 takes over their vector and appends the remaining art to it.
 */
#include "sim/collision/terrain_art_filter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace qz::sim {
namespace {

constexpr double kCellsPerMetre = 2.0;         // 0.5 m cells
constexpr double kBandBelow = 0.1;             // pass 1
constexpr double kQuickRejectSlack = 0.0001;   // pass 1 height reject
constexpr double kBarycentricTolerance = 0.000001;
constexpr double kSlopedBandBelow = 0.25;      // pass 2
// Entries past this number in a cell are judged by one merged height range; see near_height_of.
constexpr std::size_t kIndividualEntries = 23;  // pass-1 pre-test
constexpr std::size_t kParallelArtTriangles = 20000;  // pass 1 in two halves at once from here on
constexpr std::int64_t kEntryBudgetBase = std::int64_t{1} << 22;
constexpr std::int64_t kEntryBudgetPerRecord = 64;
constexpr std::int64_t kEntryBudgetCeiling = std::int64_t{1} << 26;
static_assert(kEntryBudgetCeiling < (std::int64_t{1} << 32), "grid offsets and entries are 32-bit");

// Starts inside out, so the first add sets all four sides. Left empty it has a negative extent,
// which cell_count refuses; both passes therefore return before building a grid when they have no
// records.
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

Vec3 centroid(const Vec3& a, const Vec3& b, const Vec3& c) { return (a + b + c) / 3.0; }

// An empty list switches its test off. The lists are indexed without a length check, which
// filter_terrain_art makes beforehand.
bool excluded(std::size_t i, std::span<const std::uint8_t> walk_classes, std::span<const std::uint8_t> ignore_pawn) {
    return (!walk_classes.empty() && walk_classes[i] == 0) || (!ignore_pawn.empty() && ignore_pawn[i] != 0);
}

// The box grows in x and z only, so that a point within the edge margin outside the triangle still
// finds the record in its cell. The y range stays exact because covers_sloped clamps heights to
// it.
FilterTriangle make_record(const std::array<Vec3, 3>& v, const Vec3& normal, double clearance, double widen_xz) {
    FilterTriangle r;
    r.v0 = v[0];
    r.v1 = v[1];
    r.v2 = v[2];
    r.box_min = component_min(v[0], v[1], v[2]);
    r.box_max = component_max(v[0], v[1], v[2]);
    r.box_min.x -= widen_xz;
    r.box_min.z -= widen_xz;
    r.box_max.x += widen_xz;
    r.box_max.z += widen_xz;
    r.normal = normal;
    r.clearance = clearance;
    return r;
}

// What the grid reads from a record, for either kind. A FlatFilterRecord
// gives exactly what the FilterTriangle make_record builds for the same walk
// triangle holds: the widened corners, their range (min and max of the
// float32 corners, widened), and the clearance 0.1 or 0.2.
const Vec3& corner0(const FilterTriangle& r) { return r.v0; }
const Vec3& corner1(const FilterTriangle& r) { return r.v1; }
const Vec3& corner2(const FilterTriangle& r) { return r.v2; }
Vec3 corner0(const FlatFilterRecord& r) { return widen(r.v0); }
Vec3 corner1(const FlatFilterRecord& r) { return widen(r.v1); }
Vec3 corner2(const FlatFilterRecord& r) { return widen(r.v2); }
double min_y(const FilterTriangle& r) { return r.box_min.y; }
double max_y(const FilterTriangle& r) { return r.box_max.y; }
double min_y(const FlatFilterRecord& r) { return r.min_y; }
double max_y(const FlatFilterRecord& r) { return r.max_y; }
double clearance(const FilterTriangle& r) { return r.clearance; }
double clearance(const FlatFilterRecord& r) { return r.flat != 0 ? 0.1 : 0.2; }
struct BoxXZ {
    double min_x, min_z, max_x, max_z;
};
BoxXZ box_xz(const FilterTriangle& r) { return {r.box_min.x, r.box_min.z, r.box_max.x, r.box_max.z}; }
// No widening here: pass 1 has no edge margin.
BoxXZ box_xz(const FlatFilterRecord& r) {
    return {std::min({r.v0.x, r.v1.x, r.v2.x}), std::min({r.v0.z, r.v1.z, r.v2.z}), std::max({r.v0.x, r.v1.x, r.v2.x}),
            std::max({r.v0.z, r.v1.z, r.v2.z})};
}

// The denominator and the first two barycentric weights of (px, pz) in the
// record's triangle projected on the x-z plane.
struct Barycentric {
    double d = 0.0;
    double l0 = 0.0;
    double l1 = 0.0;
};

// d is twice the signed area of the projected triangle, and the winding cancels out of the
// weights. With corners (0, 0), (1, 0) and (0, 1) in x and z, the point (0.25, 0.25) gives d = 1,
// l0 = 0.5 and l1 = 0.25, leaving 0.25 for the third corner. A triangle that projects to a line
// has d = 0 and no usable weights, so callers must test d first.
Barycentric barycentric(const Vec3& v0, const Vec3& v1, const Vec3& v2, double px, double pz) {
    const double x0 = v0.x, z0 = v0.z, x1 = v1.x, z1 = v1.z, x2 = v2.x, z2 = v2.z;
    Barycentric b;
    b.d = (z0 - z2) * (x2 - x1) + (z1 - z2) * (x0 - x2);
    if (b.d == 0.0) return b;
    b.l0 = ((pz - z2) * (x2 - x1) + (px - x2) * (z1 - z2)) / b.d;
    b.l1 = ((z2 - z0) * (px - x2) + (pz - z2) * (x0 - x2)) / b.d;
    return b;
}

bool near_edge(const Vec3& a, const Vec3& b, double px, double pz, double margin_squared) {
    const double dx = b.x - a.x;
    const double dz = b.z - a.z;
    const double len2 = dx * dx + dz * dz;
    double t = 0.0;
    // The clamp keeps the nearest point on the segment instead of the endless line. An edge of no
    // length in x and z leaves t at 0 and measures the distance to a.
    if (len2 > 0.0) t = std::clamp(((px - a.x) * dx + (pz - a.z) * dz) / len2, 0.0, 1.0);
    const double cx = a.x + t * dx;
    const double cz = a.z + t * dz;
    const double ex = px - cx;
    const double ez = pz - cz;
    return ex * ex + ez * ez <= margin_squared;
}

std::int32_t cell_count(double min_v, double max_v) {
    // An extent of 1.2 m gives floor(2.4) + 1 = 3 cells, and a zero extent gives one. The extra
    // cell holds the upper border itself, since grid_coordinate maps the maximum to n - 1.
    const double n = std::floor(kCellsPerMetre * (max_v - min_v)) + 1.0;
    // Written so that a NaN extent fails too.
    if (!(n >= 1.0 && n <= static_cast<double>(filter_grid_max_cells))) {
        throw std::runtime_error("Terrain art exceeds collision filter grid bounds");
    }
    return static_cast<std::int32_t>(n);
}

// Results run from -1 to filter_grid_max_cells. Both ends lie outside any grid, whose cells stop
// at filter_grid_max_cells - 1 at the latest.
std::int64_t grid_coordinate(double value, double origin) {
    const double c = std::floor(kCellsPerMetre * (value - origin));
    // The clamp keeps the conversion defined for any input; NaN lands outside.
    if (!(c >= -1.0)) return -1;
    if (c > static_cast<double>(filter_grid_max_cells)) return filter_grid_max_cells;
    return static_cast<std::int64_t>(c);
}

}  // namespace

std::int64_t filter_grid_entry_budget(std::size_t record_count) {
    // Compared before multiplying, so that no count can overflow.
    constexpr auto kRoom = static_cast<std::size_t>((kEntryBudgetCeiling - kEntryBudgetBase) / kEntryBudgetPerRecord);
    // kRoom is 983,040 records, where base plus 64 per record meets the ceiling of 2^26.
    if (record_count >= kRoom) return kEntryBudgetCeiling;
    return kEntryBudgetBase + kEntryBudgetPerRecord * static_cast<std::int64_t>(record_count);
}

// Compared with the y of a unit normal, so a larger value means flatter ground. The cosine is
// about 0.71, a slope of about 44.8 degrees.
double terrain_walkable_limit() { return std::cos(0.7812966396552616); }

// Flipped to point up, so the winding of a triangle does not decide whether it counts as floor. A
// triangle without area returns the default vector, whose y of 0 fails the walkable limit.
Vec3 triangle_up_normal(const Vec3& v0, const Vec3& v1, const Vec3& v2) {
    const Vec3 n = cross(v1 - v0, v2 - v0);
    const double len = length(n);
    if (len == 0.0) return {};
    Vec3 unit = n / len;
    if (unit.y < 0.0) unit = -unit;
    return unit;
}

CollisionFilterGrid::CollisionFilterGrid(double min_x, double min_z, double max_x, double max_z)
    : origin_x_(min_x), origin_z_(min_z), nx_(cell_count(min_x, max_x)), nz_(cell_count(min_z, max_z)) {}

std::int64_t CollisionFilterGrid::cell_x(double x) const { return grid_coordinate(x, origin_x_); }
std::int64_t CollisionFilterGrid::cell_z(double z) const { return grid_coordinate(z, origin_z_); }

// Clamped to the grid. A box wholly beside it comes out with its first index above its last, which
// loops skip naturally: left of the grid, ix0 is 0 and ix1 is -1.
FilterCellRange CollisionFilterGrid::box_cells(double min_x, double min_z, double max_x, double max_z) const {
    FilterCellRange r;
    r.ix0 = std::max<std::int64_t>(0, cell_x(min_x));
    r.ix1 = std::min<std::int64_t>(nx_ - 1, cell_x(max_x));
    r.iz0 = std::max<std::int64_t>(0, cell_z(min_z));
    r.iz1 = std::min<std::int64_t>(nz_ - 1, cell_z(max_z));
    return r;
}

FilterCellRange CollisionFilterGrid::point_cells(double x, double z) const {
    FilterCellRange r;
    const std::int64_t ix = cell_x(x);
    const std::int64_t iz = cell_z(z);
    // Unlike a box, a point is not clamped to the border cells. Callers must test ix0 > ix1 before
    // using the range as an index.
    if (ix < 0 || ix >= nx_ || iz < 0 || iz >= nz_) return r;
    return {ix, ix, iz, iz};
}

// Cells are stored one x column after another: with nz_ = 10, cell (2, 3) is number 23. The
// indices must lie inside the grid and add must have run, since nothing is checked here.
std::span<const std::uint32_t> CollisionFilterGrid::cell(std::int64_t ix, std::int64_t iz) const {
    const auto k = static_cast<std::size_t>(ix * nz_ + iz);
    return {entries_.data() + offsets_[k], entries_.data() + offsets_[k + 1]};
}

// Lists each record in every cell its box overlaps, using a counting sort: count per cell, sum the
// counts, then fill one shared array. A later call replaces the earlier contents, as both arrays
// are assigned afresh.
template <typename Record>
void CollisionFilterGrid::add(std::span<const Record> records) {
    const auto range_of = [&](const Record& r) {
        const BoxXZ b = box_xz(r);
        return box_cells(b.min_x, b.min_z, b.max_x, b.max_z);
    };
    // The total is known from the boxes alone: refuse before allocating.
    const std::int64_t budget = filter_grid_entry_budget(records.size());
    std::int64_t total = 0;
    for (const Record& r : records) {
        const FilterCellRange range = range_of(r);
        // Must be skipped before multiplying: two negative lengths would give a positive product.
        if (range.ix0 > range.ix1 || range.iz0 > range.iz1) continue;
        // Each factor is at most 8192, so the product cannot overflow.
        total += (range.ix1 - range.ix0 + 1) * (range.iz1 - range.iz0 + 1);
        if (total > budget) throw std::runtime_error("Terrain art filter grid lists too many cells in all");
    }
    const std::size_t cells = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(nz_);
    // One offset more than there are cells, so that the last cell also finds its end in the next
    // slot.
    offsets_.assign(cells + 1, 0);
    const auto each_cell = [&](const Record& r, auto&& visit) {
        const FilterCellRange range = range_of(r);
        for (std::int64_t ix = range.ix0; ix <= range.ix1; ++ix) {
            for (std::int64_t iz = range.iz0; iz <= range.iz1; ++iz) visit(static_cast<std::size_t>(ix * nz_ + iz));
        }
    };
    for (const Record& r : records) each_cell(r, [&](std::size_t k) { ++offsets_[k]; });
    // Inclusive prefix sums: offsets_[k] is the end of cell k until the fill
    // below walks the records backwards and leaves it at the cell's start.
    for (std::size_t k = 1; k <= cells; ++k) offsets_[k] += offsets_[k - 1];
    entries_.assign(offsets_[cells], 0);
    // Going backwards leaves each cell's indices ascending. Counts 2, 0, 1 were summed to ends 2,
    // 2, 3; the fill lowers them to starts 0, 2, 2, and the final slot keeps the total of 3.
    for (std::size_t i = records.size(); i-- > 0;) {
        each_cell(records[i], [&](std::size_t k) { entries_[--offsets_[k]] = static_cast<std::uint32_t>(i); });
    }
}

void CollisionFilterGrid::add_records(std::span<const FilterTriangle> records) { add(records); }
void CollisionFilterGrid::add_records(std::span<const FlatFilterRecord> records) { add(records); }

// Asks whether the point's height comes within 0.1 m of the y range of a floor listed in its cell,
// without checking that the floor lies under the point. The first 23 entries are tested singly and
// the rest as one range, so two later floors at heights 0 and 10 also let a point at 5 pass.
// select_art_triangles keeps an art triangle whole when the answer is false.
template <typename Record>
bool CollisionFilterGrid::near_height_of(const Vec3& point, std::span<const Record> records) const {
    const FilterCellRange range = point_cells(point.x, point.z);
    if (range.ix0 > range.ix1) return false;
    const auto list = cell(range.ix0, range.iz0);
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Record& r = records[list[i]];
        const float lo = static_cast<float>(min_y(r));
        const float hi = static_cast<float>(max_y(r));
        if (i < kIndividualEntries) {
            if (point.y >= static_cast<double>(lo) - kBandBelow && point.y <= static_cast<double>(hi) + kBandBelow) {
                return true;
            }
        } else {
            low = std::min(low, lo);
            high = std::max(high, hi);
        }
    }
    // The size test matters: with no later entries, low and high are still infinite and describe
    // no range.
    return list.size() > kIndividualEntries && point.y >= static_cast<double>(low) - kBandBelow &&
           point.y <= static_cast<double>(high) + kBandBelow;
}

bool CollisionFilterGrid::near_height(const Vec3& point, std::span<const FilterTriangle> records) const {
    return near_height_of(point, records);
}
bool CollisionFilterGrid::near_height(const Vec3& point, std::span<const FlatFilterRecord> records) const {
    return near_height_of(point, records);
}

// Tells whether the point lies over a record's triangle and between 0.1 m below its surface and
// the record's clearance above it.
template <typename Record>
bool CollisionFilterGrid::covers_flat_of(const Vec3& point, std::span<const Record> records, CoverHint* hint) const {
    const FilterCellRange range = point_cells(point.x, point.z);
    if (range.ix0 > range.ix1) return false;
    const double px = point.x, py = point.y, pz = point.z;
    const auto covers = [&](const Record& r) {
        const double up = clearance(r);
        // A cheap height test before the weights are computed. The slack leaves room for rounding,
        // so that borderline points go on to the exact test.
        if (py < min_y(r) - kBandBelow - kQuickRejectSlack || py > max_y(r) + up + kQuickRejectSlack) {
            return false;
        }
        const Vec3 v0 = corner0(r);
        const Vec3 v1 = corner1(r);
        const Vec3 v2 = corner2(r);
        const Barycentric b = barycentric(v0, v1, v2, px, pz);
        // A triangle seen edge-on from above covers nothing.
        if (b.d == 0.0) return false;
        const double l2 = 1.0 - b.l0 - b.l1;
        if (b.l0 < -kBarycentricTolerance || b.l1 < -kBarycentricTolerance || l2 < -kBarycentricTolerance) {
            return false;
        }
        // Height above the surface at this spot. Corner heights 1, 2 and 3 with weights 0.5, 0.25
        // and 0.25 give 1.75; a point at 1.9 is 0.15 above, covered by a record with clearance 0.2
        // but not by a flat one with 0.1.
        const double h = py - (b.l0 * v0.y + b.l1 * v1.y + l2 * v2.y);
        return h >= -kBandBelow && h <= up;
    };
    const std::span<const std::uint32_t> list = cell(range.ix0, range.iz0);
    const auto k = static_cast<std::size_t>(range.ix0 * nz_ + range.iz0);
    // The answer is whether any record of the list covers the point, so the
    // scan may start anywhere; the last hit in the same cell is the likeliest.
    const std::size_t start = hint != nullptr && hint->cell == k && hint->at < list.size() ? hint->at : 0;
    for (std::size_t n = 0; n < list.size(); ++n) {
        // Wraps round the end so that each entry is tried once: starting at 3 of 5, the order is
        // 3, 4, 0, 1, 2.
        const std::size_t at = start + n < list.size() ? start + n : start + n - list.size();
        if (covers(records[list[at]])) {
            if (hint != nullptr) *hint = {k, at};
            return true;
        }
    }
    return false;
}

bool CollisionFilterGrid::covers_flat(const Vec3& point, std::span<const FilterTriangle> records) const {
    return covers_flat_of(point, records, nullptr);
}
bool CollisionFilterGrid::covers_flat(const Vec3& point, std::span<const FlatFilterRecord> records) const {
    return covers_flat_of(point, records, nullptr);
}
// The hint is written on every hit, so threads that query the same grid each need their own.
bool CollisionFilterGrid::covers_flat(const Vec3& point, std::span<const FlatFilterRecord> records,
                                      CoverHint& hint) const {
    return covers_flat_of(point, records, &hint);
}

// The pass 2 test: the height comes from the record's plane, and a point just outside the triangle
// still counts when it is within edge_margin of an edge.
bool CollisionFilterGrid::covers_sloped(const Vec3& point, std::span<const FilterTriangle> records,
                                        double edge_margin) const {
    const FilterCellRange range = point_cells(point.x, point.z);
    if (range.ix0 > range.ix1) return false;
    const double px = point.x, py = point.y, pz = point.z;
    const double margin_squared = edge_margin * edge_margin;
    for (const std::uint32_t index : cell(range.ix0, range.iz0)) {
        const FilterTriangle& r = records[index];
        if (!(r.box_min.x <= px && px <= r.box_max.x && r.box_min.z <= pz && pz <= r.box_max.z)) continue;
        const Vec3& n = r.normal;
        // Solves the plane equation for y. With normal (0.6, 0.8, 0) and v0 at (0, 2, 0), x = 1
        // gives 2 - 0.6 / 0.8 = 1.25. The normal's y must not be zero, which the walkable limit
        // from terrain_walkable_limit ensures for the records of pass 2.
        double yp = r.v0.y - ((px - r.v0.x) * n.x + (pz - r.v0.z) * n.z) / n.y;
        // Outside the triangle the plane runs on up or down the slope; the clamp holds it to the
        // heights the corners reach.
        yp = std::clamp(yp, r.box_min.y, r.box_max.y);
        const double h = py - yp;
        if (!(h >= -kSlopedBandBelow && h <= r.clearance)) continue;
        Barycentric b = barycentric(r.v0, r.v1, r.v2, px, pz);
        // Fails the inside test below but still leaves the edge test a chance.
        if (b.d == 0.0) b.l0 = b.l1 = -1.0;
        if (b.l0 >= 0.0 && b.l1 >= 0.0 && b.l0 + b.l1 <= 1.0) return true;
        if (edge_margin > 0.0 &&
            (near_edge(r.v0, r.v1, px, pz, margin_squared) || near_edge(r.v1, r.v2, px, pz, margin_squared) ||
             near_edge(r.v2, r.v0, px, pz, margin_squared))) {
            return true;
        }
    }
    return false;
}

void append_sub_triangle(std::vector<CollisionTriangle>& out, const Vec3& v0, const Vec3& v1, const Vec3& v2) {
    const auto narrow = [](const Vec3& v) {
        return Vec3f{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    };
    out.push_back({narrow(v0), narrow(v1), narrow(v2)});
}

namespace {

// subdivide_coverage for any coverage predicate.
template <typename Test>
int subdivide(const std::array<Vec3, 3>& t, int depth, bool inset, const Test& test, std::vector<CollisionTriangle>& out) {
    // Returns 0 when the triangle is uncovered, 1 when it is covered and 2 when it was split. With
    // 0 or 1 nothing has been added to out, so the caller decides about the whole triangle; with 2
    // the uncovered pieces are already there and the triangle must not be added again.
    const Vec3& v0 = t[0];
    const Vec3& v1 = t[1];
    const Vec3& v2 = t[2];
    const Vec3 c = centroid(v0, v1, v2);
    const int p0 = test(c) ? 1 : 0;
    const Vec3 m01 = (v0 + v1) * 0.5;
    const Vec3 m12 = (v1 + v2) * 0.5;
    const Vec3 m02 = (v0 + v2) * 0.5;
    int p = p0;
    // Together with the centroid this makes seven samples. The inset moves each one 1% of the way
    // to the centroid, so a corner 3 m away is sampled 0.03 m inside and a floor that merely
    // touches the border does not count.
    for (const Vec3* s : {&v0, &v1, &v2, &m01, &m12, &m02}) {
        const Vec3 sample = inset ? *s + (c - *s) * 0.01 : *s;
        if (test(sample)) ++p;
    }
    const double longest = std::max({length(v1 - v0), length(v2 - v1), length(v0 - v2)});

    // Agreement is accepted only up to 1 m, since seven samples of a larger triangle can miss a
    // floor or a gap. A 4 m triangle is split to 2 m and 1 m; if samples still differ, the 0.5 m
    // pieces go by their centroid. Depth 9 divides edges by 512, so edges above 256 m end at the
    // depth limit instead.
    if (inset) {
        if (p == 7 && longest <= 1.0) return 1;
        if (p == 0 && longest <= 1.0) return 0;
        if (longest <= 0.5) return p0;
        if (depth >= 9) return p0;
    } else {
        // Full coverage is accepted at any size here, but a lack of it only up to 0.5 m. Mixed
        // pieces are split down to 0.15 m or to depth 8.
        if (p == 7) return 1;
        if (p == 0 && longest <= 0.5) return 0;
        if (longest <= 0.15) return p0;
        if (depth >= 8) return p0;
    }

    // The midpoints halve every edge, and the children keep the parent's winding.
    const std::array<std::array<Vec3, 3>, 4> children = {{{v0, m01, m02}, {m01, v1, m12}, {m02, m12, v2}, {m01, m12, m02}}};
    std::array<int, 4> results{};
    for (std::size_t k = 0; k < 4; ++k) results[k] = subdivide(children[k], depth + 1, inset, test, out);
    // Four uncovered children had nothing appended, so the parent can stay in one piece instead of
    // becoming four.
    if (std::all_of(results.begin(), results.end(), [](int r) { return r == 0; })) return 0;
    if (std::all_of(results.begin(), results.end(), [](int r) { return r == 1; })) return 1;
    // A child with result 2 has already written its own pieces, and a covered child is dropped,
    // which leaves the uncovered ones to add whole.
    for (std::size_t k = 0; k < 4; ++k) {
        if (results[k] == 0) append_sub_triangle(out, children[k][0], children[k][1], children[k][2]);
    }
    return 2;
}

}  // namespace

int subdivide_coverage(const std::array<Vec3, 3>& t, int depth, bool inset, const CoverageTest& test,
                       std::vector<CollisionTriangle>& out) {
    return subdivide(t, depth, inset, test, out);
}

// Pass 1: returns the art, in order, without the excluded triangles and without what lies on
// walkable floors. Triangles partly on a floor are replaced by their uncovered pieces.
std::vector<CollisionTriangle> select_art_triangles(std::span<const CollisionTriangle> walk,
                                                    std::span<const CollisionTriangle> art,
                                                    std::span<const std::uint8_t> walk_classes,
                                                    std::span<const std::uint8_t> ignore_pawn,
                                                    double walkable_limit) {
    // Room for every walk triangle at once: growing the records by doubling
    // would hold two copies of them at the peak of the load. Pages past the
    // records taken are never touched.
    std::vector<FlatFilterRecord> records;
    records.reserve(walk.size());
    Box2 bounds;
    for (const CollisionTriangle& w : walk) {
        const auto v = widen_triangle(w);
        const Vec3 lo = component_min(v[0], v[1], v[2]);
        const Vec3 hi = component_max(v[0], v[1], v[2]);
        // The bounds take in steep walk triangles too, although these get no record.
        bounds.add(lo.x, lo.z, hi.x, hi.z);
        const Vec3 n = triangle_up_normal(v[0], v[1], v[2]);
        if (n.y < walkable_limit) continue;
        records.push_back({w.a, w.b, w.c, std::min({w.a.y, w.b.y, w.c.y}), std::max({w.a.y, w.b.y, w.c.y}),
                           static_cast<std::uint8_t>(n.y >= terrain_flat_limit ? 1 : 0)});
    }

    std::vector<CollisionTriangle> kept;
    kept.reserve(art.size());
    // No walkable floor means nothing to compare with, so the class and pawn lists alone decide.
    if (records.empty()) {
        for (std::size_t i = 0; i < art.size(); ++i) {
            if (!excluded(i, walk_classes, ignore_pawn)) kept.push_back(art[i]);
        }
        return kept;
    }

    CollisionFilterGrid grid(bounds.min_x, bounds.min_z, bounds.max_x, bounds.max_z);
    const std::span<const FlatFilterRecord> list(records);
    grid.add_records(list);
    // Appends what art[begin, end) leaves to `out`. The grid and records are
    // only read, so two ranges can be selected at once.
    const auto select = [&](std::size_t begin, std::size_t end, std::vector<CollisionTriangle>& out) {
        // The samples come one art triangle after another, each near the last.
        CollisionFilterGrid::CoverHint hint;
        const auto test = [&](const Vec3& point) { return grid.covers_flat(point, list, hint); };
        for (std::size_t i = begin; i < end; ++i) {
            if (excluded(i, walk_classes, ignore_pawn)) continue;
            const auto v = widen_triangle(art[i]);
            // Only the centroid is tested. A triangle whose centre is away from the floor heights
            // stays whole, whatever its corners touch.
            if (!grid.near_height(centroid(v[0], v[1], v[2]), list)) {
                out.push_back(art[i]);
                continue;
            }
            // Must follow the height test, or walls far from any floor would be dropped as well.
            if (triangle_up_normal(v[0], v[1], v[2]).y < walkable_limit) continue;  // a wall at floor height
            // Result 1 drops the triangle, and result 2 has already put its pieces in out.
            if (subdivide(v, 0, true, test, out) == 0) out.push_back(art[i]);
        }
    };
    if (art.size() < kParallelArtTriangles) {
        select(0, art.size(), kept);
        return kept;
    }
    // Pass 1 is most of a large map's load: the second half of the art is
    // selected on a thread of its own and its list appended, which gives
    // the list of one pass in art order (a fresh hint changes no answer).
    const std::size_t half = art.size() / 2;
    // Reserved on this thread, so that it does not grow on the other one,
    // whose heap would keep the freed old copies.
    std::vector<CollisionTriangle> tail;
    tail.reserve(art.size() - half);
    // An exception that left the thread function would end the program, so it is carried over and
    // rethrown after the join.
    std::exception_ptr tail_error;
    {
        // Joined at the end of this block, even when the selection below throws. The tail and its
        // error must therefore be declared outside the block and read only after it.
        std::jthread worker;
        try {
            worker = std::jthread([&]() noexcept {
                try {
                    select(half, art.size(), tail);
                } catch (...) {
                    tail_error = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: this one selects both halves.
            select(half, art.size(), tail);
        }
        select(0, half, kept);
    }
    if (tail_error) std::rethrow_exception(tail_error);
    kept.insert(kept.end(), tail.begin(), tail.end());
    return kept;
}

// Pass 2: returns the walk triangles followed by the kept art, less the parts that lie on sloped
// floors. The walk vector is consumed.
std::vector<CollisionTriangle> merge_sloped_art(std::vector<CollisionTriangle>&& walk,
                                                std::span<const CollisionTriangle> kept_art, double clearance,
                                                double edge_margin, double walkable_limit) {
    std::vector<FilterTriangle> records;
    records.reserve(walk.size());
    Box2 bounds;
    for (const CollisionTriangle& w : walk) {
        const auto v = widen_triangle(w);
        const Vec3 n = triangle_up_normal(v[0], v[1], v[2]);
        // Floors steeper than the walkable limit or flatter than the sloped limit get no record,
        // so this pass leaves the art on them alone.
        if (n.y < walkable_limit || n.y > terrain_sloped_upper_limit) continue;
        records.push_back(make_record(v, n, clearance, edge_margin));
        // Taken from the widened boxes, so that points in the edge margin beyond the outermost
        // floors still fall inside the grid.
        bounds.add(records.back().box_min.x, records.back().box_min.z, records.back().box_max.x,
                   records.back().box_max.z);
    }

    // The art goes on after the walk triangles, in the walk's own vector:
    // from here on only the records are read.
    std::vector<CollisionTriangle> result = std::move(walk);
    // May move the storage, so kept_art must not view the walk vector.
    result.reserve(result.size() + kept_art.size());
    if (records.empty()) {
        result.insert(result.end(), kept_art.begin(), kept_art.end());
        return result;
    }

    CollisionFilterGrid grid(bounds.min_x, bounds.min_z, bounds.max_x, bounds.max_z);
    grid.add_records(records);
    // Refers to the grid and the records, so both must stay in place and unchanged until the loop
    // ends.
    const CoverageTest test{CoverageTest::Kind::sloped, &grid, records, edge_margin};
    for (const CollisionTriangle& a : kept_art) {
        const auto v = widen_triangle(a);
        const Vec3 lo = component_min(v[0], v[1], v[2]);
        const Vec3 hi = component_max(v[0], v[1], v[2]);
        const FilterCellRange range = grid.box_cells(lo.x, lo.z, hi.x, hi.z);
        bool any = false;
        // Looks for a listed floor in any cell under the art triangle's box and stops at the
        // first. Without one no sample could be covered, and splitting a large triangle down to
        // 0.5 m would be wasted.
        for (std::int64_t ix = range.ix0; ix <= range.ix1 && !any; ++ix) {
            for (std::int64_t iz = range.iz0; iz <= range.iz1 && !any; ++iz) any = !grid.cell(ix, iz).empty();
        }
        if (!any || subdivide_coverage(v, 0, false, test, result) == 0) result.push_back(a);
    }
    return result;
}

// Copies the walk triangles for callers that must keep theirs.
std::vector<CollisionTriangle> merge_sloped_art(std::span<const CollisionTriangle> walk,
                                                std::span<const CollisionTriangle> kept_art, double clearance,
                                                double edge_margin, double walkable_limit) {
    return merge_sloped_art(std::vector<CollisionTriangle>(walk.begin(), walk.end()), kept_art, clearance,
                            edge_margin, walkable_limit);
}

std::vector<CollisionTriangle> filter_terrain_art(std::vector<CollisionTriangle>&& walk,
                                                  std::span<const CollisionTriangle> art,
                                                  std::span<const std::uint8_t> walk_classes,
                                                  std::span<const std::uint8_t> ignore_pawn, double clearance,
                                                  double edge_margin) {
    // Both passes rely on this check; an empty list is allowed and means that its test is off.
    if ((!walk_classes.empty() && walk_classes.size() != art.size()) ||
        (!ignore_pawn.empty() && ignore_pawn.size() != art.size())) {
        throw std::invalid_argument("Terrain art lists differ in length");
    }
    if (walk.empty()) {
        // Without walk floors there is nothing to double; the walk classes
        // play no part here.
        std::vector<CollisionTriangle> result;
        result.reserve(art.size());
        for (std::size_t i = 0; i < art.size(); ++i) {
            if (ignore_pawn.empty() || ignore_pawn[i] == 0) result.push_back(art[i]);
        }
        return result;
    }
    const double walkable_limit = terrain_walkable_limit();
    // Has to run before the move below, because it reads the walk triangles.
    const std::vector<CollisionTriangle> kept = select_art_triangles(walk, art, walk_classes, ignore_pawn, walkable_limit);
    return merge_sloped_art(std::move(walk), kept, clearance, edge_margin, walkable_limit);
}

std::vector<CollisionTriangle> filter_terrain_art(std::span<const CollisionTriangle> walk,
                                                  std::span<const CollisionTriangle> art,
                                                  std::span<const std::uint8_t> walk_classes,
                                                  std::span<const std::uint8_t> ignore_pawn, double clearance,
                                                  double edge_margin) {
    return filter_terrain_art(std::vector<CollisionTriangle>(walk.begin(), walk.end()), art, walk_classes,
                              ignore_pawn, clearance, edge_margin);
}

}  // namespace qz::sim
