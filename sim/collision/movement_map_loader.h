#pragma once
// Assembling the movement half of a map's MovementMap from its collision
// content: the collision sidecar ("<map>.collision.json": walk sets, kill
// sets and the prims they place), the art of the GLB model beside it and the
// optional ropes sidecar ("<map>.ropes.json"). The result holds the static
// and walk BVHs, the kill volumes, the ropes and the step surface map.
//
// Load time only, on the map cache's background task; every failure throws
// (the texts below, the JSON library's errors, and those of the GLB loader,
// the terrain-art filter and the BVH build pass through). Sidecars are map
// content: sizes and indices are checked before use, so a broken file fails
// the load rather than reading out of bounds.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/collision/collision_glb.h"
#include "sim/collision/collision_sidecar.h"
#include "sim/collision/collision_triangle.h"
#include "sim/collision/movement_map.h"
#include "sim/collision/sidecar_values.h"

namespace qz::sim {

// Reads the sidecar (read_collision_sidecar), checks "space" (std::runtime_error
// "Unsupported map collision space in " + path unless it is the string
// "studio-m"), loads the model's art with load_collision_glb (decor rules
// when `use_decor_rules`) and assembles the map with build_movement_map.
void load_movement_map(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                       std::span<const CollisionTriangle> static_triangles, bool use_decor_rules);

// The map loader's entry: load_movement_map with the same arguments.
void load_movement_map_with_art(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                                std::span<const CollisionTriangle> static_triangles, bool use_decor_rules);

// Fills `map` from the parsed sidecar and the art: static BVH, walk sets
// ("walkSets", default ["pawn"]) merged with the art by filter_terrain_art,
// ropes, walk BVH, step surfaces (kept when the art has surface ids for every
// triangle and at least one triangle is listed), kill volumes ("killSets").
// The walk and kill sets share one SidecarBudget.
// `sidecar_path` must end in ".collision.json" (else std::invalid_argument
// "Expected a .collision.json sidecar"); the ropes sidecar is looked for beside it.
void build_movement_map(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                        const nlohmann::json& sidecar, std::span<const CollisionTriangle> static_triangles,
                        const CollisionGlb& art);
// The same from a read sidecar, with the same results and errors.
void build_movement_map(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                        const CollisionSidecar& sidecar, std::span<const CollisionTriangle> static_triangles,
                        const CollisionGlb& art);

// load_movement_map's check of "space".
void check_movement_sidecar_space(const std::filesystem::path& sidecar_path, const CollisionSidecar& sidecar);

// Appends the triangles of every instance of set `name` to `walk`, each
// instance charged to `budget` (shared by every set of one load) first.
// Throws "Invalid collision set " + name when "prim", "m" and "count"
// disagree, "Collision triangle count mismatch in set " + name when the
// placed triangles differ from the set's "tris", charge_sidecar_prim's and
// transform_prim_triangles' errors.
void parse_walk_set(const nlohmann::json& sidecar, const std::string& name, std::vector<CollisionTriangle>& walk,
                    SidecarBudget& budget);
// The same with a budget of its own.
void parse_walk_set(const nlohmann::json& sidecar, const std::string& name, std::vector<CollisionTriangle>& walk);

// Adds one kill volume per instance of set `name` that has triangles; the
// same checks and budget as parse_walk_set.
void parse_kill_set(const nlohmann::json& sidecar, const std::string& name, qz::net::MovementMap& map,
                    SidecarBudget& budget);
void parse_kill_set(const nlohmann::json& sidecar, const std::string& name, qz::net::MovementMap& map);

// Places a prim ("pos", "idx", "tris") with a 3 x 4 row-major instance
// matrix. A matrix with a positive determinant reverses each triangle's
// winding (corners 0, 2, 1); a mirror or a flattening keeps it.
// Throws "Invalid collision primitive", "Collision vertex index out of range"
// and "Nonfinite transformed collision vertex" (std::runtime_error).
std::vector<CollisionTriangle> transform_prim_triangles(const nlohmann::json& prim,
                                                        const std::array<double, 12>& matrix);

// The ropes of a parsed ropes sidecar: entries that are objects with a
// "points" array and at least two usable points, in file order, with the
// defaults of Rope for what they leave out. Shapes that do not fit are
// skipped; a value of the wrong JSON type where a number or bool is read
// raises the JSON library's error; a minimumAttachTime or minimumDetachTime
// beyond max_rope_time_ticks ticks either way throws std::runtime_error
// "Rope time out of range: " + the key.
std::vector<Rope> parse_ropes(const nlohmann::json& document);

}  // namespace qz::sim
