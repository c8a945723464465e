// Reading a collision sidecar with flat arrays (collision_sidecar.h) against
// the library's tree: the same document, and the loaders over it against
// their first form over the tree (collision_loader_reference.h): the same
// maps and worlds, or the same errors, on valid and broken sidecars.

#include "sim/collision/collision_sidecar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/json_file.h"
#include "common/json_parse.h"
#include "sim/collision/map_collision.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "tests/sim/collision/collision_loader_reference.h"
#include "tests/sim/collision/collision_digest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace qz::sim {
namespace {

using nlohmann::json;

// What a call gave: "ok " and a digest of the result, or the exception's type and text.
using Outcome = std::string;

using Digest = test::CollisionDigest;

// Digests the movement half of a map: static and walk triangles, each kill volume's bounds and
// triangles, the rope count, and whether step surfaces exist. The projectile_bvh is left out, so a
// test that cares about it must also digest that field with the overload below. The ropes and step
// surfaces themselves are not compared.
std::string digest(const qz::net::MovementMap& map) {
    Digest d;
    d.add_all(map.static_bvh.triangles).add_all(map.walk_bvh.triangles).add(map.kill_volumes.size());
    for (const KillVolume& volume : map.kill_volumes) d.add(volume.min).add(volume.max).add_all(volume.triangles);
    d.add(map.ropes.size()).add(map.step_surfaces != nullptr);
    return d.text();
}

// Covers the order array and each node's bounds and links as well as the triangles, so two worlds
// with equal triangles but a differently built tree do not match.
std::string digest(const ProjectileBvh& bvh) {
    Digest d;
    d.add_all(bvh.triangles).add_all(bvh.order).add(bvh.nodes.size());
    for (const ProjectileBvhNode& n : bvh.nodes) d.add(n.min).add(n.max).add(n.first).add(n.end).add(n.right);
    return d.text();
}

// Turns a throwing call into a comparable string. Only std::exception is caught; anything else
// escapes and fails the test.
Outcome outcome(const std::function<std::string()>& run) {
    try {
        return run();
    } catch (const std::exception& e) {
        // typeid on a reference to a polymorphic object gives the dynamic type, so a runtime_error
        // and a json error with the same text still differ. The name depends on the compiler, so
        // compare it only with a name made in the same run.
        return std::string(typeid(e).name()) + ": " + e.what();
    }
}

// A few art triangles over the walk area, so the filter passes run.
CollisionGlb fixed_art() {
    // The three arrays run in parallel, one entry per triangle. The first triangle is flat at y =
    // 0.05, the second climbs 1.4 over 4 units of x, and the third lies in the plane x = 0 and is
    // the one with ignore_pawn set.
    CollisionGlb art;
    art.triangles = {{{1, 0.05f, 1}, {3, 0.05f, 1}, {3, 0.05f, 3}},
                     {{3, 0.5f, 1}, {7, 1.9f, 1}, {7, 1.9f, 3}},
                     {{0, 0, 0}, {0, 3, 0}, {0, 0, 3}}};
    art.surface_ids = {1, 0, 3};
    art.ignore_pawn = {0, 0, 1};
    return art;
}

// The document and the art are handed to the builders as arguments, so this path need not exist. A
// builder that tried to open it would give an error instead of picking up a real map.
const std::filesystem::path kPath = "/nonexistent-qz-test/map.collision.json";

// The three ways of building from one text must agree: the first loaders
// over the parsed tree, the loaders over the tree, the loaders over the
// read sidecar.
void expect_same_builds(const std::string& text, const std::string& what) {
    static const CollisionGlb art = fixed_art();
    // Both parses are lambdas, called inside outcome(), so a text that does not parse gives an
    // error to compare instead of ending the test. Each build also gets a freshly parsed document.
    const auto tree = [&] { return qz::parse_json(text); };
    const auto read = [&] { return parse_collision_sidecar(text); };

    // The map lives inside the lambda, so when a build throws only the error is compared, not what
    // was left half built. ThreadedLoadEqualsTheSequentialLoad looks at that leftover state.
    const Outcome movement_reference = outcome([&] {
        qz::net::MovementMap map;
        reference::build_movement_map(map, kPath, tree(), {}, art);
        return digest(map);
    });
    const Outcome movement_tree = outcome([&] {
        qz::net::MovementMap map;
        build_movement_map(map, kPath, tree(), {}, art);
        return digest(map);
    });
    const Outcome movement_read = outcome([&] {
        qz::net::MovementMap map;
        build_movement_map(map, kPath, read(), {}, art);
        return digest(map);
    });
    EXPECT_EQ(movement_tree, movement_reference) << what;
    EXPECT_EQ(movement_read, movement_reference) << what;

    // Projectile builds run both without art and with it. The cast gives both list elements one
    // type; a bare nullptr beside &art would leave the element type undeducible.
    for (const CollisionGlb* with : {static_cast<const CollisionGlb*>(nullptr), &art}) {
        const Outcome projectile_reference =
            outcome([&] { return digest(reference::build_projectile_collision(kPath, tree(), {}, with)); });
        const Outcome projectile_tree = outcome([&] { return digest(build_projectile_collision(kPath, tree(), {}, with)); });
        const Outcome projectile_read = outcome([&] { return digest(build_projectile_collision(kPath, read(), {}, with)); });
        EXPECT_EQ(projectile_tree, projectile_reference) << what;
        EXPECT_EQ(projectile_read, projectile_reference) << what;
    }
}

// A valid sidecar of a few prims placed by walk, kill and projectile sets.
json random_sidecar(std::mt19937& rng) {
    // The order of the draws is part of the test data: an added, removed or moved draw changes
    // each later sidecar made from the same generator.
    std::uniform_int_distribution<int> prim_count(1, 5);
    std::uniform_real_distribution<double> coordinate(-6.0, 6.0);
    std::uniform_int_distribution<int> tri_count(1, 6);
    json prims = json::array();
    const int prims_made = prim_count(rng);
    std::vector<std::size_t> tris;
    for (int p = 0; p < prims_made; ++p) {
        const int triangles = tri_count(rng);
        // Indices are drawn freely from the vertices, so a triangle may repeat a corner and have
        // no area. With 1 triangle there are 3 vertices, 9 coordinates and 3 indices from 0 to 2,
        // for example 1, 1, 0.
        const int vertices = triangles + 2;
        std::vector<double> pos;
        // Snaps to quarter units, which float and double both hold exactly: 2.37 * 4 = 9.48 rounds
        // to 9 and gives 2.25.
        for (int v = 0; v < 3 * vertices; ++v) pos.push_back(std::round(coordinate(rng) * 4.0) / 4.0);
        std::vector<std::uint64_t> idx;
        std::uniform_int_distribution<int> vertex(0, vertices - 1);
        for (int k = 0; k < 3 * triangles; ++k) idx.push_back(static_cast<std::uint64_t>(vertex(rng)));
        // The last prim gets the other name prefix, so a sidecar of two or more prims has both
        // kinds of name, and a sidecar of one prim has only SuperGrid_0.
        prims.push_back({{"name", p == prims_made - 1 ? "SuperGrid_" + std::to_string(p) : "Prim" + std::to_string(p)},
                         {"pos", pos},
                         {"idx", idx},
                         {"tris", triangles}});
        // Kept by prim index so that make_set can add up the triangles it places.
        tris.push_back(static_cast<std::size_t>(triangles));
    }
    std::uniform_int_distribution<int> which(0, prims_made - 1);
    std::uniform_int_distribution<int> instance_count(1, 4);
    std::uniform_int_distribution<int> turn(0, 3);
    // Builds one set whose totals agree with its placements: count is the number of instances and
    // tris sums the triangles of each placed prim, repeats included. With prims of 2 and 5
    // triangles placed as 1, 0, 1, count is 3 and tris is 12.
    const auto make_set = [&] {
        json set = {{"prim", json::array()}, {"m", json::array()}, {"count", 0}, {"tris", 0}};
        const int instances = instance_count(rng);
        std::size_t total = 0;
        for (int i = 0; i < instances; ++i) {
            const int p = which(rng);
            set["prim"].push_back(p);
            // Rotations about y (with and without a mirror) and translations.
            const int t = turn(rng);
            const double c = t == 0 ? 1 : (t == 2 ? -1 : 0);
            const double s = t == 1 ? 1 : (t == 3 ? -1 : 0);
            const double mirror = i % 2 == 0 ? 1.0 : -1.0;
            // Twelve numbers per instance: three rows of four, the last of each row being the
            // translation. The mirror negates the first column, which makes the determinant -1 on
            // odd instances. For i = 1 and t = 1 the rows are 0 0 1 x, 0 1 0 0.25 and 1 0 0 z.
            for (const double v : {c * mirror, 0.0, s, coordinate(rng), 0.0, 1.0, 0.0, 0.25 * i, -s * mirror, 0.0, c,
                                   coordinate(rng)}) {
                set["m"].push_back(v);
            }
            total += tris[static_cast<std::size_t>(p)];
        }
        set["count"] = instances;
        set["tris"] = total;
        return set;
    };
    // The elements of a braced list are evaluated left to right, so the pawn, kill and projectile
    // sets take their random draws in that order and a seed gives the same sidecar again.
    return {{"space", "studio-m"},
            {"map", "bonsai"},
            {"walkSets", {"pawn"}},
            {"killSets", {"kill"}},
            {"sets", {{"pawn", make_set()}, {"kill", make_set()}, {"projectile", make_set()}}},
            {"prims", prims}};
}

void break_once(json& sidecar, std::mt19937& rng);

// One fault of the kinds a broken or hostile sidecar has, in the tree (none
// where an earlier fault left nothing to break).
void break_sidecar(json& sidecar, std::mt19937& rng) {
    // Only the library's own exceptions are swallowed. They come from at(), get() and operator[]
    // when a value is missing or has another type, for example prims[0] once an earlier fault made
    // prims an object.
    try {
        break_once(sidecar, rng);
    } catch (const json::exception&) {
    }
}

void break_once(json& sidecar, std::mt19937& rng) {
    // The bounds match the switch below: 0 to 26 have a case and 27 reaches the default. A new
    // case needs the upper bound raised too, or it displaces the default.
    std::uniform_int_distribution<int> kind(0, 27);
    json& prims = sidecar["prims"];
    json& prim = prims[0];
    json& set = sidecar["sets"][std::vector<std::string>{"pawn", "kill", "projectile"}[rng() % 3]];
    // Replacement values at the edges of what a number or index reader must decide on: wrong
    // types, a fraction, a negative, the largest 64-bit unsigned value, a double past any 64-bit
    // integer, and negative zero.
    const json odd[] = {"1", nullptr, true, json::object(), json::array({1}), 1.5, -1, 18446744073709551615u,
                        1e30, -0.0};
    const json& o = odd[rng() % std::size(odd)];
    // An element of an array (at() refuses a value that is none, or empty).
    const auto any = [&](json& list) -> json& { return list.at(rng() % std::max<std::size_t>(list.size(), 1)); };
    switch (kind(rng)) {
        case 0: any(prim.at("pos")) = o; break;
        case 1: any(prim.at("idx")) = o; break;
        case 2: any(set.at("m")) = o; break;
        case 3: any(set.at("prim")) = o; break;
        case 4: prim["pos"] = o; break;
        case 5: prim["idx"] = o; break;
        case 6: set["m"] = o; break;
        case 7: set["prim"] = o; break;
        case 8: prim.erase("pos"); break;
        case 9: prim.erase("idx"); break;
        case 10: set.erase("m"); break;
        case 11: set.erase("prim"); break;
        // Cases 12 to 14 break the grouping of a flat array: the coordinates and the indices no
        // longer divide by 3, nor the matrix numbers by 12.
        case 12: prim.at("pos").erase(prim.at("pos").size() - 1); break;
        case 13: prim["idx"].push_back(0); break;
        case 14: set["m"].push_back(1.0); break;
        // The prim count is one past the last valid prim index.
        case 15: set["prim"].push_back(prims.size()); break;
        // One past the last vertex: 12 coordinates are 4 vertices, numbered 0 to 3, and the index
        // becomes 4.
        case 16: prim.at("idx").at(0) = prim.at("pos").size() / 3; break;
        // Here and in the next case the arrays stay whole and only the declared triangle total is
        // off by one.
        case 17: prim["tris"] = prim["tris"].get<int>() + 1; break;
        case 18: set["tris"] = set["tris"].get<int>() + 1; break;
        case 19: set["count"] = o; break;
        case 20: set.at("m").at(0) = set.at("m").at(1) = set.at("m").at(2) = 1e300; break;  // placed vertices overflow
        // Cases 21 to 23 and 25 keep the content but wrap it in the wrong container, so the flat
        // arrays no longer stand where the format puts them.
        case 21: sidecar["prims"] = json::object({{"0", prim}}); break;
        case 22: sidecar["sets"] = json::array({set}); break;
        case 23: set = json::array({set}); break;
        case 24: prim["name"] = o; break;
        case 25: prims[0] = json::array({prim}); break;
        case 26: prim["tris"] = o; break;
        // Names a walk set that the sets object does not have.
        default: sidecar["walkSets"] = {"pawn", "missing"}; break;
    }
}

TEST(CollisionSidecar, LoadersAgreeWithTheFirstLoadersOnValidSidecars) {
    std::mt19937 rng(11);
    for (int i = 0; i < 150; ++i) {
        const json sidecar = random_sidecar(rng);
        expect_same_builds(sidecar.dump(), "valid " + std::to_string(i));
    }
}

TEST(CollisionSidecar, LoadersAgreeWithTheFirstLoadersOnBrokenSidecars) {
    std::mt19937 rng(12);
    for (int i = 0; i < 600; ++i) {
        json sidecar = random_sidecar(rng);
        break_sidecar(sidecar, rng);
        // A second fault on every third sidecar also checks which of two errors is reported, since
        // both loaders must find the same one first. The second may instead hit the same place or
        // find nothing left to break.
        if (i % 3 == 0) break_sidecar(sidecar, rng);
        expect_same_builds(sidecar.dump(), "broken " + std::to_string(i) + ": " + sidecar.dump());
    }
}

// Text the library's tree could not show: repeated keys (the last one
// counts), truncation anywhere, nesting at and past the limit inside the
// flat arrays, numbers past every range.
TEST(CollisionSidecar, LoadersAgreeOnTextLevelFaults) {
    std::mt19937 rng(13);
    const std::string valid = random_sidecar(rng).dump();
    // Changes only the first match in a copy of the valid text. The library dumps without spaces
    // and with sorted keys, so the first "pos" and "idx" belong to prim 0 and the first "m" to the
    // kill set. The replacement ends inside an open array, so the original elements follow it.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // For example, nested(2) is [[1]].
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + "1" + std::string(levels, ']');
    };
    std::vector<std::string> texts = {
        replace("\"pos\":[", "\"pos\":[1,2,3],\"pos\":["),
        replace("\"pos\":[", "\"pos\":[0,0,0,1,0,0,0,0,1],\"x\":1,\"pos\":[1,2,3],\"pos\":["),
        replace("\"idx\":[", "\"idx\":[0,1,2],\"idx\":["),
        replace("\"m\":[", "\"m\":[1,0,0,0,0,1,0,0,0,0,1,0],\"m\":["),
        replace("\"prims\":[", "\"prims\":[],\"prims\":["),
        // "pos" is the fourth level: 4 + 252 levels is the limit, one more is past it.
        replace("\"pos\":[", "\"pos\":[" + nested(252) + ","),
        replace("\"pos\":[", "\"pos\":[" + nested(253) + ","),
        replace("\"idx\":[", "\"idx\":[{\"a\":" + nested(300) + "},"),
        replace("\"idx\":[", "\"idx\":[123456789012345678901234567890,"),
        replace("\"idx\":[", "\"idx\":[-9223372036854775808,4294967295,4294967296,"),
        replace("\"pos\":[", "\"pos\":[1e400,-1e400,1e-400,"),
        replace("\"m\":[", "\"m\":[\"\\u0000\","),
        replace("\"space\":\"studio-m\"", "\"space\":\"studio-m\",\"space\":\"other\""),
        valid + " ",
        valid + " x",
        "[" + valid + "]",
        nested(300),
    };
    // Takes at most 97 evenly spaced prefixes, starting with the empty text. For 1000 characters
    // the step is 1 + 10 = 11, which gives 91 prefixes. A cut stays below the full size, so the
    // closing brace is missing from each.
    for (std::size_t cut = 0; cut < valid.size(); cut += 1 + valid.size() / 97) texts.push_back(valid.substr(0, cut));
    for (const std::string& text : texts) {
        expect_same_builds(text, text.substr(0, 300));
        // The document parses, or fails, as parse_json parses it.
        const Outcome tree = outcome([&] {
            qz::parse_json(text);
            return std::string("ok");
        });
        const Outcome read = outcome([&] {
            parse_collision_sidecar(text);
            return std::string("ok");
        });
        // Compares the parse alone, so a difference in acceptance or error text shows directly and
        // not just through a build.
        EXPECT_EQ(read, tree) << text.substr(0, 300);
    }
}

