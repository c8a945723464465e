#pragma once
// The built-in content manifest and its readers: which maps can be loaded and,
// for each, every content file with its exact size and SHA-256 digest.
//
// The manifest is build data (content_manifest_data.h), parsed once on first
// use; that first use may come from any thread. The readers that take a
// manifest document work on any document of the same form (tests, tools);
// they throw the JSON library's errors for members that are missing or of the
// wrong type, so a broken manifest fails loudly rather than loading less.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::server {

// A size and a lower-case hex SHA-256 digest that a file must match.
struct AssetChecksum {
    std::uint64_t size = 0;
    std::string sha256;
};

// One content file: its path relative to the collision folder and the main
// checksum, optionally a second checksum the file may match instead (a
// checkout that rewrote its line ends).
struct MapAsset {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<AssetChecksum> windows_checkout;

    AssetChecksum checksum() const { return {size, sha256}; }
};

// A map's content: terrain files in manifest order (collision sidecar first,
// then the model, then the optional ropes and surfaces sidecars) and its two
// spawn scenario documents, spawn 0 first.
struct MapAssets {
    std::vector<MapAsset> terrain;
    std::array<MapAsset, 2> spawns;
};

// The parsed built-in manifest, read-only for the rest of the run.
const nlohmann::json& content_manifest();

// The manifest's "commit": the content revision download URLs are pinned to.
// A value that is not a string raises the JSON library's type error.
std::string manifest_commit();
std::string manifest_commit(const nlohmann::json& manifest);

// The map's assets, or none when "maps" has no member of that name. A member
// without "terrain" or "spawns" raises the JSON library's missing-key error;
// "spawns" must hold exactly two entries (else std::runtime_error
// "Content manifest needs two spawn documents for " + map).
std::optional<MapAssets> map_assets(std::string_view map);
std::optional<MapAssets> map_assets(const nlohmann::json& manifest, std::string_view map);

// One asset entry {"path", "size", "sha256", optional "windowsCheckout"}.
// The path must be relative and made of plain names (no "." or ".." parts,
// no empty parts), else std::runtime_error "Invalid content path " + path:
// downloads write to the collision folder / path.
MapAsset read_map_asset(const nlohmann::json& entry);

// {"size", "sha256"}: "size" may be any JSON number (a fraction is truncated,
// a negative or huge value saturates); any other type raises the JSON
// library's "type must be number, but is ..." error.
AssetChecksum read_asset_checksum(const nlohmann::json& object);

// The 15 map names a server knows of, in their fixed order.
std::span<const std::string_view> default_map_names();

// The default names the manifest lists, in default order: the maps a duel
// room's random map change picks from.
std::vector<std::string> playable_maps();
std::vector<std::string> playable_maps(const nlohmann::json& manifest);

}  // namespace qz::server
