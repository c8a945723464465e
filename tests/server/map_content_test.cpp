/*
 * Exercises the checks that stand between map files on disk and a usable MovementMap: the
 * size-and-digest comparison of one file, the asset check that accepts either of two such pairs,
 * the reading of a spawn document, and the whole load. The load tests share a fixture that writes
 * a fresh map folder and lists those same files as assets, so a case starts from content that
 * verifies and then changes what it is about. Failures are told apart by their exact message,
 * which also shows which check came first. The last test loads the maps of the built-in manifest
 * instead of a generated one.
 */
#include "server/map_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/map_fixture.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using nlohmann::json;

// Written out as a literal, so the cases that use it do not depend on the test's own sha256_hex.
// It belongs to the three bytes "abc".
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The digest of zero bytes. It also serves as a well-formed but wrong digest for the three-byte
// file.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF. The text is taken by value, so the shared constant keeps its lower case.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(FileMatchesChecksumTest, ComparesSizeThenTheLowerCaseDigest) {
    test::TempDir dir;
    const auto abc = dir.write("abc", "abc");
    const auto empty = dir.write("empty", "");
    // Three blocks and a tail, so the block loop and its seams are covered.
    const std::string big(3 * 65536 + 17, 'q');
    // This file is 3 * 65536 + 17 = 196625 bytes long. Its expected digest is computed from the
    // string in memory, not read back from disk.
    const auto large = dir.write("large", big);
    struct Case {
        const char* what;
        std::filesystem::path path;
        AssetChecksum checksum;
        bool matches;
    };
    // Each mismatch row on "abc" spoils one thing: the size rows keep the right digest and the
    // digest rows keep the right size. The missing file and the folder carry the pair of an empty
    // file, so code that took an unreadable path for zero bytes would match them and fail here.
    const std::vector<Case> cases = {
        {"match", abc, {3, kAbcDigest}, true},
        {"empty file", empty, {0, kEmptyDigest}, true},
        {"several blocks", large, {big.size(), test::sha256_hex(big)}, true},
        {"size one more", abc, {4, kAbcDigest}, false},
        {"size one less", abc, {2, kAbcDigest}, false},
        {"same size, other digest", abc, {3, kEmptyDigest}, false},
        {"upper-case digest", abc, {3, upper(kAbcDigest)}, false},
        {"missing file", dir.path() / "none", {0, kEmptyDigest}, false},
        {"a folder", dir.path(), {0, kEmptyDigest}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(file_matches_checksum(c.path, c.checksum), c.matches) << c.what;
}

TEST(FileMatchesChecksumTest, AFifoUnderAContentNameFailsWithoutBlocking) {
    test::TempDir dir;
    const auto fifo = dir.path() / "pipe";
    // A blocking open of a FIFO for reading waits for a writer, and none comes here, so the test
    // would hang instead of failing. The expected pair is again that of an empty file, so reading
    // nothing must not count as a match.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(file_matches_checksum(fifo, {0, kEmptyDigest}));
}

TEST(VerifyMapAssetTest, MainPairOrWindowsCheckoutPairPasses) {
    test::TempDir dir;
    dir.write("m/doc.json", "abc");
    MapAsset asset{"m/doc.json", 3, kAbcDigest, std::nullopt};
    EXPECT_NO_THROW(verify_map_asset(dir.path(), asset));

    // The main pair is wrong in both size and digest, so only the second pair can let the
    // three-byte file pass.
    asset = {"m/doc.json", 5, std::string(64, 'e'), AssetChecksum{3, kAbcDigest}};
    EXPECT_NO_THROW(verify_map_asset(dir.path(), asset));

    // Now neither pair fits: the main one fails on size, the second has the right size but another
    // digest.
    asset.windows_checkout = AssetChecksum{3, kEmptyDigest};
    EXPECT_THROW_MESSAGE(verify_map_asset(dir.path(), asset), std::runtime_error,
                         "Missing or unverified map asset m/doc.json");
    // A file that is absent gives the same message as one that does not match; only the path
    // differs.
    asset = {"m/gone.json", 3, kAbcDigest, std::nullopt};
    EXPECT_THROW_MESSAGE(verify_map_asset(dir.path(), asset), std::runtime_error,
                         "Missing or unverified map asset m/gone.json");
}

TEST(SpawnStateTest, PositionAndYawOnADefaultState) {
    const qz::sim::MovementState state = spawn_state_from_document(test::spawn_document(1.5, -2, 3.25, 0.75));
    // Starts from the type's own defaults, so the fields that the document does not carry are
    // compared with those defaults and not with values repeated here.
    qz::sim::MovementState expected;
    expected.position = {1.5, -2.0, 3.25};
    expected.yaw = 0.75;
    // Exact comparison of doubles works here because the values stay doubles inside the JSON
    // object and do not pass through text.
    EXPECT_EQ(state.position.x, expected.position.x);
    EXPECT_EQ(state.position.y, expected.position.y);
    EXPECT_EQ(state.position.z, expected.position.z);
    EXPECT_EQ(state.yaw, expected.yaw);
    EXPECT_EQ(state.on_ground, expected.on_ground);
    EXPECT_EQ(state.tag_kind, expected.tag_kind);
    EXPECT_EQ(state.rope, expected.rope);
    EXPECT_EQ(state.rope_ticks, expected.rope_ticks);
    EXPECT_EQ(state.pitch, 0.0);
    // Integers are numbers too.
    EXPECT_EQ(spawn_state_from_document(json::parse(
                  R"({"scene":{"doc":{"playerSpawn":{"position":{"x":1,"y":2,"z":3},"yaw":-1}}}})"))
                  .yaw,
              -1.0);
}

TEST(SpawnStateTest, MissingKeysAndWrongTypesRaiseTheLibraryErrors) {
    struct Case {
        const char* pointer;  // member to change
        json value;           // null erases it
        const char* error;
    };
    // Error 403 stands for an absent key, 302 for a value of the wrong type and 304 for at() on
    // something that is not an object. The string "1" shows that text is not converted to a
    // number.
    const std::vector<Case> cases = {
        {"/scene/doc/playerSpawn/position/z", nullptr, "[json.exception.out_of_range.403] key 'z' not found"},
        {"/scene/doc/playerSpawn/yaw", nullptr, "[json.exception.out_of_range.403] key 'yaw' not found"},
        {"/scene/doc/playerSpawn", nullptr, "[json.exception.out_of_range.403] key 'playerSpawn' not found"},
        {"/scene/doc/playerSpawn/position/x", "1", "[json.exception.type_error.302] type must be number, but is string"},
        {"/scene/doc/playerSpawn/yaw", true, "[json.exception.type_error.302] type must be number, but is boolean"},
        {"/scene/doc/playerSpawn/position", json::array({1, 2, 3}),
         "[json.exception.type_error.304] cannot use at() with array"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one case's change does not carry over into the next.
        json document = test::spawn_document(1, 2, 3, 0);
        const json::json_pointer pointer(c.pointer);
        // For "/scene/doc/playerSpawn/yaw" the parent is "/scene/doc/playerSpawn" and the last
        // token is "yaw", which is erased from it. Since null means erase, this table cannot
        // express a member whose value is null.
        if (c.value.is_null()) {
            document[pointer.parent_pointer()].erase(pointer.back());
        } else {
            document[pointer] = c.value;
        }
        EXPECT_EQ(test::error_of([&] { spawn_state_from_document(document); }), c.error) << c.pointer;
    }
}

// Each test gets its own folder and asset list, so it may overwrite files or edit the expected
// pairs freely.
class LoadMapContentTest : public ::testing::Test {
protected:
    test::TempDir dir;
    MapAssets assets;

    void SetUp() override {
        const json member = test::write_map_content(dir.path());
        // The manifest holds just this one map, under the name that the asset paths start with, so
        // the lookup is expected to succeed and its result is dereferenced directly.
        assets = *map_assets(test::manifest_of({{"atrium", member}}), "atrium");
    }
};

TEST_F(LoadMapContentTest, BuildsCollisionSpawnsAndProjectileCollision) {
    const qz::net::MovementMap map = load_map_content(dir.path(), assets, /*can_have_scenes=*/true);
    EXPECT_GT(map.triangle_count(), 0u);
    EXPECT_FALSE(map.ropes.empty());
    EXPECT_FALSE(map.kill_volumes.empty());
    EXPECT_FALSE(map.projectile_bvh.triangles.empty());
    // The spawn arrays hold x, y, z and yaw in that order, so index 2 is z and index 3 is yaw.
    EXPECT_EQ(map.spawns[0].position.x, test::kSpawn0[0]);
    EXPECT_EQ(map.spawns[0].position.z, test::kSpawn0[2]);
    EXPECT_EQ(map.spawns[0].yaw, test::kSpawn0[3]);
    EXPECT_EQ(map.spawns[1].position.x, test::kSpawn1[0]);
    EXPECT_EQ(map.spawns[1].yaw, test::kSpawn1[3]);
    // The walk collision is real: the ground lies below spawn 0.
    const qz::sim::Vec3 above{test::kSpawn0[0], 1.0, test::kSpawn0[2]};
    // The probe starts 1.0 above spawn 0's height of 0.0. A result above 0.9 and up to 1.0
    // therefore places the ground within 0.1 of that height.
    const double floor = map.floor_distance(above, 5.0, 0.7);
    EXPECT_GT(floor, 0.9);
    EXPECT_LE(floor, 1.0);
}

// The flag affects only the projectile collision; the walking triangles must still be there.
TEST_F(LoadMapContentTest, WithoutDuelScenesTheProjectileCollisionStaysEmpty) {
    const qz::net::MovementMap map = load_map_content(dir.path(), assets, /*can_have_scenes=*/false);
    EXPECT_GT(map.triangle_count(), 0u);
    EXPECT_TRUE(map.projectile_bvh.triangles.empty());
    EXPECT_TRUE(map.projectile_bvh.nodes.empty());
}

TEST_F(LoadMapContentTest, AChangedOrMissingFileStopsTheLoad) {
    // One byte changed in place keeps the size: only the digest can tell.
    std::string model = test::file_bytes(dir.path() / "atrium/atrium.glb");
    // Flipping the lowest bit changes the byte whatever its value was.
    model[model.size() / 2] ^= 1;
    dir.write("atrium/atrium.glb", model);
    EXPECT_THROW_MESSAGE(load_map_content(dir.path(), assets, true), std::runtime_error,
                         "Missing or unverified map asset atrium/atrium.glb");
    std::filesystem::remove(dir.path() / "atrium/atrium.glb");
    EXPECT_THROW_MESSAGE(load_map_content(dir.path(), assets, true), std::runtime_error,
                         "Missing or unverified map asset atrium/atrium.glb");
}

TEST_F(LoadMapContentTest, SpawnDocumentsAreVerifiedAndRead) {
    // The new document is valid and could be read, so the error can only come from its bytes no
    // longer fitting the recorded pair.
    dir.write("atrium/atrium.spawn-b.json", test::spawn_document(9, 9, 9, 9).dump(2));
    EXPECT_THROW_MESSAGE(load_map_content(dir.path(), assets, true), std::runtime_error,
                         "Missing or unverified map asset atrium/atrium.spawn-b.json");
    // A verified document without a key fails with the library's error.
    json broken = test::spawn_document(1, 2, 3, 0);
    broken["scene"]["doc"]["playerSpawn"]["position"].erase("z");
    const std::string text = broken.dump();
    dir.write("atrium/atrium.spawn-b.json", text);
    // Size and digest are both brought in line with the broken text; otherwise verification would
    // stop the load before the missing key is reached.
    assets.spawns[1].size = text.size();
    assets.spawns[1].sha256 = test::sha256_hex(text);
    EXPECT_EQ(test::error_of([&] { load_map_content(dir.path(), assets, true); }),
              "[json.exception.out_of_range.403] key 'z' not found");
}

TEST_F(LoadMapContentTest, ASpawnDocumentMatchingOnlyItsWindowsCheckoutPairLoads) {
    const std::string crlf = "{\r\n\"scene\": {\"doc\": {\"playerSpawn\": {\"position\": {\"x\": 5, \"y\": 0, \"z\": 5}, "
                             "\"yaw\": 1}}}\r\n}\r\n";
    dir.write("atrium/atrium.spawn-a.json", crlf);
    // The main pair still describes the document that the fixture wrote, so only this one fits.
    // The file's x of 5 and yaw of 1 differ from spawn 0's 3.0 and 0.5, which proves that the new
    // file was read. JSON counts CR as whitespace, so the line ends do not disturb parsing.
    assets.spawns[0].windows_checkout = AssetChecksum{crlf.size(), test::sha256_hex(crlf)};
    const qz::net::MovementMap map = load_map_content(dir.path(), assets, false);
    EXPECT_EQ(map.spawns[0].position.x, 5.0);
    EXPECT_EQ(map.spawns[0].yaw, 1.0);
}

TEST_F(LoadMapContentTest, TerrainIsVerifiedBeforeTheSpawnDocuments) {
    // With both files gone, the name in the message tells which one was checked first.
    std::filesystem::remove(dir.path() / "atrium/atrium.spawn-a.json");
    std::filesystem::remove(dir.path() / "atrium/atrium.surfaces.json");
    EXPECT_THROW_MESSAGE(load_map_content(dir.path(), assets, true), std::runtime_error,
                         "Missing or unverified map asset atrium/atrium.surfaces.json");
}

// The committed sample content, through the built-in manifest (no maps are
// listed until the folder holds some).
TEST(SampleMapsTest, EveryManifestMapVerifiesAndLoads) {
    const std::filesystem::path root = std::filesystem::path(QZ_SOURCE_DIR) / "assets-local/server-maps";
    // With an empty "maps" object the body does not run and the test passes; at() throws if the
    // member itself is absent.
    for (const auto& [name, member] : content_manifest().at("maps").items()) {
        const auto assets = map_assets(name);
        // Stops the test at once, because the value is dereferenced just below.
        ASSERT_TRUE(assets.has_value()) << name;
        const qz::net::MovementMap map = load_map_content(root, *assets, /*can_have_scenes=*/true);
        EXPECT_GT(map.triangle_count(), 0u) << name;
        EXPECT_FALSE(map.projectile_bvh.triangles.empty()) << name;
    }
}

}  // namespace
}  // namespace qz::server
