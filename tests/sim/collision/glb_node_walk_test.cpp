/*
 * Exercises the collision walk over glTF node trees, the stacking of coplanar meshes and the
 * triangle build that ends the pipeline. Most tests describe a small scene with GlbBuilder, turn
 * it into a Model holding both the parsed asset and the raw JSON, and pass the two together to the
 * walk or to build_glb_collision_triangles. Instance names may view the asset or the walk context,
 * so both have to outlive every read of a name. The stacking tests skip the GLB step: they place
 * boxes by hand and read the lift from element 13 of the world matrix. Limits are checked at the
 * exact count that passes and at one less, which must throw.
 */
#include "sim/collision/glb_node_walk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <memory>
#include <stdexcept>

#include "gltf/glb_reader.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tools/mapgen/glb_builder.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using mapgen::GlbBuilder;

// One triangle in the y = 0 plane with its legs on the x and z axes. It is used without indices,
// so its three positions count as exactly one triangle wherever a test counts triangles.
const std::vector<float> triangle = {0, 0, 0, 1, 0, 0, 0, 0, 1};

// A built model with its parsed asset and its raw JSON document.
struct Model {
    // Must stay alive while instance names are read, since they can be views into it.
    gltf::Asset asset;
    // The walk takes this beside the asset, and a test may replace or edit it alone to make the
    // two differ.
    json document;

    // Both members come from the same bytes, so a node, mesh or accessor index means the same
    // thing in each.
    explicit Model(const GlbBuilder& builder) {
        const std::string glb = builder.build();
        auto result = gltf::load_glb(mapgen::as_bytes(glb));
        // A non-fatal check, because the ASSERT macros return from the function and cannot be used
        // in a constructor. After a refused load the construction goes on and the test is marked
        // failed.
        EXPECT_EQ(result.error, gltf::Error::none) << gltf::error_message(result.error);
        asset = std::move(result.asset);
        std::uint32_t length = 0;
        // A GLB starts with a 12-byte header, then the first chunk's length in bytes 12 to 15 and
        // its type in 16 to 19, so the JSON text starts at byte 20. The length is stored
        // little-endian and copied as it is, which expects a little-endian host.
        std::memcpy(&length, glb.data() + 12, 4);
        document = json::parse(glb.substr(20, length));
    }
};

struct WalkResult {
    // The instances' names view the model's asset or, for a mesh's later
    // primitives, the walk's own names: the result keeps the walk with them.
    std::unique_ptr<GlbWalkContext> context;
    // Moved out of the context after the walk, so the context's own list should not be read any
    // more.
    std::vector<CollisionMeshInstance> instances;
    std::size_t cable_triangles = 0;
};

// Walks the scene's roots without stacking, keeping the instances (keep the
// model while reading their names).
WalkResult walk(const Model& model, const NameSet& no_collision = {}, const NameSet& cables = {},
                const DecorCollisionRules* decor = nullptr) {
    // Held on the heap so that returning the result moves only the pointer: the context stays at
    // its address, and names that view its storage remain valid.
    auto context = std::make_unique<GlbWalkContext>(
        make_glb_walk_context(model.asset, model.document, no_collision, cables, decor));
    // Takes the roots of scene 0 whatever default scene the document names. With no scene at all,
    // at() throws std::out_of_range.
    for (const std::size_t root : model.asset.scenes.at(0).nodes) {
        walk_collision_glb_node(*context, root, "", identity_matrix);
    }
    // Instances and count are taken out before the return statement, whose first initialiser
    // empties the context pointer.
    std::vector<CollisionMeshInstance> instances = std::move(context->instances);
    const std::size_t cables_seen = context->cable_triangles;
    return {std::move(context), std::move(instances), cables_seen};
}

TEST(GlbNodeWalkTest, LabelsDecideWhichNodesAreTestedAgainstTheDecorRules) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    const auto board = builder.add_node({{"name", "Board"}, {"mesh", mesh}});
    // The label splits in two steps: cutting at "#" gives the full name Barrel_0__c17, and cutting
    // the copy suffix __c17 gives the base name Barrel_0.
    const auto barrel = builder.add_node({{"name", "Barrel_0__c17#A"}, {"mesh", mesh}, {"children", {board}}});
    const auto plain_board = builder.add_node({{"name", "Board"}, {"mesh", mesh}});
    const auto hash_only = builder.add_node({{"name", "#A"}, {"mesh", mesh}});
    const auto ism = builder.add_node({{"name", "Rock#1"}, {"mesh", mesh}});
    const auto ism_copy = builder.add_node({{"name", "Rock__c2#1"}, {"mesh", mesh}});
    // A parent's instance comes before its children's and roots keep their order, so the results
    // are barrel, its board, plain_board, hash_only, ism and ism_copy, at indices 0 to 5.
    builder.set_scene({barrel, plain_board, hash_only, ism, ism_copy});
    const Model model(builder);

    DecorCollisionRules decor;
    // Board is listed as well, so the 0 expected for the root Board shows that an unmarked label
    // skips the test, not that its name is missing from the rules.
    decor.noCollisionBases = {"Barrel_0", "Board", ""};
    // Rock__c2 is listed in full, yet the node of that name must stay unmatched: the copy suffix
    // alone rules it out of the ism test.
    decor.noCollisionIsm = {"Rock", "Rock__c2"};
    const auto result = walk(model, {}, {}, &decor);
    ASSERT_EQ(result.instances.size(), 6u);
    // Barrel and its child inherit the marked label: both match the base name Barrel_0.
    EXPECT_EQ(result.instances[0].name, "Barrel_0__c17#A");
    EXPECT_EQ(result.instances[0].no_collision, 1);
    EXPECT_EQ(result.instances[1].name, "Board");
    EXPECT_EQ(result.instances[1].no_collision, 1);
    // A root Board without "#" and a label "#A" are never tested.
    EXPECT_EQ(result.instances[2].no_collision, 0);
    EXPECT_EQ(result.instances[3].no_collision, 0);
    // Ism names match only full names without a copy suffix.
    EXPECT_EQ(result.instances[4].no_collision, 1);
    EXPECT_EQ(result.instances[5].no_collision, 0);
    // no_collision is a flag of its own: a decor match leaves include at 1.
    for (const auto& instance : result.instances) EXPECT_EQ(instance.include, 1) << instance.name;
}

