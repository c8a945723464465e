/*
 * Turns a parsed sidecar into two results: a movement map of walk surfaces, kill volumes, ropes
 * and step surfaces, or a projectile BVH. Both paths read a set as parallel lists, one prim index
 * and twelve matrix numbers per instance, then place each prim's vertices in world space and check
 * the triangle total the set states. One SidecarBudget runs through all the sets of a build, so
 * instances add up across sets. The movement path goes through build_movement_map, assemble and
 * read_set, and clears the map on failure. The projectile path goes through
 * build_projectile_collision and append_projectile_set, and returns its BVH by value.
 */
#pragma once
// The collision sidecar's loaders as first written, over the library's JSON
// tree: every set and prim read with get<>() and sidecar_uint_list, each
// instance's arrays copied. Kept word for word (less the parts that did not
// change: the filter, the BVH builds, ropes and step surfaces) so the tests
// and the fuzz target can check the loaders over a read CollisionSidecar
// against them: the same maps, or the same errors.
//
// Free of GoogleTest.

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_file.h"
#include "sim/collision/collision_glb.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "sim/collision/sidecar_values.h"
#include "sim/collision/step_surface_map.h"
#include "sim/collision/terrain_art_filter.h"

namespace qz::sim::reference {

using nlohmann::json;

// Adds one placed instance to the running totals, so a prim placed twice is charged twice. Sizes
// come straight from the JSON arrays, before any is converted. A key that is absent or not an
// array counts as zero here and is left for the caller's own reads to reject. Division rounds
// down: an idx of 7 entries charges 2 triangles.
inline void charge_sidecar_prim(SidecarBudget& budget, const nlohmann::json& prim) {
    const auto array_size = [&](const char* key) -> std::uint64_t {
        const auto it = prim.find(key);
        return it != prim.end() && it->is_array() ? it->size() : 0;
    };
    // Each sum stays far below 2^64: the totals never pass their caps.
    budget.triangles += array_size("idx") / 3;
    // A total equal to the cap still passes; the first instance that goes over it throws.
    if (budget.triangles > budget.max_triangles) {
        throw std::runtime_error("Collision sidecar sets place more than " + std::to_string(budget.max_triangles) +
                                 " triangles");
    }
    budget.vertices += array_size("pos") / 3;
    if (budget.vertices > budget.max_vertices) {
        throw std::runtime_error("Collision sidecar sets place more than " + std::to_string(budget.max_vertices) +
                                 " vertices");
    }
}

// Declared ahead because read_set calls it, while its definition needs the loader helpers that
// follow.
inline std::vector<CollisionTriangle> transform_prim_triangles(const json& prim, const std::array<double, 12>& matrix);

namespace loader {

inline constexpr std::string_view kSidecarSuffix = ".collision.json";

// x' = m0 x + m1 y + m2 z + m3 and so on, in float64, left to right.
inline Vec3 transform_point(const std::array<double, 12>& m, double x, double y, double z) {
    // The matrix is three rows of four, with the translation in m[3], m[7] and m[11]. Regrouping
    // the sums could change the rounding and so the exact vertices that come out.
    return {m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
            m[8] * x + m[9] * y + m[10] * z + m[11]};
}

// Determinant of the 3x3 part, leaving the translation out. Only its sign is used: the identity
// gives 1, and negating one axis gives -1.
inline double linear_determinant(const std::array<double, 12>& m) {
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

// Runs `place(triangles)` for every instance of set `name`, after the set's
// checks and the instance's charge to the load's budget, then checks its
// triangle total.
template <typename Place>
void read_set(const json& sidecar, const std::string& name, SidecarBudget& budget, Place&& place) {
    // A set named by the caller but absent from the sidecar throws here.
    const json& set = sidecar.at("sets").at(name);
    const auto prim = sidecar_uint_list(set.at("prim"));
    const auto m = set.at("m").get<std::vector<double>>();
    const auto count = sidecar_uint(set.at("count"));
    // Two instances need count 2 and exactly 24 matrix numbers. The remainder test matters because
    // 25 / 12 is also 2 and would otherwise pass.
    if (prim.size() != count || m.size() % 12 != 0 || m.size() / 12 != prim.size()) {
        throw std::runtime_error("Invalid collision set " + name);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < prim.size(); ++i) {
        const json& entry = sidecar.at("prims").at(prim[i]);
        // Charged before the prim's arrays are converted, so a set that goes over the cap stops
        // before that instance's copies are made.
        reference::charge_sidecar_prim(budget, entry);
        std::array<double, 12> matrix{};
        std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(12 * i), 12, matrix.begin());
        std::vector<CollisionTriangle> triangles = reference::transform_prim_triangles(entry, matrix);
        total += triangles.size();
        // The triangles are handed over before the set's total is known, so a mismatch found below
        // leaves them with the receiver. build_movement_map clears the map for this reason.
        place(std::move(triangles));
    }
    if (total != sidecar_uint(set.at("tris"))) {
        throw std::runtime_error("Collision triangle count mismatch in set " + name);
    }
}

// Gives the path that neighbouring files are named from: "maps/a.collision.json" becomes "maps/a".
inline std::string sidecar_base(const std::filesystem::path& sidecar_path) {
    const std::string file_name = sidecar_path.filename().string();
    // The length test comes first because the subtraction after it is unsigned and would wrap on a
    // shorter name.
    if (file_name.size() < kSidecarSuffix.size() ||
        file_name.compare(file_name.size() - kSidecarSuffix.size(), kSidecarSuffix.size(), kSidecarSuffix) != 0) {
        throw std::invalid_argument("Expected a .collision.json sidecar");
    }
    return (sidecar_path.parent_path() / file_name.substr(0, file_name.size() - kSidecarSuffix.size())).string();
}

// The fallback applies only when the key is absent. An explicit empty list stays empty, and a
// value of another type throws.
inline std::vector<std::string> string_list(const json& sidecar, const char* key, std::vector<std::string> fallback) {
    const auto it = sidecar.find(key);
    return it == sidecar.end() ? fallback : it->get<std::vector<std::string>>();
}

// As with string_list, a key that is present but not a number throws instead of giving the
// fallback.
inline double number_or(const json& sidecar, const char* key, double fallback) {
    const auto it = sidecar.find(key);
    return it == sidecar.end() ? fallback : it->get<double>();
}

}  // namespace loader

// Places one prim and returns its triangles in idx order, or throws without a partial result. With
// a positive determinant the second and third corners swap, so indices 4,5,6 come out as 4,6,5; a
// zero or negative one keeps the stored order.
inline std::vector<CollisionTriangle> transform_prim_triangles(const json& prim, const std::array<double, 12>& matrix) {
    const auto pos = prim.at("pos").get<std::vector<double>>();
    const auto idx = sidecar_uint_list(prim.at("idx"));
    const auto tris = sidecar_uint(prim.at("tris"));
    if (pos.size() % 3 != 0 || idx.size() % 3 != 0 || tris != idx.size() / 3) {
        throw std::runtime_error("Invalid collision primitive");
    }
    const std::size_t vertices = pos.size() / 3;
    // Without a mirror the placed winding is reversed.
    const std::array<std::size_t, 3> slots =
        loader::linear_determinant(matrix) > 0.0 ? std::array<std::size_t, 3>{0, 2, 1} : std::array<std::size_t, 3>{0, 1, 2};
    std::vector<CollisionTriangle> out;
    // The stated count was matched against idx above, so the reservation is bounded by data
    // already read.
    out.reserve(static_cast<std::size_t>(tris));
    for (std::size_t t = 0; t < tris; ++t) {
        std::array<Vec3f, 3> corners{};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint64_t v = idx[3 * t + slots[k]];
            // Must precede the reads of pos: six coordinates make two vertices, so only 0 and 1
            // are valid and 3 * v + 2 stays inside the array.
            if (v >= vertices) throw std::runtime_error("Collision vertex index out of range");
            const Vec3 p = loader::transform_point(matrix, pos[3 * v], pos[3 * v + 1], pos[3 * v + 2]);
            const Vec3f f{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
            // Tested after narrowing, because a finite double such as 1e39 is too large for a
            // float.
            if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.z)) {
                throw std::runtime_error("Nonfinite transformed collision vertex");
            }
            corners[k] = f;
        }
        out.push_back({corners[0], corners[1], corners[2]});
    }
    return out;
}

