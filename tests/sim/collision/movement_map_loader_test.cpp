/*
 * These tests build small collision sidecars as JSON in memory, change a member or two at a time,
 * and check the resulting geometry or the exact error. The early cases call the prim, set and
 * budget functions directly; the later ones go through build_movement_map or the load functions,
 * which combine walk sets, kill sets, art triangles and ropes into one map. Ropes and the GLB come
 * from disk, from files named after the sidecar's path, so a test that needs them must write them
 * into its temporary directory before it builds or loads.
 */
#include "sim/collision/movement_map_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/collision/glb_node_walk.h"
#include "sim/collision/step_surface_map.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using Matrix = std::array<double, 12>;

// Row-major 3 x 4: each row holds three factors and then the translation, so x, y and z offsets
// sit at indices 3, 7 and 11. A set's "m" uses the same layout, twelve numbers per instance.
constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// One triangle (a, b, c) = (0,0,0), (1,0,0), (0,0,1).
json one_triangle_prim() { return {{"name", "T"}, {"pos", {0, 0, 0, 1, 0, 0, 0, 0, 1}}, {"idx", {0, 1, 2}}, {"tris", 1}}; }

// A closed unit cube at the origin, 12 triangles.
json cube_prim() {
    // The members must agree, or the prim is refused: 24 coordinates are 8 corners, and 36 indices
    // are 3 for each of the 12 triangles.
    return {{"name", "Cube"},
            {"pos", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1}},
            {"idx", {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1, 3, 2, 6, 3, 6, 7, 0, 3, 7, 0, 7, 4, 1, 5, 6, 1, 6, 2}},
            {"tris", 12}};
}

// Returned as a flat list, not a Matrix, because a set joins the matrices of all its instances end
// to end in one array.
std::vector<double> translate(double x, double y, double z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// The count is taken from the prims and so always agrees with them. The caller must keep the rest
// consistent: twelve numbers in m for each entry of prims, and tris as the total over all
// instances, with a prim placed twice counted twice.
json set_of(std::vector<std::size_t> prims, std::vector<double> m, std::size_t tris) {
    const std::size_t count = prims.size();
    return {{"prim", prims}, {"m", m}, {"count", count}, {"tris", tris}};
}

// A sidecar whose "pawn" set is a 4 x 4 m floor made of the unit triangle
// scaled by 4 and its mirror.
json floor_sidecar() {
    // Places the corners at (0,0,0), (4,0,0), (0,0,4), one half of the square.
    std::vector<double> m = {4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 4, 0};
    // Maps x to 4 - 4x and z to 4 - 4z, so the corners land at (4,0,4), (0,0,4), (4,0,0), the
    // other half. Two axes are negated, so the determinant is 16 as in the first matrix, and both
    // halves get the same corner order.
    const std::vector<double> flip = {-4, 0, 0, 4, 0, 1, 0, 0, 0, 0, -4, 4};
    m.insert(m.end(), flip.begin(), flip.end());
    return {{"space", "studio-m"}, {"map", "testmap"}, {"sets", {{"pawn", set_of({0, 0}, m, 2)}}},
            {"prims", {one_triangle_prim()}}};
}

// GoogleTest makes a new fixture for each test, so each has its own directory and files written by
// one are not seen by another.
class MovementMapLoaderTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // The ending matters: build_movement_map refuses a path that is not a .collision.json, and the
    // part before it leads to testmap.ropes.json and testmap.glb. The file itself need not exist
    // when the document is passed in directly.
    std::filesystem::path sidecar_path() const { return dir.path() / "testmap.collision.json"; }

    // Builds into a new map each time, with no extra static triangles. The sidecar comes from
    // memory, but a testmap.ropes.json present in the directory is still read; without one the
    // build succeeds.
    qz::net::MovementMap build(const json& sidecar, const CollisionGlb& art = {}) {
        qz::net::MovementMap map;
        build_movement_map(map, sidecar_path(), sidecar, {}, art);
        return map;
    }
};

struct WindingCase {
    const char* name;
    Matrix m;
    // The corners in output order, after any swap, compared exactly.
    std::array<Vec3f, 3> placed;
};