TEST(GlbNodeWalkTest, IgnorePawnOnlyWithoutNoCollision) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    const auto a = builder.add_node({{"name", "Rail_0__c3#x"}, {"mesh", mesh}});
    const auto b = builder.add_node({{"name", "Beam_1__c9#x"}, {"mesh", mesh}});
    builder.set_scene({a, b});
    DecorCollisionRules decor;
    // Both names are listed here, and Beam_1__c9 also matches a no-collision rule by its full name
    // with the copy suffix. For that node no_collision wins and ignore_pawn stays 0.
    decor.ignorePawnBases = {"Rail_0", "Beam_1"};
    decor.noCollisionNodes = {"Beam_1__c9"};
    // The temporary Model is gone after this statement, so the checks below may read flags but not
    // the instance names, which can view its asset.
    const auto result = walk(Model(builder), {}, {}, &decor);
    EXPECT_EQ(result.instances[0].ignore_pawn, 1);
    EXPECT_EQ(result.instances[0].no_collision, 0);
    EXPECT_EQ(result.instances[1].ignore_pawn, 0);
    EXPECT_EQ(result.instances[1].no_collision, 1);
}

TEST(GlbNodeWalkTest, ExclusionsAndCables) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    // The prefix that excludes a node is VLayer_ with its underscore, so this node is left out
    // while VLayerFloor, added next, stays included.
    const auto vlayer = builder.add_node({{"name", "VLayer_Floor#3"}, {"mesh", mesh}});
    const auto vlayer_no_underscore = builder.add_node({{"name", "VLayerFloor#3"}, {"mesh", mesh}});
    const auto listed = builder.add_node({{"name", "Grass__c1#2"}, {"mesh", mesh}});
    const auto cable = builder.add_node({{"name", "Wire_0#c"}, {"mesh", mesh}});
    // A cable whose position bounds hold null: counted, but makes no instance.
    const auto null_positions = builder.add_positions(triangle);
    // The builder's document is edited in place. The null sits in the y bound only, and one null
    // is enough for the mesh to yield no instance.
    builder.document()["accessors"][null_positions]["min"] = {0, nullptr, 0};
    const auto null_mesh = builder.add_mesh({{"name", "N"}, {"primitives", {{{"attributes", {{"POSITION", null_positions}}}}}}});
    const auto null_cable = builder.add_node({{"name", "Wire_0#d"}, {"mesh", null_mesh}});
    builder.set_scene({vlayer, vlayer_no_underscore, listed, cable, null_cable});
    // The reader refuses null bounds: parse the asset without them, as the
    // load's re-pack does, while the walk reads the stored document.
    GlbBuilder clean = builder;
    clean.document()["accessors"][null_positions].erase("min");
    // Holds the asset parsed from the copy without min. Both builders share one layout, so its
    // indices still fit the document put in next.
    Model parsed(clean);
    parsed.document = builder.document();

    // The listed names leave out the part from "#" on: Grass__c1 matches the node Grass__c1#2, and
    // Wire_0 matches both Wire_0#c and Wire_0#d.
    const auto result = walk(parsed, {"Grass__c1"}, {"Wire_0"});
    // Five nodes give four instances, since the cable with null bounds makes none. Excluded nodes
    // still get an instance, with include set to 0.
    ASSERT_EQ(result.instances.size(), 4u);
    EXPECT_EQ(result.instances[0].include, 0);  // VLayer_
    EXPECT_EQ(result.instances[1].include, 1);
    EXPECT_EQ(result.instances[2].include, 0);  // no-collision name
    EXPECT_EQ(result.instances[3].include, 0);  // cable
    // One triangle from each of the two cables, including the one that made no instance.
    EXPECT_EQ(result.cable_triangles, 2u);
}

TEST(GlbNodeWalkTest, InstanceNamesAndPrimitiveSkips) {
    GlbBuilder builder;
    const auto p0 = builder.add_positions(triangle);
    const auto p1 = builder.add_positions(triangle);
    // Four primitives, of which two survive: mode 4 is triangles, which is also the glTF default
    // when mode is absent, mode 1 is lines, and the last primitive has no POSITION.
    const auto rock = builder.add_mesh({{"name", "Rock"},
                                        {"primitives",
                                         {{{"attributes", {{"POSITION", p0}}}},
                                          {{"attributes", {{"POSITION", p1}}}, {"mode", 4}},
                                          {{"attributes", {{"POSITION", p1}}}, {"mode", 1}},
                                          {{"attributes", {{"NORMAL", p1}}}}}}});
    const auto single = builder.add_triangle_mesh("Single", triangle, {});
    const auto a = builder.add_node({{"name", "NodeA"}, {"mesh", rock}});
    const auto b = builder.add_node({{"name", "NodeB"}, {"mesh", single}});
    builder.set_scene({a, b});
    const Model model(builder);  // the names view the asset's
    const auto result = walk(model);
    ASSERT_EQ(result.instances.size(), 3u);
    // A mesh with several primitives names its instances after the mesh, with _1 for the second
    // one, while the mesh with a single primitive takes the name of its node, NodeB.
    EXPECT_EQ(result.instances[0].name, "Rock");
    EXPECT_EQ(result.instances[1].name, "Rock_1");
    EXPECT_EQ(result.instances[2].name, "NodeB");
}

