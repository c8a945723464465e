// Fuzzes the duel scene file: the file-level checks, every setup's parsing
// and validation against a small map (spawn fitting, capsule overlap,
// smokes, duplicate ids) and the sight points of the accepted scenes. Only
// file-level problems may throw; every accepted scene and every report must
// hold what the rest of the server relies on.
//
// The first input byte picks the mode:
//   0: the rest as a whole scene file.
//   1: a valid scene file with the rest applied as edits (pairs of position
//      byte, new byte), which explores refusals near valid input.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/duel/duel_scene_lists.h"
#include "net/duel/scene_text.h"
#include "sim/collision/collision_bvh.h"

namespace {

using qz::sim::CollisionTriangle;

const char* const kValidFile = R"({"map":"fuzz","revision":3,"setups":[
{"id":"a","sides":{"attacker":{"spawn":{"area":[[-8,0,9],[-6,0,11]],"yaw":[-1,1]}},
"defender":{"spawn":{"area":[[6,0.3,9],[8,0.3,11]],"yaw":[-1,1]}}},"freezeSeconds":3,"timeLimit":40,
"playerSide":"attacker","weight":2,"smokes":[{"agent":"shade","x":0,"y":1,"z":1,"delay":2}]},
{"id":"b","sides":{"attacker":{"spawn":{"area":[[10,0,-6],[12,0,-3]],"yaw":[0,0]}},
"defender":{"spawn":{"area":[[10,0,3],[12,0,6]],"yaw":[-6,6]}}},"freezeSeconds":0,"timeLimit":0.0078125}]})";

void add_box(std::vector<CollisionTriangle>& out, float x0, float y0, float z0, float x1, float y1, float z1) {
    const auto v = [&](int k) { return qz::sim::Vec3f{k & 1 ? x1 : x0, k & 2 ? y1 : y0, k & 4 ? z1 : z0}; };
    const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}};
    for (const auto& f : faces) {
        out.push_back({v(f[0]), v(f[1]), v(f[2])});
        out.push_back({v(f[0]), v(f[2]), v(f[3])});
    }
}

// A 40 x 40 m floor with a wall across its middle (open beyond its ends,
// where the valid file's scenes stand, so their sight points are found
// without the long search), a low roof slab over one corner, and a kill
// volume below.
qz::net::MovementMap make_map() {
    std::vector<CollisionTriangle> walk = {{{-20, 0, -20}, {-20, 0, 20}, {20, 0, 20}},
                                           {{-20, 0, -20}, {20, 0, 20}, {20, 0, -20}}};
    add_box(walk, -0.2f, 0.0f, -8.0f, 0.2f, 3.0f, 8.0f);
    add_box(walk, 12.0f, 2.0f, 12.0f, 16.0f, 2.3f, 16.0f);
    qz::net::MovementMap map;
    qz::net::init_movement_collision(map, {});
    std::vector<qz::sim::ProjectileTriangle> solids;
    for (const CollisionTriangle& t : walk) solids.push_back({t.a, t.b, t.c, 5, 0, 0});
    map.walk_bvh = qz::sim::build_collision_bvh(walk);
    std::vector<CollisionTriangle> kill;
    add_box(kill, -30.0f, -30.0f, -30.0f, 30.0f, -5.0f, 30.0f);
    qz::net::build_kill_volume(map, std::move(kill));
    map.projectile_bvh = qz::sim::build_projectile_bvh(solids);
    return map;
}

void check_text(std::string_view text) {
    if (!qz::net::valid_utf8(text) || text.find('\n') != std::string_view::npos) std::abort();
    // A JSON writer must take it.
    (void)nlohmann::json(std::string(text)).dump();
}

void run(const nlohmann::json& document) {
    static const qz::net::MovementMap map = make_map();
    static const qz::sim::MovementRules rules = qz::sim::embedded_movement_rules();
    std::size_t reports = 0;
    qz::net::DuelSceneList list;
    try {
        list = qz::net::scene_list_from_json(document, "fuzz", map, rules,
                                             [&](std::string_view id, std::string_view text) {
                                                 ++reports;
                                                 if (id.size() > 64 + 3) std::abort();
                                                 check_text(id);
                                                 check_text(text);
                                             });
    } catch (const std::exception&) {
        return;  // a file-level problem
    }
    std::set<std::string> ids;
    for (const qz::net::DuelScene& scene : list.scenes) {
        if (scene.id.empty() || scene.id.size() > 64 || !qz::net::valid_utf8(scene.id)) std::abort();
        if (!ids.insert(scene.id).second) std::abort();
        if (scene.smokes.size() > 6 || scene.freeze_ticks > 64'000 || scene.time_limit_ticks > 64'000) std::abort();
        for (const qz::net::DuelSpawnArea* area : {&scene.attacker, &scene.defender}) {
            if (area->candidates.empty() || area->candidates.size() > 27) std::abort();
            if (!std::isfinite(area->sight_point.x + area->sight_point.y + area->sight_point.z)) std::abort();
        }
    }
    if (document.contains("setups") && list.scenes.size() + reports != document["setups"].size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text;
    if (data[0] % 2 == 0) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        text = kValidFile;
        for (std::size_t i = 1; i + 1 < size; i += 2) {
            text[(data[i] * 7u) % text.size()] = static_cast<char>(data[i + 1]);
        }
    }
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded()) run(document);
    return 0;
}
