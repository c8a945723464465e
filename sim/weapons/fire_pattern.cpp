#include "sim/weapons/fire_pattern.h"

#include "sim/weapons/rule_values.h"

namespace qz::sim {

FireAxis read_fire_axis(const nlohmann::json& axis) {
    FireAxis result;
    result.curve = parse_weapon_curve(axis.at("curve"), "curve");
    result.state = parse_move_state_table(axis.at("state"), "state");
    result.adsMult = parse_move_state_table(axis.at("adsMult"), "adsMult");
    result.adsAdd = parse_move_state_table(axis.at("adsAdd"), "adsAdd");
    return result;
}

DecayRule read_decay_rule(const nlohmann::json& decay) {
    DecayRule result;
    result.curve = parse_weapon_curve(decay.at("curve"), "curve");
    result.add = rule_number_at(decay, "add");
    result.inc = rule_number_at(decay, "inc");
    return result;
}

static std::optional<double> optional_number(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return rule_number(*found, key);
}

FirePattern parse_fire_pattern(const nlohmann::json& pattern) {
    const nlohmann::json& yaw_dir = pattern.at("yawDir");
    const nlohmann::json& cam = pattern.at("cam");
    const nlohmann::json& error = pattern.at("error");

    FirePattern p;
    p.error = read_fire_axis(error);
    p.pitch = read_fire_axis(pattern.at("pitch"));
    p.yaw = read_fire_axis(pattern.at("yaw"));
    const auto ads_curve = error.find("adsCurve");
    if (ads_curve != error.end()) p.adsCurve = parse_weapon_curve(*ads_curve, "adsCurve");
    p.recovery = parse_weapon_curve(pattern.at("recovery"), "recovery");
    p.errorPowers = parse_move_state_table(pattern.at("errorPowers"), "errorPowers");
    p.yawMult = parse_move_state_table(yaw_dir.at("mult"), "mult");
    p.pitchDecay = read_decay_rule(pattern.at("pitchDecay"));
    p.yawDecay = read_decay_rule(pattern.at("yawDecay"));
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
    p.popPitch = parse_weapon_curve(cam.at("popPitch"), "popPitch");
    p.popYaw = parse_weapon_curve(cam.at("popYaw"), "popYaw");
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