TEST(GlbNodeWalkTest, SharedNodesAndCycles) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    const auto shared = builder.add_node({{"name", "Shared"}, {"mesh", mesh}});
    // Left and right reach the same child by separate paths. That is allowed and gives one
    // instance per path; only a node that turns up again below itself is a cycle.
    const auto left = builder.add_node({{"name", "L"}, {"children", {shared}}, {"translation", {1, 0, 0}}});
    const auto right = builder.add_node({{"name", "R"}, {"children", {shared}}, {"translation", {5, 0, 0}}});
    builder.set_scene({left, right});
    const auto result = walk(Model(builder));
    ASSERT_EQ(result.instances.size(), 2u);
    // Matrices are column-major, so elements 12, 13 and 14 hold the translation. Each instance
    // carries the offset of the parent it was reached through.
    EXPECT_EQ(result.instances[0].world[12], 1.0);
    EXPECT_EQ(result.instances[1].world[12], 5.0);
    // The geometry handles are compared for identity, so equal copies of the vertices would not
    // pass.
    EXPECT_EQ(result.instances[0].geometry, result.instances[1].geometry);  // read once

    // Another mesh over the same accessors shares the read as well.
    builder.add_mesh(builder.document()["meshes"][mesh]);
    // Mesh 1 is the copy just added: its primitives name the same accessors as mesh 0.
    const auto twin = builder.add_node({{"name", "Twin"}, {"mesh", 1}});
    builder.document()["scenes"][0]["nodes"].push_back(twin);
    const auto with_twin = walk(Model(builder));
    ASSERT_EQ(with_twin.instances.size(), 3u);
    EXPECT_EQ(with_twin.instances[2].geometry, with_twin.instances[0].geometry);

    // Closes the loop L, Shared, L, a cycle through two nodes. The next edit makes Shared its own
    // child, the shortest cycle there is.
    builder.document()["nodes"][shared]["children"] = {left};
    EXPECT_THROW_MESSAGE(walk(Model(builder)), std::runtime_error, "Cycle in collision GLB nodes");
    builder.document()["nodes"][shared]["children"] = {shared};
    EXPECT_THROW_MESSAGE(walk(Model(builder)), std::runtime_error, "Cycle in collision GLB nodes");
    // Index 42 is past the end of the node list, which is a range error and not a cycle, hence the
    // other exception type.
    builder.document()["nodes"][shared]["children"] = {42};
    EXPECT_THROW(walk(Model(builder)), std::out_of_range);
}

// One node under two labels: what a label decides belongs to the label, not to the node.
TEST(GlbNodeWalkTest, ASharedNodeTakesTheDecisionsOfEachLabelAbove) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    const auto board = builder.add_node({{"name", "Board"}, {"mesh", mesh}});
    const auto barrel = builder.add_node({{"name", "Barrel_0__c17#A"}, {"children", {board}}});
    const auto crate = builder.add_node({{"name", "Crate_2#B"}, {"children", {board}}});
    const auto wire = builder.add_node({{"name", "Wire_0#c"}, {"children", {board}}});
    // Board is reached five times: under barrel, crate and wire, as a root, and under barrel
    // again. The parents have no mesh, so the instances are these five visits in this order.
    builder.set_scene({barrel, crate, wire, board, barrel});
    DecorCollisionRules decor;
    decor.noCollisionBases = {"Barrel_0"};
    decor.ignorePawnBases = {"Crate_2"};
    const Model model(builder);  // the names view the asset's
    const auto result = walk(model, {}, {"Wire_0"}, &decor);
    ASSERT_EQ(result.instances.size(), 5u);
    // Gives include, no_collision and ignore_pawn in that order, so each visit is compared as one
    // triple.
    const auto flags = [&](std::size_t i) {
        const auto& instance = result.instances[i];
        return std::array<int, 3>{instance.include, instance.no_collision, instance.ignore_pawn};
    };
    EXPECT_EQ(flags(0), (std::array<int, 3>{1, 1, 0}));
    EXPECT_EQ(flags(1), (std::array<int, 3>{1, 0, 1}));
    EXPECT_EQ(flags(2), (std::array<int, 3>{0, 0, 0}));  // a cable
    EXPECT_EQ(flags(3), (std::array<int, 3>{1, 0, 0}));  // its own label, not marked
    // The second visit under Barrel_0 repeats the first one's flags: the labels met in between
    // leave nothing behind.
    EXPECT_EQ(flags(4), (std::array<int, 3>{1, 1, 0}));
    // Only the visit under Wire_0 counts as a cable, so the single triangle is added once despite
    // five visits.
    EXPECT_EQ(result.cable_triangles, 1u);
    // Every instance views the one node name.
    for (const auto& instance : result.instances) EXPECT_EQ(instance.name.data(), result.instances[0].name.data());
}

TEST(GlbNodeWalkTest, PrimitiveNamesAreBuiltOncePerPrimitiveWithinTheirCap) {
    GlbBuilder builder;
    const auto p0 = builder.add_positions(triangle);
    const auto rock = builder.add_mesh({{"name", "Rock"},
                                        {"primitives",
                                         {{{"attributes", {{"POSITION", p0}}}},
                                          {{"attributes", {{"POSITION", p0}}}},
                                          {{"attributes", {{"POSITION", p0}}}}}}});
    const auto a = builder.add_node({{"name", "A"}, {"mesh", rock}});
    const auto b = builder.add_node({{"name", "B"}, {"mesh", rock}});
    builder.set_scene({a, b});
    const Model model(builder);
    // Every run gets a fresh context, because names, byte count and instances pile up in it.
    const auto run = [&](std::size_t max_bytes) {
        GlbWalkContext context = make_glb_walk_context(model.asset, model.document, {}, {}, nullptr);
        context.max_primitive_name_bytes = max_bytes;
        for (const std::size_t root : {a, b}) walk_collision_glb_node(context, root, "", identity_matrix);
        std::vector<std::string> names;
        // Copied into owned strings, since the context that some of these views point into ends
        // with this lambda.
        for (const auto& instance : context.instances) names.emplace_back(instance.name);
        // Instances 1 and 4 are both Rock_1, reached through A and through B. The same data
        // pointer shows that the second node reused the built name.
        EXPECT_EQ(context.instances[1].name.data(), context.instances[4].name.data());
        // Only built names count: Rock_1 and Rock_2 take 6 bytes each, which makes 12. The plain
        // Rock adds nothing, and neither does the second node.
        EXPECT_EQ(context.primitive_name_bytes, 12u);
        return names;
    };
    EXPECT_EQ(run(12), (std::vector<std::string>{"Rock", "Rock_1", "Rock_2", "Rock", "Rock_1", "Rock_2"}));
    // With a cap of 11, the first built name fits at 6 bytes and the second would bring the total
    // to 12.
    EXPECT_THROW_MESSAGE(run(11), std::runtime_error, "Collision GLB has more than 11 bytes of primitive names");
}

