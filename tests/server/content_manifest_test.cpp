/*
 * Covers both ends of the content manifest: the readers that turn its JSON into asset lists, and
 * the CMake script that writes it from a content folder. Hand-made manifests show the order,
 * errors and path rules of the readers. The built-in manifest is then compared with the committed
 * folder in both directions, listed files against disk and disk against the list. Last, the script
 * runs on folders in a temporary directory and its JSON output goes back through the same readers,
 * so a change of format has to be made on both sides.
 */
#include "server/content_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/map_content.h"
#include "tests/server/map_fixture.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using nlohmann::json;

const std::filesystem::path kContentFolder = std::filesystem::path(QZ_SOURCE_DIR) / "assets-local/server-maps";

// Gives a well-formed entry by default; 64 letters is the length of a SHA-256 in hex.
json entry(const std::string& path, json size = 10, const std::string& sha = std::string(64, 'a')) {
    return {{"path", path}, {"size", size}, {"sha256", sha}};
}

// nlohmann::json turns a braced list of name and value pairs into an object and other lists into
// an array, so the two entries under each key form an array.
json map_member() {
    return {{"terrain", {entry("m/m.collision.json"), entry("m/m.glb", 20)}},
            {"spawns", {entry("m/s0.json"), entry("m/s1.json")}}};
}

TEST(ContentManifestTest, MapAssetsReadsTerrainAndSpawnsInManifestOrder) {
    json member = map_member();
    // Just the second spawn gets a windowsCheckout, so the test sees both a filled and an empty
    // optional.
    member["spawns"][1]["windowsCheckout"] = {{"size", 12}, {"sha256", std::string(64, 'b')}};
    const auto assets = map_assets(test::manifest_of({{"m", member}}), "m");
    ASSERT_TRUE(assets.has_value());
    ASSERT_EQ(assets->terrain.size(), 2u);
    EXPECT_EQ(assets->terrain[0].path, "m/m.collision.json");
    EXPECT_EQ(assets->terrain[1].path, "m/m.glb");
    EXPECT_EQ(assets->terrain[1].size, 20u);
    EXPECT_EQ(assets->terrain[1].sha256, std::string(64, 'a'));
    EXPECT_EQ(assets->spawns[0].path, "m/s0.json");
    EXPECT_FALSE(assets->spawns[0].windows_checkout.has_value());
    ASSERT_TRUE(assets->spawns[1].windows_checkout.has_value());
    EXPECT_EQ(assets->spawns[1].windows_checkout->size, 12u);
    EXPECT_EQ(assets->spawns[1].windows_checkout->sha256, std::string(64, 'b'));
}

TEST(ContentManifestTest, UnlistedMapGivesNone) {
    // A map that is not listed is no error: the caller gets an empty optional. The call without a
    // manifest reads the built-in one.
    EXPECT_FALSE(map_assets(test::manifest_of({{"m", map_member()}}), "other").has_value());
    EXPECT_FALSE(map_assets(test::manifest_of(json::object()), "m").has_value());
    EXPECT_FALSE(map_assets("no-such-map").has_value());
}

TEST(ContentManifestTest, BrokenMapMembersRaise) {
    // Unlike an unlisted map, a listed one with a missing member is an error, and its text is the
    // JSON library's own.
    json no_terrain = map_member();
    no_terrain.erase("terrain");
    EXPECT_EQ(test::error_of([&] { map_assets(test::manifest_of({{"m", no_terrain}}), "m"); }),
              "[json.exception.out_of_range.403] key 'terrain' not found");
    json no_spawns = map_member();
    no_spawns.erase("spawns");
    EXPECT_EQ(test::error_of([&] { map_assets(test::manifest_of({{"m", no_spawns}}), "m"); }),
              "[json.exception.out_of_range.403] key 'spawns' not found");
    // One below and one above the required two spawn documents.
    for (const std::size_t count : {1u, 3u}) {
        json member = map_member();
        member["spawns"] = json::array();
        for (std::size_t i = 0; i < count; ++i) member["spawns"].push_back(entry("m/s.json"));
        EXPECT_EQ(test::error_of([&] { map_assets(test::manifest_of({{"m", member}}), "m"); }),
                  "Content manifest needs two spawn documents for m")
            << count;
    }
    // The commit must be a JSON string; a number is not converted.
    EXPECT_EQ(test::error_of([] { manifest_commit(json{{"commit", 5}, {"maps", json::object()}}); }),
              "[json.exception.type_error.302] type must be string, but is number");
}