// The document the reader keeps is the library's, each flat array standing
// where its array stood and holding its values.
void expect_same_flat(const json& tree, const json& read, const std::vector<SidecarArray>& arrays,
                      const std::string& key) {
    // A failed ASSERT leaves only this helper, so the caller goes on to compare the other members.
    const SidecarArray* a = flat_sidecar_array(read, arrays);
    ASSERT_NE(a, nullptr) << key;
    ASSERT_EQ(a->size, tree.size());
    // A list holding something that is not a number has no values to compare. What must hold is
    // that the library refuses the same list, both as doubles and as unsigned integers.
    if (a->not_number != nullptr) {
        EXPECT_THROW(tree.get<std::vector<double>>(), json::type_error);
        EXPECT_THROW(sidecar_uint_list(tree), json::type_error);
        return;
    }
    // The key decides which typed vector holds the values: numbers for pos and m, integers for
    // prim, indices for idx.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        if (key == "pos" || key == "m") {
            EXPECT_EQ(a->numbers[i], tree[i].get<double>());
        } else if (key == "prim") {
            EXPECT_EQ(a->integers[i], sidecar_uint(tree[i]));
        } else {
            // Indices are kept in 32 bits and larger ones are clamped: 4294967296 is expected as
            // 4294967295. Prim numbers above are compared without a clamp.
            EXPECT_EQ(a->indices[i], std::min<std::uint64_t>(sidecar_uint(tree[i]), 0xffffffffu));
        }
    }
}

