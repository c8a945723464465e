/*
 * Checks what load_collision_glb keeps, drops and refuses, by building small GLB models in memory
 * and loading them from a temporary folder. The fixture writes the model and its sidecar side by
 * side, and tests place further sidecars in the same folder between loads. Many models hold one
 * triangle per named node, raised to a height equal to the node's index, so the surviving heights
 * tell which names were filtered out. The last suite sends a generated model through an external
 * packer and compares triangle count and extents with the source.
 */
#include "sim/collision/collision_glb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tools/mapgen/glb_builder.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using mapgen::GlbBuilder;
using mapgen::GlbCompression;

// Flat at y = 0, so a node's y translation alone decides the height of its triangle.
const std::vector<float> triangle = {0, 0, 0, 1, 0, 0, 0, 0, 1};

// One map's content in a temporary folder: "<stem>.collision.json" and its model.
class CollisionGlbTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Tests edit this before calling load(). The fixture is built anew for each test, so an edit
    // lasts only for the rest of that test.
    json sidecar = {{"map", "canyon"}};

    std::filesystem::path sidecar_path() const { return dir.path() / "canyon.collision.json"; }
    std::filesystem::path model_path() const { return dir.path() / "canyon.glb"; }

    // Both files are written again on each call, while other sidecars a test has put in the folder
    // stay and apply to later loads too. The loader gets the sidecar as a parsed object besides
    // its path.
    CollisionGlb load(const GlbBuilder& builder, bool decor = false) {
        dir.write("canyon.glb", builder.build());
        dir.write("canyon.collision.json", sidecar.dump());
        return load_collision_glb(sidecar_path(), sidecar, decor);
    }

    // One single-triangle node per name, in this order.
    static GlbBuilder nodes_named(const std::vector<std::string>& names) {
        GlbBuilder builder;
        const auto mesh = builder.add_triangle_mesh("M", triangle, {});
        std::vector<std::size_t> roots;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The index doubles as the height: the third name's triangle lies at y = 2, which is
            // how kept_heights() identifies it.
            roots.push_back(builder.add_node(
                {{"name", names[i]}, {"mesh", mesh}, {"translation", {0, static_cast<double>(i), 0}}}));
        }
        builder.set_scene(roots);
        return builder;
    }

    // The heights (y of the first corner) of the triangles that were kept.
    static std::vector<float> kept_heights(const CollisionGlb& glb) {
        // Small whole numbers are exact in a float, so callers may compare the list with ==.
        std::vector<float> heights;
        for (const auto& t : glb.triangles) heights.push_back(t.a.y);
        return heights;
    }
};

TEST_F(CollisionGlbTest, SidecarNameMustEndInCollisionJson) {
    // One name lacks the suffix, one differs in case, one has no leading dot and one goes on after
    // it. The folder does end in the suffix, so a test of the whole path's text would not be
    // enough to tell them apart from a sidecar.
    for (const char* name : {"canyon.json", "canyon.Collision.json", "collision.json", "canyon.collision.json.bak"}) {
        EXPECT_THROW_MESSAGE(load_collision_glb(dir.path() / "x.collision.json" / name, sidecar, false),
                             std::invalid_argument, "Expected a .collision.json sidecar");
    }
    // A bare suffix is a sidecar with an empty stem; the folder part plays no role.
    EXPECT_THROW_MESSAGE(load_collision_glb(dir.path() / "a.json" / ".collision.json", sidecar, false),
                         std::runtime_error, "Cannot open collision GLB " + (dir.path() / "a.json" / ".glb").string());
}

// The folder is empty here, so the JSON errors can only come from the object passed in. The last
// call has a sound object and gets as far as the missing model, which fixes the order of the two
// steps.
TEST_F(CollisionGlbTest, MapIsReadBeforeTheModelIsOpened) {
    EXPECT_THROW(load_collision_glb(sidecar_path(), json::object(), false), json::out_of_range);
    EXPECT_THROW(load_collision_glb(sidecar_path(), {{"map", 7}}, false), json::type_error);
    EXPECT_THROW(load_collision_glb(sidecar_path(), {{"map", "canyon"}, {"noCollision", "x"}}, false), json::type_error);
    EXPECT_THROW_MESSAGE(load_collision_glb(sidecar_path(), sidecar, false), std::runtime_error,
                         "Cannot open collision GLB " + model_path().string());
}

