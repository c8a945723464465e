#pragma once
// Merging a map's art triangles into its walk-set triangles without doubling
// the floors: every walk triangle stays; art is added whole, in pieces, or
// not at all. Pass 1 leaves out art that lies on, or within a thin band above,
// a walkable walk triangle; pass 2 does the same again for sloped walk
// triangles with the sidecar's clearance band and edge margin.
//
// Load time only (the map-load task). The grids and records live for one call.
// Input coordinates are expected finite (the walk sets and the GLB loader check
// them); non-finite art coordinates fall outside every grid cell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/collision/collision_triangle.h"
#include "sim/math/vec3.h"

namespace qz::sim {

// cos(44.765 deg): the filter's own walkable limit (not the ruleset's).
double terrain_walkable_limit();
inline constexpr double terrain_flat_limit = 0.9998476951563913;           // cos(1 deg)
inline constexpr double terrain_sloped_upper_limit = 0.9986295347545738;   // cos(3 deg)
inline constexpr std::int64_t filter_grid_max_cells = 8192;               // per axis, 0.5 m each

// Cell entries a grid of `record_count` records may hold in all: 2^22 plus 64
// per record, never more than 2^26 (256 MB of 32-bit entries). Walk triangles
// are small next to a 0.5 m cell only in dense meshes; the fixed part leaves
// room for a few large floors, and the ceiling keeps a sidecar of large
// overlapping triangles (or a huge edge margin) from filling memory.
std::int64_t filter_grid_entry_budget(std::size_t record_count);

// (v1 - v0) x (v2 - v0), normalised and turned so that y >= 0; zero for a
// degenerate triangle.
Vec3 triangle_up_normal(const Vec3& v0, const Vec3& v1, const Vec3& v2);

// The working record of one walk triangle in either pass.
struct FilterTriangle {
    Vec3 v0;
    Vec3 v1;
    Vec3 v2;
    Vec3 box_min;  // pass 2 widens x and z by the edge margin
    Vec3 box_max;
    Vec3 normal;   // up normal
    double clearance = 0.0;
};

// Pass 1's record of a walkable walk triangle, at a quarter of a
// FilterTriangle's size (a load holds one per walkable walk triangle at
// once): its float32 corners, their height range and whether the triangle is
// flat. What pass 1 reads from a FilterTriangle follows from these exactly:
// the widened corners, the box (the widened corners' range) and the
// clearance, 0.1 m when flat and 0.2 m otherwise.
struct FlatFilterRecord {
    Vec3f v0;
    Vec3f v1;
    Vec3f v2;
    float min_y = 0.0f;
    float max_y = 0.0f;
    std::uint8_t flat = 0;
};

// Inclusive cell ranges; empty when first > last on either axis.
struct FilterCellRange {
    std::int64_t ix0 = 0;
    std::int64_t ix1 = -1;
    std::int64_t iz0 = 0;
    std::int64_t iz1 = -1;
};

// A uniform 0.5 m grid over the horizontal plane whose cells list indices of
// the pass's FilterTriangle records. The lists are stored packed (one offset
// table and one entry array, built by `add_records`), which holds exactly the
// lists that appending each record's index to every cell its box covers, in
// record order, would give, without one allocation per cell.
class CollisionFilterGrid {
public:
    // Throws std::runtime_error "Terrain art exceeds collision filter grid
    // bounds" unless both cell counts lie in 1..8192 (an extent of 4096 m or
    // more, or a non-finite bound, fails).
    CollisionFilterGrid(double min_x, double min_z, double max_x, double max_z);

    // Lists record k in every cell its box (box_min / box_max x and z) covers,
    // k in order, ix outer and iz inner. Call once. Throws std::runtime_error
    // "Terrain art filter grid lists too many cells in all" when the lists
    // would pass filter_grid_entry_budget(records.size()) entries, before
    // anything is allocated.
    void add_records(std::span<const FilterTriangle> records);
    // The same for pass 1's records, their boxes being their corners' range.
    void add_records(std::span<const FlatFilterRecord> records);

    // Cells a box covers (parts outside the grid ignored).
    FilterCellRange box_cells(double min_x, double min_z, double max_x, double max_z) const;
    // The cell a point covers (none or one).
    FilterCellRange point_cells(double x, double z) const;
    // The list of cell (ix, iz); precondition: inside the grid and add_records done.
    std::span<const std::uint32_t> cell(std::int64_t ix, std::int64_t iz) const;

    // Pass 1's quick test: is the point within 0.1 m of the height range of a
    // record in its cell? The first 23 entries are tested one by one, the rest
    // as one merged range.
    bool near_height(const Vec3& point, std::span<const FilterTriangle> records) const;
    bool near_height(const Vec3& point, std::span<const FlatFilterRecord> records) const;
    // Pass 1's coverage: the point lies over a record's triangle, from 0.1 m
    // below it to its clearance above.
    bool covers_flat(const Vec3& point, std::span<const FilterTriangle> records) const;
    bool covers_flat(const Vec3& point, std::span<const FlatFilterRecord> records) const;
    // Where covers_flat last found a covering record: its cell and its place
    // in the cell's list. A caller testing points near one another in turn
    // passes one hint to every call (starting from a default one): the scan
    // starts at the hint and wraps around, which changes how soon a covering
    // record is found, never the answer.
    struct CoverHint {
        std::size_t cell = static_cast<std::size_t>(-1);
        std::size_t at = 0;
    };
    bool covers_flat(const Vec3& point, std::span<const FlatFilterRecord> records, CoverHint& hint) const;
    // Pass 2's coverage: the point lies within the band (0.25 m below to the
    // clearance above) of a record's plane, inside its triangle or within the
    // edge margin of one of its edges.
    bool covers_sloped(const Vec3& point, std::span<const FilterTriangle> records, double edge_margin) const;