// Where a value stands in the document. A key such as "pos" means a flat array only inside an
// element of the top-level prims, so the walk has to carry its position down.
enum class Role { other, root, prims, prim, sets, set };

// Walks both documents together, with the tree as the expected side. A flat array goes to
// expect_same_flat and is not descended into; other values must match in type, size and content.
void expect_same_document(const json& tree, const json& read, const std::vector<SidecarArray>& arrays, Role role) {
    // The type is checked separately because the library's equality treats 1 and 1.0 as equal,
    // which would hide an integer read as a double.
    ASSERT_EQ(tree.type(), read.type());
    if (tree.is_object()) {
        ASSERT_EQ(tree.size(), read.size());
        for (auto it = tree.begin(); it != tree.end(); ++it) {
            const std::string& key = it.key();
            // The value must also be an array: a string or an object under one of these keys stays
            // in the document and is compared like any other value.
            if (it->is_array() && ((role == Role::prim && (key == "pos" || key == "idx")) ||
                                   (role == Role::set && (key == "m" || key == "prim")))) {
                expect_same_flat(*it, read.at(key), arrays, key);
                continue;
            }
            // The role is other unless the parent's role, the key and the value's type all fit.
            // That is why the "prims" under "extra" is compared as ordinary tree content.
            Role child = Role::other;
            if (role == Role::root && key == "prims" && it->is_array()) child = Role::prims;
            if (role == Role::root && key == "sets" && it->is_object()) child = Role::sets;
            if (role == Role::sets && it->is_object()) child = Role::set;
            expect_same_document(*it, read.at(key), arrays, child);
        }
    } else if (tree.is_array()) {
        ASSERT_EQ(tree.size(), read.size());
        for (std::size_t i = 0; i < tree.size(); ++i) {
            const Role child = role == Role::prims && tree[i].is_object() ? Role::prim : Role::other;
            expect_same_document(tree[i], read[i], arrays, child);
        }
    } else {
        EXPECT_EQ(tree, read);
    }
}