TEST_F(CollisionGlbTest, LoadsWorldTrianglesOfPlainAndCompressedModels) {
    for (const auto compression : {GlbCompression::none, GlbCompression::meshopt}) {
        const auto grid = mapgen::make_grid_mesh(4, 3, 0.5f, 1.0f);
        GlbBuilder builder;
        const auto mesh = builder.add_triangle_mesh("Grid", grid.positions, grid.indices, compression);
        builder.set_scene({builder.add_node({{"name", "Floor"}, {"mesh", mesh}, {"translation", {10, 0, 0}}})});
        const CollisionGlb glb = load(builder);
        // 4 by 3 cells of two triangles each make 24. A size mismatch stops the test before the
        // corners are looked at.
        ASSERT_EQ(glb.triangles.size(), 24u);
        EXPECT_EQ(glb.surface_ids.size(), 24u);
        // One flag per triangle, all zero because the decor rules are off.
        EXPECT_EQ(glb.ignore_pawn, std::vector<std::uint8_t>(24, 0));
        EXPECT_TRUE(glb.walk_classes.empty());
        for (const auto& t : glb.triangles) {
            EXPECT_EQ(t.a.y, 1.0f);
            // Four cells of 0.5 span x from 0 to 2, and the node's translation moves that to 10 to
            // 12.
            EXPECT_GE(t.a.x, 10.0f);
            EXPECT_LE(t.a.x, 12.0f);
        }
    }
}

TEST_F(CollisionGlbTest, NoCollisionNamesOfTheSidecarAndOfRook) {
    std::vector<std::string> names = {"Ground_GrassClump_01__c2208#a", "Ground_GrassClump_01__c5820#a",
                                      "Ground_GrassClump_02__c5899#a", "Ground_GrassClump_03__c5913#a",
                                      "Ground_GrassClump_01__c5821#a", "Ground_GrassClump_03__c5889#a",
                                      "Ground_GrassClump_02__c5895#a", "Listed#b",
                                      "Ground_GrassClump_01__c2208"};
    // The entry matches "Listed#b", so the part from '#' on does not count in the comparison.
    sidecar["noCollision"] = {"Listed"};
    const auto other = load(nodes_named(names));
    // On a map other than rook only index 7, the listed name, goes; the grass clumps all stay.
    EXPECT_EQ(kept_heights(other), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 8}));
    sidecar["map"] = "rook";
    const auto rook = load(nodes_named(names));
    // On rook indices 0 to 3 go as well. Index 8 has the same text as index 0 up to the '#', yet
    // stays because it has no '#' part.
    EXPECT_EQ(kept_heights(rook), (std::vector<float>{4, 5, 6, 8}));
}

TEST_F(CollisionGlbTest, RookAddsExactlyFiftyNineNames) {
    std::vector<std::string> names;
    for (int k = 1; k <= 4; ++k) {
        // The two ranges hold 201 and 121 numbers, so four kinds give 4 * 322 = 1288 candidate
        // names around the ones that are dropped.
        for (int n = 2200; n <= 2400; ++n) names.push_back("Ground_GrassClump_0" + std::to_string(k) + "__c" + std::to_string(n) + "#g");
        for (int n = 5800; n <= 5920; ++n) names.push_back("Ground_GrassClump_0" + std::to_string(k) + "__c" + std::to_string(n) + "#g");
    }
    sidecar["map"] = "rook";
    const auto glb = load(nodes_named(names));
    // Each name owns one triangle, so the shortfall in triangles is the number of names dropped.
    EXPECT_EQ(names.size() - glb.triangles.size(), 59u);
}

