/*
 * Turns a JSON movement ruleset into the plain numbers that movement code reads, and evaluates the
 * curves and weapon speeds it holds. The built-in rules start as two embedded texts, the second
 * laid over the first, and the merged document goes through one parser that derives gravity, jump
 * velocity, cosines and radians from it. A missing key, wrong type, non-finite number or unusable
 * dimension throws, so a caller gets either a complete ruleset or none. Angles become cosines
 * through the sine and cosine routine here, and curves keep the rising key times that their
 * evaluation relies on.
 */
#include "sim/movement/movement_rules.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/math/bezier.h"
#include "sim/math/turn_angle.h"

namespace qz::sim {
namespace {

// The built-in base ruleset. Its values are the effective movement rules of
// the server; the overlay below changes none of them.
constexpr std::string_view kBaseDocument = R"json({
  "base": {"accel": 36.75, "friction": 4.75, "frictionMin": 9, "braking": 30, "maxSpeed": 6.75},
  "modes": {
    "walk": {"accel": 0.55, "friction": 0.9, "frictionMin": 1.45, "braking": 0.55, "maxSpeed": 0.6},
    "run": {"accel": 1, "friction": 1, "frictionMin": 1, "braking": 1, "maxSpeed": 1},
    "air": {"accel": 4, "friction": 0, "frictionMin": 0, "braking": 0, "maxSpeed": 1.1},
    "crouch": {"accel": 0.5, "friction": 1.55, "frictionMin": 1.55, "braking": 1, "maxSpeed": 0.35}
  },
  "aboveMaxDecay": 13,
  "weaponRunSpeeds": {
    "melee": 6.75, "shardstorm": 6.5,
    "piccolo": 5.7375, "rapier": 5.7375, "wasp": 5.7375, "hornet": 5.7375, "whisper": 5.7375, "rogue": 5.7375,
    "raider": 5.4, "mirage": 5.4, "mastiff": 5.4, "sharpshot": 5.4, "magnum": 5.4, "sentry": 5.4,
    "keeper": 5.4, "longbow": 5.4, "ranger": 5.4, "stubby": 5.4,
    "finale": 5.13, "lancer": 5.13, "thunder": 5.13, "titan": 5.13,
    "pumpgun": 5.0625, "brawler": 5.0625
  },
  "jump": {
    "height": 1.15, "duration": 0.675, "crouchHop": 0.975, "speedLimit": 0.75,
    "angleThresholdDeg": 45, "counterSteerMult": 0.5, "counterSteerStartDeg": 150,
    "airControl": 0.45, "airBoostMult": 2, "airBoostThreshold": 0.25, "diagonalAxisMin": 0.15,
    "minFallForSlow": 0.05, "landSlowDuration": 0.5,
    "landSlowIntensity": [[0, 0, "Linear", 0, 0], [1, 1, "Linear", 0, 0]],
    "landSlowCurve": [
      [0, 1, "Cubic", 0, 0],
      [0.03, 1, "Cubic", 0, -1.6143227],
      [0.1, 0.5, "Linear", 0, 0],
      [0.5, 0.5, "Cubic", 0, 0],
      [1, 1, "Cubic", 2.1377, 0]
    ]
  },
  "crouch": {"transitionSeconds": 0.275, "minTransitionSeconds": 0.01},
  "eye": {"stand": 1.75, "crouch": 1.35},
  "capsule": {"radius": 0.42, "halfHeight": 0.98, "stepHeight": 0.45, "walkableSlopeDeg": 44.765},
  "look": {"degreesPerCount": 0.07, "pitchLimitDeg": 89.9}
})json";

// None of these keys is read by the parser, so the overlay passes through the merge without
// affecting a rule.
constexpr std::string_view kOverlayDocument = R"json({
  "schemaVersion": 1,
  "baseRuleset": "upstream",
  "measurement": {
    "status": "upstream parity",
    "notes": "Use the pinned openZorvin movement rules for drills and Duels."
  }
})json";

// pi / 180 as a double.
constexpr double kDegreesToRadians = 0.017453292519943295;

double cosine_of_degrees(double degrees) { return sin_cos(degrees * kDegreesToRadians).second; }

}  // namespace