TEST(CollisionSidecar, KeepsTheDocumentWithEveryLargeArrayFlat) {
    std::mt19937 rng(14);
    for (int i = 0; i < 200; ++i) {
        json sidecar = random_sidecar(rng);
        // Odd rounds carry a fault. It is made in the tree and then dumped, so the text is still
        // well-formed JSON and parsing it is expected to succeed.
        if (i % 2 == 1) break_sidecar(sidecar, rng);
        sidecar["extra"] = {{"pos", {1, 2}}, {"prims", {{{"pos", {3}}}}}};  // arrays elsewhere stay in the tree
        const std::string text = sidecar.dump();
        const CollisionSidecar read = parse_collision_sidecar(text);
        expect_same_document(qz::parse_json(text), read.document, read.arrays,
                             read.document.is_object() ? Role::root : Role::other);
    }
    // A top level that is not an object, and prims and sets of other shapes.
    for (const std::string text : {"[{\"prims\":[{\"pos\":[1]}]}]", "{\"prims\":{\"a\":{\"pos\":[1]}}}",
                                   "{\"sets\":[{\"m\":[1]}]}", "{\"prims\":[[{\"pos\":[1]}]]}", "7"}) {
        const CollisionSidecar read = parse_collision_sidecar(text);
        // None of these shapes has a prim or set object in its proper place, so no array may be
        // taken out and the document must equal the tree whole.
        EXPECT_TRUE(read.arrays.empty()) << text;
        EXPECT_EQ(read.document, qz::parse_json(text)) << text;
    }
}