// Appends to walk, so several sets gather in one list that is filtered and built once.
inline void parse_walk_set(const json& sidecar, const std::string& name, std::vector<CollisionTriangle>& walk,
                           SidecarBudget& budget) {
    loader::read_set(sidecar, name, budget, [&](std::vector<CollisionTriangle> triangles) {
        walk.insert(walk.end(), triangles.begin(), triangles.end());
    });
}

// Makes one build_kill_volume call per instance, keeping instances apart where walk sets are
// merged.
inline void parse_kill_set(const json& sidecar, const std::string& name, qz::net::MovementMap& map,
                           SidecarBudget& budget) {
    loader::read_set(sidecar, name, budget,
                     [&](std::vector<CollisionTriangle> triangles) { qz::net::build_kill_volume(map, std::move(triangles)); });
}

namespace loader {

inline void assemble(qz::net::MovementMap& map, const std::string& base, const json& sidecar,
              std::span<const CollisionTriangle> static_triangles, const CollisionGlb& art) {
    qz::net::init_movement_collision(map, static_triangles);

    // Shared by the walk sets and the kill sets below, so what the walk sets use is no longer
    // available to the kill sets.
    SidecarBudget budget;
    std::vector<CollisionTriangle> walk;
    for (const std::string& name : string_list(sidecar, "walkSets", {"pawn"})) {
        reference::parse_walk_set(sidecar, name, walk, budget);
    }

    // Values under the floor are raised to it: a slopeClearanceUp of 0.1 becomes 0.2, and a
    // negative slopeEdgeMargin becomes 0.
    const double clearance = std::max(number_or(sidecar, "slopeClearanceUp", 0.35), 0.2);
    const double margin = std::max(number_or(sidecar, "slopeEdgeMargin", 0.1), 0.0);
    // Needs the complete walk list, and must come before the BVH build, which takes the list away
    // by move.
    walk = filter_terrain_art(walk, art.triangles, art.walk_classes, art.ignore_pawn, clearance, margin);

    const std::filesystem::path ropes_path = base + ".ropes.json";
    // The ropes file is optional; without it map.ropes is left as it was.
    if (std::filesystem::exists(ropes_path)) map.ropes = parse_ropes(qz::read_json_file(ropes_path));

    map.walk_bvh = build_collision_bvh(std::move(walk));

    // Surface ids are matched to art triangles by index, so they are used only when there is
    // exactly one for each triangle.
    if (art.surface_ids.size() == art.triangles.size()) {
        auto surfaces = std::make_shared<StepSurfaceMap>(build_step_surface_map(art.triangles, art.surface_ids));
        // An empty result is not stored, so readers of the map must allow for step_surfaces being
        // null.
        if (!surfaces->triangles.empty()) map.step_surfaces = std::move(surfaces);
    }

    // Without a killSets key no kill volumes are built; a listed set that does not exist throws.
    for (const std::string& name : string_list(sidecar, "killSets", {})) reference::parse_kill_set(sidecar, name, map, budget);
}

}  // namespace loader

