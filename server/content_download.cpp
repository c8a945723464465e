/*
 * Makes one content file on disk match its expected checksum, downloading it if needed. The target
 * is checked first, then the download goes to a temporary neighbour, which is checked the same way
 * and renamed into place as the last step. The short overload only supplies the built-in source.
 */
#include "server/content_download.h"

#include <stdexcept>
#include <system_error>

#include "server/content_manifest_data.h"
#include "server/map_content.h"

namespace qz::server {

namespace {

// The name is built in the target's own folder, so the later rename stays within one folder. A
// target "a.bin" at tick 12345 gives "a.bin.12345.part".
std::filesystem::path temporary_path(const std::filesystem::path& target) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::string name = target.filename().string();
    name += '.';
    name += std::to_string(ticks);
    name += ".part";
    return target.parent_path() / name;
}

}  // namespace

ContentSource builtin_content_source() {
    return {std::string(content_download_base()), manifest_commit(), kCurlTimeLimit};
}

// Base "b/", commit "c" and path "x/y" give "b/c/x/y"; generic_string keeps the slashes on
// platforms with another separator.
std::string content_file_url(const ContentSource& source, const std::filesystem::path& path) {
    return source.base_url + source.commit + "/" + path.generic_string();
}

void download_map_asset(const std::filesystem::path& collision_root, const MapAsset& asset) {
    download_map_asset(collision_root, asset, builtin_content_source());
}

void download_map_asset(const std::filesystem::path& collision_root, const MapAsset& asset,
                        const ContentSource& source) {
    const std::filesystem::path target = collision_root / asset.path;
    const AssetChecksum expected = asset.checksum();
    if (file_matches_checksum(target, expected)) return;
    // create_directories is skipped for a target without a folder part, where the path to create
    // would be empty.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    const std::filesystem::path part = temporary_path(target);
    try {
        // file_matches_checksum checks the size before it hashes a byte.
        if (!curl_download(content_file_url(source, asset.path), part, asset.size, std::nullopt, "",
                           source.time_limit) ||
            !file_matches_checksum(part, expected)) {
            throw std::runtime_error("Could not download or verify " + asset.path.generic_string());
        }
        std::filesystem::rename(part, target);
    } catch (...) {
        // The error_code form keeps a failing removal from throwing in place of the error being
        // handled, which is passed on below.
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        throw;
    }
}

}  // namespace qz::server
