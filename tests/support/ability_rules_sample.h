/*
 * Holds a JSON text as a compile-time constant and hands out the rules object made from it. The
 * first call of the accessor sends the text through the JSON library and then through the
 * simulation's rule parser; later calls return a reference to that same object. The constant and
 * the accessor are both inline, so several source files of one program can include the header and
 * still share one parsed object.
 */
#pragma once
// One rule document setting every key the ability rules read, shared by the
// ability benchmarks and fuzz targets so that both step the same abilities.
// Header-only so that the fuzz and benchmark programs can use it too.

#include <nlohmann/json.hpp>

#include "sim/abilities/ability_rules.h"

namespace qz::test {

// The raw string runs up to the closing delimiter with json in it, so the quotes inside need no
// escapes. The compiler sees plain text: a missing comma builds cleanly and shows up as a parse
// exception on the first call of sample_ability_rules. Curves come in three shapes, and an edit
// should keep the one in place: lists of pairs (speedCurve), an object with a midpoint and two
// tangents (liftoff's curve), and a list of key objects (rocketSpeed).
inline constexpr const char* kSampleAbilityRules = R"json({"abilities": {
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

// parse_ability_rules of the document, parsed once.
inline const sim::AbilityRules& sample_ability_rules() {
    // A function-local static is set up on the first call, and threads that arrive meanwhile wait
    // for it. If parsing throws, it stays unset and the next call tries again. The JSON value is a
    // temporary that is gone after this statement, so the rules must not point into it.
    static const sim::AbilityRules parsed = sim::parse_ability_rules(nlohmann::json::parse(kSampleAbilityRules));
    // The reference stays good until the program's statics are destroyed, and it is const because
    // callers share the object.
    return parsed;
}

}  // namespace qz::test