// Fills the caller's map or rethrows the original exception with its type and text unchanged. The
// file name is checked before the try block, so a wrong suffix throws with the map untouched,
// while a failure inside assemble empties it, including anything it held before the call.
inline void build_movement_map(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path, const json& sidecar,
                        std::span<const CollisionTriangle> static_triangles, const CollisionGlb& art) {
    const std::string base = loader::sidecar_base(sidecar_path);
    try {
        loader::assemble(map, base, sidecar, static_triangles, art);
    } catch (...) {
        // Nothing of a failed load stays in the caller's map.
        map.static_bvh = {};
        map.walk_bvh = {};
        map.kill_volumes.clear();
        map.ropes.clear();
        map.step_surfaces.reset();
        throw;
    }
}

namespace projectile {

inline constexpr std::string_view kSkippedPrimPrefix = "SuperGrid_";
inline constexpr std::uint8_t kDefaultClass = 5;
inline constexpr std::uint8_t kExtraClass = 7;

// The sidecar's path without ".collision.json", after the space and name checks.
inline std::string checked_base(const std::filesystem::path& sidecar_path, const json& sidecar) {
    // Checked before the file name, so a sidecar wrong in both respects reports its space.
    if (sidecar.at("space") != "studio-m") {
        throw std::runtime_error("Unsupported projectile collision space in " + sidecar_path.string());
    }
    const std::string file_name = sidecar_path.filename().string();
    if (file_name.size() < loader::kSidecarSuffix.size() ||
        file_name.compare(file_name.size() - loader::kSidecarSuffix.size(), loader::kSidecarSuffix.size(), loader::kSidecarSuffix) != 0) {
        throw std::invalid_argument("Expected a .collision.json projectile sidecar");
    }
    return (sidecar_path.parent_path() / file_name.substr(0, file_name.size() - loader::kSidecarSuffix.size())).string();
}

inline Vec3f to_float(const Vec3& v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }

}  // namespace projectile