// The placement budget counts a read prim's flat arrays as the tree's arrays,
// at the same charge, under the same caps.
TEST(CollisionSidecar, BudgetChargesFlatArraysAsArrays) {
    // The first prim has 12 coordinates (4 vertices) and 9 indices (3 triangles), one of them a
    // string. The second has the wrong types under both keys and the third has neither key.
    const std::string text = R"({"prims":[{"pos":[0,0,0,1,0,0,0,0,1,1,1,1],"idx":[0,1,2,1,2,3,0,"x",3],"tris":3},
                                          {"pos":"none","idx":{"a":1},"tris":0},{"tris":0}]})";
    const json tree = qz::parse_json(text);
    const CollisionSidecar read = parse_collision_sidecar(text);
    // The caps lie below, at and above the 3 triangles and 4 vertices of one charge and the 6
    // triangles of two.
    for (const std::uint64_t cap : {0u, 2u, 3u, 4u, 6u, 7u}) {
        for (std::size_t p = 0; p < 3; ++p) {
            const auto charge = [&](const auto& run) {
                // Each charge starts with a new budget, so no total carries over between cases.
                // Charging twice makes the second call start from the first one's running totals.
                SidecarBudget budget;
                budget.max_triangles = cap;
                budget.max_vertices = cap;
                return outcome([&] {
                    run(budget);
                    run(budget);
                    return "ok " + std::to_string(budget.triangles) + " " + std::to_string(budget.vertices);
                });
            };
            const Outcome expected = charge([&](SidecarBudget& b) { reference::charge_sidecar_prim(b, tree["prims"][p]); });
            EXPECT_EQ(charge([&](SidecarBudget& b) { charge_sidecar_prim(b, tree["prims"][p]); }), expected);
            EXPECT_EQ(charge([&](SidecarBudget& b) {
                          charge_sidecar_prim(b, read.document["prims"][p], read.arrays);
                      }),
                      expected)
                << cap << " " << p;
        }
    }
}

