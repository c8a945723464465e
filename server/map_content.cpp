/*
 * Checks content files byte for byte before anything parses them, then assembles a map from the
 * ones that pass. load_map_content drives the work: every file goes through verify_map_asset,
 * which compares it with one or two size-and-digest pairs through file_matches_checksum. The calls
 * share no state. The checksum helpers report failure by returning false or an empty string, and
 * the functions above them turn it into an exception that ends the load.
 */
#include "server/map_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/json_file.h"
#include "sim/collision/map_collision.h"

namespace qz::server {

namespace {

using nlohmann::json;

constexpr std::size_t kHashBlock = 65536;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Owns one descriptor and closes it on every return path. A negative value from a failed open is
// kept for the caller to test and never closed. Copies are deleted because two owners would close
// the same number twice, perhaps hitting a file opened in between.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The SHA-256 of exactly `size` bytes of the open file, as lower-case hex,
// or empty when the file ends early, grows, or cannot be read or hashed.
std::string hash_file(int fd, std::uint64_t size) {
    const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<unsigned char> block(kHashBlock);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            return {};
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        // A file that changed under us is not the file whose size was checked.
        if (total > size) return {};
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1) return {};
    }
    // The loop stops a file that is too long; this catches one that ended early. With 70000 bytes
    // expected, reads of 65536 and 4464 pass, but a shorter second read fails here.
    if (total != size) return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 32) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0x3f at i = 2 writes '3' at index 4 and 'f' at
        // index 5, so 32 bytes fill all 64 characters.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    return hex;
}

double number_at(const json& object, const char* key) {
    const json& value = object.at(key);
    // The library would also turn a boolean into a number; a spawn needs a real one.
    if (!value.is_number()) {
        // Uses the library's own id for a wrong type, so callers handle this like any other JSON
        // type error.
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
    }
    return value.get<double>();
}

}  // namespace

bool file_matches_checksum(const std::filesystem::path& path, const AssetChecksum& checksum) {
    // O_NONBLOCK: a FIFO planted under a content name must not hang the load.
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return false;
    struct stat info {};
    // Asks the open descriptor, not the path, so the type, the size and the hashed bytes belong to
    // one file even if the path is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<std::uint64_t>(info.st_size) != checksum.size) return false;
    const std::string digest = hash_file(file.get(), checksum.size);
    // An empty digest means the hashing failed and must not equal an empty manifest entry.
    return !digest.empty() && digest == checksum.sha256;
}

void verify_map_asset(const std::filesystem::path& collision_root, const MapAsset& asset) {
    const std::filesystem::path file = collision_root / asset.path;
    if (file_matches_checksum(file, asset.checksum())) return;
    if (asset.windows_checkout && file_matches_checksum(file, *asset.windows_checkout)) return;
    throw std::runtime_error("Missing or unverified map asset " + asset.path.generic_string());
}

qz::sim::MovementState spawn_state_from_document(const json& document) {
    const json& spawn = document.at("scene").at("doc").at("playerSpawn");
    const json& position = spawn.at("position");
    qz::sim::MovementState state;
    state.position = {number_at(position, "x"), number_at(position, "y"), number_at(position, "z")};
    state.yaw = number_at(spawn, "yaw");
    return state;
}

qz::net::MovementMap load_map_content(const std::filesystem::path& collision_root, const MapAssets& assets,
                                      bool can_have_scenes) {
    // Must come first: front() below is undefined on an empty list.
    if (assets.terrain.empty()) throw std::runtime_error("Map content lists no collision sidecar");
    for (const MapAsset& asset : assets.terrain) verify_map_asset(collision_root, asset);
    std::array<qz::sim::MovementState, 2> spawns;
    for (std::size_t i = 0; i < spawns.size(); ++i) {
        verify_map_asset(collision_root, assets.spawns[i]);
        spawns[i] = spawn_state_from_document(read_json_file(collision_root / assets.spawns[i].path));
    }
    // Only the first terrain file goes to the loader, though all of them had to verify.
    const std::filesystem::path sidecar = collision_root / assets.terrain.front().path;
    qz::net::MovementMap map;
    qz::sim::load_map_collision(map, sidecar, {}, /*use_decor_rules=*/true, /*with_projectile=*/can_have_scenes);
    map.spawns = spawns;
    return map;
}

}  // namespace qz::server