    double origin_x() const { return origin_x_; }
    double origin_z() const { return origin_z_; }
    std::int32_t nx() const { return nx_; }
    std::int32_t nz() const { return nz_; }

private:
    std::int64_t cell_x(double x) const;
    std::int64_t cell_z(double z) const;
    // The bodies of the public functions, for either kind of record.
    template <typename Record>
    void add(std::span<const Record> records);
    template <typename Record>
    bool near_height_of(const Vec3& point, std::span<const Record> records) const;
    template <typename Record>
    bool covers_flat_of(const Vec3& point, std::span<const Record> records, CoverHint* hint) const;

    double origin_x_ = 0.0;
    double origin_z_ = 0.0;
    std::int32_t nx_ = 0;
    std::int32_t nz_ = 0;
    // 32 bits hold both: the entry budget stays below 2^32.
    std::vector<std::uint32_t> offsets_;  // nx * nz + 1; cell (ix, iz) at ix * nz + iz
    std::vector<std::uint32_t> entries_;
};

// The coverage predicate handed to subdivide_coverage.
struct CoverageTest {
    enum class Kind { flat, sloped };
    Kind kind = Kind::flat;
    const CollisionFilterGrid* grid = nullptr;
    std::span<const FilterTriangle> records;
    double edge_margin = 0.0;  // sloped only

    bool operator()(const Vec3& point) const {
        return kind == Kind::flat ? grid->covers_flat(point, records)
                                  : grid->covers_sloped(point, records, edge_margin);
    }
};

// Samples the triangle and splits it at its edge midpoints until the samples
// agree or it is small or deep enough. Returns 0 (not covered), 1 (covered)
// or 2 (partly covered: the uncovered pieces were appended to `out`). The
// inset switch (pass 1) pulls the corner and edge samples 1 % toward the
// centroid and selects pass 1's limits.
int subdivide_coverage(const std::array<Vec3, 3>& triangle, int depth, bool inset, const CoverageTest& test,
                       std::vector<CollisionTriangle>& out);

// Appends the triangle with each coordinate rounded to the nearest float.
void append_sub_triangle(std::vector<CollisionTriangle>& out, const Vec3& v0, const Vec3& v1, const Vec3& v2);

// Pass 1. `walk_classes` and `ignore_pawn` are empty or one per art triangle.
// From 20,000 art triangles on, the second half of the art is selected on a
// thread of its own (joined before the call returns or throws; on the
// calling thread when none can be started), with the same list as a result.
std::vector<CollisionTriangle> select_art_triangles(std::span<const CollisionTriangle> walk,
                                                    std::span<const CollisionTriangle> art,
                                                    std::span<const std::uint8_t> walk_classes,
                                                    std::span<const std::uint8_t> ignore_pawn,
                                                    double walkable_limit);

// Pass 2: the walk triangles followed by pass 1's art, less what lies in the
// band over the sloped walk triangles.
std::vector<CollisionTriangle> merge_sloped_art(std::span<const CollisionTriangle> walk,
                                                std::span<const CollisionTriangle> kept_art, double clearance,
                                                double edge_margin, double walkable_limit);
// The same, the art appended to the walk's own vector (no copy of the walk).
std::vector<CollisionTriangle> merge_sloped_art(std::vector<CollisionTriangle>&& walk,
                                                std::span<const CollisionTriangle> kept_art, double clearance,
                                                double edge_margin, double walkable_limit);

// The merged walk triangle list: every walk triangle in order, then the art
// in art order, each subdivided triangle's pieces where the triangle stood.
// Art of walk class 0 or with the ignore-pawn flag never enters it.
// `walk_classes` and `ignore_pawn` must each be empty or as long as `art`
// (else std::invalid_argument "Terrain art lists differ in length");
// `clearance` >= 0.2 and `edge_margin` >= 0 are the caller's clamps.
// Throws the grid-bounds error of CollisionFilterGrid.
std::vector<CollisionTriangle> filter_terrain_art(std::span<const CollisionTriangle> walk,
                                                  std::span<const CollisionTriangle> art,
                                                  std::span<const std::uint8_t> walk_classes,
                                                  std::span<const std::uint8_t> ignore_pawn, double clearance,
                                                  double edge_margin);
// The same, the merged list built in the walk's own vector: the map load's
// form, which never holds a second copy of the walk triangles.
std::vector<CollisionTriangle> filter_terrain_art(std::vector<CollisionTriangle>&& walk,
                                                  std::span<const CollisionTriangle> art,
                                                  std::span<const std::uint8_t> walk_classes,
                                                  std::span<const std::uint8_t> ignore_pawn, double clearance,
                                                  double edge_margin);

}  // namespace qz::sim