TEST(CollisionSidecar, FilesFailAsReadJsonFileFails) {
    qz::test::TempDir dir;
    const std::filesystem::path missing = dir.path() / "missing.collision.json";
    // Gives the type and text of the error, or a fixed text when nothing is thrown, so a reader
    // that wrongly succeeds does not match one that fails.
    const auto message = [](const auto& read) {
        try {
            read();
        } catch (const std::exception& e) {
            return std::string(typeid(e).name()) + e.what();
        }
        return std::string("no error");
    };
    // A missing file and a directory fail in different ways, and both must read the same as from
    // read_json_file.
    for (const std::filesystem::path& path : {missing, dir.path()}) {
        EXPECT_EQ(message([&] { read_collision_sidecar(path); }), message([&] { qz::read_json_file(path); }));
    }
    const std::filesystem::path broken = dir.write("broken.collision.json", "{\"prims\":[{\"pos\":[1,2");
    EXPECT_EQ(message([&] { read_collision_sidecar(broken); }), message([&] { qz::read_json_file(broken); }));
    const std::filesystem::path good = dir.write("good.collision.json", "{\"prims\":[{\"pos\":[1,2,3]}]}\n");
    const CollisionSidecar read = read_collision_sidecar(good);
    ASSERT_EQ(read.arrays.size(), 1u);
    EXPECT_EQ(read.arrays[0].numbers, (std::vector<double>{1, 2, 3}));
}

