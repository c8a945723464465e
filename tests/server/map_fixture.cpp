/*
 * Writes a test map and two spawn documents to disk, then reads the finished files back to build
 * their manifest entries, so sizes and digests describe the bytes on disk. write_map_content
 * drives this, and its result goes into manifest_of as the member for one map.
 */
#include "tests/server/map_fixture.h"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/evp.h>

namespace qz::test {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // SHA-256 sets length to 32, less than the buffer holds, so the loop below runs to length and
    // not to the buffer's end.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: a byte of 0x0a becomes "0a", so leading zeros are kept.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

nlohmann::json asset_entry(const std::filesystem::path& root, const std::string& relative) {
    const std::string bytes = file_bytes(root / relative);
    return {{"path", relative}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

nlohmann::json spawn_document(double x, double y, double z, double yaw) {
    return {{"name", "spawn"},
            {"scene", {{"doc", {{"playerSpawn", {{"position", {{"x", x}, {"y", y}, {"z", z}}}, {"yaw", yaw}}}}}}}};
}

nlohmann::json write_map_content(const std::filesystem::path& root, const TestMapOptions& options) {
    const std::string& name = options.name;
    const std::filesystem::path folder = root / name;
    std::filesystem::create_directories(folder);
    const TestMapFiles files = write_test_map(folder, options);
    const auto write_spawn = [&](const std::string& file, const double (&spawn)[4]) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // asset_entry reads it.
        std::ofstream(folder / file, std::ios::binary) << spawn_document(spawn[0], spawn[1], spawn[2], spawn[3]).dump(2);
        return name + "/" + file;
    };
    const std::string spawn_a = write_spawn(name + ".spawn-a.json", kSpawn0);
    const std::string spawn_b = write_spawn(name + ".spawn-b.json", kSpawn1);
    nlohmann::json terrain = nlohmann::json::array();
    for (const std::filesystem::path& file : {files.sidecar, files.model, files.ropes, files.surfaces}) {
        // A file the map was written without has an empty path and gets no entry.
        if (!file.empty()) terrain.push_back(asset_entry(root, name + "/" + file.filename().string()));
    }
    // The two spawn entries are objects, so the inner braces make a JSON array, with spawn 0
    // first.
    return {{"terrain", terrain}, {"spawns", {asset_entry(root, spawn_a), asset_entry(root, spawn_b)}}};
}

nlohmann::json manifest_of(const nlohmann::json& maps, std::string_view commit) {
    return {{"commit", commit}, {"maps", maps}};
}

}  // namespace qz::test
