/*
 * Turns the JSON of one fire mode into a FirePattern. parse_fire_pattern walks the nested blocks
 * and hands each value to the shared number, curve, table and easing readers, passing the key
 * where errors need it. The result is built in a local, so a throw part way leaves the caller with
 * no half-filled pattern.
 */
#include "sim/weapons/fire_pattern.h"

#include "sim/weapons/rule_values.h"

namespace qz::sim {

// `object`.at(key) read as a curve or a table, with the key naming it in errors.
static WeaponCurve curve_at(const nlohmann::json& object, const char* key) {
    return parse_weapon_curve(object.at(key), key);
}

static MoveStateTable table_at(const nlohmann::json& object, const char* key) {
    return parse_move_state_table(object.at(key), key);
}

FireAxis read_fire_axis(const nlohmann::json& axis) {
    FireAxis result;
    result.curve = curve_at(axis, "curve");
    result.state = table_at(axis, "state");
    result.adsMult = table_at(axis, "adsMult");
    result.adsAdd = table_at(axis, "adsAdd");
    return result;
}

// The movement error parser reads its own decay block through this too, so a change here reaches
// both.
DecayRule read_decay_rule(const nlohmann::json& decay) {
    DecayRule result;
    result.curve = curve_at(decay, "curve");
    result.add = rule_number_at(decay, "add");
    result.inc = rule_number_at(decay, "inc");
    return result;
}

static std::optional<double> optional_number(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    // Absent and null both give an empty optional, which stays distinct from an explicit 0; other
    // non-numbers still throw.
    if (found == object.end() || found->is_null()) return std::nullopt;
    return rule_number(*found, key);
}

FirePattern parse_fire_pattern(const nlohmann::json& pattern) {
    // These are references into the document, and fetching them first makes a missing block throw
    // before anything is parsed.
    const nlohmann::json& yaw_dir = pattern.at("yawDir");
    const nlohmann::json& cam = pattern.at("cam");
    const nlohmann::json& error = pattern.at("error");

    FirePattern p;
    p.error = read_fire_axis(error);
    p.pitch = read_fire_axis(pattern.at("pitch"));
    p.yaw = read_fire_axis(pattern.at("yaw"));
    const auto ads_curve = error.find("adsCurve");
    // Without the key the curve stays default-constructed, and pattern_error keeps the ordinary
    // error curve when it is empty. A null is not treated as absent here.
    if (ads_curve != error.end()) p.adsCurve = parse_weapon_curve(*ads_curve, "adsCurve");
    p.recovery = curve_at(pattern, "recovery");
    p.errorPowers = table_at(pattern, "errorPowers");
    p.yawMult = table_at(yaw_dir, "mult");
    p.pitchDecay = read_decay_rule(pattern.at("pitchDecay"));
    p.yawDecay = read_decay_rule(pattern.at("yawDecay"));
    // A missing key throws, but an unknown name becomes Instant and the transition jumps to its
    // target.
    p.incInterp = parse_easing(pattern.at("incInterp"));
    p.recInterp = parse_easing(pattern.at("recInterp"));
    p.increaseInterp = parse_easing(yaw_dir.at("increaseInterp"));
    p.recoveryInterp = parse_easing(yaw_dir.at("recoveryInterp"));
    p.overInterp = parse_easing(yaw_dir.at("overInterp"));
    p.recoveryEnabled = rule_bool_at(pattern, "recoveryEnabled");
    p.baseChance = rule_number_at(yaw_dir, "baseChance");
    p.timeToSwitch = rule_number_at(yaw_dir, "timeToSwitch");
    p.protectedThreshold = rule_number_at(yaw_dir, "protected");
    p.gunRecovery = rule_number_at(pattern, "gunRecovery");
    p.tapEff = rule_number_at(pattern, "tapEff");
    p.tapDeduct = rule_number_at(pattern, "tapDeduct");
    p.popPitch = curve_at(cam, "popPitch");
    p.popYaw = curve_at(cam, "popYaw");
    p.followPitch = rule_number_at(cam, "followPitch");
    p.followYaw = rule_number_at(cam, "followYaw");
    p.adsFollowPitch = optional_number(cam, "adsFollowPitch");
    p.adsFollowYaw = optional_number(cam, "adsFollowYaw");
    p.pitchMinPop = rule_number_at(cam, "pitchMinPop");
    p.pitchMaxPop = rule_number_at(cam, "pitchMaxPop");
    p.yawMinPop = rule_number_at(cam, "yawMinPop");
    p.yawMaxPop = rule_number_at(cam, "yawMaxPop");
    return p;
}

}  // namespace qz::sim
