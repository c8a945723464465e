#pragma once
// Map content in a temporary collision folder, with a content manifest that
// lists it: the test map of tests/support/test_map.h written to
// <root>/<name>/, two spawn scenario documents beside it, and the
// manifest's entries with sizes and digests computed here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/support/test_map.h"

namespace qz::test {

// SHA-256 of the bytes as 64 lower-case hex digits (OpenSSL's one-shot digest).
std::string sha256_hex(std::string_view bytes);
std::string file_bytes(const std::filesystem::path& path);

// {"path", "size", "sha256"} of the file root / relative.
nlohmann::json asset_entry(const std::filesystem::path& root, const std::string& relative);

// A spawn scenario document with scene.doc.playerSpawn at (x, y, z), yaw.
nlohmann::json spawn_document(double x, double y, double z, double yaw);

// Spawn positions of write_map_content: on the test map's open ground.
inline constexpr double kSpawn0[4] = {3.0, 0.0, 15.0, 0.5};
inline constexpr double kSpawn1[4] = {38.0, 0.0, -15.0, -2.5};

// Writes the map and its spawn documents ("<name>.spawn-a.json" for spawn 0,
// "<name>.spawn-b.json" for spawn 1) and returns the map's manifest member
// {"terrain": [...], "spawns": [...]} with relative paths "<name>/...".
nlohmann::json write_map_content(const std::filesystem::path& root, const TestMapOptions& options = {});

// A manifest {"commit", "maps"} holding the given members.
nlohmann::json manifest_of(const nlohmann::json& maps,
                           std::string_view commit = "0123456789abcdef0123456789abcdef01234567");

}  // namespace qz::test
