// Fuzzes the collision sidecar readers: the movement map assembly (walk and
// kill sets, prim placement, the terrain-art filter over the placed walk
// triangles, the walk BVH) and the projectile world from the same document.
// Every refusal must be an exception; nothing may read out of bounds. The
// sidecar read with flat arrays (parse_collision_sidecar) must give what the
// first loaders give over the library's tree: the same result or the same
// error, from the parse on.
//
// The first input byte picks the mode:
//   0: the rest as a whole sidecar document.
//   1: a valid sidecar with the rest applied as edits (pairs of position
//      byte, new byte), which explores refusals near valid input.
// The art handed to the assembly is a few fixed triangles over the walk
// area, so the filter's passes run on every accepted document.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_parse.h"
#include "sim/collision/collision_sidecar.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "tests/sim/collision/collision_loader_reference.h"

namespace {

using namespace qz::sim;

const char* const kValidSidecar = R"({"space":"studio-m","map":"fuzz","walkSets":["pawn"],"killSets":["kill"],
"slopeClearanceUp":0.35,"slopeEdgeMargin":0.1,
"sets":{"pawn":{"prim":[0,1],"m":[1,0,0,0,0,1,0,0,0,0,1,0,4,0,0,2,0,1,0,0,0,0,1,0],"count":2,"tris":4},
"kill":{"prim":[2],"m":[1,0,0,0,0,1,0,-5,0,0,1,0],"count":1,"tris":2},
"projectile":{"prim":[2,3],"m":[1,0,0,0,0,1,0,2,0,0,1,0,-1,0,0,0,0,1,0,0,0,0,1,0],"count":2,"tris":3}},
"prims":[{"name":"Floor","pos":[0,0,0,4,0,0,4,0,4,0,0,4],"idx":[0,1,2,0,2,3],"tris":2},
{"name":"Ramp","pos":[0,0,0,4,1.4,0,4,1.4,4,0,0,4],"idx":[0,1,2,0,2,3],"tris":2},
{"name":"Quad","pos":[0,0,0,1,0,0,1,1,0],"idx":[0,1,2,0,2,1],"tris":2},
{"name":"SuperGrid_X","pos":[0,0,0,1,0,0,0,0,1],"idx":[0,1,2],"tris":1}]})";

CollisionGlb fixed_art() {
    CollisionGlb art;
    art.triangles = {{{1, 0.05f, 1}, {3, 0.05f, 1}, {3, 0.05f, 3}},
                     {{3, 0.5f, 1}, {7, 1.9f, 1}, {7, 1.9f, 3}},
                     {{0, 0, 0}, {0, 3, 0}, {0, 0, 3}}};
    art.surface_ids = {1, 0, 3};
    art.ignore_pawn = {0, 0, 1};
    return art;
}

// What a call gave: its result's size, or the exception's type and text.
std::string outcome(const std::function<std::size_t()>& run) {
    try {
        return "ok " + std::to_string(run());
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    }
}

std::size_t size_of(const qz::net::MovementMap& map) {
    std::size_t kill = 0;
    for (const KillVolume& volume : map.kill_volumes) kill += volume.triangles.size();
    return map.walk_bvh.triangles.size() * 1000003u + kill;
}

void expect_same(const std::string& a, const std::string& b) {
    if (a != b) {
        std::fprintf(stderr, "read sidecar: %s\nfirst loaders: %s\n", a.c_str(), b.c_str());
        std::abort();
    }
}

void run(const std::string& text) {
    // A sidecar path whose folder does not exist: no ropes or surfaces files are found.
    const std::filesystem::path path = "/nonexistent-qz-fuzz/fuzz.collision.json";
    static const CollisionGlb art = fixed_art();
    const auto tree = [&] { return qz::parse_json(text); };
    const auto read = [&] { return parse_collision_sidecar(text); };
    expect_same(outcome([&] {
                    qz::net::MovementMap map;
                    build_movement_map(map, path, read(), {}, art);
                    return size_of(map);
                }),
                outcome([&] {
                    qz::net::MovementMap map;
                    reference::build_movement_map(map, path, tree(), {}, art);
                    return size_of(map);
                }));
    for (const CollisionGlb* with : {static_cast<const CollisionGlb*>(nullptr), &art}) {
        expect_same(outcome([&] { return build_projectile_collision(path, read(), {}, with).triangles.size(); }),
                    outcome([&] { return reference::build_projectile_collision(path, tree(), {}, with).triangles.size(); }));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text;
    if (data[0] % 2 == 0) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        text = kValidSidecar;
        for (std::size_t i = 1; i + 1 < size; i += 2) {
            text[(data[i] * 7u) % text.size()] = static_cast<char>(data[i + 1]);
        }
    }
    run(text);
    return 0;
}
