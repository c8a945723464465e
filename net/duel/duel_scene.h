#pragma once
// Duel scenes: one authored set-up of a map (where each side may spawn and
// face, the freeze and fight lengths, the player's side, the smokes), the
// scene file they come in, and the validation every setup passes against
// the map's collision before a room may use it.
//
// The scene file is one JSON object {"map", "revision" (optional), "setups"}.
// A setup that fails is reported by its id (or "<missing ID>") with the
// reason and left out; only file-level problems throw. Load-time code: it
// runs on the map cache's background tasks, reads the collision and the
// rules only and keeps no state of its own; the reporter is called on the
// calling thread, so a reporter shared between threads guards itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/collision/movement_map.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_rules.h"

namespace qz::net {

// Where one side spawns: an axis-aligned box of feet points and a yaw range.
struct DuelSpawnArea {
    qz::sim::Vec3 min;
    qz::sim::Vec3 max;
    double yaw_min = 0.0;  // radians, the range a spawn may face
    double yaw_max = 0.0;
    // The point shown to the player: the area's centre when parsed, replaced
    // by the fitted centre and then by compute_sight_points.
    qz::sim::Vec3 sight_point;
    // Floor points where the player capsule was found to stand (filled by
    // the spawn checks); the room falls back to them when random spawns fail.
    std::vector<qz::sim::Vec3> candidates;
};

// A smoke placed at round start.
struct DuelSmoke {
    std::uint8_t agent = 0;  // 0 "shade", 1 "thistle", 2 "sulfur", 3 "gale"
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double delay_seconds = 0.0;  // 0 to 120 after round start
};

struct DuelScene {
    std::string id;  // 1 to 64 bytes, unique within a list
    DuelSpawnArea attacker;
    DuelSpawnArea defender;
    std::uint64_t freeze_ticks = 0;      // ceil(freezeSeconds x 128)
    std::uint64_t time_limit_ticks = 0;  // ceil(timeLimit x 128)
    double weight = 1.0;                 // kept; every scene is drawn alike
    std::optional<bool> player_side;     // true: the human player attacks
    std::vector<DuelSmoke> smokes;       // at most 6
};

// The validated scenes of one scene file; shared read-only once built.
struct DuelSceneList {
    std::uint64_t revision = 0;     // the file's "revision", 0 when absent
    std::vector<DuelScene> scenes;  // in file order, at most 65,535
};

// The limits of the scene file.
inline constexpr std::size_t kMaxSceneSetups = 65'535;
inline constexpr std::size_t kMaxSceneIdBytes = 64;
inline constexpr std::size_t kMaxSceneSmokes = 6;
inline constexpr std::string_view kMissingSceneId = "<missing ID>";

// Called once for every setup left out: its report id (the setup's "id"
// when that is a string, else "<missing ID>") and the reason. Both texts are
// printable on one line and well-formed UTF-8 (scene_text.h): the id cut to
// 64 bytes with "..." after a cut, control characters escaped.
using SceneReporter = std::function<void(std::string_view id, std::string_view text)>;

// The file-level checks: doc."setups" and doc."map" must exist (the JSON
// library's key and type errors; a "map" that is no string gives its
// get_ref error); "map" must equal `map` exactly, "setups" must be an array
// of at most 65,535 elements, else std::runtime_error "Invalid duel setup
// file". Returns the "setups" array.
const nlohmann::json& check_scene_file(const nlohmann::json& doc, std::string_view map);

// The whole file: "revision" (when present a JSON unsigned integer, else
// std::runtime_error "Invalid scene revision"), check_scene_file, then
// every setup in file order: parsed, both spawn areas fitted
// (fit_spawn_area), the two sides' candidate capsules kept apart, the
// smokes inside the map, the id unique. Throws only for file-level
// problems. `solids` is the map's projectile collision or null.
DuelSceneList build_scene_list(const nlohmann::json& doc, std::string_view map, const MovementMap& world,
                               const qz::sim::ProjectileBvh* solids, const qz::sim::MovementRules& rules,
                               const SceneReporter& reporter);

// One setup object to a scene (nothing checked against a map). Throws
// std::runtime_error "Invalid scene ID" (an id that is not 1 to 64 bytes of
// well-formed UTF-8), "Invalid playerSide", the errors of the parsers below
// and of the bounded number reader, and the JSON library's key and type errors.
DuelScene parse_duel_scene(const nlohmann::json& setup);

// side."spawn"."area" (two corner points, minimum first) and
// side."spawn"."yaw" (two numbers within -2 pi and 2 pi); a corner or the
// yaw range given maximum first throws "Reversed duel spawn range". The
// sight point starts at the area's centre.
DuelSpawnArea parse_spawn_area(const nlohmann::json& side);

// An array of exactly three numbers within -10,000 and 10,000; another
// shape throws "Expected a duel spawn coordinate".
qz::sim::Vec3 read_spawn_point(const nlohmann::json& point);

// setup."smokes": absent gives none; not an array or more than 6 throws "A
// scene holds at most 6 smokes"; an element that is no object with a
// string "agent" throws "Invalid smoke"; an agent outside the list throws
// "Unknown smoke agent " + its first 24 bytes (cut at a character
// boundary); then "x", "y", "z" (-10,000 to 10,000) and the optional
// "delay" (0 to 120, default 0).
std::vector<DuelSmoke> parse_scene_smokes(const nlohmann::json& setup);

}  // namespace qz::net