TEST_F(CollisionGlbTest, CableNamesComeFromTheRopesSidecar) {
    const auto builder = nodes_named({"Wire_0#r", "Rope#q", "Other#p"});
    EXPECT_EQ(load(builder).triangles.size(), 3u);  // no ropes sidecar
    // An entry without "cable" and one with an empty name are passed over without an error;
    // "Wire_0" removes the node at height 0.
    dir.write("canyon.ropes.json", R"({"ropes": [{"cable": "Wire_0"}, {}, {"cable": ""}]})");
    EXPECT_EQ(kept_heights(load(builder)), (std::vector<float>{1, 2}));
    // Unlike a broken surfaces sidecar, a malformed ropes sidecar fails the load: here the "ropes"
    // key is missing, then an entry is not an object, then the text is cut short.
    dir.write("canyon.ropes.json", R"({"cables": []})");
    EXPECT_THROW(load(builder), json::out_of_range);
    dir.write("canyon.ropes.json", R"({"ropes": [5]})");
    EXPECT_THROW(load(builder), json::type_error);
    dir.write("canyon.ropes.json", R"({"ropes": )");
    EXPECT_THROW(load(builder), json::parse_error);
}

TEST_F(CollisionGlbTest, NullBoundsLoadThroughTheRepackAndSkipTheirPrimitives) {
    GlbBuilder builder = nodes_named({"A", "B"});
    const auto positions = builder.add_positions(triangle);
    // The positions themselves are sound; only the declared maximum holds a null.
    builder.document()["accessors"][positions]["max"] = {1, nullptr, 1};
    const auto mesh = builder.add_mesh({{"name", "Null"}, {"primitives", {{{"attributes", {{"POSITION", positions}}}}}}});
    // nodes_named() has already set the scene, so the extra node is appended to its root list
    // directly.
    builder.document()["scenes"][0]["nodes"].push_back(builder.add_node({{"name", "C"}, {"mesh", mesh}}));
    const auto glb = load(builder);
    // C contributes nothing, while the nodes beside it load as usual.
    EXPECT_EQ(kept_heights(glb), (std::vector<float>{0, 1}));
}

// `glb` with the JSON text "\"DEEP\"" replaced by `levels` nested arrays.
std::string with_deep_arrays(const std::string& glb, std::size_t levels) {
    // A GLB starts with a 12-byte header, then the JSON chunk's 4-byte length and 4-byte type, so
    // the text begins at byte 20.
    std::uint32_t json_length = 0;
    std::memcpy(&json_length, glb.data() + 12, 4);
    std::string text = glb.substr(20, json_length);
    const std::size_t at = text.find("\"DEEP\"");
    // Six characters are replaced, the quotes included. Working on the text means that no json
    // value of this depth is ever built or written out here.
    text.replace(at, 6, std::string(levels, '[') + std::string(levels, ']'));
    // Chunks are padded to a multiple of four, JSON with spaces: 21 characters become 24.
    text.resize((text.size() + 3) / 4 * 4, ' ');
    // Skips the JSON text and the 8-byte header of the binary chunk behind it; make_glb() writes
    // fresh headers for both.
    const std::string bin = glb.substr(20 + json_length + 8);
    return mapgen::make_glb(text, mapgen::as_bytes(bin));
}

// Null bounds send the model through the re-pack, which writes the document
// back: a document nested a few hundred thousand levels deep once overflowed
// the stack there and took the process down.
TEST_F(CollisionGlbTest, DeeplyNestedDocumentsFailTheLoadClearly) {
    GlbBuilder builder = nodes_named({"A"});
    // A null in the only mesh's bounds both forces the re-pack and makes the primitive be skipped,
    // hence the expected count of 0 below.
    builder.document()["accessors"][0]["min"] = {nullptr, 0, 0};
    builder.document()["extras"] = "DEEP";
    dir.write("canyon.collision.json", sidecar.dump());
    dir.write("canyon.glb", with_deep_arrays(builder.build(), 200));
    EXPECT_EQ(load_collision_glb(sidecar_path(), sidecar, false).triangles.size(), 0u);
    // 256 arrays inside the root object make 257 levels, just past the limit; the larger count is
    // of the size that exhausts a stack when walked recursively.
    for (const std::size_t levels : {256u, 300000u}) {
        dir.write("canyon.glb", with_deep_arrays(builder.build(), levels));
        EXPECT_THROW_MESSAGE(load_collision_glb(sidecar_path(), sidecar, false), std::runtime_error,
                             model_path().string() + ": the GLB JSON chunk nests deeper than 256 levels");
    }
}

