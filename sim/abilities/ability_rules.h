#pragma once
// The agents' ability settings, read once from the "abilities" object of the
// ruleset's "upstream.json" and shared read-only by every room afterwards,
// and the two curve evaluations the ability code shares.
//
// Member names are the document's keys. Durations kept as *Ticks are whole
// ticks of 1/128 s, converted once at parse time by ability_ticks; every other
// duration stays in seconds and is converted where it is used.
//
// parse_ability_rules is load-time code and safe for any JSON document: it
// throws on the first fault and returns nothing partly built. The curve
// functions are pure and allocate nothing.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qz::sim {

// Ticks per second of the simulation.
inline constexpr double kAbilityTicksPerSecond = 128.0;

// max(0, llround(seconds x 128)): halves round away from zero, zero and
// negative results give 0. Saturates at the int32 maximum and gives 0 for
// NaN; the parser refuses every rule duration that would need either.
std::int32_t ability_ticks(double seconds);

struct CurvePoint {
    double time = 0.0;
    double value = 0.0;
};

// Points in file order, neither sorted nor checked; see linear_curve_value.
using AbilityCurve = std::vector<CurvePoint>;

// One key of torch's rocket speed curve.
struct RocketSpeedKey {
    double time = 0.0;    // seconds of flight
    double value = 0.0;   // speed, m/s
    bool cubic = false;   // the segment starting here is a cubic Hermite, else a line
    double arrive = 0.0;  // slope on the segment ending here
    double leave = 0.0;   // slope on the segment starting here
};

struct NimbusRules {
    std::int32_t commitTicks = 0;     // key press to launch
    std::int32_t castBlockTicks = 0;  // weapon blocked after the press
    std::int32_t fuseTicks = 0;       // longest flight
    std::int32_t expandTicks = 0;     // growth of a smoke
    std::int32_t lifeTicks = 0;       // lifetime of a smoke
    std::int32_t telegraphTicks = 0;  // shrinking at the end of its life
    std::int32_t maxCharges = 0;
    double speed = 0.0;               // launch speed, m/s
    double gravityScale = 0.0;
    double arcDeg = 0.0;              // greatest upward turn of the launch direction
    double shiftUp = 0.0;             // launch point above the eye, m
    double shiftForward = 0.0;        // launch point ahead of the eye, m
    double normalOffset = 0.0;        // a smoke formed on a surface sits this far off it, m
    double bendGain = 0.0;            // turn rate per radian of aim error, 1/s
    double bendCapDegPerSec = 0.0;
    double radius = 0.0;              // full smoke radius, m
    AbilityCurve expandCurve;         // size over the growth time, time 0..1
    AbilityCurve contractCurve;       // size over the shrinking time, time 0..1
};

struct SlipstreamRules {
    std::int32_t primingTicks = 0;   // key press until the dash can be triggered
    std::int32_t primedTicks = 0;    // the dash stays available this long
    std::int32_t bonusTicks = 0;     // stored only
    std::int32_t stateTicks = 0;     // duration of the dash state
    std::int32_t forceTicks = 0;     // duration of the push; progress is taken over it
    double brakingStart = 0.0;       // progress at which braking begins
    double stopSeconds = 0.0;        // progress spent braking before the push ends
    double baseSpeed = 0.0;          // m/s
    double accel = 0.0;              // m/s per second along the dash while pushing
    double stopAccel = 0.0;          // m/s per second along the dash while braking
    double stopLateralDecel = 0.0;   // m/s per second sideways while braking
    double minAngleToStopDeg = 0.0;  // a wall within this angle of head-on starts braking
    std::int32_t maxCharges = 0;
    std::int32_t killsToRecharge = 0;
    double gain = 0.0;               // factor on baseSpeed
    AbilityCurve speedCurve;         // speed factor over the push progress 0..1
    bool enabled = false;
};

