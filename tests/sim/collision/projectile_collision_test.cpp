/*
 * Checks how a projectile collision world is assembled from a JSON sidecar, together with the
 * optional surface classes and model art lying beside it. The fixture writes files into a
 * temporary directory and loads them, while the narrower tests pass JSON documents straight to the
 * build and append functions. Results are recognised by each triangle's height, class and set
 * flag, since every sample primitive sits at its own y. Files stay in place between loads within a
 * test, so whatever was written earlier still shapes the next load.
 */
#include "sim/collision/projectile_collision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"
#include "tools/mapgen/glb_builder.h"
#include "tools/mapgen/map_writer.h"

namespace qz::sim {
namespace {

using nlohmann::json;

// One triangle with corners (0, y, 0), (1, y, 0) and (0, y, 1). No sample transform changes y, so
// a loaded triangle's height tells which primitive it came from.
json triangle_prim(const std::string& name, double y) {
    return {{"name", name}, {"pos", {0, y, 0, 1, y, 0, 0, y, 1}}, {"idx", {0, 1, 2}}, {"tris", 1}};
}

// Three rows of four numbers, with the translation in the last column of each row.
std::vector<double> translate(double x) { return {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0}; }

// Instance k is moved 10 * k along x, so three instances land at 0, 10 and 20. `tris` is given by
// the caller rather than summed, which lets a test declare a wrong total.
json set_of(std::vector<std::size_t> prims, double tris) {
    std::vector<double> m;
    for (std::size_t k = 0; k < prims.size(); ++k) {
        const auto t = translate(static_cast<double>(k) * 10);
        m.insert(m.end(), t.begin(), t.end());
    }
    const std::size_t count = prims.size();
    return {{"prim", prims}, {"m", m}, {"count", count}, {"tris", tris}};
}

// Prims: 0 "Wall" at y 1, 1 "SuperGrid_Floor" at y 2, 2 "Glass" at y 3.
json sidecar_doc() {
    // The projectile set places Glass on both sides of the SuperGrid_ primitive, so a mix-up
    // between instances after a skip would show. Its `count` and `tris` are 3 even though only two
    // of its triangles are kept.
    return {{"space", "studio-m"},
            {"map", "range"},
            {"sets",
             {{"pawn", set_of({0}, 1)}, {"greybox", set_of({1}, 1)}, {"projectile", set_of({2, 1, 2}, 3)}}},
            {"prims", {triangle_prim("Wall", 1), triangle_prim("SuperGrid_Floor", 2), triangle_prim("Glass", 3)}}};
}

class ProjectileCollisionTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path sidecar_path() const { return dir.path() / "range.collision.json"; }