// load_map_collision as it was before the projectile world moved to a thread
// of its own, word for word.
void reference_load_map_collision(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                                  std::span<const CollisionTriangle> static_triangles, bool use_decor_rules,
                                  bool with_projectile) {
    // The order of the steps decides which error is seen: the space check comes before the art is
    // loaded, and the whole movement build before the projectile one.
    const CollisionSidecar sidecar = read_collision_sidecar(sidecar_path);
    check_movement_sidecar_space(sidecar_path, sidecar);
    const CollisionGlb art = load_collision_glb(sidecar_path, sidecar.document, use_decor_rules);
    build_movement_map(map, sidecar_path, sidecar, static_triangles, art);
    if (!with_projectile) return;
    // The projectile world uses art loaded with the decor rules in either case. The art at hand
    // serves when it was loaded that way; otherwise the model is loaded a second time. The field
    // is assigned only after the build returns, so a throw leaves the old world in place.
    if (use_decor_rules) {
        map.projectile_bvh = build_projectile_collision(sidecar_path, sidecar, {}, &art);
    } else {
        const CollisionGlb decor_art = load_collision_glb(sidecar_path, sidecar.document, true);
        map.projectile_bvh = build_projectile_collision(sidecar_path, sidecar, {}, &decor_art);
    }
}

// The map loader's one reading against the two loaders it stands for, on a
// generated map with every sidecar and a model.
TEST(CollisionSidecar, OneLoadEqualsTheTwoLoaders) {
    qz::test::TempDir dir;
    qz::test::TestMapOptions options;
    options.blocks_x = 2;
    const qz::test::TestMapFiles files = qz::test::write_test_map(dir.path(), options);
    for (const bool decor : {true, false}) {
        qz::net::MovementMap one;
        load_map_collision(one, files.sidecar, {}, decor, true);
        qz::net::MovementMap two;
        load_movement_map_with_art(two, files.sidecar, {}, decor);
        // This loader takes no decor flag, so the combined load must give the same projectile
        // world for both values of decor.
        two.projectile_bvh = load_projectile_collision(files.sidecar, {});
        EXPECT_EQ(digest(one), digest(two));
        EXPECT_EQ(digest(one.projectile_bvh), digest(two.projectile_bvh));
        // Guards against two empty worlds passing as equal.
        EXPECT_FALSE(one.projectile_bvh.triangles.empty());

        qz::net::MovementMap movement_only;
        load_map_collision(movement_only, files.sidecar, {}, decor, false);
        // Holds although only one of the maps has a projectile world, because the map digest
        // leaves that field out.
        EXPECT_EQ(digest(movement_only), digest(two));
        EXPECT_TRUE(movement_only.projectile_bvh.nodes.empty());
    }
}


