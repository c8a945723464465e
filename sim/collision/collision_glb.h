#pragma once
// Loading a map's GLB model (the collision sidecar's stem + ".glb") into its
// art: world-space triangles with a material surface id, an ignore-pawn flag
// and, when the surfaces sidecar is present and matches, a walk class each.
//
// Load time only, on the map cache's background task; throws on every failure
// except those of the surfaces sidecar, which only drop the walk classes.
// Safe for untrusted models (see glb_geometry.h and glb_node_walk.h for caps).

#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/collision/collision_triangle.h"

namespace qz::sim {

struct CollisionGlb {
    std::vector<CollisionTriangle> triangles;  // instance order, then triangle order
    std::vector<std::uint8_t> walk_classes;    // empty, or one per triangle
    std::vector<std::uint8_t> surface_ids;     // 0 = no known material
    std::vector<std::uint8_t> ignore_pawn;     // 1 = the player capsule ignores the triangle
};

// `sidecar_path` must name a "*.collision.json" file (else
// std::invalid_argument "Expected a .collision.json sidecar"); `sidecar` is
// that file's parsed document ("map" required, "noCollision" optional).
// With `use_decor_rules` the process-wide decor rules of the map apply.
// Errors: the JSON library's and read_json_file's; "Cannot open collision
// GLB " + model path; model path + ": " + the reader's message when the
// model cannot be parsed (also after re-packing null accessor bounds); a
// filesystem_error "exists" when the ropes or surfaces sidecar's existence
// cannot be tested; and those of the readers and the node walk.
CollisionGlb load_collision_glb(const std::filesystem::path& sidecar_path, const nlohmann::json& sidecar,
                                bool use_decor_rules);

}  // namespace qz::sim