// One broken reference: name becomes the test's suffix, so it must hold only characters that
// GoogleTest accepts there, edit damages a valid document, and message is the exact text expected.
struct CrossReferenceCase {
    const char* name;
    std::function<void(json&)> edit;
    const char* message;
};

class GlbCrossReference : public ::testing::TestWithParam<CrossReferenceCase> {};

// Each index past the end of its list fails with a text of our own where the walk meets it.
TEST_P(GlbCrossReference, IsRefusedWithItsOwnText) {
    GlbBuilder builder;
    // Given indices on purpose, so that the primitive has an index accessor for the IndexAccessor
    // case to damage.
    const auto mesh = builder.add_triangle_mesh("M", triangle, std::vector<std::uint32_t>{0, 1, 2});
    builder.document()["meshes"][mesh]["primitives"][0]["material"] = builder.add_material("Stone_MI");
    // Child is added before Root and so becomes node 0, with Root as node 1. The edits in the case
    // list rely on these numbers.
    const auto child = builder.add_node({{"name", "Child"}, {"mesh", mesh}});
    builder.set_scene({builder.add_node({{"name", "Root"}, {"children", {child}}})});
    const Model clean(builder);
    // The undamaged document must build its one triangle first. Otherwise a case could pass
    // because of some other fault in the scene.
    ASSERT_EQ(build_glb_collision_triangles(clean.asset, clean.document, {}, {}, nullptr).first.triangles.size(), 1u);
    GetParam().edit(builder.document());
    // Built again after the edit, so asset and document both carry the bad index. Model expects
    // the reader to accept it, which leaves the refusal to the triangle build.
    const Model model(builder);
    EXPECT_THROW_MESSAGE(build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr),
                         std::out_of_range, GetParam().message);
}

