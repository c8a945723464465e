/*
 * Turns a collision sidecar, the model's triangles and an optional rope file into a map's movement
 * collision. Each named set lists instances, an index into the shared primitives plus a 3x4
 * matrix, which are checked, charged to one budget and placed as float triangles. Walk sets are
 * gathered, filtered against the model and then built into a BVH, while each kill instance becomes
 * a volume of its own. The build step clears what it filled if something throws, so a caller sees
 * either a complete result or empty collision.
 */
#include "sim/collision/movement_map_loader.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/json_file.h"
#include "sim/collision/sidecar_values.h"
#include "sim/collision/step_surface_map.h"
#include "sim/collision/terrain_art_filter.h"

namespace qz::sim {
namespace {

using nlohmann::json;

constexpr std::string_view kSidecarSuffix = ".collision.json";

// x' = m0 x + m1 y + m2 z + m3 and so on, in float64, left to right.
Vec3 transform_point(const std::array<double, 12>& m, double x, double y, double z) {
    // The matrix is three rows of four with the offset last in each row, so m[3], m[7] and m[11]
    // move the point.
    return {m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
            m[8] * x + m[9] * y + m[10] * z + m[11]};
}

// Covers the 3x3 part only, since the offsets cannot mirror anything. Callers need just the sign.
double linear_determinant(const std::array<double, 12>& m) {
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

// Appends the triangles of `prim` placed with `matrix` to `out` and returns
// how many (transform_prim_triangles, for a prim of a plain or a read
// document). On a throw `out` is as it was.
std::size_t place_prim(const json& prim, std::span<const SidecarArray> arrays, const std::array<double, 12>& matrix,
                       std::vector<CollisionTriangle>& out) {
    const auto pos = sidecar_double_list(prim.at("pos"), arrays);
    const auto idx = sidecar_index_list(prim.at("idx"), arrays);
    const auto tris = sidecar_uint(prim.at("tris"));
    // Three numbers make a vertex and three indices a triangle: 12 indices must come with a `tris`
    // of 4.
    if (pos.size() % 3 != 0 || idx.size() % 3 != 0 || tris != idx.size() / 3) {
        throw std::runtime_error("Invalid collision primitive");
    }
    const std::size_t vertices = pos.size() / 3;
    // Without a mirror the placed winding is reversed.
    const std::array<std::size_t, 3> slots =
        linear_determinant(matrix) > 0.0 ? std::array<std::size_t, 3>{0, 2, 1} : std::array<std::size_t, 3>{0, 1, 2};
    const std::size_t before = out.size();
    try {
        for (std::size_t t = 0; t < tris; ++t) {
            std::array<Vec3f, 3> corners{};
            for (std::size_t k = 0; k < 3; ++k) {
                // Indices 4, 5, 6 are placed as 4, 6, 5 when the determinant is positive and stay
                // in order when it is negative or zero.
                const std::size_t v = idx[3 * t + slots[k]];
                // Must come before the reads below, which go up to pos[3 * v + 2].
                if (v >= vertices) throw std::runtime_error("Collision vertex index out of range");
                const Vec3 p = transform_point(matrix, pos[3 * v], pos[3 * v + 1], pos[3 * v + 2]);
                const Vec3f f{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
                // Tested after narrowing, because a value such as 1e39 is finite as a double but
                // not as a float.
                if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.z)) {
                    throw std::runtime_error("Nonfinite transformed collision vertex");
                }
                corners[k] = f;
            }
            out.push_back({corners[0], corners[1], corners[2]});
        }
    } catch (...) {
        out.resize(before);
        throw;
    }
    return static_cast<std::size_t>(tris);
}

// Runs `place(prim, matrix)` for every instance of set `name`, after the
// set's checks and the instance's charge to the load's budget, then checks
// the triangle total (`place` returns each instance's count).
template <typename Place>
void read_set(const json& sidecar, std::span<const SidecarArray> arrays, const std::string& name,
              SidecarBudget& budget, Place&& place) {
    const json& set = sidecar.at("sets").at(name);
    const auto prim = sidecar_uint_list(set.at("prim"), arrays);
    const auto m = sidecar_double_list(set.at("m"), arrays);
    const auto count = sidecar_uint(set.at("count"));
    // Two instances need two entries in `prim` and 24 numbers in `m`. Dividing the size, rather
    // than multiplying the count, cannot overflow.
    if (prim.size() != count || m.size() % 12 != 0 || m.size() / 12 != prim.size()) {
        throw std::runtime_error("Invalid collision set " + name);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < prim.size(); ++i) {
        // Several instances may name the same primitive; an index past the end of the list throws
        // here.
        const json& entry = sidecar.at("prims").at(prim[i]);
        // Charged per instance and before placing, so a primitive used 100 times is charged 100
        // times.
        charge_sidecar_prim(budget, entry, arrays);
        std::array<double, 12> matrix{};
        std::copy_n(m.values().begin() + static_cast<std::ptrdiff_t>(12 * i), 12, matrix.begin());
        total += place(entry, matrix);
    }
    // Known only once the whole set is placed, so on a mismatch its triangles are already in the
    // caller's output.
    if (total != sidecar_uint(set.at("tris"))) {
        throw std::runtime_error("Collision triangle count mismatch in set " + name);
    }
}

// Only whole instances reach `walk`: place_prim leaves it as it was on a throw.
void walk_set(const json& sidecar, std::span<const SidecarArray> arrays, const std::string& name,
              std::vector<CollisionTriangle>& walk, SidecarBudget& budget) {
    read_set(sidecar, arrays, name, budget, [&](const json& prim, const std::array<double, 12>& matrix) {
        return place_prim(prim, arrays, matrix, walk);
    });
}

void kill_set(const json& sidecar, std::span<const SidecarArray> arrays, const std::string& name,
              qz::net::MovementMap& map, SidecarBudget& budget) {
    read_set(sidecar, arrays, name, budget, [&](const json& prim, const std::array<double, 12>& matrix) {
        // Each instance gets its own list because the inside test counts crossings. In a merged
        // list, a point within two overlapping boxes would cross 1 + 1 = 2 times and count as
        // outside.
        std::vector<CollisionTriangle> triangles;
        const std::size_t count = place_prim(prim, arrays, matrix, triangles);
        qz::net::build_kill_volume(map, std::move(triangles));
        return count;
    });
}

// An array of at least three entries, taken as x, y, z.
bool is_point(const json& value) { return value.is_array() && value.size() >= 3; }

// Entries past the third are ignored, and one that is not a number throws.
Vec3 read_point(const json& value) {
    return {value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

std::vector<Vec3> read_points(const json& list) {
    std::vector<Vec3> points;
    for (const json& element : list) {
        // An element that is no point is skipped, so the result can be shorter than the list.
        if (is_point(element)) points.push_back(read_point(element));
    }
    return points;
}

// Only `points` is required. Optional parts that are missing or of the wrong kind leave the Rope's
// defaults in place.
Rope read_rope(const json& entry) {
    Rope rope;
    rope.points = read_points(entry.at("points"));
    if (const auto label = entry.find("label"); label != entry.end() && label->is_string()) {
        rope.label = label->get<std::string>();
    }
    if (const auto points = entry.find("interactionPoints"); points != entry.end() && points->is_array()) {
        rope.interactionPoints = read_points(*points);
    }
    if (const auto tuning = entry.find("tuning"); tuning != entry.end() && tuning->is_object()) {
        const auto number = [&](const char* key, double& value) {
            // A missing key keeps the default, but a present one that is not a number throws,
            // unlike a wrongly typed `tuning` block, which is passed over.
            if (const auto it = tuning->find(key); it != tuning->end()) value = it->get<double>();
        };
        number("runSpeed", rope.runSpeed);
        number("walkSpeed", rope.walkSpeed);
        number("accelerationForce", rope.accelerationForce);
        number("brakingForce", rope.brakingForce);
        number("lateralForce", rope.lateralForce);
        number("useDistance", rope.useDistance);
        number("minimumAttachTime", rope.minimumAttachTime);
        number("minimumDetachTime", rope.minimumDetachTime);
        if (const auto it = tuning->find("allowDetachAnywhere"); it != tuning->end()) {
            rope.allowDetachAnywhere = it->get<bool>();
        }
        // The step rounds them to ticks every tick: refuse what does not fit.
        for (const auto& [key, seconds] : {std::pair<const char*, double>{"minimumAttachTime", rope.minimumAttachTime},
                                           {"minimumDetachTime", rope.minimumDetachTime}}) {
            // Seconds times 128 gives ticks, so 0.25 becomes 32. Large negative times are refused
            // too, and writing the test as a negated <= also refuses NaN.
            if (!(std::fabs(seconds * 128.0) <= max_rope_time_ticks)) {
                throw std::runtime_error(std::string("Rope time out of range: ") + key);
            }
        }
    }
    if (const auto box = entry.find("attachVolume"); box != entry.end() && box->is_object()) {
        if (const auto it = box->find("center"); it != box->end() && is_point(*it)) {
            rope.attachVolume.center = read_point(*it);
        }
        if (const auto it = box->find("half"); it != box->end() && is_point(*it)) {
            rope.attachVolume.half = read_point(*it);
        }
        if (const auto it = box->find("axes"); it != box->end() && it->is_array() && it->size() >= 3) {
            for (std::size_t k = 0; k < 3; ++k) {
                // Axes are taken one by one: a malformed one keeps its default while the others
                // are still read.
                if (is_point((*it)[k])) rope.attachVolume.axes[k] = read_point((*it)[k]);
            }
        }
        // Set for any `attachVolume` object, even an empty one, which then carries the default
        // box.
        rope.hasAttachVolume = true;
    }
    return rope;
}

// Strips the suffix but keeps the folder: "maps/dune.collision.json" gives "maps/dune", from which
// the rope file's name is made.
std::string sidecar_base(const std::filesystem::path& sidecar_path) {
    const std::string file_name = sidecar_path.filename().string();
    // The length is tested first, since the subtraction in the comparison would wrap around for a
    // shorter name.
    if (file_name.size() < kSidecarSuffix.size() ||
        file_name.compare(file_name.size() - kSidecarSuffix.size(), kSidecarSuffix.size(), kSidecarSuffix) != 0) {
        throw std::invalid_argument("Expected a .collision.json sidecar");
    }
    return (sidecar_path.parent_path() / file_name.substr(0, file_name.size() - kSidecarSuffix.size())).string();
}

std::vector<std::string> string_list(const json& sidecar, const char* key, std::vector<std::string> fallback) {
    const auto it = sidecar.find(key);
    // The fallback stands in for a missing key only. A present empty list is kept, so an empty
    // `walkSets` loads no walk set rather than "pawn", and a value of the wrong type throws.
    return it == sidecar.end() ? fallback : it->get<std::vector<std::string>>();
}

double number_or(const json& sidecar, const char* key, double fallback) {
    const auto it = sidecar.find(key);
    return it == sidecar.end() ? fallback : it->get<double>();
}

}  // namespace

std::vector<CollisionTriangle> transform_prim_triangles(const json& prim, const std::array<double, 12>& matrix) {
    std::vector<CollisionTriangle> out;
    // No side arrays are passed, so the primitive's lists must stand in the JSON itself.
    place_prim(prim, {}, matrix, out);
    return out;
}

void parse_walk_set(const json& sidecar, const std::string& name, std::vector<CollisionTriangle>& walk,
                    SidecarBudget& budget) {
    walk_set(sidecar, {}, name, walk, budget);
}

void parse_walk_set(const json& sidecar, const std::string& name, std::vector<CollisionTriangle>& walk) {
    // A fresh budget covers this one set. Use the other overload with a shared budget to limit
    // several sets together.
    SidecarBudget budget;
    parse_walk_set(sidecar, name, walk, budget);
}

void parse_kill_set(const json& sidecar, const std::string& name, qz::net::MovementMap& map, SidecarBudget& budget) {
    kill_set(sidecar, {}, name, map, budget);
}

void parse_kill_set(const json& sidecar, const std::string& name, qz::net::MovementMap& map) {
    SidecarBudget budget;
    parse_kill_set(sidecar, name, map, budget);
}

std::vector<Rope> parse_ropes(const json& document) {
    std::vector<Rope> ropes;
    const auto list = document.find("ropes");
    if (list == document.end() || !list->is_array()) return ropes;
    for (const json& entry : *list) {
        if (!entry.is_object()) continue;
        const auto points = entry.find("points");
        // Checked here because read_rope throws when `points` is missing, and one bad entry should
        // not lose the other ropes.
        if (points == entry.end() || !points->is_array()) continue;
        Rope rope = read_rope(entry);
        // Counts the points that survived reading: a list of three with two malformed elements
        // leaves one, and the rope is dropped.
        if (rope.points.size() >= 2) ropes.push_back(std::move(rope));
    }
    return ropes;
}

namespace {

void assemble(qz::net::MovementMap& map, const std::string& base, const json& sidecar,
              std::span<const SidecarArray> arrays, std::span<const CollisionTriangle> static_triangles,
              const CollisionGlb& art) {
    // Comes first because it clears the kill volumes, ropes and step surfaces that the steps below
    // fill or leave empty.
    qz::net::init_movement_collision(map, static_triangles);

    // One budget for walk and kill sets alike, so splitting geometry over more sets does not raise
    // the limit.
    SidecarBudget budget;
    std::vector<CollisionTriangle> walk;
    for (const std::string& name : string_list(sidecar, "walkSets", {"pawn"})) {
        walk_set(sidecar, arrays, name, walk, budget);
    }

    // The file can raise these values but not take them below the floor: a clearance of 0.1
    // becomes 0.2, and a negative margin becomes 0.
    const double clearance = std::max(number_or(sidecar, "slopeClearanceUp", 0.35), 0.2);
    const double margin = std::max(number_or(sidecar, "slopeEdgeMargin", 0.1), 0.0);
    // Has to run before the BVH is built, which takes the list over. Kill sets do not pass through
    // this filter.
    walk = filter_terrain_art(std::move(walk), art.triangles, art.walk_classes, art.ignore_pawn, clearance, margin);

    const std::filesystem::path ropes_path = base + ".ropes.json";
    // A map without a rope file is valid and keeps the empty list, while a file that cannot be
    // read or parsed fails the load.
    if (std::filesystem::exists(ropes_path)) map.ropes = parse_ropes(qz::read_json_file(ropes_path));

    map.walk_bvh = build_collision_bvh(std::move(walk));

    // The index pairs each triangle with the id at the same position, so lists of different length
    // give no step surfaces. An index that comes out empty is dropped as well, leaving the pointer
    // null.
    if (art.surface_ids.size() == art.triangles.size()) {
        auto surfaces = std::make_shared<StepSurfaceMap>(build_step_surface_map(art.triangles, art.surface_ids));
        if (!surfaces->triangles.empty()) map.step_surfaces = std::move(surfaces);
    }

    for (const std::string& name : string_list(sidecar, "killSets", {})) kill_set(sidecar, arrays, name, map, budget);
}

void build(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path, const json& sidecar,
           std::span<const SidecarArray> arrays, std::span<const CollisionTriangle> static_triangles,
           const CollisionGlb& art) {
    // Kept outside the try block: a wrong file name throws before the map is touched, so its old
    // contents survive.
    const std::string base = sidecar_base(sidecar_path);
    try {
        assemble(map, base, sidecar, arrays, static_triangles, art);
    } catch (...) {
        // Nothing of a failed load stays in the caller's map.
        map.static_bvh = {};
        map.walk_bvh = {};
        map.kill_volumes.clear();
        map.ropes.clear();
        map.step_surfaces.reset();
        // The same error goes on to the caller. `spawns` and `projectile_bvh` keep their values,
        // as this load does not write them.
        throw;
    }
}

}  // namespace

void build_movement_map(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path, const json& sidecar,
                        std::span<const CollisionTriangle> static_triangles, const CollisionGlb& art) {
    build(map, sidecar_path, sidecar, {}, static_triangles, art);
}

void build_movement_map(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                        const CollisionSidecar& sidecar, std::span<const CollisionTriangle> static_triangles,
                        const CollisionGlb& art) {
    build(map, sidecar_path, sidecar.document, sidecar.arrays, static_triangles, art);
}

void check_movement_sidecar_space(const std::filesystem::path& sidecar_path, const CollisionSidecar& sidecar) {
    const json& space = sidecar.document.at("space");
    // The type is tested first so that a value that is not text gives this error with the path,
    // not the JSON library's type error. A missing key still throws the library's own.
    if (!space.is_string() || space.get_ref<const std::string&>() != "studio-m") {
        throw std::runtime_error("Unsupported map collision space in " + sidecar_path.string());
    }
}

void load_movement_map(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                       std::span<const CollisionTriangle> static_triangles, bool use_decor_rules) {
    const CollisionSidecar sidecar = read_collision_sidecar(sidecar_path);
    // Done before the model is read, so a sidecar in another space fails without that work.
    check_movement_sidecar_space(sidecar_path, sidecar);
    const CollisionGlb art = load_collision_glb(sidecar_path, sidecar.document, use_decor_rules);
    build_movement_map(map, sidecar_path, sidecar, static_triangles, art);
}

void load_movement_map_with_art(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                                std::span<const CollisionTriangle> static_triangles, bool use_decor_rules) {
    load_movement_map(map, sidecar_path, static_triangles, use_decor_rules);
}

}  // namespace qz::sim