// Appends every placed triangle of one set to out. The classes span runs parallel to the set's
// instances, and projectile_set both turns on the name filter and marks the triangles added.
inline void append_projectile_set(std::vector<ProjectileTriangle>& out, const json& sidecar, const json& set,
                           std::span<const std::uint8_t> classes, bool projectile_set, SidecarBudget& budget) {
    const auto prim = sidecar_uint_list(set.at("prim"));
    const auto m = set.at("m").get<std::vector<double>>();
    const auto count = sidecar_uint(set.at("count"));
    if (prim.size() != count || m.size() % 12 != 0 ||
        m.size() / 12 != prim.size()) {
        throw std::runtime_error("Invalid projectile collision set");
    }
    // out may already hold triangles from earlier sources, so the set's own total is measured from
    // here.
    const std::size_t before = out.size();
    std::uint64_t skipped = 0;
    for (std::size_t k = 0; k < prim.size(); ++k) {
        const json& entry = sidecar.at("prims").at(prim[k]);
        if (projectile_set) {
            const auto& name = entry.at("name").get_ref<const std::string&>();
            if (name.size() >= projectile::kSkippedPrimPrefix.size() && name.compare(0, projectile::kSkippedPrimPrefix.size(), projectile::kSkippedPrimPrefix) == 0) {
                // A skipped prim counts by its stated tris, without a charge to the budget or a
                // read of its arrays. If the set states 10 and a skipped prim states 4, the others
                // must yield 6.
                skipped += sidecar_uint(entry.at("tris"));
                continue;
            }
        }
        reference::charge_sidecar_prim(budget, entry);
        const auto pos = entry.at("pos").get<std::vector<double>>();
        const auto idx = sidecar_uint_list(entry.at("idx"));
        if (pos.size() % 3 != 0 || idx.size() % 3 != 0 || sidecar_uint(entry.at("tris")) != idx.size() / 3) {
            throw std::runtime_error("Invalid projectile collision primitive");
        }
        // Points at this instance's twelve numbers in place; instance 2 starts at element 24. The
        // size check above keeps it in range.
        const double* mk = m.data() + 12 * k;
        const double det = mk[0] * (mk[5] * mk[10] - mk[6] * mk[9]) - mk[1] * (mk[4] * mk[10] - mk[6] * mk[8]) +
                           mk[2] * (mk[4] * mk[9] - mk[5] * mk[8]);
        const std::array<std::size_t, 3> order =
            det > 0.0 ? std::array<std::size_t, 3>{0, 2, 1} : std::array<std::size_t, 3>{0, 1, 2};
        // k advances over skipped prims too, so classes must hold an entry for them as well.
        // Instances past its end get the default class.
        const std::uint8_t cls = k < classes.size() ? classes[k] : projectile::kDefaultClass;
        const std::uint64_t vertices = pos.size() / 3;
        for (std::size_t t = 0; t < idx.size() / 3; ++t) {
            std::array<Vec3f, 3> corners{};
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint64_t v = idx[3 * t + order[c]];
                if (v >= vertices) throw std::runtime_error("Invalid projectile collision vertex index");
                const double x = pos[3 * v], y = pos[3 * v + 1], z = pos[3 * v + 2];
                corners[c] = projectile::to_float({mk[0] * x + mk[1] * y + mk[2] * z + mk[3], mk[4] * x + mk[5] * y + mk[6] * z + mk[7],
                                       mk[8] * x + mk[9] * y + mk[10] * z + mk[11]});
            }
            out.push_back({corners[0], corners[1], corners[2], cls, static_cast<std::uint8_t>(projectile_set ? 1 : 0), 0});
        }
    }
    // Appended and skipped triangles together must equal the set's stated total.
    if (out.size() - before + skipped != sidecar_uint(set.at("tris"))) {
        throw std::runtime_error("Projectile collision triangle count mismatch");
    }
}