TEST(ContentManifestTest, AssetSizeTakesAnyNumberAndRefusesOtherTypes) {
    struct Case {
        json size;
        std::uint64_t expected;
    };
    // Fractions are cut off, 7.9 giving 7, and a value beyond 64 bits such as 1e30 becomes
    // UINT64_MAX. A plain cast of such a double would be undefined behaviour, so the limit has to
    // be applied before converting.
    for (const Case& c : std::vector<Case>{{json(7), 7}, {json(7.9), 7}, {json(0.0), 0}, {json(1e30), UINT64_MAX}}) {
        EXPECT_EQ(read_asset_checksum({{"size", c.size}, {"sha256", "x"}}).size, c.expected) << c.size.dump();
    }
    EXPECT_EQ(test::error_of([] { read_asset_checksum({{"size", "7"}, {"sha256", "x"}}); }),
              "[json.exception.type_error.302] type must be number, but is string");
    EXPECT_EQ(test::error_of([] { read_asset_checksum({{"size", true}, {"sha256", "x"}}); }),
              "[json.exception.type_error.302] type must be number, but is boolean");
    EXPECT_EQ(test::error_of([] { read_asset_checksum({{"sha256", "x"}}); }),
              "[json.exception.out_of_range.403] key 'size' not found");
}

TEST(ContentManifestTest, AssetPathsMustStayInsideTheCollisionFolder) {
    // Refused are an absolute path, a part that is empty or made of one or two dots, a trailing
    // slash and an empty path. The third one shows that a step up after a good folder name counts
    // too.
    for (const std::string path : {"/etc/passwd", "../outside.glb", "m/../../outside.glb", "m/./m.glb", "m//m.glb",
                                   "m/", ""}) {
        EXPECT_EQ(test::error_of([&] { read_map_asset(entry(path)); }), "Invalid content path " + path);
    }
    // Dots inside a name are fine: ..m is an ordinary folder name, not a step up.
    for (const std::string path : {"m.glb", "m/m.glb", "a/b/c.json", "..m/m..glb"}) {
        EXPECT_EQ(read_map_asset(entry(path)).path, path);
    }
}

TEST(ContentManifestTest, DefaultMapNamesAndPlayableMaps) {
    const std::vector<std::string> defaults(default_map_names().begin(), default_map_names().end());
    EXPECT_EQ(defaults, (std::vector<std::string>{"atrium", "bonsai", "triad", "plummet", "jam", "infinity", "rook",
                                                  "duality", "juliett", "pitt", "port", "aimrush1", "aimrush2",
                                                  "fastreflex", "canyon"}));
    // Default order, not the manifest's name order; maps outside the defaults never play.
    const json manifest =
        test::manifest_of({{"rook", map_member()}, {"bonsai", map_member()}, {"zeta", map_member()}, {"jam", map_member()}});
    EXPECT_EQ(playable_maps(manifest), (std::vector<std::string>{"bonsai", "jam", "rook"}));
    EXPECT_TRUE(playable_maps(test::manifest_of(json::object())).empty());
}

// The built-in manifest is generated from the committed content folder at
// build time: it must describe that folder exactly. A content file changed
// after the build (or a generator fault) fails here.
TEST(BuiltinContentManifestTest, CommitIsFortyLowerCaseHexDigits) {
    const std::string commit = manifest_commit();
    EXPECT_EQ(commit.size(), 40u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
}

TEST(BuiltinContentManifestTest, EveryListedFileMatchesTheCommittedContent) {
    for (const auto& [map, member] : content_manifest().at("maps").items()) {
        const auto assets = map_assets(map);
        ASSERT_TRUE(assets.has_value()) << map;
        // Two files are needed before the next lines index into terrain: the collision sidecar
        // comes first, the model second. Further terrain files may follow.
        ASSERT_GE(assets->terrain.size(), 2u) << map;
        EXPECT_EQ(assets->terrain[0].path.filename(), map + ".collision.json");
        EXPECT_EQ(assets->terrain[1].path.filename(), map + ".glb");
        for (const MapAsset& asset : assets->terrain) EXPECT_NO_THROW(verify_map_asset(kContentFolder, asset));
        for (const MapAsset& asset : assets->spawns) EXPECT_NO_THROW(verify_map_asset(kContentFolder, asset));
    }
}

TEST(BuiltinContentManifestTest, EveryCommittedMapIsListed) {
    std::set<std::string> sidecars;
    std::error_code missing;
    // The error code form leaves the set empty when the folder is missing, which equals a manifest
    // without maps.
    for (std::filesystem::recursive_directory_iterator it(kContentFolder, missing), end; !missing && it != end;
         ++it) {
        const std::string name = it->path().filename().string();
        const std::string suffix = ".collision.json";
        // The size test shuts out a file named just .collision.json, which would yield an empty
        // map name; atrium.collision.json yields atrium.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            sidecars.insert(name.substr(0, name.size() - suffix.size()));
        }
    }
    std::set<std::string> listed;
    for (const auto& [map, member] : content_manifest().at("maps").items()) listed.insert(map);
    // Fails on a map on disk that is not listed as well as on a listed one without a sidecar.
    EXPECT_EQ(listed, sidecars);
}

