/*
 * Reads map and file entries out of the content manifest, a JSON document. Functions without a
 * manifest argument pass the built-in one, parsed on first use, to the overload that does the
 * work. map_assets builds each file entry through read_map_asset, which checks the path and leaves
 * size and digest to read_asset_checksum. Nothing here touches the content files themselves.
 */
#include "server/content_manifest.h"

#include <limits>
#include <stdexcept>

#include "server/content_manifest_data.h"

namespace qz::server {

namespace {

using nlohmann::json;

// This order is also the order of playable_maps, so moving a name changes what an index into that
// list means.
constexpr std::array<std::string_view, 15> kDefaultMapNames = {
    "atrium", "bonsai",  "triad",    "plummet",  "jam",       "infinity",   "rook",  "duality",
    "juliett", "pitt",   "port",     "aimrush1", "aimrush2",  "fastreflex", "canyon",
};

std::uint64_t asset_size(const json& value) {
    if (value.is_number_float()) {
        // Converting a double outside [0, 2^64) is undefined; saturate instead.
        const double d = value.get<double>();
        // The bound is 2^64, the first value that no longer fits. 12.9 gives 12, -1.5 gives 0 and
        // 1e30 gives the maximum.
        if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
        return d < 0.0 ? 0 : std::numeric_limits<std::uint64_t>::max();
    }
    return value.get<std::uint64_t>();  // integers; anything else is the library's type error
}

// Checked on the text: the path class folds "a//b" and reads "a/" as "a" plus
// an empty name, which would hide what the manifest says.
bool is_plain_relative(std::string_view text) {
    // Each round checks the text up to the next slash. "a/../b" fails at its second part; "/a"
    // fails at once because the part before the slash is empty, which is how absolute paths are
    // refused; "a/" fails on the empty rest.
    if (text.empty()) return false;
    for (;;) {
        const std::size_t slash = text.find('/');
        const std::string_view part = text.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        text.remove_prefix(slash + 1);
    }
}

}  // namespace

const json& content_manifest() {
    // A function-local static is initialised once even if several threads arrive together. If
    // parsing throws, it stays uninitialised and the next call tries again.
    static const json manifest = json::parse(builtin_content_manifest_text(), nullptr,
                                             /*allow_exceptions=*/true, /*ignore_comments=*/false);
    return manifest;
}

std::string manifest_commit() { return manifest_commit(content_manifest()); }

std::string manifest_commit(const json& manifest) { return manifest.at("commit").get<std::string>(); }

std::optional<MapAssets> map_assets(std::string_view map) { return map_assets(content_manifest(), map); }

std::optional<MapAssets> map_assets(const json& manifest, std::string_view map) {
    const json& maps = manifest.at("maps");
    const auto found = maps.find(map);
    // An unknown map is an ordinary answer, while a listed map with a malformed entry throws.
    if (found == maps.end()) return std::nullopt;
    const json& terrain = found->at("terrain");
    const json& spawns = found->at("spawns");
    // The size is checked before indexing, since operator[] on a const JSON array does no range
    // check of its own.
    if (!spawns.is_array() || spawns.size() != 2) {
        throw std::runtime_error("Content manifest needs two spawn documents for " + std::string(map));
    }
    MapAssets assets;
    for (const json& entry : terrain) assets.terrain.push_back(read_map_asset(entry));
    assets.spawns[0] = read_map_asset(spawns[0]);
    assets.spawns[1] = read_map_asset(spawns[1]);
    return assets;
}

MapAsset read_map_asset(const json& entry) {
    const std::string text = entry.at("path").get<std::string>();
    // The check comes before the path is built and stored, so a MapAsset returned from here has
    // passed it.
    if (!is_plain_relative(text)) throw std::runtime_error("Invalid content path " + text);
    MapAsset asset;
    asset.path = std::filesystem::path(text);
    const AssetChecksum main = read_asset_checksum(entry);
    asset.size = main.size;
    asset.sha256 = main.sha256;
    // A missing pair is fine, but one that is present must be complete: read_asset_checksum throws
    // if its size or digest is absent.
    if (const auto pair = entry.find("windowsCheckout"); pair != entry.end()) {
        asset.windows_checkout = read_asset_checksum(*pair);
    }
    return asset;
}

AssetChecksum read_asset_checksum(const json& object) {
    return {asset_size(object.at("size")), object.at("sha256").get<std::string>()};
}

// The span refers to the constant array above, so it stays valid for the whole run.
std::span<const std::string_view> default_map_names() { return kDefaultMapNames; }

std::vector<std::string> playable_maps() { return playable_maps(content_manifest()); }

std::vector<std::string> playable_maps(const json& manifest) {
    const json& maps = manifest.at("maps");
    std::vector<std::string> out;
    // Going through the defaults rather than the manifest fixes the order and leaves out maps that
    // only the manifest knows. A manifest with "pitt", "extra" and "atrium" gives "atrium",
    // "pitt".
    for (const std::string_view name : kDefaultMapNames) {
        if (maps.contains(name)) out.emplace_back(name);
    }
    return out;
}

}  // namespace qz::server