// Both views point at string literals, so they stay valid for the life of the program.
std::string_view embedded_movement_rules_base_text() { return kBaseDocument; }
std::string_view embedded_movement_rules_overlay_text() { return kOverlayDocument; }

// A missing key or a value that is not a number throws the JSON library's own exception; the check
// below adds the case of a numeric NaN or infinity, which a document built in code can hold.
double require_finite_rule(const nlohmann::json& object, std::string_view key) {
    const double value = object.at(std::string(key)).get<double>();
    if (!std::isfinite(value)) {
        throw std::runtime_error("Nonfinite movement rule " + std::string(key));
    }
    return value;
}

// All five keys are required, for the base and for each mode alike. Ranges are not checked here,
// so the zero friction and braking of the air mode pass.
MoveFactors parse_move_factors(const nlohmann::json& object) {
    MoveFactors f;
    f.accel = require_finite_rule(object, "accel");
    f.friction = require_finite_rule(object, "friction");
    f.friction_min = require_finite_rule(object, "frictionMin");
    f.braking = require_finite_rule(object, "braking");
    f.max_speed = require_finite_rule(object, "maxSpeed");
    return f;
}

// Each element is [time, value, mode, arrive slope, leave slope]. Times must rise strictly: a
// duplicate time is refused, because evaluation divides by the gap between neighbouring keys.
MovementCurve parse_movement_curve(const nlohmann::json& value) {
    MovementCurve curve;
    for (const nlohmann::json& element : value) {
        const std::string mode = element.at(2).get<std::string>();
        MovementCurveKey key;
        key.time = element.at(0).get<double>();
        key.value = element.at(1).get<double>();
        key.arrive = element.at(3).get<double>();
        key.leave = element.at(4).get<double>();
        const bool cubic = mode == "Cubic";
        const bool known = cubic || mode == "Linear";
        const bool finite = std::isfinite(key.time) && std::isfinite(key.value) &&
                            std::isfinite(key.arrive) && std::isfinite(key.leave);
        // NaN times fail the ordering test as well as the finiteness test.
        const bool ordered = curve.empty() || key.time > curve.back().time;
        if (!known || !finite || !ordered) {
            throw std::runtime_error("Invalid movement curve key");
        }
        // The mode belongs to the segment that starts at this key, not to the one that ends at it.
        key.cubic = cubic ? 1 : 0;
        curve.push_back(key);
    }
    if (curve.empty()) {
        throw std::runtime_error("Empty movement curve");
    }
    return curve;
}

// Needs a curve as the parser returns it (at least one key, times rising) and an x that is not
// NaN. Outside the keys the end values hold, with no extrapolation.
double evaluate_movement_curve(const MovementCurve& curve, double x) {
    if (x <= curve.front().time) return curve.front().value;
    if (x >= curve.back().time) return curve.back().value;
    // The two returns above leave x strictly between the first and last times, so this finds a key
    // that has one before it and is never the end. An x equal to an inner key's time picks the
    // segment starting there, with u = 0.
    const auto next = std::upper_bound(curve.begin(), curve.end(), x,
                                       [](double v, const MovementCurveKey& k) { return v < k.time; });
    const MovementCurveKey& n = *next;
    const MovementCurveKey& p = *(next - 1);
    const double dt = n.time - p.time;
    const double u = (x - p.time) / dt;
    if (!p.cubic) {
        return p.value + (n.value - p.value) * u;
    }
    // On the embedded landing curve, x = 0.75 lies between keys 0.5 and 1, so dt = 0.5 and u =
    // 0.5; the control values are 0.5, 0.5, about 0.644 and 1, giving about 0.616.
    return bezier_segment(p.value, p.leave, n.value, n.arrive, dt, u);
}