    // Rewrites the sidecar on every call; a surfaces or model file must be written before the load
    // that should see it.
    ProjectileBvh load(const json& doc, std::span<const CollisionTriangle> extra = {}) {
        dir.write("range.collision.json", doc.dump());
        return load_projectile_collision(sidecar_path(), extra);
    }
    // The defaults match the sample sidecar. `projectile` and `map` are taken as JSON so that a
    // test can pass a value of the wrong type.
    void write_surfaces(const json& projectile, json map = "range", int v = 1) {
        dir.write("range.surfaces.json",
                  json{{"v", v}, {"map", map}, {"projectile", projectile}, {"walk", {{"tris", 0}, {"runs", ""}}}}.dump());
    }
};

// Follows the order of `triangles`, which is input order without the class-0 entries, and not the
// tree's `order`.
std::vector<std::uint8_t> classes(const ProjectileBvh& bvh) {
    std::vector<std::uint8_t> out;
    for (const auto& t : bvh.triangles) out.push_back(t.surface_class);
    return out;
}

std::vector<std::uint8_t> flags(const ProjectileBvh& bvh) {
    std::vector<std::uint8_t> out;
    for (const auto& t : bvh.triangles) out.push_back(t.in_projectile_set);
    return out;
}

TEST_F(ProjectileCollisionTest, WithoutModelWalkSetsDefaultToPawnAndGreybox) {
    const CollisionTriangle extra{{0, 9, 0}, {1, 9, 0}, {0, 9, 1}};
    const ProjectileBvh bvh = load(sidecar_doc(), {&extra, 1});
    // Extra (7), pawn, greybox (5 each, the SuperGrid_ prim read normally), then
    // the projectile set without its SuperGrid_ instance.
    EXPECT_EQ(classes(bvh), (std::vector<std::uint8_t>{7, 5, 5, 5, 5}));
    // Needed beside the classes: pawn, greybox and Glass triangles are all class 5, and only the
    // flag separates the projectile set.
    EXPECT_EQ(flags(bvh), (std::vector<std::uint8_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(bvh.triangles[2].a.y, 2.0f);
    EXPECT_EQ(bvh.triangles[3].a.y, 3.0f);
    EXPECT_EQ(bvh.triangles[4].a.x, 20.0f);  // third instance, translated by 20

    json doc = sidecar_doc();
    // A listed set that does not exist adds nothing: one greybox triangle and two panes make 3.
    doc["walkSets"] = {"greybox", "missing"};
    EXPECT_EQ(load(doc).triangles.size(), 3u);
    // The default walk sets may be absent too, which leaves just the two panes.
    doc["sets"].erase("pawn");
    doc["sets"].erase("greybox");
    doc.erase("walkSets");
    EXPECT_EQ(classes(load(doc)), (std::vector<std::uint8_t>{5, 5}));
    doc["sets"] = json::array();  // no object: contributes nothing
    EXPECT_TRUE(load(doc).triangles.empty());
    // A missing key is an error, unlike the wrongly typed value just above.
    doc.erase("sets");
    EXPECT_THROW(load(doc), json::out_of_range);
}

TEST_F(ProjectileCollisionTest, FileNameAndSpace) {
    const json doc = sidecar_doc();
    // The part before the suffix may be empty, but the suffix must include its leading dot. These
    // files need not exist, because the document is passed in.
    for (const char* name : {"a.collision.json", ".collision.json"}) {
        EXPECT_NO_THROW(build_projectile_collision(dir.path() / name, doc, {}, nullptr)) << name;
    }
    EXPECT_THROW_MESSAGE(build_projectile_collision(dir.path() / "acollision.json", doc, {}, nullptr),
                         std::invalid_argument, "Expected a .collision.json projectile sidecar");
    json other = doc;
    other["space"] = "studio-cm";
    EXPECT_THROW_MESSAGE(build_projectile_collision(sidecar_path(), other, {}, nullptr), std::runtime_error,
                         "Unsupported projectile collision space in " + sidecar_path().string());
    other.erase("space");
    EXPECT_THROW(build_projectile_collision(sidecar_path(), other, {}, nullptr), json::out_of_range);
    // The file exists and holds a valid document, so its name is the only reason left to refuse
    // it.
    dir.write("rangecollision.json", doc.dump());
    EXPECT_THROW_MESSAGE(load_projectile_collision(dir.path() / "rangecollision.json", {}), std::invalid_argument,
                         "Expected a .collision.json projectile sidecar");
}

TEST_F(ProjectileCollisionTest, ProjectileClassesFromTheSurfacesSidecar) {
    // One class per instance, skipped ones included: 2 for the first pane, 4 for the SuperGrid_
    // instance, 0 for the second pane. If the skip did not use up its entry, the second pane would
    // get 4 and stay.
    write_surfaces({2, 4, 0});
    EXPECT_EQ(classes(load(sidecar_doc())), (std::vector<std::uint8_t>{5, 5, 2}));  // the class-0 pane is out
    // The reader returns the list unfiltered; skipping the instance and dropping class 0 happen
    // later.
    EXPECT_EQ(read_projectile_surface_classes(dir.path() / "range.surfaces.json", sidecar_doc(),
                                              sidecar_doc()["sets"]["projectile"]),
              (std::vector<std::uint8_t>{2, 4, 0}));
}

// One defect discards the whole file: every triangle falls back to class 5 and none of the good
// entries is used.
TEST_F(ProjectileCollisionTest, UnusableSurfacesSidecarsGiveClassFive) {
    const std::vector<std::uint8_t> fives = {5, 5, 5, 5};
    const auto loaded = [&] { return classes(load(sidecar_doc())); };
    write_surfaces({2, 4, 3}, "other");
    EXPECT_EQ(loaded(), fives);
    write_surfaces({2, 4, 3}, "range", 2);
    EXPECT_EQ(loaded(), fives);
    // Two classes for three instances.
    write_surfaces({2, 4});
    EXPECT_EQ(loaded(), fives);
    // Classes end at 7. This bad value and the next two belong to the SuperGrid_ instance, so
    // entries are checked even where the instance is skipped.
    write_surfaces({2, 8, 3});
    EXPECT_EQ(loaded(), fives);
    // A whole number written as a float is still not accepted as a class.
    write_surfaces({2, 1.0, 3});
    EXPECT_EQ(loaded(), fives);
    write_surfaces({2, -1, 3});
    EXPECT_EQ(loaded(), fives);
    write_surfaces("none");
    EXPECT_EQ(loaded(), fives);
    dir.write("range.surfaces.json", "{\"v\": 1,");
    EXPECT_EQ(loaded(), fives);
    dir.write("range.surfaces.json", "{\"projectile\": [1, 1, 1]}");  // no "v"
    EXPECT_EQ(loaded(), fives);
    // The file has to go first, since a directory cannot be created over it.
    std::filesystem::remove(dir.path() / "range.surfaces.json");
    std::filesystem::create_directory(dir.path() / "range.surfaces.json");  // cannot be opened
    EXPECT_EQ(loaded(), fives);
}

TEST_F(ProjectileCollisionTest, SetChecks) {
    std::vector<ProjectileTriangle> out;
    const json doc = sidecar_doc();
    const auto fails = [&](json set, const std::string& message) {
        EXPECT_THROW_MESSAGE(append_projectile_set(out, doc, set, {}, true), std::runtime_error, message);
    };
    json set = doc["sets"]["projectile"];
    // Three instances need 36 matrix numbers; this makes 37.
    set["m"].push_back(1);
    fails(set, "Invalid projectile collision set");
    set = doc["sets"]["projectile"];
    set["count"] = 2;
    fails(set, "Invalid projectile collision set");
    set = doc["sets"]["projectile"];
    // The declared total must cover the skipped SuperGrid_ instance as well, so 2 is wrong
    // although two triangles are kept.
    set["tris"] = 2;
    fails(set, "Projectile collision triangle count mismatch");
    set["tris"] = 3;
    // The calls append to one shared vector, so it is emptied before its size is checked.
    out.clear();
    EXPECT_NO_THROW(append_projectile_set(out, doc, set, {}, true));
    EXPECT_EQ(out.size(), 2u);
    append_projectile_set(out, doc, set, {}, false);  // outside the projectile set SuperGrid_ prims are read
    EXPECT_EQ(out.size(), 5u);
    set["prim"][0] = 7;
    EXPECT_THROW(append_projectile_set(out, doc, set, {}, true), json::out_of_range);
    // An empty set needs count 0 and tris 0.
    EXPECT_NO_THROW(append_projectile_set(out, doc, set_of({}, 0), {}, true));
    EXPECT_THROW_MESSAGE(append_projectile_set(out, doc, set_of({}, 1), {}, true), std::runtime_error,
                         "Projectile collision triangle count mismatch");

    const auto prim_fails = [&](json prim, const std::string& message) {
        json bad = doc;
        // Entry 2 is Glass, which the projectile set reads; a defect in the skipped entry 1 would
        // not be noticed.
        bad["prims"][2] = std::move(prim);
        EXPECT_THROW_MESSAGE(append_projectile_set(out, bad, bad["sets"]["projectile"], {}, true), std::runtime_error,
                             message);
    };
    json prim = triangle_prim("Glass", 3);
    // Ten numbers do not divide into xyz triples.
    prim["pos"].push_back(0);
    prim_fails(prim, "Invalid projectile collision primitive");
    prim = triangle_prim("Glass", 3);
    // Three indices make one triangle, not two.
    prim["tris"] = 2;
    prim_fails(prim, "Invalid projectile collision primitive");
    // A "tris" of the wrong JSON type is the library's error, not a count mismatch.
    prim = triangle_prim("Glass", 3);
    prim["tris"] = "1";
    json typed = doc;
    typed["prims"][2] = prim;
    EXPECT_THROW(append_projectile_set(out, typed, typed["sets"]["projectile"], {}, true), json::type_error);
    prim = triangle_prim("Glass", 3);
    // With three vertices the highest valid index is 2, so 3 is just past the end.
    prim["idx"] = {0, 3, 1};
    prim_fails(prim, "Invalid projectile collision vertex index");
    prim["idx"] = {0, -1, 1};
    prim_fails(prim, "Invalid projectile collision vertex index");
    prim = triangle_prim("Glass", 3);
    prim["name"] = 5;
    json bad = doc;
    bad["prims"][2] = prim;
    EXPECT_THROW(append_projectile_set(out, bad, bad["sets"]["projectile"], {}, true), json::type_error);

    // A coordinate that overflows float32 reaches the BVH build, which refuses it.
    json huge = doc;
    // This entry scales x for the first instance, so the corner at x 1 goes to 1e39, beyond the
    // float maximum of about 3.4e38. The set checks raise runtime_error; invalid_argument shows
    // that the build refused it.
    huge["sets"]["projectile"]["m"][0] = 1e39;
    EXPECT_THROW_MESSAGE(build_projectile_collision(sidecar_path(), huge, {}, nullptr), std::invalid_argument,
                         "Invalid projectile triangle");
}

// The walk sets read without art and the projectile set draw on one budget;
// skipped SuperGrid_ prims are never read and charge nothing.
TEST_F(ProjectileCollisionTest, SetsShareOneTriangleBudget) {
    const json doc = sidecar_doc();
    std::vector<ProjectileTriangle> out;
    // Exactly enough: one pawn triangle and two panes. Charging by the declared totals would give
    // 1 + 3 and fail.
    SidecarBudget budget{.max_triangles = 3};
    append_projectile_set(out, doc, doc["sets"]["pawn"], {}, false, budget);
    append_projectile_set(out, doc, doc["sets"]["projectile"], {}, true, budget);
    EXPECT_EQ(budget.triangles, 3u);
    EXPECT_EQ(out.size(), 3u);
    // A new budget also resets the running count. One pawn triangle leaves room for one pane, and
    // the second exceeds the limit.
    budget = SidecarBudget{.max_triangles = 2};
    append_projectile_set(out, doc, doc["sets"]["pawn"], {}, false, budget);
    EXPECT_THROW_MESSAGE(append_projectile_set(out, doc, doc["sets"]["projectile"], {}, true, budget),
                         std::runtime_error, "Collision sidecar sets place more than 2 triangles");
}

// A mirror reverses winding, so swapping b and c only for a positive determinant leaves both
// results facing the same way: (b - a) x (c - a) points to +y in each.
TEST_F(ProjectileCollisionTest, DeterminantSignSetsTheCornerOrder) {
    json doc = sidecar_doc();
    json set = set_of({0}, 1);
    std::vector<ProjectileTriangle> out;
    append_projectile_set(out, doc, set, {}, false);  // rotation (identity): b and c swap
    set["m"] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // mirror: kept
    append_projectile_set(out, doc, set, {}, false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].b, (Vec3f{0, 1, 1}));
    EXPECT_EQ(out[0].c, (Vec3f{1, 1, 0}));
    // The mirror sends (1, 1, 0) to (-1, 1, 0), which stays in second place.
    EXPECT_EQ(out[1].b, (Vec3f{-1, 1, 0}));
    EXPECT_EQ(out[1].c, (Vec3f{0, 1, 1}));
}

TEST_F(ProjectileCollisionTest, ModelArtReplacesTheWalkSets) {
    // Two art triangles: a concrete one of walk class 0 and a plain one.
    mapgen::GlbBuilder glb;
    const std::vector<float> tri = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    // One mesh is compressed with meshopt and the other is not, so the load has to cope with both
    // forms.
    const auto mesh = glb.add_triangle_mesh("M", tri, {}, mapgen::GlbCompression::meshopt);
    glb.document()["meshes"][mesh]["primitives"][0]["material"] = glb.add_material("Sample_M0_Concrete_MI");
    const auto plain = glb.add_triangle_mesh("P", tri, {});
    glb.set_scene({glb.add_node({{"name", "A#a"}, {"mesh", mesh}, {"translation", {0, 5, 0}}}),
                   glb.add_node({{"name", "B#b"}, {"mesh", plain}, {"translation", {0, 6, 0}}})});
    dir.write("range.glb", glb.build());

    const ProjectileBvh without_surfaces = load(sidecar_doc());
    EXPECT_EQ(classes(without_surfaces), (std::vector<std::uint8_t>{5, 5, 5, 5}));
    // The classes alone prove nothing here, as the pawn and greybox sets would also give four
    // fives. Height 5 comes from the first art node.
    EXPECT_EQ(without_surfaces.triangles[0].a.y, 5.0f);
    EXPECT_EQ(without_surfaces.triangles[0].surface_id, 1);  // Concrete
    EXPECT_EQ(without_surfaces.triangles[1].surface_id, 0);

    // The runs give one triangle class 0 and the next class 4, matching the two art triangles in
    // `tris`. The middle projectile class belongs to the skipped SuperGrid_ instance and has no
    // effect.
    dir.write("range.surfaces.json", json{{"v", 1},
                                          {"map", "range"},
                                          {"projectile", {3, 0, 6}},
                                          {"walk", {{"tris", 2}, {"runs", mapgen::encode_surface_runs({{1, 0}, {1, 4}})}}}}
                                         .dump());
    const ProjectileBvh with_surfaces = load(sidecar_doc());
    EXPECT_EQ(classes(with_surfaces), (std::vector<std::uint8_t>{4, 3, 6}));
    // The concrete triangle at height 5 was dropped for its class 0, so the plain one now comes
    // first.
    EXPECT_EQ(with_surfaces.triangles[0].a.y, 6.0f);
}

}  // namespace
}  // namespace qz::sim
