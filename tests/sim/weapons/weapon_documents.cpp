/*
 * Builds the JSON inputs of the weapon tests and, in parse_one, sends a single weapon through the
 * real parser. The functions nest: rifle_json takes in fire_pattern_json and movement_error_json,
 * and weapons_document joins a weapon list to simulation_json. Each call returns a fresh value, so
 * a test may overwrite keys without touching another test. The weapon state tests derive tick
 * counts from these numbers, so a changed default shifts their expected results.
 */
#include "tests/sim/weapons/weapon_documents.h"

namespace qz::sim::test {

using nlohmann::json;

// Seven equal entries, one per movement state, in the index order of the parsed mode speeds: 0
// walk, 1 run, 2 air, 3 crouch and so on.
static json table(double v) { return json::array({v, v, v, v, v, v, v}); }
static json zero_table() { return table(0); }

static json axis(json curve, double state) {
    return {{"curve", std::move(curve)}, {"state", table(state)}, {"adsMult", table(1)}, {"adsAdd", zero_table()}};
}

// tapEff must stay nonzero beside a gunRecovery of 0.3, or the parser refuses the whole weapon.
json fire_pattern_json() {
    return {
        {"yawDir",
         {{"mult", table(1)},
          {"increaseInterp", "Linear"},
          {"recoveryInterp", "Linear"},
          {"overInterp", "Linear"},
          {"baseChance", 0.25},
          {"timeToSwitch", 0.1},
          {"protected", 2}}},
        {"cam",
         {{"popPitch", nullptr},
          {"popYaw", nullptr},
          {"followPitch", 0.4},
          {"followYaw", 0.6},
          {"pitchMinPop", 0},
          {"pitchMaxPop", 1},
          {"yawMinPop", 0},
          {"yawMaxPop", 1}}},
        {"error", axis(json::array({json::array({0, 1, "Linear", 0, 0}), json::array({10, 3, "Linear", 0, 0})}), 1)},
        {"pitch", axis(json::array({json::array({0, 0, "Linear", 0, 0}), json::array({10, 2, "Linear", 0, 0})}), 1)},
        {"yaw", axis(json::array({json::array({0, 0.5, "Constant", 0, 0})}), 1)},
        {"recovery", json::array({json::array({0, 0.25, "Constant", 0, 0})})},
        {"errorPowers", table(0.5)},
        {"pitchDecay", {{"curve", nullptr}, {"add", 0}, {"inc", 0}}},
        {"yawDecay", {{"curve", nullptr}, {"add", 0}, {"inc", 0}}},
        {"incInterp", "Linear"},
        {"recInterp", "Linear"},
        {"recoveryEnabled", true},
        {"gunRecovery", 0.3},
        {"tapEff", 2},
        {"tapDeduct", 0.1},
    };
}

json movement_error_json() {
    json curves = json::array();
    // Seven null slots rather than a single null, so that a test can assign a curve to one state
    // in place, such as move[1] for run.
    for (int i = 0; i < 7; ++i) curves.push_back(nullptr);
    return {
        {"move", curves},
        {"tag", curves},
        {"land", nullptr},
        {"decay", {{"curve", nullptr}, {"add", 0}, {"inc", 1000}}},
        {"tagMin", 0.5},
        {"zoomed", nullptr},
        {"walkDelay", 0.25},
        {"runTrigger", 0.5},
    };
}

// The zoom times are whole ticks at 128 ticks per second: 0.125 s is 16 ticks in and 0.0625 s is 8
// ticks out, which lets tests compare transition fractions exactly.
json rifle_json() {
    return {
        {"id", "raider"},
        {"baseRunSpeedMetersPerSecond", 5.4},
        {"canFire", true},
        {"penetration", {{"stopping", 2}, {"power", 1}}},
        {"viewmodelEquip", {{"readySeconds", 0.75}}},
        {"magazineSize", 5},
        {"reserveAmmo", 90},
        {"reloadSeconds", 2},
        {"fireRatePerSecond", 10},
        {"adsFireRatePerSecond", 8},
        {"damageByDistance",
         json::array({{{"endMeters", 20}, {"head", 160}, {"body", 40}, {"legs", 34}},
                      {{"endMeters", 50}, {"head", 140}, {"body", 35}, {"legs", 29}}})},
        {"hipFire", fire_pattern_json()},
        {"zoomedFire", nullptr},
        {"movementError", movement_error_json()},
        {"pelletsPerShot", 1},
        {"pelletErrorRetries", 0},
        {"ads",
         {{"levels", json::array({{{"zoomMultiplier", 1.25}, {"fov1PDegrees", 70}}})},
          {"movementRatio", 0.76},
          {"transitionSeconds", 0.125},
          {"zoomOutSeconds", 0.0625},
          {"zoomSuccessiveSeconds", 0.1},
          {"zoomLockAfterShotSeconds", 0.5},
          {"unscopeAfterShot", false},
          {"burst", nullptr}}},
        {"altFire", nullptr},
    };
}

// The resistances differ per index, so a lookup shows which slot it read. The threshold of 40 lies
// below the rifle's 70 degree level, which therefore parses as not scoped.
json simulation_json() {
    return {
        {"penetrationBudget", 2},
        {"surfaceResistance", json::array({1, 2, 3, 4, 5, 6, 7, 8})},
        {"penetrationCurve", json::array({json::array({0, 1, "Linear", 0, 0}), json::array({1, 0, "Linear", 0, 0})})},
        {"surfaceMergeMeters", 0.02},
        {"ropeSpeedScale", 0.5},
        {"walkSpeedEpsilon", 0.1},
        {"scopeFovThreshold", 40},
        {"pumpgunWallOffset", 0.3},
    };
}

json upstream_json() {
    // accel over friction is 100 here, far above a cap such as 1 x 6, so the cap decides the
    // speed.
    auto mode = [](double max_speed) { return json{{"maxSpeed", max_speed}, {"friction", 1}, {"accel", 100}}; };
    return {
        {"base", {{"maxSpeed", 6}, {"friction", 1}, {"accel", 1}}},
        {"modes", {{"walk", mode(0.5)}, {"run", mode(1)}, {"air", mode(1.2)}, {"crouch", mode(0.4)}}},
    };
}

json weapons_document(json weapons) { return {{"simulation", simulation_json()}, {"weapons", std::move(weapons)}}; }

// Both blocks are rebuilt with their defaults here; a test that changes either one has to call
// parse_weapon_definition itself.
WeaponDefinition parse_one(const json& weapon) {
    return parse_weapon_definition(weapon, simulation_json(), upstream_json());
}

}  // namespace qz::sim::test
