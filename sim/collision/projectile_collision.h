#pragma once
// The projectile world of a map from its collision content: the GLB model's
// art (with its walk classes as surface classes and its material surface
// ids), or without a model the sidecar's walk sets, plus the sidecar's
// "projectile" set with per-instance classes from the surfaces sidecar.
//
// Load time only, on the map cache's background task; throws on every
// failure (the texts below, the JSON library's, read_json_file's,
// load_collision_glb's and build_projectile_bvh's). Problems inside the
// surfaces sidecar never fail the load. Sidecar indices and sizes are
// checked before use.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/collision/collision_glb.h"
#include "sim/collision/collision_sidecar.h"
#include "sim/collision/collision_triangle.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/collision/sidecar_values.h"

namespace qz::sim {

// Reads the sidecar (read_collision_sidecar), loads the model beside it
// ("<stem>.glb", with the decor rules) when it exists, and builds the BVH
// with build_projectile_collision.
// The extra triangles enter first, with class 7.
ProjectileBvh load_projectile_collision(const std::filesystem::path& sidecar_path,
                                        std::span<const CollisionTriangle> extra_triangles);

// Builds the world from a parsed sidecar and the loaded art (or none); the
// walk sets read without art and the projectile set share one SidecarBudget.
// Throws std::runtime_error "Unsupported projectile collision space in " +
// path unless "space" is "studio-m", and std::invalid_argument "Expected a
// .collision.json projectile sidecar" for another file name.
ProjectileBvh build_projectile_collision(const std::filesystem::path& sidecar_path, const nlohmann::json& sidecar,
                                         std::span<const CollisionTriangle> extra_triangles,
                                         const CollisionGlb* art);
// The same from a read sidecar, with the same results and errors.
ProjectileBvh build_projectile_collision(const std::filesystem::path& sidecar_path, const CollisionSidecar& sidecar,
                                         std::span<const CollisionTriangle> extra_triangles,
                                         const CollisionGlb* art);

// Appends the triangles of every instance of `set`; instance k takes class
// classes[k] when `classes` is not empty (it then has one entry per
// instance), else 5. With `projectile_set` the triangles are flagged as the
// projectile set and prims named "SuperGrid_..." are skipped (their "tris"
// still count). Each instance read is charged to `budget` (shared by the
// sets of one load) first. Throws "Invalid projectile collision set",
// "Invalid projectile collision primitive", "Invalid projectile collision
// vertex index", "Projectile collision triangle count mismatch" and
// charge_sidecar_prim's errors.
void append_projectile_set(std::vector<ProjectileTriangle>& out, const nlohmann::json& sidecar,
                           const nlohmann::json& set, std::span<const std::uint8_t> classes, bool projectile_set,
                           SidecarBudget& budget);
// The same with a budget of its own.
void append_projectile_set(std::vector<ProjectileTriangle>& out, const nlohmann::json& sidecar,
                           const nlohmann::json& set, std::span<const std::uint8_t> classes, bool projectile_set);

// The per-instance classes of the "projectile" set from the surfaces sidecar,
// or an empty list when the file is missing, for another map or version, of
// the wrong length, holds a value that is not an integer 0..7, or cannot be
// read or parsed. Only a failing existence test raises (its filesystem error).
std::vector<std::uint8_t> read_projectile_surface_classes(const std::filesystem::path& surfaces_path,
                                                          const nlohmann::json& sidecar,
                                                          const nlohmann::json& projectile_set);

}  // namespace qz::sim