TEST(BuiltinContentManifestTest, PlayableMapsAreTheListedDefaultNames) {
    std::vector<std::string> expected;
    // Walking the default names sets the expected order; a default map absent from the manifest is
    // left out.
    for (const std::string_view name : default_map_names()) {
        if (content_manifest().at("maps").contains(name)) expected.emplace_back(name);
    }
    EXPECT_EQ(playable_maps(), expected);
    for (const std::string& map : playable_maps()) EXPECT_TRUE(map_assets(map).has_value()) << map;
}

// The build step itself (cmake/generate_content_manifest.cmake), run on
// content folders made here.
class ManifestGeneratorTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path content() const { return dir.path() / "content"; }

    // Runs the generator; returns its exit status and leaves the manifest in `generated`.
    int generate() {
        // cmake -P runs the script without configuring a project, and the -D definitions must
        // stand before -P to be visible to it. The commit has to agree with the one in
        // test::manifest_of, since the tests compare whole manifests.
        const std::vector<std::string> arguments = {
            "-DCONTENT_DIR=" + content().string(),
            "-DCOMMIT=0123456789abcdef0123456789abcdef01234567",
            "-DDOWNLOAD_BASE=https://content.example.invalid/maps/",
            "-DOUTPUT=" + (dir.path() / "manifest.cpp").string(),
            "-DJSON_OUTPUT=" + (dir.path() / "manifest.json").string(),
            "-P",
            std::string(QZ_SOURCE_DIR) + "/cmake/generate_content_manifest.cmake"};
        const int status = platform::run_process(QZ_CMAKE_COMMAND, "cmake", arguments,
                                                 platform::environment_without({}));
        // Read only on success; after a failure generated keeps what an earlier run left.
        if (status == 0) generated = read_json(dir.path() / "manifest.json");
        return status;
    }

    static json read_json(const std::filesystem::path& path) { return json::parse(test::file_bytes(path)); }

    void write(const std::string& relative, const std::string& bytes) const { dir.write("content/" + relative, bytes); }
    void write_spawn(const std::string& relative) const { write(relative, test::spawn_document(1, 2, 3, 0).dump()); }

    json generated;
};

TEST_F(ManifestGeneratorTest, MissingOrEmptyFolderGivesAManifestWithoutMaps) {
    // The content folder has not been made yet, and that is not an error.
    ASSERT_EQ(generate(), 0);
    EXPECT_EQ(generated, test::manifest_of(json::object()));
    std::filesystem::create_directories(content());
    ASSERT_EQ(generate(), 0);
    EXPECT_EQ(generated, test::manifest_of(json::object()));
    // The comparisons above cover the JSON output; the download base is looked for in the C++
    // output.
    EXPECT_NE(test::file_bytes(dir.path() / "manifest.cpp").find("https://content.example.invalid/maps/"),
              std::string::npos);
}

TEST_F(ManifestGeneratorTest, ListsEveryFileOfAGeneratedMapWithItsSizeAndDigest) {
    test::TestMapOptions options;
    options.name = "bonsai";
    // write_map_content writes the files and returns the manifest member that describes them,
    // which is what the generator must produce.
    const json expected = test::write_map_content(content(), options);
    test::TestMapOptions plain;
    // A second map without ropes and surfaces shows that the generator does not insist on them.
    // Its name is left at the default, atrium.
    plain.ropes = false;
    plain.surfaces = false;
    const json expected_atrium = test::write_map_content(content(), plain);
    ASSERT_EQ(generate(), 0);
    EXPECT_EQ(generated, test::manifest_of({{"atrium", expected_atrium}, {"bonsai", expected}}));
    // The readers take what the generator writes, and the files verify.
    const auto assets = map_assets(generated, "bonsai");
    ASSERT_TRUE(assets.has_value());
    // More than the sidecar and the model: a map's extra files count as terrain and are verified
    // too.
    EXPECT_EQ(assets->terrain.size(), 4u);
    for (const MapAsset& asset : assets->terrain) EXPECT_NO_THROW(verify_map_asset(content(), asset));
    for (const MapAsset& asset : assets->spawns) EXPECT_NO_THROW(verify_map_asset(content(), asset));
    EXPECT_EQ(playable_maps(generated), (std::vector<std::string>{"atrium", "bonsai"}));
}