// Gathers triangles in a fixed order: the extra ones, then the art or the walk sets, then the
// projectile set. The art, when given, replaces the walk sets entirely.
inline ProjectileBvh build_projectile_collision(const std::filesystem::path& sidecar_path, const json& sidecar,
                                         std::span<const CollisionTriangle> extra_triangles, const CollisionGlb* art) {
    const std::string base = projectile::checked_base(sidecar_path, sidecar);
    const std::filesystem::path surfaces_path = base + ".surfaces.json";

    // Covers the triangles placed from sidecar sets; the extra and art triangles are added without
    // a charge.
    SidecarBudget budget;
    std::vector<ProjectileTriangle> triangles;
    for (const CollisionTriangle& t : extra_triangles) triangles.push_back({t.a, t.b, t.c, projectile::kExtraClass, 0, 0});

    if (art != nullptr) {
        const bool classed = !art->walk_classes.empty();
        triangles.reserve(triangles.size() + art->triangles.size());
        for (std::size_t i = 0; i < art->triangles.size(); ++i) {
            const CollisionTriangle& t = art->triangles[i];
            // Class and surface are looked up by triangle index, and a list that is too short
            // falls back to the default class or to surface 0.
            const std::uint8_t cls = classed && i < art->walk_classes.size() ? art->walk_classes[i] : projectile::kDefaultClass;
            const std::uint8_t surface = i < art->surface_ids.size() ? art->surface_ids[i] : 0;
            triangles.push_back({t.a, t.b, t.c, cls, 0, surface});
        }
    } else {
        std::vector<std::string> names = {"pawn", "greybox"};
        // A walkSets list replaces both default names; it does not add to them.
        if (const auto it = sidecar.find("walkSets"); it != sidecar.end()) names = it->get<std::vector<std::string>>();
        for (const std::string& name : names) {
            const json& sets = sidecar.at("sets");
            // Unlike read_set, a name with no matching set is passed over, which lets the defaults
            // name sets a sidecar may lack.
            if (sets.is_object() && sets.contains(name)) {
                // With no classes given, every triangle of these sets takes kDefaultClass.
                reference::append_projectile_set(triangles, sidecar, sets.at(name), {}, false, budget);
            }
        }
    }

    const json& sets = sidecar.at("sets");
    // The projectile set is optional, and its classes are read only when it is present.
    if (sets.is_object() && sets.contains("projectile")) {
        const json& set = sets.at("projectile");
        const std::vector<std::uint8_t> classes = read_projectile_surface_classes(surfaces_path, sidecar, set);
        reference::append_projectile_set(triangles, sidecar, set, classes, true, budget);
    }
    return build_projectile_bvh(triangles);
}

}  // namespace qz::sim::reference
