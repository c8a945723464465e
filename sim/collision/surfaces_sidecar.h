#pragma once
// The optional surfaces sidecar (stem + ".surfaces.json"): a surface class
// 0..7 per art triangle of the map's model ("walk"), per cable triangle
// ("cable") and per projectile instance ("projectile"), the per-triangle
// tables run-length encoded in base64.
//
// Safe for untrusted input: decoding never produces more classes than the
// expected count, which the caller knows from the model. Load time only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim {

// Decodes one run table {"tris": n, "runs": base64} into exactly
// `expected_count` classes. Throws std::runtime_error "Stale collision surface
// count", "Invalid encoded surface table", "Malformed surface run length",
// "Invalid surface run" or "Surface runs do not cover art mesh"; a missing
// member or a "runs" that is not a string raises the JSON library's error.
std::vector<std::uint8_t> decode_surface_runs(const nlohmann::json& table, std::size_t expected_count);

// Reads the sidecar at `path` and returns the walk classes, one per art
// triangle, or an empty list when the file is not for this model (another
// "v" or "map", a "projectile" list that does not match the collision
// sidecar's projectile set, no usable "cable" table while the model has cable
// triangles). Raises the errors of read_json_file, of the JSON library and of
// decode_surface_runs; callers treat a raised error like an empty list.
std::vector<std::uint8_t> read_surfaces_sidecar(const std::filesystem::path& path,
                                                const nlohmann::json& collision_sidecar,
                                                std::size_t art_triangle_count, std::size_t cable_triangle_count);

}  // namespace qz::sim