TEST_F(ManifestGeneratorTest, SpawnDocumentsGoToTheNearestMapFolderOrTheMapTheyAreNamedAfter) {
    // bonsai.spawn-0.json begins with bon as well, and both maps share one folder, so neither the
    // folder nor a simple prefix match can decide; the file must go to bonsai.
    for (const std::string map : {"bon", "bonsai"}) {
        write("flat/" + map + ".collision.json", "{}");
        write("flat/" + map + ".glb", "model");
        write_spawn("flat/" + map + ".spawn-0.json");
        write_spawn("flat/" + map + "_1.json");
    }
    write("deep/atrium.collision.json", "{}");
    write("deep/atrium.glb", "model");
    // No map lies in deep/spawns, so the nearest one is found a folder higher. The files are
    // written in reverse order and must still be listed as aa, zz.
    write_spawn("deep/spawns/zz.json");
    write_spawn("deep/spawns/aa.json");
    write("deep/notes.json", R"({"scene": {"doc": {}}})");  // no playerSpawn: not a spawn document
    write("README.md", "about the maps");
    ASSERT_EQ(generate(), 0);
    const auto paths = [&](const std::string& map, const char* key) {
        std::vector<std::string> out;
        for (const json& e : generated.at("maps").at(map).at(key)) out.push_back(e.at("path"));
        return out;
    };
    EXPECT_EQ(paths("bon", "spawns"), (std::vector<std::string>{"flat/bon.spawn-0.json", "flat/bon_1.json"}));
    EXPECT_EQ(paths("bonsai", "spawns"), (std::vector<std::string>{"flat/bonsai.spawn-0.json", "flat/bonsai_1.json"}));
    EXPECT_EQ(paths("atrium", "spawns"), (std::vector<std::string>{"deep/spawns/aa.json", "deep/spawns/zz.json"}));
    EXPECT_EQ(paths("atrium", "terrain"), (std::vector<std::string>{"deep/atrium.collision.json", "deep/atrium.glb"}));
    // bon, bonsai and atrium; the README and the notes add no map.
    EXPECT_EQ(generated.at("maps").size(), 3u);
}

TEST_F(ManifestGeneratorTest, ContentFaultsStopTheBuild) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // spawn documents have an empty text
    };
    // A map needs a model and exactly two spawn documents. In the orphan case m already has its
    // two and c.json lies above its folder; in the bad path case the fault is the space in the
    // name.
    const std::vector<Case> cases = {
        {"no model", {{"m.collision.json", "{}"}, {"a.json", ""}, {"b.json", ""}}},
        {"one spawn", {{"m.collision.json", "{}"}, {"m.glb", "x"}, {"a.json", ""}}},
        {"three spawns", {{"m.collision.json", "{}"}, {"m.glb", "x"}, {"a.json", ""}, {"b.json", ""}, {"c.json", ""}}},
        {"orphan spawn", {{"m/m.collision.json", "{}"}, {"m/m.glb", "x"}, {"m/a.json", ""}, {"m/b.json", ""}, {"c.json", ""}}},
        {"bad path", {{"m.collision.json", "{}"}, {"m.glb", "x"}, {"a.json", ""}, {"b b.json", ""}}},
        {"same map twice", {{"x/m.collision.json", "{}"}, {"x/m.glb", "x"}, {"y/m.collision.json", "{}"}, {"y/m.glb", "x"}}},
    };
    for (const Case& c : cases) {
        // Files of the case before would otherwise mix with this one and change its outcome.
        std::filesystem::remove_all(content());
        for (const auto& [path, text] : c.files) {
            if (text.empty()) {
                write_spawn(path);
            } else {
                write(path, text);
            }
        }
        EXPECT_NE(generate(), 0) << c.what;
    }
    // The accepted twin of the first cases: model and two spawns.
    std::filesystem::remove_all(content());
    // That this layout passes shows the sidecar, model and spawn texts used above are acceptable
    // in themselves.
    write("m.collision.json", "{}");
    write("m.glb", "x");
    write_spawn("a.json");
    write_spawn("b.json");
    EXPECT_EQ(generate(), 0);
}

}  // namespace
}  // namespace qz::server