// The lift's target speed over the lift: a Hermite segment from 0 to midValue,
// then a straight line to 1.
struct LiftoffCurve {
    double midTime = 0.0;
    double midValue = 0.0;
    double startTangent = 0.0;
    double endTangent = 0.0;
};

struct LiftoffRules {
    double recoverySeconds = 0.0;  // Liftoff refused and the weapon blocked after a use
    double startSeconds = 0.0;     // lift window after the key press
    double endSeconds = 0.0;
    double groundSpeed = 0.0;      // target upward speed from the ground, m/s
    double airSpeed = 0.0;         // target upward speed heightMeters above take-off
    double heightMeters = 0.0;
    double maxImpulse = 0.0;       // greatest upward speed added in one tick, m/s
    double horizontalForce = 0.0;  // along the movement input, m/s per second
    std::int32_t maxCharges = 0;
    bool enabled = false;
    LiftoffCurve curve;
};

struct GlideRules {
    double gravityScale = 0.0;
    double maxSpeedRatio = 0.0;
    double baseSpeed = 0.0;
    double maxDownwardSpeed = 0.0;
    double maxAcceleration = 0.0;
    double response = 0.0;
    double minimumFloorDistance = 0.0;  // steering needs this much free height below, m
    double wallDisableSeconds = 0.0;    // a wall contact blocks gliding this long
    double floorRayMeters = 0.0;        // floor probe length
    double floorRayOffset = 0.0;        // the probe starts this far above the feet
    double floorRayMinNormal = 0.0;     // least vertical normal part of an accepted floor
    bool enabled = false;
};

struct GaleRules {
    NimbusRules nimbus;
    SlipstreamRules slipstream;
    LiftoffRules liftoff;
    GlideRules glide;
    std::string shardstormWeapon;  // weapon id of the knives
    std::int32_t shardstormKnives = 0;
    bool shardstorm = false;       // the knives may be equipped
    bool unlimited = false;        // Nimbus, Liftoff and Slipstream use no charges
};

struct VoltRules {
    double sprintSpeed = 0.0;         // factor on unarmedRunSpeed
    double unarmedRunSpeed = 0.0;     // m/s
    double equipSeconds = 0.0;        // sprint start until the sprint speed applies
    double unequipSeconds = 0.0;      // weapon blocked after the sprint ends
    double slideSpeed = 0.0;          // m/s
    double slideSeconds = 0.0;
    double slideMinSpeed = 0.0;       // least horizontal speed to start a slide
    double slideBufferSeconds = 0.0;  // a slide request stays valid this long
    bool sprint = false;
    bool slide = false;
    bool unlimited = false;           // stored only
};

struct BaronRules {
    std::string sharpshotWeapon;
    std::string finaleWeapon;
    bool sharpshot = false;  // the first weapon may be equipped
    bool finale = false;     // the second may
    bool unlimited = false;  // stored only
};

struct VesperRules {
    double orbSeconds = 0.0;
    double orbSearchMeters = 0.0;
    double orbHeightMeters = 0.0;
    std::int32_t siphonCharges = 0;
    double siphonHeal = 0.0;
    double siphonSeconds = 0.0;
    double losGraceSeconds = 0.0;
    double overhealMax = 0.0;
    double overhealSustainSeconds = 0.0;
    double overhealDecayPerSecond = 0.0;
    double vanishSeconds = 0.0;
    double vanishRecoverySeconds = 0.0;
    double vanishReleaseAfterSeconds = 0.0;
    double fastEquipRatio = 0.0;  // stored only
    double gunBackSeconds = 0.0;  // stored only
    bool siphon = false;
    bool vanish = false;
};

struct PrismRules {
    double focusSeconds = 0.0;
    double castSeconds = 0.0;
    double orbSeconds = 0.0;
    double orbHitRadius = 0.0;  // stored only
    double orbSize = 0.0;
    double orbMinMeters = 0.0;
    double orbMaxMeters = 0.0;
    double victimHeight = 0.0;
    double angleRange = 0.0;     // degrees
    std::int32_t extraAngles = 0;
    double angleInterval = 0.0;  // degrees
    double centerProbability = 0.0;
    std::int32_t charges = 0;          // most charges kills can restore
    std::int32_t killsToRecharge = 0;  // kills per restored charge, at least 1
};

