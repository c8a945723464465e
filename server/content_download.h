#pragma once
// Fetching a map's content file when it is missing or wrong: over HTTPS from
// the build's download base, pinned to the manifest's commit, into a
// temporary file that replaces the content file only once it matched.
// Load time only, on the map cache's load task; blocks while curl runs.

#include <chrono>
#include <filesystem>
#include <string>

#include "server/content_manifest.h"
#include "server/curl.h"

namespace qz::server {

// Where content files are downloaded from: the file of `path` lies at
// base_url + commit + "/" + path. The server always uses
// builtin_content_source(); tests point a source at a local server. Nothing
// a peer or an operator sends can change it.
struct ContentSource {
    std::string base_url;  // ends with "/"
    std::string commit;
    std::chrono::seconds time_limit = kCurlTimeLimit;
};

// The build's download base and the built-in manifest's commit.
ContentSource builtin_content_source();

// The URL of a content file: source.base_url + source.commit + "/" + path
// with "/" separators.
std::string content_file_url(const ContentSource& source, const std::filesystem::path& path);

// Makes collision_root / asset.path match the asset's main checksum (its
// windowsCheckout pair is not consulted here): returns at once when it does;
// otherwise creates the parent folders (their filesystem error of
// "create_directories" passes), downloads into
// <target> + "." + <monotonic nanoseconds> + ".part" with the asset's size as
// the limit, and renames that file over the target once it matched (the
// filesystem error of "rename" passes). A failed or unmatched download
// throws std::runtime_error "Could not download or verify " + the relative
// path. Whatever fails, the temporary file is removed and the target is left
// as it was: no partial file ever takes a content file's name.
void download_map_asset(const std::filesystem::path& collision_root, const MapAsset& asset);
void download_map_asset(const std::filesystem::path& collision_root, const MapAsset& asset,
                        const ContentSource& source);

}  // namespace qz::server