// The scene above has one mesh, two nodes and one scene, so the indices 7 and 3 lie well past the
// end of the lists they point into. Both accessor cases share one text, as both references are
// made by the primitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlbCrossReference,
    ::testing::Values(
        CrossReferenceCase{"DefaultScene", [](json& d) { d["scene"] = 3; },
                           "the glTF document names a scene that does not exist"},
        CrossReferenceCase{"SceneRoot", [](json& d) { d["scenes"][0]["nodes"] = {7}; },
                           "a glTF scene names a node that does not exist"},
        CrossReferenceCase{"ChildNode", [](json& d) { d["nodes"][1]["children"] = {0, 7}; },
                           "a glTF node names a child node that does not exist"},
        CrossReferenceCase{"Mesh", [](json& d) { d["nodes"][0]["mesh"] = 7; },
                           "a glTF node names a mesh that does not exist"},
        CrossReferenceCase{"PositionAccessor",
                           [](json& d) { d["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = 7; },
                           "a glTF primitive names an accessor that does not exist"},
        CrossReferenceCase{"IndexAccessor", [](json& d) { d["meshes"][0]["primitives"][0]["indices"] = 7; },
                           "a glTF primitive names an accessor that does not exist"},
        CrossReferenceCase{"BufferView", [](json& d) { d["accessors"][0]["bufferView"] = 7; },
                           "a glTF accessor names a buffer view that does not exist"},
        CrossReferenceCase{"Buffer", [](json& d) { d["bufferViews"][0]["buffer"] = 7; },
                           "a glTF buffer view names a buffer that does not exist"},
        CrossReferenceCase{"Material", [](json& d) { d["meshes"][0]["primitives"][0]["material"] = 7; },
                           "a glTF primitive names a material that does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlbNodeWalkTest, DepthVisitsAndInstancesAreCapped) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    // A chain deeper than the cap.
    std::size_t next = builder.add_node({{"name", "Leaf"}, {"mesh", mesh}});
    // Adds max_glb_node_depth wrappers above the leaf, so with a cap of 256 the chain is 257 nodes
    // long, one too many.
    for (std::size_t i = 0; i < max_glb_node_depth; ++i) next = builder.add_node({{"children", {next}}});
    builder.set_scene({next});
    EXPECT_THROW_MESSAGE(walk(Model(builder)), std::runtime_error,
                         "Collision GLB node hierarchy is deeper than 256 levels");
    // Nodes are numbered in the order they were added, so next - 1 is the wrapper just below the
    // top. Starting there makes the chain exactly 256 nodes, which is still allowed.
    builder.document()["scenes"][0]["nodes"] = {next - 1};
    EXPECT_EQ(walk(Model(builder)).instances.size(), 1u);

    // Every level lists the next node twice: 2^levels paths to one mesh node.
    GlbBuilder doubling;
    const auto leaf_mesh = doubling.add_triangle_mesh("M", triangle, {});
    std::size_t top = doubling.add_node({{"name", "Leaf"}, {"mesh", leaf_mesh}});
    // Twelve levels add only twelve nodes but give 2^12 = 4096 paths to the leaf. Visits over all
    // levels come to 1 + 2 + 4 + ... + 4096 = 8191.
    for (int level = 0; level < 12; ++level) top = doubling.add_node({{"children", {top, top}}});
    doubling.set_scene({top});
    const Model model(doubling);
    // Lowers the caps on the context after it is made, so that the limits can be met exactly with
    // a small document.
    const auto run = [&](std::size_t max_instances, std::size_t max_visits) {
        GlbWalkContext context = make_glb_walk_context(model.asset, model.document, {}, {}, nullptr);
        context.max_instances = max_instances;
        context.max_node_visits = max_visits;
        walk_collision_glb_node(context, top, "", identity_matrix);
        return context.instances.size();
    };
    // Each of the two caps is tested with the other one left wide enough, so the message shows
    // which of them was hit.
    EXPECT_EQ(run(4096, 1 << 20), 4096u);
    EXPECT_THROW_MESSAGE(run(4095, 1 << 20), std::runtime_error, "Collision GLB has more than 4095 mesh instances");
    EXPECT_EQ(run(4096, 8191), 4096u);
    EXPECT_THROW_MESSAGE(run(4096, 8190), std::runtime_error, "Collision GLB node walk visits more than 8190 nodes");
}

TEST(GlbNodeWalkTest, NormalisedPositionsGiveBoxesAndSnappedVertices) {
    GlbBuilder builder;
    const std::vector<std::uint16_t> stored = {0, 0, 0, 9, 65535, 0, 0, 9, 0, 32768, 65535, 9};  // stride 8: one pad each
    // Two bytes for each stored value: three vertices of four values make 24 bytes.
    std::vector<std::byte> bytes(stored.size() * 2);
    std::memcpy(bytes.data(), stored.data(), bytes.size());
    const auto view = builder.add_view(bytes, std::size_t{8});
    // Component type 5123 is an unsigned 16-bit integer, and normalized maps 0..65535 to 0..1. The
    // min and max are given as stored integers, so the walk has to scale them as well.
    const auto accessor = builder.add_accessor({{"bufferView", view},
                                                {"componentType", 5123},
                                                {"normalized", true},
                                                {"count", 3},
                                                {"type", "VEC3"},
                                                {"min", {0, 0, 0}},
                                                {"max", {65535, 32768, 65535}}});
    const auto mesh = builder.add_mesh({{"primitives", {{{"attributes", {{"POSITION", accessor}}}}}}});
    builder.set_scene({builder.add_node({{"name", "N"}, {"mesh", mesh}})});
    // Not const, because min is erased from the raw document further down while the parsed asset
    // stays as it is.
    Model model(builder);
    const auto result = walk(model);
    const auto& instance = result.instances.at(0);
    EXPECT_EQ(instance.divisor, 65535.0);
    // The expected value multiplies by the reciprocal instead of dividing. The comparison is
    // exact, so the two forms must not be exchanged where they round differently.
    EXPECT_EQ(instance.max[0], 65535 * (1.0 / 65535));
    EXPECT_EQ(instance.max[1], 32768 * (1.0 / 65535));
    // Without bounds the box comes from the snapped positions.
    model.document["accessors"][accessor].erase("min");
    const auto unbounded = walk(model);
    // The float quotient is multiplied by 65535, rounded back to the integer 32768 and divided in
    // double, which removes the float's rounding error from the box.
    EXPECT_EQ(unbounded.instances.at(0).max[1], std::round(static_cast<double>(32768.0f / 65535.0f) * 65535) / 65535);

    const auto [art, cables] = build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr);
    ASSERT_EQ(art.triangles.size(), 1u);
    // The vertex is narrowed to float only at the end, from the double quotient. The document
    // still lacks min here, so this build takes its box from the positions.
    EXPECT_EQ(art.triangles[0].c.y, static_cast<float>(32768.0 / 65535.0));
}

TEST(SnapPositionTest, RoundsHalvesAwayFromZero) {
    // With divisor 1 the values snap to whole numbers: 0.5 goes to 1, -0.5 to -1 and 0.25 to 0.
    EXPECT_EQ(snap_position({0.5f, -0.5f, 0.25f}, 1.0), (std::array<double, 3>{1.0, -1.0, 0.0}));
    // A divisor of 0 means no snapping. The float is only widened, so the result is double{0.3f},
    // which is not the double 0.3.
    EXPECT_EQ(snap_position({0.3f, -2.0f, 7.0f}, 0.0), (std::array<double, 3>{double{0.3f}, -2.0, 7.0}));
}

TEST(NodeLocalMatrixTest, MatrixOrTranslationRotationScale) {
    Matrix4 stored{};
    // Sixteen different values, so a transposed or partly copied matrix would not compare equal.
    for (std::size_t i = 0; i < 16; ++i) stored[i] = static_cast<double>(i);
    // A stored matrix wins: the translation beside it is ignored.
    EXPECT_EQ(node_local_matrix({{"matrix", stored}, {"translation", {9, 9, 9}}}), stored);
    EXPECT_EQ(node_local_matrix(json::object()), identity_matrix);
    // A quarter turn about y (x, y, z, w) = (0, s, 0, s), scale 2 on x, translation (1, 2, 3).
    const double s = std::sqrt(0.5);
    // The scale applies before the rotation. The first column is the x axis turned onto -z and
    // doubled, (0, 0, -2), and the third is the z axis turned onto x, (1, 0, 0).
    const Matrix4 m = node_local_matrix({{"rotation", {0, s, 0, s}}, {"scale", {2, 1, 1}}, {"translation", {1, 2, 3}}});
    // A tolerance is needed because the square of sqrt(0.5) is not exactly 0.5 in double. The
    // entries without that product are compared exactly.
    EXPECT_NEAR(m[0], 0.0, 1e-15);
    EXPECT_NEAR(m[2], -2.0, 1e-15);
    EXPECT_NEAR(m[8], 1.0, 1e-15);
    EXPECT_EQ(m[5], 1.0);
    EXPECT_EQ(m[12], 1.0);
    EXPECT_EQ(m[13], 2.0);
    EXPECT_EQ(m[14], 3.0);
    EXPECT_EQ(m[15], 1.0);
    // Not normalised: a rotation (0, 0, 0, 2) still gives the identity's rotation part.
    EXPECT_EQ(node_local_matrix({{"rotation", {0, 0, 0, 2}}}), identity_matrix);
    // Three numbers cannot fill sixteen entries and a string is no vector. Both must surface as
    // the JSON library's own exception.
    EXPECT_THROW(node_local_matrix({{"matrix", {1, 2, 3}}}), json::exception);
    EXPECT_THROW(node_local_matrix({{"translation", "up"}}), json::exception);
}

// Makes an instance whose top face lies at y = top and whose height is 1. The world matrix starts
// as identity, so element 13 later holds just the lift. Callers must keep the name's characters
// alive while the instance is in use.
CollisionMeshInstance box(std::string_view name, double x0, double z0, double x1, double z1, double top) {
    CollisionMeshInstance instance;
    instance.name = name;
    instance.world = identity_matrix;
    instance.min = {x0, top - 1, z0};
    instance.max = {x1, top, z1};
    return instance;
}

TEST(StackCoplanarInstancesTest, SlotsByAreaThenNameThenWalkOrder) {
    std::vector<CollisionMeshInstance> instances = {
        box("small", 0.5, 0.5, 1.5, 1.5, 2.0),  // overlaps big and medium
        box("big", 0, 0, 2, 2, 2.0),
        box("medium", 1, 1, 2.5, 2.5, 2.0),
        box("apart", 10, 10, 11, 11, 2.0),
        box("low", 0, 0, 2, 2, 1.0004),
        box("high", 0, 0, 2, 2, 1.0006),
        box("touching", 2.5, 0, 3, 1, 2.0),  // touches medium at x = 2.5
    };
    // Tops are grouped by the nearest millimetre: 1.0004 rounds to 1000 and 1.0006 to 1001, so low
    // and high are not coplanar although they differ by 0.2 mm. Within a group the largest area
    // goes first and each box takes the lowest slot that no overlapping earlier box holds.
    stack_coplanar_instances(instances);
    const auto lift = [&](std::size_t i) { return instances[i].world[13]; };
    EXPECT_EQ(lift(1), 0.0);
    // Areas are 4 for big, 2.25 for medium and 1 for small. Big keeps slot 0, medium overlaps it
    // and takes slot 1, small overlaps both and takes slot 2, at 0.002 a slot.
    EXPECT_EQ(lift(2), 0.002);
    EXPECT_EQ(lift(0), 2 * 0.002);
    EXPECT_EQ(lift(3), 0.0);
    EXPECT_EQ(lift(4), 0.0);
    EXPECT_EQ(lift(5), 0.0);
    EXPECT_EQ(lift(6), 0.0);  // overlaps only medium (slot 1): slot 0 is free
    EXPECT_EQ(instances[0].max[1], 2.0);  // boxes keep their values

    // Equal areas: by name, then in walk order.
    std::vector<CollisionMeshInstance> ties = {box("b", 0, 0, 1, 1, 0), box("a", 0, 0, 1, 1, 0),
                                               box("a", 0, 0, 1, 1, 0)};
    stack_coplanar_instances(ties);
    // The order is the first a, the second a, then b. All three overlap, so their slots are 0, 1
    // and 2.
    EXPECT_EQ(ties[1].world[13], 0.0);
    EXPECT_EQ(ties[2].world[13], 0.002);
    EXPECT_EQ(ties[0].world[13], 2 * 0.002);
}

TEST(StackCoplanarInstancesTest, OverlapTestsAreCappedBeforeAnythingMoves) {
    // Groups of 5 and 3 equal tops: 10 + 3 tests.
    std::vector<CollisionMeshInstance> instances;
    for (int i = 0; i < 5; ++i) instances.push_back(box("a", 0, 0, 1, 1, 2.0));
    for (int i = 0; i < 3; ++i) instances.push_back(box("b", 0, 0, 1, 1, 4.0));
    // A separate copy for the refused call, so the later call with a limit of 13 starts from
    // unmoved boxes.
    std::vector<CollisionMeshInstance> refused = instances;
    EXPECT_THROW_MESSAGE(stack_coplanar_instances(refused, 12), std::runtime_error,
                         "Collision GLB coplanar stacking needs more than 12 overlap tests");
    // The first group needs just 10 tests and would fit within 12, yet it must not have moved
    // either: the total is checked before any lift is applied.
    for (const auto& instance : refused) EXPECT_EQ(instance.world[13], 0.0);
    stack_coplanar_instances(instances, 13);
    // The last box of each group overlaps all the earlier ones, so it gets slot 4 in the group of
    // five and slot 2 in the group of three.
    EXPECT_EQ(instances[4].world[13], 4 * 0.002);
    EXPECT_EQ(instances[7].world[13], 2 * 0.002);
    // A group of n boxes needs n(n - 1) / 2 tests, so the default of 2^28 admits one group of up
    // to 23170 boxes.
    EXPECT_EQ(max_glb_stacking_tests, std::uint64_t{1} << 28);
}

// The stacking as first written, one overlap scan per instance: the oracle
// for the slot assignment on random boxes, names and ties.
void literal_stacking(std::vector<CollisionMeshInstance>& instances) {
    const std::size_t n = instances.size();
    std::vector<double> keys(n);
    std::vector<double> areas(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rounds the top to whole millimetres, with halves going up. Equal keys are what makes two
        // boxes coplanar.
        keys[i] = std::floor(instances[i].max[1] / 0.001 + 0.5);
        areas[i] = (instances[i].max[0] - instances[i].min[0]) * (instances[i].max[2] - instances[i].min[2]);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts by height, larger area, name and finally index. The index leaves no two entries equal,
    // so the result is fixed although std::sort is not stable.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a] != keys[b]) return keys[a] < keys[b];
        if (areas[a] != areas[b]) return areas[a] > areas[b];
        const int names = instances[a].name.compare(instances[b].name);
        if (names != 0) return names < 0;
        return a < b;
    });
    std::vector<std::size_t> slots(n, 0);
    for (std::size_t group = 0; group < n;) {
        std::size_t end = group + 1;
        while (end < n && keys[order[end]] == keys[order[group]]) ++end;
        // Starts at the second box of the group, since the first has nothing before it and keeps
        // slot 0.
        for (std::size_t i = group + 1; i < end; ++i) {
            const auto& b = instances[order[i]];
            // There are i - group earlier boxes and they hold at most that many slots. One extra
            // entry therefore always stays free, which ends the search below inside the vector.
            std::vector<std::uint8_t> taken(i - group + 1, 0);
            for (std::size_t j = group; j < i; ++j) {
                const auto& a = instances[order[j]];
                // The comparisons include equality, so boxes that merely touch along an edge or at
                // a corner count as overlapping.
                if (a.max[0] >= b.min[0] && b.max[0] >= a.min[0] && a.max[2] >= b.min[2] && b.max[2] >= a.min[2]) {
                    taken[slots[order[j]]] = 1;
                }
            }
            std::size_t slot = 0;
            while (taken[slot]) ++slot;
            slots[order[i]] = slot;
        }
        group = end;
    }
    // Added to the present height instead of replacing it, and applied only after all slots are
    // known.
    for (std::size_t i = 0; i < n; ++i) instances[i].world[13] += static_cast<double>(slots[i]) * 0.002;
}

TEST(StackCoplanarInstancesTest, SlotsMatchTheLiteralScanOnRandomBoxes) {
    // Names that tie, prefix one another and differ only past a shared start.
    const std::vector<std::string> names = {"a", "ab", "a_1", "a_10", "a_9", "b", "", "ab"};
    // A fixed seed, with plain remainders instead of library distributions, gives the same boxes
    // on every standard library, so a reported round can be run again.
    std::mt19937 random(17);
    for (int round = 0; round < 40; ++round) {
        std::vector<CollisionMeshInstance> instances;
        const int count = 1 + static_cast<int>(random() % 120);
        for (int i = 0; i < count; ++i) {
            const double x = static_cast<double>(random() % 8);
            const double z = static_cast<double>(random() % 8);
            // Widths are 0.5, 1.5, 2.5 or 3.5. With so few sizes, equal areas are frequent and the
            // name and order rules get used.
            const double w = 0.5 + static_cast<double>(random() % 4);
            // These tops round to the keys 0, 0 and 1, so boxes from the first two heights share a
            // group and the third height forms its own.
            const double top = static_cast<double>(random() % 3) * 0.0004;  // tops 0, 0.4 and 0.8 mm
            instances.push_back(box(names[random() % names.size()], x, z, x + w, z + w, top));
        }
        // Copied before either stacking runs, so both start from the same unlifted boxes.
        std::vector<CollisionMeshInstance> expected = instances;
        literal_stacking(expected);
        stack_coplanar_instances(instances);
        for (std::size_t i = 0; i < instances.size(); ++i) {
            EXPECT_EQ(instances[i].world[13], expected[i].world[13]) << "round " << round << ", instance " << i;
        }
    }
}

TEST(StackCoplanarInstancesTest, ExtremeBoxesKeepTheOrderingSound) {
    // The first box's width overflows to infinity and its depth is 0, so a plain product gives
    // NaN, which would break the ordering that a sort needs. The tops divided by a millimetre
    // reach about 3e41, far beyond any 64-bit integer.
    std::vector<CollisionMeshInstance> instances = {box("inf", -1.7e308, 0, 1.7e308, 0, 3e38),
                                                    box("far", 0, 0, 1, 1, 3e38), box("near", 0, 0, 1, 1, -3e38)};
    stack_coplanar_instances(instances);
    EXPECT_EQ(instances[1].world[13], 0.0);
    // The box with the degenerate area ranks after the ordinary one. They touch at z = 0, which
    // counts as an overlap, so it takes slot 1.
    EXPECT_EQ(instances[0].world[13], 0.002);
    EXPECT_EQ(instances[2].world[13], 0.0);
}

TEST(BuildGlbCollisionTrianglesTest, MirroredNodesAndSurplusIndices) {
    GlbBuilder builder;
    const std::vector<float> quad = {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1};
    // The seventh index cannot complete a triangle and is dropped.
    const auto mesh = builder.add_triangle_mesh("Q", quad, std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 1});
    // Raised to y = 5 so that the two quads are not coplanar. At equal height they would touch
    // along x = 0 and one of them would be lifted.
    const auto plain = builder.add_node({{"name", "Plain"}, {"mesh", mesh}, {"translation", {0, 5, 0}}});
    const auto mirror = builder.add_node({{"name", "Mirror"}, {"mesh", mesh}, {"scale", {-1, 1, 1}}});
    builder.set_scene({plain, mirror});
    const Model model(builder);
    const auto [art, cables] = build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr);
    ASSERT_EQ(art.triangles.size(), 4u);  // 7 indices: two triangles per instance
    EXPECT_EQ(art.triangles[0].a, (Vec3f{0, 5, 0}));
    EXPECT_EQ(art.triangles[0].b, (Vec3f{1, 5, 0}));
    EXPECT_EQ(art.triangles[0].c, (Vec3f{1, 5, 1}));
    EXPECT_EQ(art.triangles[2].a, (Vec3f{0, 0, 0}));
    // A negative scale on one axis turns the winding round, so b and c are swapped to restore it:
    // the corners (0, 0, 0), (1, 0, 0), (1, 0, 1) come out as (0, 0, 0), (-1, 0, 1), (-1, 0, 0).
    EXPECT_EQ(art.triangles[2].b, (Vec3f{-1, 0, 1}));
    EXPECT_EQ(art.triangles[2].c, (Vec3f{-1, 0, 0}));
    EXPECT_EQ(cables, 0u);
    EXPECT_EQ(art.surface_ids, (std::vector<std::uint8_t>(4, 0)));
}

