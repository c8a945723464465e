/*
 * Loads a map's collision triangles from the GLB beside its sidecar, along with per-triangle
 * surface ids, pawn flags and optional walk classes. Names from the sidecar, a built-in list for
 * one map and the ropes file are gathered first, because the triangle builder takes them as input
 * together with the parsed asset and the GLB's JSON chunk. The surfaces file is then matched
 * against the full triangle list. Only after that are triangles flagged as no-collision removed,
 * with one filter applied to all the parallel arrays so that index i keeps meaning the same
 * triangle.
 */
#include "sim/collision/collision_glb.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/json_file.h"
#include "gltf/glb_reader.h"
#include "sim/collision/decor_rules.h"
#include "sim/collision/glb_file.h"
#include "sim/collision/glb_node_walk.h"
#include "sim/collision/surfaces_sidecar.h"

namespace qz::sim {
namespace {

constexpr std::string_view sidecar_suffix = ".collision.json";

// Grass clumps of "rook" whose collision the map never had.
void add_rook_no_collision_names(NameSet& names) {
    // Both ends of a range are included: k = 1 with {2208, 2209} inserts
    // Ground_GrassClump_01__c2208 and Ground_GrassClump_01__c2209.
    const auto add = [&](int k, std::initializer_list<std::pair<int, int>> ranges) {
        for (const auto& [first, last] : ranges) {
            for (int n = first; n <= last; ++n) {
                names.insert("Ground_GrassClump_0" + std::to_string(k) + "__c" + std::to_string(n));
            }
        }
    };
    add(1, {{2208, 2209}, {5813, 5820}, {5895, 5895}, {5900, 5900}, {5902, 5902}, {5907, 5907}, {5909, 5909}});
    add(2, {{2347, 2347}, {5821, 5835}, {5892, 5894}, {5896, 5899}, {5901, 5901}, {5908, 5908}, {5912, 5912}});
    add(3, {{2348, 2348}, {5836, 5844}, {5890, 5890}, {5903, 5906}, {5910, 5911}, {5913, 5913}});
}

// std::filesystem::exists, failing with "exists" as its operation: the
// library's own overload names the status query it makes instead.
bool file_exists(const std::filesystem::path& path) {
    // A path that does not exist gives false without setting the error, so only a failed query
    // throws.
    std::error_code error;
    const bool found = std::filesystem::exists(path, error);
    if (error) throw std::filesystem::filesystem_error("exists", path, error);
    return found;
}

// A file that cannot be opened fails at once, while any other load error gets one more attempt on
// repaired bytes.
gltf::Asset parse_model(const std::filesystem::path& model_path) {
    gltf::LoadResult result = gltf::load_glb_file(model_path);
    if (result.error == gltf::Error::cannot_open_file) {
        throw std::runtime_error("Cannot open collision GLB " + model_path.string());
    }
    if (result.error == gltf::Error::none) return std::move(result.asset);

    const auto message = [&](gltf::Error error) {
        return model_path.string() + ": " + std::string(gltf::error_message(error));
    };
    // Exporters write non-finite bounds as null, which the reader refuses:
    // parse a copy without them (the walk then skips those primitives).
    const auto [repacked, changed] = fix_glb_accessor_bounds(read_file_bytes(model_path));
    // With nothing repaired a second parse would fail the same way, so the first error is
    // reported.
    if (!changed) throw std::runtime_error(message(result.error));
    result = gltf::load_glb(repacked);
    if (result.error != gltf::Error::none) throw std::runtime_error(message(result.error));
    return std::move(result.asset);
}

// Copies the values whose flag is zero, in their old order. `dropped` needs at least as many
// entries as `values`; `kept` only sizes the reservation.
template <typename T>
std::vector<T> keep(const std::vector<T>& values, const std::vector<std::uint8_t>& dropped, std::size_t kept) {
    std::vector<T> out;
    out.reserve(kept);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!dropped[i]) out.push_back(values[i]);
    }
    return out;
}

}  // namespace

