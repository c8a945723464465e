#pragma once
// Checking a map's content files against the content manifest and building
// the map's MovementMap from them. Load time only, on the map cache's load
// task: everything here reads whole files and throws on failure.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "server/content_manifest.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_state.h"

namespace qz::server {

// True when the file has exactly the size and its SHA-256 digest, written as
// 64 lower-case hex digits, equals `checksum.sha256` (compared exactly, so a
// digest in upper case never matches). The size is checked before a byte is
// read; the file is then hashed in 64 KiB blocks. A missing or unreadable
// file, or one that is not a regular file, gives false.
bool file_matches_checksum(const std::filesystem::path& path, const AssetChecksum& checksum);

// Passes when collision_root / asset.path matches the asset's checksum or its
// windowsCheckout pair; otherwise throws std::runtime_error
// "Missing or unverified map asset " + the asset's relative path.
void verify_map_asset(const std::filesystem::path& collision_root, const MapAsset& asset);

// The spawn state of a spawn scenario document: a new MovementState with its
// position set to scene.doc.playerSpawn.position {x, y, z} and its yaw to
// scene.doc.playerSpawn.yaw (JSON numbers). A missing key raises the JSON
// library's missing-key error, a value of another type its type error.
qz::sim::MovementState spawn_state_from_document(const nlohmann::json& document);

// Builds a map from verified content: verifies every terrain file in
// manifest order, then each spawn document (and reads its spawn state), then
// loads the movement collision from the first terrain file (the collision
// sidecar; decor rules on) and, when the map can have duel scenes, the
// projectile collision from the same reading of it (load_map_collision; an
// empty projectile BVH otherwise), and stores spawn 0 and spawn 1. Throws verify_map_asset's error for the first
// file that does not match, the JSON library's errors for a spawn document
// and the collision loaders' errors.
qz::net::MovementMap load_map_content(const std::filesystem::path& collision_root, const MapAssets& assets,
                                      bool can_have_scenes);

}  // namespace qz::server