TEST(BuildGlbCollisionTrianglesTest, SurfaceIdsFromMaterialNames) {
    GlbBuilder builder;
    const auto positions = builder.add_positions(triangle);
    const auto tile = builder.add_material("ABuilding_0_M0_Tile_MI");
    const auto unknown = builder.add_material("Nothing_MI");
    // Pushed straight into the document to get a material that has no name member.
    builder.document()["materials"].push_back(json::object());
    const auto unnamed = builder.document()["materials"].size() - 1;
    const auto mesh = builder.add_mesh({{"name", "M"},
                                        {"primitives",
                                         {{{"attributes", {{"POSITION", positions}}}, {"material", tile}},
                                          {{"attributes", {{"POSITION", positions}}}, {"material", unknown}},
                                          {{"attributes", {{"POSITION", positions}}}, {"material", unnamed}},
                                          {{"attributes", {{"POSITION", positions}}}}}}});
    builder.set_scene({builder.add_node({{"name", "N"}, {"mesh", mesh}})});
    const Model model(builder);
    const auto [art, cables] = build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr);
    // One id per triangle, in primitive order. An unmatched name, a material without a name and a
    // primitive without a material all fall back to 0.
    EXPECT_EQ(art.surface_ids, (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST(BuildGlbCollisionTrianglesTest, ScenesAndRangeErrors) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", triangle, {});
    const auto a = builder.add_node({{"name", "A"}, {"mesh", mesh}});
    const auto b = builder.add_node({{"name", "B"}, {"mesh", mesh}, {"translation", {0, 1, 0}}});
    // Replaces the scene list with two scenes of one and two roots, so the triangle count tells
    // which scene was built.
    builder.document()["scenes"] = {{{"nodes", {a}}}, {{"nodes", {a, b}}}};
    const auto count = [](const GlbBuilder& model_builder) {
        const Model model(model_builder);
        return build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr).first.triangles.size();
    };
    EXPECT_EQ(count(builder), 1u);  // no default scene: scene 0
    builder.document()["scene"] = 1;
    EXPECT_EQ(count(builder), 2u);
    builder.document()["scene"] = 2;
    EXPECT_THROW(count(builder), std::out_of_range);
    // With the list gone there is no scene 0 to fall back on, and this also counts as a range
    // error.
    builder.document().erase("scenes");
    builder.document().erase("scene");
    EXPECT_THROW(count(builder), std::out_of_range);
}