// Returns {sine, cosine} of x in radians. The angle is reduced to within about pi/4 of zero, two
// short Taylor polynomials are evaluated there, and the quarter turn taken out decides which
// result goes where and with what sign. An infinite or NaN angle gives NaN for both.
std::pair<double, double> sin_cos(double x) {
    // Each coefficient is the nearest double to 1/n!: n! is exact in a double
    // up to 18!, and one correctly rounded division gives the nearest value.
    constexpr double kSine[7] = {
        -1.0 / 1307674368000.0, 1.0 / 6227020800.0, -1.0 / 39916800.0, 1.0 / 362880.0,
        -1.0 / 5040.0,          1.0 / 120.0,        -1.0 / 6.0,
    };
    // Highest power first, from 1/16! down to -1/2!, as the nested evaluation below consumes them;
    // the leading 1 of the series is added afterwards.
    constexpr double kCosine[8] = {
        1.0 / 20922789888000.0, -1.0 / 87178291200.0, 1.0 / 479001600.0, -1.0 / 3628800.0,
        1.0 / 40320.0,          -1.0 / 720.0,         1.0 / 24.0,        -1.0 / 2.0,
    };
    constexpr double kHalfPi = 1.5707963267948966;
    // The part of pi/2 that the double above cannot hold.
    constexpr double kHalfPiLow = 6.123233995736766e-17;

    const double a = short_turn(x);
    // The nearest whole number of quarter turns; since a lies in [-pi, pi], it runs from -2 to 2.
    const double kf = std::floor(a / kHalfPi + 0.5);
    // A NaN angle must not reach the integer conversion; it gives NaNs below.
    const int k = std::isfinite(kf) ? static_cast<int>(kf) : 2;
    // The large part goes first and cancels without rounding, then the small correction is taken
    // off. Joining the two products first would lose the correction.
    const double r = a - kf * kHalfPi - kf * kHalfPiLow;
    const double c = r * r;
    double s = 0.0;
    for (const double coefficient : kSine) s = s * c + coefficient;
    // The small cubic-and-higher part is added to r last, which keeps the rounding error small.
    const double sin_r = (c * r) * s + r;
    double t = 0.0;
    for (const double coefficient : kCosine) t = t * c + coefficient;
    const double cos_r = t * c + 1.0;
    // For 150 degrees, a is about 2.618 and k is 2, so r is about -0.524 and cos_r about 0.866;
    // the last case returns a sine of 0.5 and a cosine of -0.866.
    switch (k) {
        case 0: return {sin_r, cos_r};
        case 1: return {cos_r, -sin_r};
        case -1: return {-cos_r, sin_r};
        default: return {-sin_r, -cos_r};  // k is 2 or -2 (or NaN input)
    }
}

