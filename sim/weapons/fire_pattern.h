#pragma once
// The spread and recoil pattern of one fire mode ("hipFire", "zoomedFire" and
// the built-in alternate pattern), with its axis and decay parts.
//
// Readers throw the JSON library's errors unchanged (missing key, wrong type,
// short array) and "Nonfinite weapon rule " + key for a non-finite number.

#include <optional>

#include <nlohmann/json.hpp>

#include "sim/weapons/easing.h"
#include "sim/weapons/move_state_table.h"
#include "sim/weapons/weapon_curve.h"

namespace qz::sim {

// One of "error", "pitch", "yaw": the axis value in degrees over the spray
// position, with per-state factors and the zoomed factor and offset.
struct FireAxis {
    WeaponCurve curve;
    MoveStateTable state{};
    MoveStateTable adsMult{};
    MoveStateTable adsAdd{};
};

// Pulls an amount toward a per-state limit: up by `inc` per second, down by
// (curve(spray position) x amount + add) per second.
struct DecayRule {
    WeaponCurve curve;
    double add = 0;
    double inc = 0;
};

struct FirePattern {
    FireAxis error;
    FireAxis pitch;
    FireAxis yaw;
    WeaponCurve adsCurve;  // replaces the error curve while zoomed when it has keys
    WeaponCurve recovery;  // seconds the return to zero takes, over the spray position
    MoveStateTable errorPowers{};
    MoveStateTable yawMult{};
    DecayRule pitchDecay;
    DecayRule yawDecay;
    Easing incInterp = Easing::Linear;
    Easing recInterp = Easing::Linear;
    Easing increaseInterp = Easing::Linear;
    Easing recoveryInterp = Easing::Linear;
    Easing overInterp = Easing::Linear;
    bool recoveryEnabled = false;
    double baseChance = 0;
    double timeToSwitch = 0;
    double protectedThreshold = 0;
    double gunRecovery = 0;
    double tapEff = 0;
    double tapDeduct = 0;
    // Camera values: kept with the pattern, not applied by the simulation.
    WeaponCurve popPitch;
    WeaponCurve popYaw;
    double followPitch = 0;
    double followYaw = 0;
    std::optional<double> adsFollowPitch;
    std::optional<double> adsFollowYaw;
    double pitchMinPop = 0;
    double pitchMaxPop = 0;
    double yawMinPop = 0;
    double yawMaxPop = 0;
};

// "curve", then the tables "state", "adsMult", "adsAdd".
FireAxis read_fire_axis(const nlohmann::json& axis);
// "curve", "add", "inc".
DecayRule read_decay_rule(const nlohmann::json& decay);
// A pattern object; "yawDir", "cam" and "error" must be present.
FirePattern parse_fire_pattern(const nlohmann::json& pattern);

}  // namespace qz::sim