// The two halves built at once give what one after the other gave: the same
// map, or the same error (the movement one first when both fail), and the
// same map left behind, its projectile world untouched on a failure. The
// sidecars are random, valid and broken, beside a generated model.
TEST(CollisionSidecar, ThreadedLoadEqualsTheSequentialLoad) {
    qz::test::TempDir dir;
    const qz::test::TestMapFiles files = qz::test::write_test_map(dir.path(), {});
    // A projectile world already in the map, to see that a failed load leaves it.
    qz::net::MovementMap seeded;
    load_map_collision(seeded, files.sidecar, {}, true, true);
    ASSERT_FALSE(seeded.projectile_bvh.triangles.empty());
    // Loads into a map that already holds the seeded projectile world. The map is declared outside
    // outcome(), so after a throw its digests still show what the load left behind, and they are
    // part of the compared string.
    const auto run = [&](const auto& load, bool decor, bool with_projectile) {
        qz::net::MovementMap map;
        map.projectile_bvh = seeded.projectile_bvh;
        const Outcome result = outcome([&] {
            load(map, files.sidecar, {}, decor, with_projectile);
            return std::string("loaded");
        });
        return result + " " + digest(map) + " " + digest(map.projectile_bvh);
    };
    // Runs all four flag pairs against the sidecar now on disk, so the caller must write the file
    // first.
    const auto expect_same = [&](const std::string& what) {
        for (const bool decor : {true, false}) {
            for (const bool with_projectile : {true, false}) {
                EXPECT_EQ(run(load_map_collision, decor, with_projectile),
                          run(reference_load_map_collision, decor, with_projectile))
                    << what << " decor " << decor << " projectile " << with_projectile;
            }
        }
    };
    expect_same("generated");

    // Each half failing alone and both at once, on the generated map.
    const json generated = qz::read_json_file(files.sidecar);
    const std::string sidecar_name = files.sidecar.filename().string();
    // Writes under the generated file's own name, so the sidecar stays beside its model. The file
    // is not restored afterwards.
    const auto load_error = [&](const json& sidecar) {
        dir.write(sidecar_name, sidecar.dump());
        qz::net::MovementMap map;
        return outcome([&] {
            load_map_collision(map, files.sidecar, {}, true, true);
            return std::string("loaded");
        });
    };
    // A declared total far from the real one fails the projectile count check and leaves the
    // movement sets valid.
    json projectile_broken = generated;
    projectile_broken["sets"]["projectile"]["tris"] = 1000000;
    json movement_broken = generated;
    movement_broken["sets"]["pawn"]["tris"] = 1000000;
    json both_broken = movement_broken;
    both_broken["sets"]["projectile"]["tris"] = 1000000;
    const std::string movement_text = std::string(typeid(std::runtime_error).name()) +
                                      ": Collision triangle count mismatch in set pawn";
    EXPECT_EQ(load_error(projectile_broken),
              std::string(typeid(std::runtime_error).name()) + ": Projectile collision triangle count mismatch");
    EXPECT_EQ(load_error(movement_broken), movement_text);
    // With both halves broken the movement error must win, whichever half fails first in time.
    EXPECT_EQ(load_error(both_broken), movement_text);
    for (const json* sidecar : {&projectile_broken, &movement_broken, &both_broken}) {
        dir.write(sidecar_name, sidecar->dump());
        expect_same("generated, broken: " + load_error(*sidecar));
    }

    std::mt19937 rng(14);
    for (int i = 0; i < 40; ++i) {
        json sidecar = random_sidecar(rng);
        // Three of four sidecars get a random fault, and every fifth also gets a wrong projectile
        // total. At i = 0 and 20 that total is the only fault; at i = 5 it meets a random one, so
        // both halves may fail together.
        if (i % 4 != 0) break_sidecar(sidecar, rng);
        if (i % 5 == 0) sidecar["sets"]["projectile"]["tris"] = 1000000;
        dir.write(sidecar_name, sidecar.dump());
        expect_same("sidecar " + std::to_string(i) + ": " + sidecar.dump());
    }
}

}  // namespace
}  // namespace qz::sim