MovementRules parse_movement_rules(const nlohmann::json& document) {
    MovementRules rules;
    rules.base = parse_move_factors(document.at("base"));
    const nlohmann::json& modes = document.at("modes");
    rules.walk = parse_move_factors(modes.at("walk"));
    rules.run = parse_move_factors(modes.at("run"));
    rules.air = parse_move_factors(modes.at("air"));
    rules.crouch = parse_move_factors(modes.at("crouch"));

    const auto friction_key = document.find("minFrictionWhileMoving");
    // The one optional key: absent means true, as in the embedded rules, while a value that is not
    // a boolean still throws.
    rules.min_friction_while_moving = friction_key == document.end() ? true : friction_key->get<bool>();
    rules.above_max_decay = require_finite_rule(document, "aboveMaxDecay");

    // Copying into object_t gives the library's own type error for a value
    // that is not an object, and iterates in its (sorted) key order.
    const auto speeds = document.at("weaponRunSpeeds").get<nlohmann::json::object_t>();
    for (const auto& [id, value] : speeds) {
        // A value that is not a number becomes NaN, so it fails with the same message as a
        // non-finite one, naming the weapon.
        const double speed = value.is_number() ? value.get<double>() : NAN;
        if (!std::isfinite(speed)) {
            throw std::runtime_error("Nonfinite movement rule " + id);
        }
        rules.weapon_run_speeds.emplace(id, speed);
    }

    const nlohmann::json& jump = document.at("jump");
    const double height = require_finite_rule(jump, "height");
    const double duration = require_finite_rule(jump, "duration");
    // The rise takes half the jump, and constant gravity then fixes both results: v = 2h/t and g =
    // 2h/t². With height 1.15 and duration 0.675, t is 0.3375, v about 6.81 and g about 20.19. A
    // zero duration divides by zero here but is rejected by the final check.
    const double to_apex = duration * 0.5;
    rules.jump_velocity = 2.0 * height / to_apex;
    rules.gravity = 2.0 * height / (to_apex * to_apex);
    rules.crouch_hop = require_finite_rule(jump, "crouchHop");
    rules.speed_limit = require_finite_rule(jump, "speedLimit");
    rules.angle_threshold_cos = cosine_of_degrees(require_finite_rule(jump, "angleThresholdDeg"));
    rules.counter_steer_start_cos = cosine_of_degrees(require_finite_rule(jump, "counterSteerStartDeg"));
    rules.counter_steer_mult = require_finite_rule(jump, "counterSteerMult");
    rules.air_control = require_finite_rule(jump, "airControl");
    rules.air_boost_mult = require_finite_rule(jump, "airBoostMult");
    rules.air_boost_threshold = require_finite_rule(jump, "airBoostThreshold");
    rules.diagonal_axis_min = require_finite_rule(jump, "diagonalAxisMin");
    rules.min_fall_for_slow = require_finite_rule(jump, "minFallForSlow");
    rules.land_slow_duration = require_finite_rule(jump, "landSlowDuration");
    rules.land_slow_intensity = parse_movement_curve(jump.at("landSlowIntensity"));
    rules.land_slow_curve = parse_movement_curve(jump.at("landSlowCurve"));

    const nlohmann::json& crouch = document.at("crouch");
    const double transition = require_finite_rule(crouch, "transitionSeconds");
    const double min_transition = require_finite_rule(crouch, "minTransitionSeconds");
    // The minimum acts as a floor: 0.275 against 0.01 stays 0.275, and a transition of 0 would
    // become 0.01.
    rules.crouch_transition = std::max(transition, min_transition);

    const nlohmann::json& eye = document.at("eye");
    rules.eye_stand = require_finite_rule(eye, "stand");
    rules.eye_crouch = require_finite_rule(eye, "crouch");

    const nlohmann::json& capsule = document.at("capsule");
    rules.capsule.radius = require_finite_rule(capsule, "radius");
    rules.capsule.half_height = require_finite_rule(capsule, "halfHeight");
    rules.capsule.step_height = require_finite_rule(capsule, "stepHeight");
    rules.capsule.walkable_cos = cosine_of_degrees(require_finite_rule(capsule, "walkableSlopeDeg"));

    const nlohmann::json& look = document.at("look");
    rules.degrees_per_count = require_finite_rule(look, "degreesPerCount");
    // Stored in radians, 89.9 degrees being about 1.569, whereas degrees_per_count above stays in
    // degrees.
    rules.pitch_limit = require_finite_rule(look, "pitchLimitDeg") * kDegreesToRadians;

    // Runs last because it also tests derived values. A radius equal to the half height is
    // allowed, as are a zero step height and a zero pitch limit.
    const bool valid = rules.base.max_speed > 0.0 && duration > 0.0 && rules.crouch_transition > 0.0 &&
                       rules.land_slow_duration > 0.0 && rules.capsule.radius > 0.0 &&
                       rules.capsule.radius <= rules.capsule.half_height &&
                       rules.capsule.step_height >= 0.0 && rules.pitch_limit >= 0.0;
    if (!valid) {
        throw std::runtime_error("Invalid movement ruleset dimensions or timing");
    }
    return rules;
}

// Parses both texts anew on each call, so a caller needing the rules often should keep the result.
MovementRules embedded_movement_rules() {
    nlohmann::json document = nlohmann::json::parse(kBaseDocument);
    // The true argument merges nested objects key by key; without it, an overlay naming one key of
    // "jump" would replace the whole object and parsing would fail on the missing keys.
    document.update(nlohmann::json::parse(kOverlayDocument), true);
    return parse_movement_rules(document);
}

// An unknown id throws instead of falling back to a default speed. The result is the table's
// figure as it stands, with no mode factor applied.
double weapon_run_speed(const MovementRules& rules, std::string_view weapon_id) {
    const auto it = rules.weapon_run_speeds.find(weapon_id);
    if (it == rules.weapon_run_speeds.end()) {
        throw std::invalid_argument("Unknown weapon movement speed for " + std::string(weapon_id));
    }
    return it->second;
}

}  // namespace qz::sim