struct TorchRules {
    std::int32_t charges = 0;
    double throwSpeed = 0.0;
    double throwGravity = 0.0;
    double throwArcDeg = 0.0;
    double throwOffset = 0.0;
    double throwInherit = 0.0;
    double radius = 0.0;
    double unequipDelay = 0.0;
    double throttle = 0.0;
    double armSeconds = 0.0;
    double satchelLife = 0.0;
    double blastRadius = 0.0;
    double damageInner = 0.0;
    double damageBase = 0.0;
    double damageMin = 0.0;
    double forceSeconds = 0.0;
    double strength = 0.0;
    double horizontal = 0.0;
    double knockUp = 0.0;
    double knockUpFadeHeight = 0.0;
    double equipSeconds = 0.0;
    double quickEquipSeconds = 0.0;
    double ultSeconds = 0.0;
    double fireSeconds = 0.0;
    double afterFireSeconds = 0.0;
    double timeoutSeconds = 0.0;
    double ultStrength = 0.0;
    double ultKnockUp = 0.0;
    double ultForceSeconds = 0.0;
    double rocketLife = 0.0;
    double rocketInner = 0.0;
    double rocketRadius = 0.0;
    double rocketMax = 0.0;
    double rocketMin = 0.0;
    double runSpeed = 0.0;
    double capsuleHalf = 0.0;
    double capsuleRadius = 0.0;
    std::vector<RocketSpeedKey> rocketSpeed;
};

struct AbilityRules {
    bool enabled = false;  // a seat given an agent has its abilities active exactly when set
    GaleRules gale;
    VoltRules volt;
    BaronRules baron;
    VesperRules vesper;
    PrismRules prism;
    TorchRules torch;
};

// Reads the "abilities" object of a parsed "upstream.json". Every key is
// required, unknown keys are ignored, keys are read in a fixed order (so a
// document with several faults reports the first in that order) and the JSON
// library's own errors (missing key, wrong type) pass through unchanged.
// Throws std::invalid_argument
//   "abilities rules are required: the ruleset has no \"abilities\" object"
// when the document is not an object or lacks the key.
//
// Once every key has been read, values the ability code cannot run with are
// refused with a std::invalid_argument that names the key, such as
// "abilities.prism.killsToRecharge must be at least 1: ...":
// - any number that is not finite or exceeds 1e9 in magnitude;
// - an int32 key whose whole value lies outside the int32 range;
// - a duration that becomes ticks (the *Ticks members and the seconds the
//   ability code converts) above 16777215 s, and torch's fireSeconds plus
//   afterFireSeconds above it: their tick counts would overflow an int32;
// - divisors: gale.liftoff.heightMeters, torch.strength, torch.ultStrength
//   and torch.knockUpFadeHeight equal to 0, volt.slideMinSpeed not above 0
//   (a standing player would slide along 0 / 0), prism.angleInterval 0 or
//   so small that (180 - angleRange) / angleInterval leaves the int32 range;
// - prism.killsToRecharge below 1, which would never end the recharge loop.
// - prism.extraAngles above 180: every candidate angle of a Prism orb costs a
//   ray cast per kill, and whole-degree steps round a half circle repeat
//   after 180.
AbilityRules parse_ability_rules(const nlohmann::json& document);

// Cubic Hermite on the unit interval, t clamped to [0, 1]; tangents per unit
// of t.
double hermite_curve(double t, double p0, double p1, double m0, double m1);

// Piecewise-linear lookup: 1 for no points, the first value at or before the
// first time, the last value after the last time, else the line between the
// first point at or after x and its predecessor.
double linear_curve_value(const AbilityCurve& points, double x);

}  // namespace qz::sim