// A model of a few hundred bytes whose nodes each list the next twice: 2^15
// coincident instances would need 2^29 overlap tests to stack.
TEST_F(CollisionGlbTest, CoincidentInstancesBeyondTheStackingCapFailTheLoad) {
    const auto doubling = [](int levels) {
        GlbBuilder builder;
        const auto mesh = builder.add_triangle_mesh("M", triangle, {});
        std::size_t top = builder.add_node({{"name", "Leaf"}, {"mesh", mesh}});
        // Each level doubles the instances but adds a single node, so 10 levels give 1024
        // triangles from 11 nodes.
        for (int level = 0; level < levels; ++level) top = builder.add_node({{"children", {top, top}}});
        builder.set_scene({top});
        return builder;
    };
    // About 2^10 * 2^10 / 2 = 2^19 pair tests, far below the cap of 2^28; 15 levels exceed it
    // twofold.
    EXPECT_EQ(load(doubling(10)).triangles.size(), 1024u);
    EXPECT_THROW_MESSAGE(load(doubling(15)), std::runtime_error,
                         "Collision GLB coplanar stacking needs more than 268435456 overlap tests");
}

// The GLB fuzz target's seeds (tools/glb_fuzz_seeds.cpp) must stay models the
// load takes, or the fuzzer starts from inputs it refuses at once.
TEST_F(CollisionGlbTest, FuzzSeedsAreModelsTheLoadTakes) {
    const std::filesystem::path seeds = std::filesystem::path(QZ_SOURCE_DIR) / "fuzz" / "seeds" / "glb_reader";
    ASSERT_TRUE(std::filesystem::is_directory(seeds));
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Must stop the test on an empty file, as the next check reads the first byte.
        ASSERT_FALSE(seed.empty()) << entry.path();
        EXPECT_EQ(seed[0], '\0') << entry.path() << ": mode 0, a whole GLB";
        EXPECT_LE(seed.size(), 65536u) << entry.path();
        // The first byte is the fuzz target's mode, not part of the model.
        dir.write("canyon.glb", seed.substr(1));
        dir.write("canyon.collision.json", sidecar.dump());
        EXPECT_GT(load_collision_glb(sidecar_path(), sidecar, false).triangles.size(), 12u) << entry.path();
        ++count;
    }
    // Without this a folder emptied of its seeds would pass, since the loop would check nothing.
    EXPECT_GE(count, 8u);
}

TEST_F(CollisionGlbTest, ReaderFailuresCarryTheModelPath) {
    GlbBuilder builder = nodes_named({"A"});
    // glTF obliges a reader to refuse a document that requires an extension it does not support.
    builder.document()["extensionsRequired"] = {"KHR_draco_mesh_compression"};
    EXPECT_THROW_MESSAGE(load(builder), std::runtime_error,
                         model_path().string() + ": the glTF document requires an unsupported extension");
    // The re-packed copy is refused as well.
    builder.document()["accessors"][0]["min"] = {nullptr, 0, 0};
    EXPECT_THROW_MESSAGE(load(builder), std::runtime_error,
                         model_path().string() + ": the glTF document requires an unsupported extension");
    // Not even a container, so this fails before there is a document to look at.
    dir.write("canyon.glb", "not a model");
    EXPECT_THROW_MESSAGE(load_collision_glb(sidecar_path(), sidecar, false), std::runtime_error,
                         model_path().string() + ": the file is not a valid GLB container");
}