TEST(BuildGlbCollisionTrianglesTest, NonFiniteBoundsAndVerticesBeyondFloat) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", std::vector<float>{0, 0, 0, 10, 0, 0, 0, 0, 10}, {});
    const auto node = builder.add_node({{"name", "Huge"}, {"mesh", mesh}, {"scale", {1e38, 1, 1}}});
    builder.set_scene({node});
    const auto build = [](const GlbBuilder& model_builder) {
        const Model model(model_builder);
        return build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr);
    };
    // 10 * 1e38 = 1e39 is finite as a double, so the bounds pass, but it is beyond the largest
    // float, about 3.4e38, and the vertex fails.
    EXPECT_THROW_MESSAGE(build(builder), std::runtime_error, "Invalid transformed collision vertex");
    // 10 * 1e308 overflows even a double. The bounds become infinite and are refused before any
    // vertex is converted.
    builder.document()["nodes"][node]["scale"] = {1e308, 1, 1};
    EXPECT_THROW_MESSAGE(build(builder), std::runtime_error, "Nonfinite collision mesh bounds");
    builder.document()["nodes"][node]["scale"] = {1e37, 1, 1};
    // 10 * 1e37 = 1e38 still fits a float, so the largest vertex is accepted.
    EXPECT_EQ(build(builder).first.triangles.at(0).b.x, 1e38f);
}