CollisionGlb load_collision_glb(const std::filesystem::path& sidecar_path, const nlohmann::json& sidecar,
                                bool use_decor_rules) {
    const std::string file_name = sidecar_path.filename().string();
    // The length test must come first: for a shorter name the unsigned subtraction would wrap and
    // compare would throw std::out_of_range.
    if (file_name.size() < sidecar_suffix.size() ||
        file_name.compare(file_name.size() - sidecar_suffix.size(), sidecar_suffix.size(), sidecar_suffix) != 0) {
        throw std::invalid_argument("Expected a .collision.json sidecar");
    }
    // "arena.collision.json" has 20 characters and the suffix 15, so the first 5 remain and the
    // model is "arena.glb" in the same directory.
    const std::string base =
        (sidecar_path.parent_path() / file_name.substr(0, file_name.size() - sidecar_suffix.size())).string();
    const std::filesystem::path model_path = base + ".glb";
    const std::filesystem::path ropes_path = base + ".ropes.json";
    const std::filesystem::path surfaces_path = base + ".surfaces.json";

    NameSet no_collision_names;
    if (const auto list = sidecar.find("noCollision"); list != sidecar.end()) {
        for (std::string& name : list->get<std::vector<std::string>>()) no_collision_names.insert(std::move(name));
    }
    // Unlike "noCollision", "map" is required: at() throws when it is absent.
    const std::string map = sidecar.at("map").get<std::string>();
    if (map == "rook") add_rook_no_collision_names(no_collision_names);

    NameSet cable_names;
    if (file_exists(ropes_path)) {
        const nlohmann::json ropes = read_json_file(ropes_path);
        for (const nlohmann::json& rope : ropes.at("ropes")) {
            // A rope without a "cable" entry yields the empty string and adds no name.
            std::string cable = rope.value("cable", std::string());
            if (!cable.empty()) cable_names.insert(std::move(cable));
        }
    }

    const gltf::Asset asset = parse_model(model_path);

    // Stays null when the rules are switched off or the map has no entry.
    const DecorCollisionRules* decor = nullptr;
    if (use_decor_rules) {
        const DecorCollisionRulesByMap& all = decor_collision_rules();
        if (const auto it = all.find(map); it != all.end()) decor = &it->second;
    }

    // The binding is not const, so the arrays can be moved out below instead of copied.
    auto [art, cable_triangles] = [&] {
        // The walk reads the JSON chunk stored in the file, never a re-packed copy.
        const nlohmann::json document = read_glb_json_chunk(model_path);
        return build_glb_collision_triangles(asset, document, no_collision_names, cable_names, decor);
    }();

    CollisionGlb result;
    if (file_exists(surfaces_path)) {
        try {
            // Needs the triangle count from before any are dropped, so this has to run ahead of
            // the filtering.
            result.walk_classes = read_surfaces_sidecar(surfaces_path, sidecar, art.triangles.size(), cable_triangles);
        } catch (const nlohmann::json::exception&) {
            // Unusable surface data costs only the walk classes; the collision still loads. JSON
            // exceptions do not derive from std::runtime_error, hence the two handlers.
            result.walk_classes.clear();
        } catch (const std::runtime_error&) {
            result.walk_classes.clear();
        }
    }

    std::size_t dropped = 0;
    // Counts flags rather than summing them, so any nonzero value is one dropped triangle,
    // matching the test in keep().
    for (const std::uint8_t flag : art.no_collision) dropped += flag != 0;
    if (dropped == 0) {
        result.triangles = std::move(art.triangles);
        result.surface_ids = std::move(art.surface_ids);
        result.ignore_pawn = std::move(art.ignore_pawn);
        return result;
    }
    // Flags 0, 1, 0 give dropped = 1 and kept = 2, and old triangles 0 and 2 become 0 and 1 in
    // every array.
    const std::size_t kept = art.triangles.size() - dropped;
    result.triangles = keep(art.triangles, art.no_collision, kept);
    result.surface_ids = keep(art.surface_ids, art.no_collision, kept);
    result.ignore_pawn = keep(art.ignore_pawn, art.no_collision, kept);
    if (!result.walk_classes.empty()) result.walk_classes = keep(result.walk_classes, art.no_collision, kept);
    return result;
}

}  // namespace qz::sim