TEST_F(CollisionGlbTest, DecorRulesOfTheMapWhenSwitchedOn) {
    // Keeps a value inherited from the environment out of the load.
    unsetenv("QUOREL_DECOR_COLLISION_FILE");
    sidecar["map"] = "atrium";
    const auto builder = nodes_named({"ARamp_0_FramePostB__c3#k", "ACUnit_0_A__c1#k", "Plain#k"});
    const auto off = load(builder, false);
    EXPECT_EQ(off.triangles.size(), 3u);
    EXPECT_EQ(off.ignore_pawn, (std::vector<std::uint8_t>{0, 0, 0}));
    const auto on = load(builder, true);
    EXPECT_EQ(kept_heights(on), (std::vector<float>{1, 2}));
    // The flags are filtered along with the triangles: the first node is gone, so entry 0 now
    // belongs to the one at height 1.
    EXPECT_EQ(on.ignore_pawn, (std::vector<std::uint8_t>{1, 0}));
    sidecar["map"] = "canyon";  // a map without an entry has no decor rules
    EXPECT_EQ(load(builder, true).triangles.size(), 3u);
}

// Runs encoding "tris" triangles as one run per class.
json walk_table(std::size_t tris, const std::vector<std::uint8_t>& classes) {
    // Each class becomes two bytes, a run length of 1 and the class, and the bytes are then
    // written as base64 without '=' padding. Classes {4, 5, 6} give the bytes 1 4 1 5 1 6 and the
    // text "AQQBBQEG". `tris` is stored as given, so a caller can make it disagree with the model.
    std::string bytes;
    for (const std::uint8_t c : classes) {
        bytes.push_back(1);
        bytes.push_back(static_cast<char>(c));
    }
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : bytes) {
        // The cast keeps a byte of 128 or more from being sign-extended over the bits already
        // gathered. Old bits fall off the top harmlessly, as at most 13 are still needed.
        accumulator = (accumulator << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text.push_back(alphabet[(accumulator >> bits) & 63]);
        }
    }
    // Left-over bits are moved to the top of a last character: four bytes are 32 bits, so five
    // characters take 30 and the last 2 are shifted up by 4.
    if (bits > 0) text.push_back(alphabet[(accumulator << (6 - bits)) & 63]);
    return {{"tris", tris}, {"runs", text}};
}

TEST_F(CollisionGlbTest, SurfacesSidecarGivesWalkClassesFilteredWithTheTriangles) {
    unsetenv("QUOREL_DECOR_COLLISION_FILE");
    sidecar["map"] = "atrium";
    const auto builder = nodes_named({"A#1", "ARamp_0_FramePostB__c3#k", "C#1"});
    json surfaces = {{"v", 1}, {"map", "atrium"}, {"projectile", json::array()}, {"walk", walk_table(3, {4, 5, 6})}};
    dir.write("canyon.surfaces.json", surfaces.dump());
    EXPECT_EQ(load(builder, false).walk_classes, (std::vector<std::uint8_t>{4, 5, 6}));
    // Checked against all three triangles, then filtered with them.
    EXPECT_EQ(load(builder, true).walk_classes, (std::vector<std::uint8_t>{4, 6}));
    // In turn: text cut short, an array instead of an object, a table for two triangles where the
    // model has three, and runs with characters outside the alphabet. Each costs the walk classes
    // only, and the triangles still load.
    for (const std::string& broken : {std::string("{"), std::string("[]"),
                                      json({{"v", 1}, {"map", "atrium"}, {"projectile", json::array()},
                                            {"walk", walk_table(2, {4, 5})}}).dump(),
                                      json({{"v", 1}, {"map", "atrium"}, {"projectile", json::array()},
                                            {"walk", {{"tris", 3}, {"runs", "!!"}}}}).dump()}) {
        dir.write("canyon.surfaces.json", broken);
        const auto glb = load(builder, false);
        EXPECT_TRUE(glb.walk_classes.empty()) << broken;
        EXPECT_EQ(glb.triangles.size(), 3u);
    }
    // The file has to go first, because a directory cannot be created under a name that a file
    // holds.
    std::filesystem::remove(dir.path() / "canyon.surfaces.json");
    std::filesystem::create_directory(dir.path() / "canyon.surfaces.json");  // cannot be read as JSON
    EXPECT_TRUE(load(builder, false).walk_classes.empty());
}

