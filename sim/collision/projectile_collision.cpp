/*
 * Flattens a map's collision content into one triangle list and hands it to build_projectile_bvh.
 * The public builders funnel into build, which puts the extra triangles first, then the art or,
 * without art, the walk sets, and last the projectile set. Sidecar sets go through append_set,
 * which places prims by their instance matrices and checks the totals the sidecar declares.
 * Loading from a path reads the sidecar first, because the document supplies the checks that run
 * before the model is looked for.
 */
#include "sim/collision/projectile_collision.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_file.h"
#include "sim/collision/collision_sidecar.h"
#include "sim/collision/sidecar_values.h"

namespace qz::sim {
namespace {

using nlohmann::json;

constexpr std::string_view kSidecarSuffix = ".collision.json";
constexpr std::string_view kSkippedPrimPrefix = "SuperGrid_";
// The fallback when no class is given for an instance or an art triangle.
constexpr std::uint8_t kDefaultClass = 5;
constexpr std::uint8_t kExtraClass = 7;

// The sidecar's path without ".collision.json", after the space and name checks.
std::string checked_base(const std::filesystem::path& sidecar_path, const json& sidecar) {
    // Tested before the file name, so a sidecar wrong in both ways raises the space error. A
    // missing "space" raises the JSON library's error instead.
    if (sidecar.at("space") != "studio-m") {
        throw std::runtime_error("Unsupported projectile collision space in " + sidecar_path.string());
    }
    const std::string file_name = sidecar_path.filename().string();
    // The length test must come first: for a shorter name the unsigned subtraction would wrap.
    if (file_name.size() < kSidecarSuffix.size() ||
        file_name.compare(file_name.size() - kSidecarSuffix.size(), kSidecarSuffix.size(), kSidecarSuffix) != 0) {
        throw std::invalid_argument("Expected a .collision.json projectile sidecar");
    }
    // Only the suffix is cut, so dots in the stem survive: "maps/a.b.collision.json" gives
    // "maps/a.b".
    return (sidecar_path.parent_path() / file_name.substr(0, file_name.size() - kSidecarSuffix.size())).string();
}

Vec3f to_float(const Vec3& v) { return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)}; }