// The environment belongs to the whole process, so this fixture puts QUOREL_ART_LOG back after
// each test to keep later tests in the same run unaffected.
class ArtLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, because the pointer from getenv may stop being valid once the
        // variable is changed.
        if (const char* old = std::getenv("QUOREL_ART_LOG")) saved_ = old;
    }
    void TearDown() override {
        // An unset variable and one set to an empty value are kept apart: only the former is
        // removed again.
        if (saved_) {
            setenv("QUOREL_ART_LOG", saved_->c_str(), 1);
        } else {
            unsetenv("QUOREL_ART_LOG");
        }
    }
    std::optional<std::string> saved_;
};

TEST_F(ArtLogTest, OneLinePerInstanceIncludedOrNot) {
    GlbBuilder builder;
    const auto mesh = builder.add_triangle_mesh("M", std::vector<float>{0, 0, 0, 1.5, 0, 0, 0, 1234567, 1}, {});
    const auto a = builder.add_node({{"name", "VLayer_A#1"}, {"mesh", mesh}});
    const auto b = builder.add_node({{"name", "B"}, {"mesh", mesh}, {"translation", {0.00001, 0, 0}}});
    builder.set_scene({a, b});
    const Model model(builder);
    test::TempDir dir;
    const auto path = dir.path() / "art.log";
    {
        // Old content that must be gone afterwards: the log is rewritten, not appended to. The
        // inner scope closes this stream before the build opens the same path.
        std::ofstream stale(path);
        stale << "stale\n";
    }
    setenv("QUOREL_ART_LOG", path.c_str(), 1);
    // The log has to be fully written when this call returns, as it is read back straight away.
    build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr);
    std::ifstream log(path);
    std::stringstream text;
    text << log.rdbuf();
    // Each line holds the name, the box's minimum and maximum after the node transform, then the
    // include flag and two more flags. Numbers have six significant digits, so 1234567 is written
    // as 1.23457e+06.
    EXPECT_EQ(text.str(),
              "VLayer_A#1 0 0 0 1.5 1.23457e+06 1 0 0 0\n"
              "B 1e-05 0 0 1.50001 1.23457e+06 1 1 0 0\n");

    const auto untouched = dir.path() / "untouched.log";
    setenv("QUOREL_ART_LOG", "", 1);
    build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr);
    unsetenv("QUOREL_ART_LOG");
    build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr);
    EXPECT_FALSE(std::filesystem::exists(untouched));
    // Opening a file does not create missing directories, so this log cannot be opened. The build
    // must carry on without it instead of failing.
    setenv("QUOREL_ART_LOG", (dir.path() / "no" / "such" / "dir.log").c_str(), 1);
    EXPECT_NO_THROW(build_glb_collision_triangles(model.asset, model.document, {}, {}, nullptr));
}

}  // namespace
}  // namespace qz::sim