// A sidecar path whose status cannot be read (here a symbolic link to itself)
// fails the load with the existence test's own file-system error.
TEST_F(CollisionGlbTest, ExistenceTestsFailWithTheirOperation) {
    const auto builder = nodes_named({"A"});
    for (const char* name : {"canyon.ropes.json", "canyon.surfaces.json"}) {
        const auto looped = dir.path() / name;
        // Following the link leads back to itself, so asking for its status ends in an error
        // rather than "does not exist".
        std::filesystem::create_symlink(looped, looped);
        try {
            load(builder);
            ADD_FAILURE() << name << ": loaded";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << name;
            EXPECT_EQ(error.path1(), looped);
            EXPECT_NE(std::string(error.what()).find("exists:"), std::string::npos) << error.what();
        }
        // Removes the link, not a target, so the next round meets only its own loop.
        std::filesystem::remove(looped);
    }
}

// A real exporter's output: gltfpack re-packs a model we write, plain and
// meshopt-compressed; the art keeps the source's triangles.
class GltfpackModelTest : public CollisionGlbTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(GltfpackModelTest, LoadsWithTheSourceTriangleCount) {
    const char* gltfpack = "/usr/bin/gltfpack";
    if (!std::filesystem::exists(gltfpack)) GTEST_SKIP() << "gltfpack is not installed";
    GlbBuilder builder;
    const auto grid = mapgen::make_grid_mesh(20, 15, 0.25f, 0.0f);
    const auto floor = builder.add_triangle_mesh("Floor", grid.positions, grid.indices);
    const std::vector<float> box = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    // Twelve triangles over eight shared corners.
    const std::vector<std::uint32_t> box_indices = {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1,
                                                    3, 2, 6, 3, 6, 7, 0, 3, 7, 0, 7, 4, 1, 5, 6, 1, 6, 2};
    const auto crate = builder.add_triangle_mesh("Crate", box, box_indices);
    const auto a = builder.add_node({{"name", "Floor"}, {"mesh", floor}, {"translation", {-2, 0, -2}}});
    const auto b = builder.add_node({{"name", "Crate_0__c1#x"}, {"mesh", crate}, {"translation", {1, 0, 1}}});
    const auto c = builder.add_node(
        {{"name", "Crate_0__c2#x"}, {"mesh", crate}, {"translation", {3, 0, 1}}, {"scale", {2, 1, 1}}});
    builder.set_scene({a, b, c});
    // 20 * 15 * 2 = 600 for the floor and 2 * 36 / 3 = 24 for the two crates, 624 in all.
    const std::size_t source_triangles = grid.indices.size() / 3 + 2 * box_indices.size() / 3;

    const auto source = dir.write("source.glb", builder.build());
    const std::string flags = GetParam();
    // The output goes straight to the model's path, where the loader looks for it; the quotes keep
    // paths with spaces whole.
    const std::string command = std::string(gltfpack) + " " + flags + " -i '" + source.string() + "' -o '" +
                                model_path().string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    dir.write("canyon.collision.json", sidecar.dump());
    const CollisionGlb glb = load_collision_glb(sidecar_path(), sidecar, false);
    EXPECT_EQ(glb.triangles.size(), source_triangles);

    float min_x = 1e9f, max_x = -1e9f, max_y = -1e9f;
    for (const auto& t : glb.triangles) {
        for (const Vec3f& v : {t.a, t.b, t.c}) {
            min_x = std::min(min_x, v.x);
            max_x = std::max(max_x, v.x);
            max_y = std::max(max_y, v.y);
        }
    }
    // The floor starts at x = -2. The second crate stands at 3 and is scaled to a width of 2, so
    // it ends at 5, and both crates are 1 high. The tolerance leaves room for the packer's
    // quantized positions.
    EXPECT_NEAR(min_x, -2.0f, 0.01f);
    EXPECT_NEAR(max_x, 5.0f, 0.01f);
    EXPECT_NEAR(max_y, 1.0f, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(Flags, GltfpackModelTest, ::testing::Values("", "-c", "-cc", "-cc -kn -vpn", "-cf", "-noq"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, and an
                             // empty one is not allowed: "-cc -kn -vpn" becomes "fcc_fkn_fvpn".
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             std::replace(name.begin(), name.end(), '-', 'f');
                             return name.empty() ? std::string("plain") : name;
                         });

}  // namespace
}  // namespace qz::sim