void append_set(std::vector<ProjectileTriangle>& out, const json& sidecar, std::span<const SidecarArray> arrays,
                const json& set, std::span<const std::uint8_t> classes, bool projectile_set, SidecarBudget& budget) {
    const auto prim = sidecar_uint_list(set.at("prim"), arrays);
    const auto m = sidecar_double_list(set.at("m"), arrays);
    const auto count = sidecar_uint(set.at("count"));
    // An instance owns 12 matrix values, so 2 prims need 24. The remainder test is needed because
    // 25 / 12 also gives 2.
    if (prim.size() != count || m.size() % 12 != 0 ||
        m.size() / 12 != prim.size()) {
        throw std::runtime_error("Invalid projectile collision set");
    }
    // The list may already hold triangles from earlier sources; only those added from here on
    // count towards this set's "tris".
    const std::size_t before = out.size();
    std::uint64_t skipped = 0;
    for (std::size_t k = 0; k < prim.size(); ++k) {
        // The checked at() refuses a prim index past the end, including the huge values that
        // negative numbers wrap to.
        const json& entry = sidecar.at("prims").at(prim[k]);
        if (projectile_set) {
            const auto& name = entry.at("name").get_ref<const std::string&>();
            if (name.size() >= kSkippedPrimPrefix.size() && name.compare(0, kSkippedPrimPrefix.size(), kSkippedPrimPrefix) == 0) {
                // Skipping happens before the charge, so these prims cost no budget. k still
                // advances, which keeps matrices and classes lined up with their instances.
                skipped += sidecar_uint(entry.at("tris"));
                continue;
            }
        }
        // Charged before the lists are read, so an oversized placement throws before its arrays
        // are converted or its triangles stored.
        charge_sidecar_prim(budget, entry, arrays);
        const auto pos = sidecar_double_list(entry.at("pos"), arrays);
        const auto idx = sidecar_index_list(entry.at("idx"), arrays);
        if (pos.size() % 3 != 0 || idx.size() % 3 != 0 || sidecar_uint(entry.at("tris")) != idx.size() / 3) {
            throw std::runtime_error("Invalid projectile collision primitive");
        }
        const double* mk = m.values().data() + 12 * k;
        // Determinant of the 3x3 linear part of a row-major 3x4 matrix; the translation in
        // elements 3, 7 and 11 plays no part.
        const double det = mk[0] * (mk[5] * mk[10] - mk[6] * mk[9]) - mk[1] * (mk[4] * mk[10] - mk[6] * mk[8]) +
                           mk[2] * (mk[4] * mk[9] - mk[5] * mk[8]);
        // A mirroring matrix (negative determinant) already reverses the winding, so only positive
        // ones swap the last two corners. Indices 4, 5, 6 become 4, 6, 5 under the identity and
        // stay 4, 5, 6 under a mirror, which gives both the same facing relative to the source
        // prim.
        const std::array<std::size_t, 3> order =
            det > 0.0 ? std::array<std::size_t, 3>{0, 2, 1} : std::array<std::size_t, 3>{0, 1, 2};
        const std::uint8_t cls = k < classes.size() ? classes[k] : kDefaultClass;
        const std::uint64_t vertices = pos.size() / 3;
        for (std::size_t t = 0; t < idx.size() / 3; ++t) {
            std::array<Vec3f, 3> corners{};
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint64_t v = idx[3 * t + order[c]];
                // Must precede the reads of pos, whose operator[] does not check bounds. With 12
                // coordinates there are 4 vertices, and index 4 is refused.
                if (v >= vertices) throw std::runtime_error("Invalid projectile collision vertex index");
                const double x = pos[3 * v], y = pos[3 * v + 1], z = pos[3 * v + 2];
                // The transform runs in double and is narrowed once at the end, so float rounding
                // does not build up across the terms.
                corners[c] = to_float({mk[0] * x + mk[1] * y + mk[2] * z + mk[3], mk[4] * x + mk[5] * y + mk[6] * z + mk[7],
                                       mk[8] * x + mk[9] * y + mk[10] * z + mk[11]});
            }
            out.push_back({corners[0], corners[1], corners[2], cls, static_cast<std::uint8_t>(projectile_set ? 1 : 0), 0});
        }
    }
    // For example, 10 appended and 2 skipped must match a "tris" of 12. A throw here leaves the
    // appended triangles in out.
    if (out.size() - before + skipped != sidecar_uint(set.at("tris"))) {
        throw std::runtime_error("Projectile collision triangle count mismatch");
    }
}

ProjectileBvh build(const std::filesystem::path& sidecar_path, const json& sidecar, std::span<const SidecarArray> arrays,
                    std::span<const CollisionTriangle> extra_triangles, const CollisionGlb* art) {
    const std::string base = checked_base(sidecar_path, sidecar);
    const std::filesystem::path surfaces_path = base + ".surfaces.json";

    // Charged only by append_set; the extra and art triangles do not count against it.
    SidecarBudget budget;
    std::vector<ProjectileTriangle> triangles;
    for (const CollisionTriangle& t : extra_triangles) triangles.push_back({t.a, t.b, t.c, kExtraClass, 0, 0});

    if (art != nullptr) {
        const bool classed = !art->walk_classes.empty();
        triangles.reserve(triangles.size() + art->triangles.size());
        for (std::size_t i = 0; i < art->triangles.size(); ++i) {
            const CollisionTriangle& t = art->triangles[i];
            // Lists shorter than the triangles are accepted: with 10 triangles and 8 classes,
            // triangles 8 and 9 take class 5. Surface ids fall back to 0 independently.
            const std::uint8_t cls = classed && i < art->walk_classes.size() ? art->walk_classes[i] : kDefaultClass;
            const std::uint8_t surface = i < art->surface_ids.size() ? art->surface_ids[i] : 0;
            triangles.push_back({t.a, t.b, t.c, cls, 0, surface});
        }
    } else {
        std::vector<std::string> names = {"pawn", "greybox"};
        // A "walkSets" list replaces the defaults entirely, so an empty one adds no walk
        // triangles. Names without a set are passed over, and a repeated name is placed and
        // charged again.
        if (const auto it = sidecar.find("walkSets"); it != sidecar.end()) names = it->get<std::vector<std::string>>();
        for (const std::string& name : names) {
            const json& sets = sidecar.at("sets");
            if (sets.is_object() && sets.contains(name)) {
                append_set(triangles, sidecar, arrays, sets.at(name), {}, false, budget);
            }
        }
    }

    // "sets" must exist even when art replaced the walk sets.
    const json& sets = sidecar.at("sets");
    if (sets.is_object() && sets.contains("projectile")) {
        const json& set = sets.at("projectile");
        const std::vector<std::uint8_t> classes = read_projectile_surface_classes(surfaces_path, sidecar, set);
        append_set(triangles, sidecar, arrays, set, classes, true, budget);
    }
    return build_projectile_bvh(triangles);
}

}  // namespace