class PrimWinding : public ::testing::TestWithParam<WindingCase> {};

// A positive determinant swaps b and c; zero or negative keeps them. The prim's own order has (b -
// a) x (c - a) = (0,-1,0), facing down. Under the identity the swap turns it up, and under the
// mirror in x the reflection has already done so, so both placed triangles face up.
TEST_P(PrimWinding, DeterminantSignSetsTheCornerOrder) {
    const auto out = transform_prim_triangles(one_triangle_prim(), GetParam().m);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].a, GetParam().placed[0]);
    EXPECT_EQ(out[0].b, GetParam().placed[1]);
    EXPECT_EQ(out[0].c, GetParam().placed[2]);
}

// The last argument names each case after its "name" member, so the names must be unique and made
// of characters GoogleTest accepts in a test name. In the rotation case x' = z + 10, y' = y + 2
// and z' = -x, which sends b to (10,2,-1) and c to (11,2,0).
INSTANTIATE_TEST_SUITE_P(
    Matrices, PrimWinding,
    ::testing::Values(
        // Identity: (a, c, b).
        WindingCase{"identity", kIdentity, {Vec3f{0, 0, 0}, Vec3f{0, 0, 1}, Vec3f{1, 0, 0}}},
        // A mirror in x keeps (a, b, c).
        WindingCase{"mirror", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {Vec3f{0, 0, 0}, Vec3f{-1, 0, 0}, Vec3f{0, 0, 1}}},
        // Flattened (determinant 0) keeps it too.
        WindingCase{"flat", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 0, 1}}},
        // A rotation of 90 degrees about y with a translation: reversed.
        WindingCase{"rotation", {0, 0, 1, 10, 0, 1, 0, 2, -1, 0, 0, 0}, {Vec3f{10, 2, 0}, Vec3f{11, 2, 0}, Vec3f{10, 2, -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransformPrim, PrimChecks) {
    json prim = one_triangle_prim();
    // Ten coordinates do not divide into corners of three. The prim is rebuilt before each of the
    // next checks, so each refusal has a single cause.
    prim["pos"].push_back(1);
    EXPECT_THROW_MESSAGE(transform_prim_triangles(prim, kIdentity), std::runtime_error, "Invalid collision primitive");
    prim = one_triangle_prim();
    prim["idx"].push_back(0);
    EXPECT_THROW_MESSAGE(transform_prim_triangles(prim, kIdentity), std::runtime_error, "Invalid collision primitive");
    prim = one_triangle_prim();
    // The declared count must match the indices: two triangles would need six, and there are
    // three.
    prim["tris"] = 2;
    EXPECT_THROW_MESSAGE(transform_prim_triangles(prim, kIdentity), std::runtime_error, "Invalid collision primitive");
    prim = one_triangle_prim();
    // Three corners allow indices 0 to 2, so 3 is the first one past the end.
    prim["idx"] = {0, 1, 3};
    EXPECT_THROW_MESSAGE(transform_prim_triangles(prim, kIdentity), std::runtime_error,
                         "Collision vertex index out of range");
    prim["idx"] = {0, 1, -1};  // compared as unsigned
    EXPECT_THROW_MESSAGE(transform_prim_triangles(prim, kIdentity), std::runtime_error,
                         "Collision vertex index out of range");
    // No integer type holds 1e300, and casting it to one would be undefined behaviour, so the
    // range must be judged on the double.
    prim["idx"] = {0, 1, 1e300};
    EXPECT_THROW_MESSAGE(transform_prim_triangles(prim, kIdentity), std::runtime_error,
                         "Collision vertex index out of range");
    // A floating-point index with a whole value is accepted as that index.
    prim["idx"] = {0, 1, 2.0};
    EXPECT_EQ(transform_prim_triangles(prim, kIdentity).size(), 1u);
    prim = one_triangle_prim();
    // Corner b gets x = 1e39, finite as a double but above the float maximum of about 3.4e38, so
    // the finite check has to see the value after it is narrowed.
    EXPECT_THROW_MESSAGE(transform_prim_triangles(prim, {1e39, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}), std::runtime_error,
                         "Nonfinite transformed collision vertex");
    // Still nine entries, so the size check passes and the error comes from reading the string as
    // a number.
    prim["pos"] = {0, 0, 0, 1, 0, 0, 0, "x", 1};
    EXPECT_THROW(transform_prim_triangles(prim, kIdentity), json::type_error);
    // Float32 rounding of the placed coordinate.
    prim = one_triangle_prim();
    const auto out = transform_prim_triangles(prim, {1, 0, 0, 0.1, 0, 1, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ(out[0].a.x, 0.1f);
}

TEST_F(MovementMapLoaderTest, SetChecks) {
    json sidecar = floor_sidecar();
    qz::net::MovementMap map;
    std::vector<CollisionTriangle> walk;
    parse_walk_set(sidecar, "pawn", walk);  // count 2, two prims, 24 numbers
    EXPECT_EQ(walk.size(), 2u);

    // Each refusal gets an output list of its own, so nothing a failed parse leaves behind reaches
    // walk.
    const auto fails = [&](const json& doc, const std::string& message) {
        std::vector<CollisionTriangle> out;
        EXPECT_THROW_MESSAGE(parse_walk_set(doc, "pawn", out), std::runtime_error, message);
    };
    json bad = sidecar;
    bad["sets"]["pawn"]["m"].push_back(0);  // 25 numbers
    fails(bad, "Invalid collision set pawn");
    bad = sidecar;
    bad["sets"]["pawn"]["count"] = 3;
    fails(bad, "Invalid collision set pawn");
    bad = sidecar;
    // Prim list and count agree on one instance here, but the 24 matrix numbers belong to two.
    bad["sets"]["pawn"]["prim"] = {0};
    bad["sets"]["pawn"]["count"] = 1;
    fails(bad, "Invalid collision set pawn");
    bad = sidecar;
    // The two instances place one triangle each. This total has its own message, unlike the size
    // checks above.
    bad["sets"]["pawn"]["tris"] = 3;
    fails(bad, "Collision triangle count mismatch in set pawn");
    bad = sidecar;
    // Sizes still agree, but "prims" has a single entry, so index 1 fails in the JSON library's
    // bounds check and not with a loader message.
    bad["sets"]["pawn"]["prim"] = {0, 1};
    EXPECT_THROW(parse_walk_set(bad, "pawn", walk), json::out_of_range);
    EXPECT_THROW(parse_walk_set(sidecar, "greybox", walk), json::out_of_range);
    // Floating-point indices: integral ones are read, out-of-range ones refused without a wild cast.
    bad["sets"]["pawn"]["prim"] = {0.0, 1e30};
    EXPECT_THROW(parse_walk_set(bad, "pawn", walk), json::out_of_range);
    bad["sets"]["pawn"]["prim"] = {0.0, -1.0};
    EXPECT_THROW(parse_walk_set(bad, "pawn", walk), json::out_of_range);
    bad["sets"]["pawn"]["prim"] = {"0", 0};
    EXPECT_THROW(parse_walk_set(bad, "pawn", walk), json::type_error);
    bad = sidecar;
    bad.erase("prims");
    EXPECT_THROW(parse_walk_set(bad, "pawn", walk), json::out_of_range);
    // An empty set.
    bad["sets"]["pawn"] = set_of({}, {}, 0);
    // The document still lacks "prims", which is accepted here because no instance asks for one.
    // The list is cleared first because it holds the triangles of the earlier parse.
    walk.clear();
    parse_walk_set(bad, "pawn", walk);
    EXPECT_TRUE(walk.empty());
}

TEST(SidecarBudget, CapsMatchTheGlbArtAndNameWhatPassedThem) {
    EXPECT_EQ(max_sidecar_triangles, max_glb_art_triangles);
    EXPECT_EQ(max_sidecar_vertices, 3 * max_glb_art_triangles);
    // Each charge of this prim is 1 triangle and 3 vertices, so two charges reach 2 and 6 exactly
    // and are allowed. The third would pass both caps, and the triangle cap is the one reported.
    SidecarBudget budget{.max_triangles = 2, .max_vertices = 6};
    charge_sidecar_prim(budget, one_triangle_prim());
    charge_sidecar_prim(budget, one_triangle_prim());  // exactly at both caps
    EXPECT_THROW_MESSAGE(charge_sidecar_prim(budget, one_triangle_prim()), std::runtime_error,
                         "Collision sidecar sets place more than 2 triangles");
    // The triangle cap is roomy here, so the prim's 3 vertices against a cap of 2 bring out the
    // other message.
    budget = SidecarBudget{.max_triangles = 10, .max_vertices = 2};
    EXPECT_THROW_MESSAGE(charge_sidecar_prim(budget, one_triangle_prim()), std::runtime_error,
                         "Collision sidecar sets place more than 2 vertices");
    // Members that are not arrays charge nothing: the prim's own checks refuse them.
    budget = SidecarBudget{.max_triangles = 0, .max_vertices = 0};
    EXPECT_NO_THROW(charge_sidecar_prim(budget, json{{"pos", 5}, {"idx", "x"}}));
}

// Walk and kill sets of one load draw on one budget, each instance charged
// before its prim is read.
TEST_F(MovementMapLoaderTest, WalkAndKillSetsShareOneTriangleBudget) {
    json sidecar = floor_sidecar();
    sidecar["prims"].push_back(cube_prim());
    // Index 1 is the cube just added. Its 12 triangles and the floor's 2 make the 14 that the
    // first budget allows.
    sidecar["sets"]["kill"] = set_of({1}, translate(0, -10, 0), 12);
    std::vector<CollisionTriangle> walk;
    qz::net::MovementMap map;
    SidecarBudget budget{.max_triangles = 14};
    parse_walk_set(sidecar, "pawn", walk, budget);
    parse_kill_set(sidecar, "kill", map, budget);
    EXPECT_EQ(budget.triangles, 14u);
    EXPECT_EQ(map.kill_volumes.size(), 1u);

    // The floor leaves 11 of the 13, one short of what the cube needs.
    budget = SidecarBudget{.max_triangles = 13};
    parse_walk_set(sidecar, "pawn", walk, budget);
    sidecar["prims"][1]["pos"][0] = "not a number";  // never read: the charge fails first
    EXPECT_THROW_MESSAGE(parse_kill_set(sidecar, "kill", map, budget), std::runtime_error,
                         "Collision sidecar sets place more than 13 triangles");
}

TEST_F(MovementMapLoaderTest, WalkSetsDefaultToPawn) {
    json sidecar = floor_sidecar();
    EXPECT_EQ(build(sidecar).walk_bvh.triangles.size(), 2u);
    // With the set renamed and no "walkSets" member, the default name "pawn" is looked up and not
    // found, which is an error and not an empty floor.
    sidecar["sets"]["floor"] = sidecar["sets"]["pawn"];
    sidecar["sets"].erase("pawn");
    EXPECT_THROW(build(sidecar), json::out_of_range);
    // A name listed twice is read twice: 2 triangles each time, 4 in all, with no removal of
    // duplicates.
    sidecar["walkSets"] = {"floor", "floor"};
    EXPECT_EQ(build(sidecar).walk_bvh.triangles.size(), 4u);
    sidecar["walkSets"] = "floor";
    EXPECT_THROW(build(sidecar), json::type_error);
}

TEST_F(MovementMapLoaderTest, EmptyWalkSetsLeaveTheArtLessItsIgnorePawnTriangles) {
    json sidecar = floor_sidecar();
    // An array that is present but empty means no walk sets; it does not bring back the "pawn"
    // default.
    sidecar["walkSets"] = json::array();
    CollisionGlb art;
    art.triangles = {{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {1, 1, 0}, {0, 1, 1}}, {{0, 2, 0}, {1, 2, 0}, {0, 2, 1}}};
    // The flag drops the middle triangle, so those at heights 0 and 2 remain, in their original
    // order.
    art.ignore_pawn = {0, 1, 0};
    art.walk_classes = {0, 1, 1};  // not consulted without walk triangles
    const auto map = build(sidecar, art);
    ASSERT_EQ(map.walk_bvh.triangles.size(), 2u);
    EXPECT_EQ(map.walk_bvh.triangles[0].a.y, 0.0f);
    EXPECT_EQ(map.walk_bvh.triangles[1].a.y, 2.0f);
}

TEST_F(MovementMapLoaderTest, ArtDoublingAWalkFloorIsFiltered) {
    CollisionGlb art;
    // Both triangles lie over the 4 x 4 m floor at height 0. The one at 0.05 is dropped as a
    // double of the floor, the one at 1.0 stays. Walk triangles come first in the result, so the
    // kept art is at index 2.
    art.triangles = {{{1, 0.05f, 1}, {2, 0.05f, 1}, {1, 0.05f, 2}}, {{1, 1.0f, 1}, {2, 1.0f, 1}, {1, 1.0f, 2}}};
    art.surface_ids = {0, 0};
    const auto map = build(floor_sidecar(), art);
    ASSERT_EQ(map.walk_bvh.triangles.size(), 3u);
    EXPECT_EQ(map.walk_bvh.triangles[2].a.y, 1.0f);
    EXPECT_EQ(map.step_surfaces, nullptr);  // no surface ids
}

// A 20 degree walk ramp and a strip of art 0.05 m wide just beyond its edge,
// 0.15 m above its plane: only the edge margin and the clearance band reach it.
TEST_F(MovementMapLoaderTest, SlopeClearanceAndMarginAreClamped) {
    const float t = static_cast<float>(std::tan(20.0 * 3.141592653589793 / 180.0));
    json sidecar = floor_sidecar();
    sidecar["prims"].push_back({{"name", "Ramp"},
                                {"pos", {0, 0, 0, 4, 4 * t, 0, 4, 4 * t, 4, 0, 0, 4}},
                                {"idx", {0, 2, 1, 0, 3, 2}},
                                {"tris", 2}});
    sidecar["sets"]["pawn"] = set_of({1}, translate(0, 0, 0), 2);
    CollisionGlb art;
    // The strip follows the ramp's slope at z from 4.02 to 4.07, while the ramp ends at z = 4. A
    // result of 2 below means that the strip was filtered out and the ramp alone remains; 4 means
    // that both its triangles were kept.
    const auto y = [&](float x) { return x * t + 0.15f; };
    art.triangles = {{{0.5f, y(0.5f), 4.02f}, {3.5f, y(3.5f), 4.02f}, {3.5f, y(3.5f), 4.07f}},
                     {{0.5f, y(0.5f), 4.02f}, {3.5f, y(3.5f), 4.07f}, {0.5f, y(0.5f), 4.07f}}};
    const auto walk_size = [&](const json& doc) { return build(doc, art).walk_bvh.triangles.size(); };
    EXPECT_EQ(walk_size(sidecar), 2u);  // defaults 0.35 and 0.1 cover the strip
    sidecar["slopeEdgeMargin"] = -1;    // used as 0
    EXPECT_EQ(walk_size(sidecar), 4u);
    // The margin is restored to reach the strip's far edge, 0.07 out, so the next result depends
    // on the clearance alone. Taken literally, a clearance of 0.1 would miss the strip and give 4.
    sidecar["slopeEdgeMargin"] = 0.1;
    sidecar["slopeClearanceUp"] = 0.1;  // used as 0.2, which still holds 0.15
    EXPECT_EQ(walk_size(sidecar), 2u);
    sidecar["slopeClearanceUp"] = "high";
    EXPECT_THROW(walk_size(sidecar), json::type_error);
}

TEST_F(MovementMapLoaderTest, KillSetsMakeOneVolumePerInstanceWithTriangles) {
    json sidecar = floor_sidecar();
    sidecar["prims"].push_back(cube_prim());
    // A prim with no triangles is valid, but its instance makes no kill volume.
    sidecar["prims"].push_back({{"name", "Empty"}, {"pos", json::array()}, {"idx", json::array()}, {"tris", 0}});
    std::vector<double> m = translate(0, -10, 0);
    for (const double v : translate(5, -10, 0)) m.push_back(v);
    for (const double v : translate(9, -10, 0)) m.push_back(v);
    for (const double v : translate(0, 0, 0)) m.push_back(v);
    // The total is 12 + 12 + 0 + 12 = 36 over four instances, of which three have triangles and
    // become volumes.
    sidecar["sets"]["kill"] = set_of({1, 1, 2, 1}, m, 36);
    sidecar["killSets"] = {"kill"};
    const auto map = build(sidecar);
    ASSERT_EQ(map.kill_volumes.size(), 3u);
    // The second cube spans x from 5 to 6 and y from -10 to -9 and holds this point. The next
    // point, at x = 7.5, lies past that cube and short of the empty instance at 9.
    EXPECT_TRUE(map.inside_kill_volume({5.5, -9.5, 0.5}));
    EXPECT_FALSE(map.inside_kill_volume({7.5, -9.5, 0.5}));
    sidecar["sets"]["kill"]["tris"] = 35;
    EXPECT_THROW_MESSAGE(build(sidecar), std::runtime_error, "Collision triangle count mismatch in set kill");
}

TEST_F(MovementMapLoaderTest, RopesWithOddShapes) {
    // Written before the build, which finds it beside the sidecar path. Of the five entries, the
    // number, the rope without points and the one with a single point are dropped, so two ropes
    // remain in file order.
    dir.write("testmap.ropes.json", json{{"ropes",
                                          {
                                              5,
                                              {{"label", "no points"}},
                                              {{"points", {{0, 0, 0}}}},                              // one point: dropped
                                              {{"points", {{0, 0, 0}, {1, 2}, {"x"}, {3, 4, 5, 6}}},  // two usable points
                                               {"label", 7},
                                               {"interactionPoints", "none"},
                                               {"attachVolume", json::object()}},
                                              {{"label", "full"},
                                               {"points", {{0, 0, 0}, {0, 5, 0}, {1, 5, 0}}},
                                               {"interactionPoints", {{0, 0, -2}, {0, 5, -2}}},
                                               {"tuning", {{"runSpeed", 500}, {"allowDetachAnywhere", false}, {"other", 1}}},
                                               {"attachVolume",
                                                {{"center", {1, 2, 3}}, {"half", {1, 2}}, {"axes", {{0, 1, 0}, 3, {2, 0, 0, 9}}}}}},
                                          }}}
                                         .dump());
    const auto map = build(floor_sidecar());
    ASSERT_EQ(map.ropes.size(), 2u);
    const Rope& odd = map.ropes[0];
    EXPECT_EQ(odd.label, "");
    // Entries with fewer than three numbers are skipped, and numbers past the third are ignored,
    // so {3, 4, 5, 6} becomes the second point.
    ASSERT_EQ(odd.points.size(), 2u);
    EXPECT_EQ(odd.points[1], (Vec3{3, 4, 5}));
    EXPECT_TRUE(odd.interactionPoints.empty());
    // An empty object still counts as an attach volume. Its centre and half size stay zero and its
    // axes keep their defaults.
    EXPECT_TRUE(odd.hasAttachVolume);
    EXPECT_EQ(odd.attachVolume.center, (Vec3{}));
    EXPECT_EQ(odd.attachVolume.half, (Vec3{}));
    EXPECT_EQ(odd.attachVolume.axes[1], (Vec3{0, 1, 0}));
    EXPECT_EQ(odd.runSpeed, 675.0);

    const Rope& full = map.ropes[1];
    EXPECT_EQ(full.label, "full");
    EXPECT_EQ(full.points.size(), 3u);
    EXPECT_EQ(full.interactionPoints.size(), 2u);
    EXPECT_EQ(full.runSpeed, 500.0);
    // Not in the rope's tuning, so the default stays; the unknown member "other" is ignored.
    EXPECT_EQ(full.walkSpeed, 345.0);
    EXPECT_FALSE(full.allowDetachAnywhere);
    EXPECT_EQ(full.attachVolume.center, (Vec3{1, 2, 3}));
    // Two numbers do not make a point, so the half size stays zero although the centre beside it
    // was read.
    EXPECT_EQ(full.attachVolume.half, (Vec3{}));
    EXPECT_EQ(full.attachVolume.axes[0], (Vec3{0, 1, 0}));
    EXPECT_EQ(full.attachVolume.axes[1], (Vec3{0, 1, 0}));  // 3 is no point: the default row stays
    EXPECT_EQ(full.attachVolume.axes[2], (Vec3{2, 0, 0}));  // stored unnormalised

    EXPECT_TRUE(parse_ropes(json{{"ropes", {{"a", 1}}}}).empty());  // "ropes" an object
    EXPECT_TRUE(parse_ropes(json::object()).empty());
    // This rope has no points and would be dropped, yet the wrong type in its tuning is still an
    // error.
    EXPECT_THROW(parse_ropes(json{{"ropes", {{{"points", json::array()}, {"tuning", {{"runSpeed", "fast"}}}}}}}),
                 json::type_error);
    // Three entries make a candidate point, so a string among them throws, whereas the one-entry
    // {"x"} above was skipped for its length.
    EXPECT_THROW(parse_ropes(json{{"ropes", {{{"points", {{0, "y", 0}}}}}}}), json::type_error);

    // A missing ropes file is accepted, but one that is present and cut short fails the whole
    // build.
    dir.write("testmap.ropes.json", "{\"ropes\": [");
    EXPECT_THROW(build(floor_sidecar()), json::parse_error);
}

// Rope times become ticks every tick: a time beyond 2^31 - 1 ticks is refused
// at load, one tick inside is kept.
TEST(ParseRopes, TimesBeyondThirtyTwoBitTicksAreRefused) {
    // Two points keep the rope from being dropped, so a result size of 1 shows that its time was
    // accepted.
    const auto rope_with = [](const char* key, double seconds) {
        return json{{"ropes", {{{"points", {{0, 0, 0}, {0, 5, 0}}}, {"tuning", {{key, seconds}}}}}}};
    };
    // At 128 ticks a second this is 16777215.9921875 s, which a double holds exactly. The refused
    // 16777216 s would be 2^31 ticks, one more than a signed 32-bit integer holds. The bound
    // applies to the size of the time, so the negative limit is kept too.
    const double limit = 2147483647.0 / 128.0;
    for (const char* key : {"minimumAttachTime", "minimumDetachTime"}) {
        EXPECT_EQ(parse_ropes(rope_with(key, limit)).size(), 1u) << key;
        EXPECT_EQ(parse_ropes(rope_with(key, -limit)).size(), 1u) << key;
        EXPECT_THROW_MESSAGE(parse_ropes(rope_with(key, 16777216.0)), std::runtime_error,
                             std::string("Rope time out of range: ") + key);
        EXPECT_THROW_MESSAGE(parse_ropes(rope_with(key, -1e300)), std::runtime_error,
                             std::string("Rope time out of range: ") + key);
    }
    EXPECT_EQ(rope_time_ticks(parse_ropes(rope_with("minimumDetachTime", limit))[0].minimumDetachTime), 2147483647);
}

TEST_F(MovementMapLoaderTest, StepSurfacesAreKeptOnlyWhenSomethingIsListed) {
    CollisionGlb art;
    // The first triangle is level, 3 m above the walk floor and so not filtered as its double; the
    // second stands upright in the plane z = 0.
    art.triangles = {{{0, 3, 0}, {1, 3, 0}, {0, 3, 1}}, {{0, 0, 0}, {1, 0, 0}, {0, 3, 0}}};
    art.surface_ids = {0, 5};  // the floor has no surface, the wall is too steep
    EXPECT_EQ(build(floor_sidecar(), art).step_surfaces, nullptr);
    // With a surface on the level triangle one entry is listed. The upright one stays out even
    // though it has an id.
    art.surface_ids = {2, 5};
    const auto map = build(floor_sidecar(), art);
    ASSERT_NE(map.step_surfaces, nullptr);
    ASSERT_EQ(map.step_surfaces->triangles.size(), 1u);
    EXPECT_EQ(map.step_surfaces->triangles[0].surface_id, 2);
    // When the ids do not match the triangles in number, none is used, not even the one that is
    // there.
    art.surface_ids = {2};  // not one per triangle
    EXPECT_EQ(build(floor_sidecar(), art).step_surfaces, nullptr);
}

TEST_F(MovementMapLoaderTest, LoadChecksTheSpaceBeforeTheModel) {
    json sidecar = floor_sidecar();
    qz::net::MovementMap map;
    // Another string and a value that is no string give the same message. No GLB exists in the
    // directory, so getting this error shows that the space is checked before the model is opened.
    for (const json& space : {json("studio-cm"), json(1)}) {
        sidecar["space"] = space;
        dir.write("testmap.collision.json", sidecar.dump());
        EXPECT_THROW_MESSAGE(load_movement_map_with_art(map, sidecar_path(), {}, false), std::runtime_error,
                             "Unsupported map collision space in " + sidecar_path().string());
    }
    sidecar.erase("space");
    dir.write("testmap.collision.json", sidecar.dump());
    EXPECT_THROW(load_movement_map_with_art(map, sidecar_path(), {}, false), json::out_of_range);
    // With a supported space the load gets as far as the model, and the message shows the path it
    // derived: .collision.json replaced by .glb.
    sidecar["space"] = "studio-m";
    dir.write("testmap.collision.json", sidecar.dump());
    EXPECT_THROW_MESSAGE(load_movement_map_with_art(map, sidecar_path(), {}, false), std::runtime_error,
                         "Cannot open collision GLB " + (dir.path() / "testmap.glb").string());
    EXPECT_THROW(load_movement_map_with_art(map, dir.path() / "missing.collision.json", {}, false),
                 std::filesystem::filesystem_error);
}

TEST_F(MovementMapLoaderTest, LoadWithArtIsTheBodyOfLoad) {
    const test::TestMapFiles files = test::write_test_map(dir.path());
    qz::net::MovementMap plain;
    load_movement_map(plain, files.sidecar, {}, true);
    qz::net::MovementMap with_art;
    load_movement_map_with_art(with_art, files.sidecar, {}, true);
    // More triangles than the walk sets hold means that art from the model was added, so the
    // comparison with the second map covers that step too.
    EXPECT_GT(plain.walk_bvh.triangles.size(), files.walk_set_triangles);
    EXPECT_EQ(plain.walk_bvh.triangles.size(), with_art.walk_bvh.triangles.size());
    EXPECT_EQ(plain.kill_volumes.size(), with_art.kill_volumes.size());
    EXPECT_EQ(plain.ropes.size(), 1u);
    EXPECT_EQ(with_art.ropes.size(), 1u);
}

TEST_F(MovementMapLoaderTest, FailedAssemblyLeavesNothingInTheMap) {
    json sidecar = floor_sidecar();
    // The build throws on the unknown kill set, although its walk set and the extra triangle are
    // valid; the map must then hold none of them.
    sidecar["killSets"] = {"missing"};
    qz::net::MovementMap map;
    const CollisionTriangle extra{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_THROW(build_movement_map(map, sidecar_path(), sidecar, {&extra, 1}, {}), json::out_of_range);
    EXPECT_EQ(map.triangle_count(), 0u);
    sidecar.erase("killSets");
    // The same map object can be built after the failure. The extra triangle goes to the static
    // tree, and the walk tree holds just the floor's two.
    build_movement_map(map, sidecar_path(), sidecar, {&extra, 1}, {});
    EXPECT_EQ(map.static_bvh.triangles.size(), 1u);
    EXPECT_EQ(map.walk_bvh.triangles.size(), 2u);
    EXPECT_THROW_MESSAGE(build_movement_map(map, dir.path() / "testmap.json", sidecar, {}, {}), std::invalid_argument,
                         "Expected a .collision.json sidecar");
}

}  // namespace
}  // namespace qz::sim
