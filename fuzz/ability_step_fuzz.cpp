// Drives one seat's abilities with input taken from the fuzzer's bytes: any
// button word, axes, view and wall contact must leave the movement velocity
// finite and every emitted event well formed, for every agent.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/abilities/ability_view.h"

namespace {

using namespace qz::sim;

constexpr const char* kRules = R"json({"abilities": {
  "enabled": true,
  "gale": {
    "unlimited": false, "shardstorm": true, "shardstormWeapon": "shardstorm", "shardstormKnives": 5,
    "nimbus": {"commitSeconds": 0.25, "castBlockSeconds": 0.5, "fuseSeconds": 2, "expandSeconds": 0.5,
      "lifeSeconds": 15, "telegraphSeconds": 1, "maxCharges": 2, "speed": 20, "gravityScale": 0.3,
      "arcDeg": 10, "shiftUp": 0.1, "shiftForward": 0.5, "normalOffset": 0.2, "bendGain": 4,
      "bendCapDegPerSec": 180, "radius": 4.5, "expandCurve": [[0, 0], [1, 1]],
      "contractCurve": [[0, 1], [1, 0]]},
    "slipstream": {"enabled": true, "primingSeconds": 0.125, "primedSeconds": 0.5,
      "bonusSeconds": 0.25, "stateSeconds": 0.5, "forceSeconds": 0.25, "brakingStart": 0.75,
      "stopSeconds": 0.125, "baseSpeed": 12, "accel": 1280, "stopAccel": 640,
      "stopLateralDecel": 256, "minAngleToStopDeg": 45, "maxCharges": 2, "killsToRecharge": 2,
      "gain": 1, "speedCurve": [[0, 1], [0.5, 0.9], [1, 0.5]]},
    "liftoff": {"enabled": true, "recoverySeconds": 1, "startSeconds": 0.125, "endSeconds": 0.5,
      "groundSpeed": 11.5, "airSpeed": 7.5, "heightMeters": 2, "maxImpulse": 3,
      "horizontalForce": 12.8, "maxCharges": 2,
      "curve": {"midTime": 0.5, "midValue": 0.8, "startTangent": 1.5, "endTangent": 0.5}},
    "glide": {"enabled": true, "gravityScale": 0.25, "maxSpeedRatio": 1.2, "baseSpeed": 6,
      "maxDownwardSpeed": -2.5, "maxAcceleration": 20, "response": 4, "minimumFloorDistance": 1.5,
      "wallDisableSeconds": 0.5, "floorRayMeters": 10, "floorRayOffset": 0.1,
      "floorRayMinNormal": 0.7}
  },
  "volt": {"sprint": true, "slide": true, "unlimited": false, "sprintSpeed": 1.25,
    "unarmedRunSpeed": 6.8, "equipSeconds": 0.25, "unequipSeconds": 0.125, "slideSpeed": 10,
    "slideSeconds": 0.5, "slideMinSpeed": 4, "slideBufferSeconds": 0.125},
  "baron": {"sharpshot": true, "finale": true, "unlimited": false,
    "sharpshotWeapon": "sharpshot", "finaleWeapon": "finale"},
  "vesper": {"siphon": true, "vanish": true, "orbSeconds": 10, "orbSearchMeters": 30,
    "orbHeightMeters": 1.2, "siphonCharges": 2, "siphonHeal": 50, "siphonSeconds": 2,
    "losGraceSeconds": 0.25, "overhealMax": 50, "overhealSustainSeconds": 3,
    "overhealDecayPerSecond": 5, "vanishSeconds": 1.5, "vanishRecoverySeconds": 0.25,
    "vanishReleaseAfterSeconds": 0.5, "fastEquipRatio": 0.5, "gunBackSeconds": 0.3},
  "prism": {"focusSeconds": 4, "castSeconds": 0.5, "orbSeconds": 6, "orbHitRadius": 0.4,
    "orbSize": 0.3, "orbMinMeters": 0.5, "orbMaxMeters": 2.5, "victimHeight": 1.2,
    "angleRange": 60, "extraAngles": 3, "angleInterval": 15, "centerProbability": 0.5,
    "charges": 2, "killsToRecharge": 2},
  "torch": {"charges": 2, "throwSpeed": 18, "throwGravity": 15, "throwArcDeg": 8,
    "throwOffset": 0.6, "throwInherit": 0.5, "radius": 0.12, "unequipDelay": 0.5,
    "throttle": 0.25, "armSeconds": 0.5, "satchelLife": 8, "blastRadius": 5, "damageInner": 1.5,
    "damageBase": 60, "damageMin": 10, "forceSeconds": 0.6, "strength": 9, "horizontal": 1.2,
    "knockUp": 4, "knockUpFadeHeight": 3, "equipSeconds": 0.6, "quickEquipSeconds": 0.3,
    "ultSeconds": 10, "fireSeconds": 0.4, "afterFireSeconds": 0.3, "timeoutSeconds": 5,
    "ultStrength": 10, "ultKnockUp": 3, "ultForceSeconds": 0.8, "rocketLife": 4,
    "rocketInner": 1, "rocketRadius": 4, "rocketMax": 120, "rocketMin": 20, "runSpeed": 5.4,
    "capsuleHalf": 0.9, "capsuleRadius": 0.35,
    "rocketSpeed": [{"time": 0, "value": 10, "cubic": true, "arrive": 0, "leave": 0}]}
}})json";

const AbilityRules& rules() {
    static const AbilityRules parsed = parse_ability_rules(nlohmann::json::parse(kRules));
    return parsed;
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    AbilityState state;
    state.agent = static_cast<Agent>(data[0] % 7);
    state.active = true;
    state.slipstream_charges = 2;
    state.liftoff_charges = 2;
    MovementState movement;
    std::uint32_t stored = 0;
    constexpr std::size_t kChunk = 7;
    std::int64_t tick = 0;
    for (std::size_t at = 1; at + kChunk <= size && tick < 4096; at += kChunk, ++tick) {
        const std::uint8_t* c = data + at;
        const std::uint32_t bits = c[0] & 0x7Fu;
        AbilityKeys keys = decode_ability_keys(bits, stored);
        keys.glide_held = (c[0] & 0x40u) != 0;
        keys.slot_key = (c[1] & 0x80u) != 0;
        stored = bits;
        DecodedInput input;
        input.forward = static_cast<std::int8_t>(c[1]) / 127.0;
        input.right = static_cast<std::int8_t>(c[2]) / 127.0;
        input.yaw = (c[3] | (c[4] << 8)) * 9.587379924285257e-05;
        movement.on_ground = c[5] & 1u;
        // Stand-in for the movement step: a bounded velocity change.
        movement.velocity.y += static_cast<std::int8_t>(c[6]) / 16.0;
        const double floor = (c[5] & 2u) ? std::numeric_limits<double>::infinity() : c[6] / 32.0;
        AbilityStepResult r = step_abilities(state, rules(), tick, keys, input, movement,
                                             movement.on_ground != 0, floor, 5.4, movement.position, nullptr);
        for (const AbilityEvent& e : r.events) check(e.code >= 0 && e.code % 256 <= 8 && e.code / 256 <= 4);
        check(finite(movement.velocity));
        check(r.weapon_request <= 3);
        movement.position += movement.velocity / 128.0;
        const double angle = (c[5] >> 2) * 0.2;
        state.after_move(rules(), tick, (c[5] & 4u) != 0, {std::sin(angle), 0.0, std::cos(angle)});
        const AbilityView view = ability_view(state, rules(), tick);
        check(view.agent == state.agent);
    }
    return 0;
}