void append_projectile_set(std::vector<ProjectileTriangle>& out, const json& sidecar, const json& set,
                           std::span<const std::uint8_t> classes, bool projectile_set, SidecarBudget& budget) {
    // With no flat arrays to refer to, the lists must be plain JSON arrays.
    append_set(out, sidecar, {}, set, classes, projectile_set, budget);
}

void append_projectile_set(std::vector<ProjectileTriangle>& out, const json& sidecar, const json& set,
                           std::span<const std::uint8_t> classes, bool projectile_set) {
    // Starts from zero, so the caps apply to this call alone and not across several sets.
    SidecarBudget budget;
    append_projectile_set(out, sidecar, set, classes, projectile_set, budget);
}

std::vector<std::uint8_t> read_projectile_surface_classes(const std::filesystem::path& surfaces_path,
                                                          const json& sidecar, const json& projectile_set) {
    // Kept outside the try because a filesystem error is a std::runtime_error and would be
    // swallowed below.
    if (!std::filesystem::exists(surfaces_path)) return {};
    try {
        const json file = qz::read_json_file(surfaces_path);
        const json& list = file.at("projectile");
        if (file.at("v") != 1) return {};
        if (file.at("map") != sidecar.at("map")) return {};
        // Compared as JSON values, so a "count" of another type is simply unequal and raises
        // nothing.
        if (!list.is_array() || json(list.size()) != projectile_set.at("count")) return {};
        std::vector<std::uint8_t> classes;
        classes.reserve(list.size());
        for (const json& value : list) {
            // A float such as 3.0 is refused too. One bad value discards the whole list, so the
            // set falls back to class 5 throughout instead of mixing.
            if (!value.is_number_integer()) return {};
            const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 7
                                                             : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 7;
            if (!in_range) return {};
            classes.push_back(static_cast<std::uint8_t>(value.get<std::int64_t>()));
        }
        return classes;
    } catch (const json::exception&) {
        // The library's exceptions do not derive from std::runtime_error, so both handlers are
        // needed.
        return {};
    } catch (const std::runtime_error&) {
        return {};
    }
}

ProjectileBvh build_projectile_collision(const std::filesystem::path& sidecar_path, const json& sidecar,
                                         std::span<const CollisionTriangle> extra_triangles, const CollisionGlb* art) {
    return build(sidecar_path, sidecar, {}, extra_triangles, art);
}

ProjectileBvh build_projectile_collision(const std::filesystem::path& sidecar_path, const CollisionSidecar& sidecar,
                                         std::span<const CollisionTriangle> extra_triangles, const CollisionGlb* art) {
    return build(sidecar_path, sidecar.document, sidecar.arrays, extra_triangles, art);
}

ProjectileBvh load_projectile_collision(const std::filesystem::path& sidecar_path,
                                        std::span<const CollisionTriangle> extra_triangles) {
    const CollisionSidecar sidecar = read_collision_sidecar(sidecar_path);
    // Validates the name before a model path is derived from it; build repeats the check for
    // callers that start there.
    const std::string base = checked_base(sidecar_path, sidecar.document);
    const std::filesystem::path model_path = base + ".glb";
    if (std::filesystem::exists(model_path)) {
        // The art needs to live only through the build call, which copies its triangles into its
        // own list.
        const CollisionGlb art = load_collision_glb(sidecar_path, sidecar.document, true);
        return build_projectile_collision(sidecar_path, sidecar, extra_triangles, &art);
    }
    return build_projectile_collision(sidecar_path, sidecar, extra_triangles, nullptr);
}

}  // namespace qz::sim
