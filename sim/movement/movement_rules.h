#pragma once
// The movement ruleset: base movement factors with per-mode multipliers, jump
// and air control, landing slow, crouch, eye heights, the player capsule, the
// look limit and the per-weapon run speeds. Parsed once and read-only after.
//
// Also the two numeric tools the movement step shares: movement curves and the
// deterministic sin_cos, whose results are the same bits on every platform.
//
// Parsing is load-time code: it throws on the first problem and leaves nothing
// behind. It is safe for any JSON document (errors, never undefined behaviour).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qz::sim {

// Five factors: absolute values in the base block, multipliers in the modes.
struct MoveFactors {
    double accel = 0.0;         // m/s^2 / multiplier
    double friction = 0.0;      // speed-proportional friction, 1/s / multiplier
    double friction_min = 0.0;  // minimum friction deceleration, m/s^2 / multiplier
    double braking = 0.0;       // deceleration without input, m/s^2 / multiplier
    double max_speed = 0.0;     // m/s / multiplier
};

struct MovementCurveKey {
    double time = 0.0;
    double value = 0.0;
    std::uint8_t cubic = 0;  // the segment starting here is a cubic Bezier, else linear
    double arrive = 0.0;     // tangent arriving at this key, value per unit of time
    double leave = 0.0;      // tangent leaving this key
};

// Keys with strictly increasing time; at least one.
using MovementCurve = std::vector<MovementCurveKey>;

// The vertical player capsule: its centre is half_height above the feet.
struct CapsuleParams {
    double radius = 0.0;
    double half_height = 0.0;
    double step_height = 0.0;
    double walkable_cos = 0.0;  // a surface with unit normal y >= this is walkable
};

struct MovementRules {
    MoveFactors base;
    MoveFactors walk;
    MoveFactors run;
    MoveFactors air;
    MoveFactors crouch;
    CapsuleParams capsule;
    // Weapon id -> run speed in m/s; byte-wise key order, lookup by string view.
    std::map<std::string, double, std::less<>> weapon_run_speeds;
    MovementCurve land_slow_intensity;  // fall height (m) -> slow strength
    MovementCurve land_slow_curve;      // normalised time since landing -> speed multiplier
    bool min_friction_while_moving = true;
    double above_max_decay = 0.0;       // m/s^2 above the speed cap
    double jump_velocity = 0.0;         // m/s
    double gravity = 0.0;               // m/s^2
    double crouch_hop = 0.0;            // jump velocity multiplier at full crouch
    double speed_limit = 0.0;           // air-strafe projected speed limit, m/s
    double angle_threshold_cos = 0.0;
    double counter_steer_start_cos = 0.0;
    double counter_steer_mult = 0.0;
    double air_boost_threshold = 0.0;   // m/s
    double air_boost_mult = 0.0;
    double air_control = 0.0;
    double diagonal_axis_min = 0.0;
    double min_fall_for_slow = 0.0;     // m
    double land_slow_duration = 0.0;    // s
    double crouch_transition = 0.0;     // s for a full crouch or stand-up
    double eye_stand = 0.0;             // m above the feet
    double eye_crouch = 0.0;
    double degrees_per_count = 0.0;     // kept; the simulation does not use it
    double pitch_limit = 0.0;           // radians
};

// Parses a movement ruleset document. Throws the JSON library's errors for
// missing keys and wrong types, std::runtime_error "Nonfinite movement rule " +
// key, "Invalid movement curve key", "Empty movement curve" and
// "Invalid movement ruleset dimensions or timing".
MovementRules parse_movement_rules(const nlohmann::json& document);

// The built-in ruleset: the base document merged with its overlay, parsed.
// Never throws for the built-in documents.
MovementRules embedded_movement_rules();

// The built-in base and overlay documents as JSON text.
std::string_view embedded_movement_rules_base_text();
std::string_view embedded_movement_rules_overlay_text();

// Run speed of a weapon in m/s. Throws std::invalid_argument
// "Unknown weapon movement speed for " + id for an id the rules do not list
// (ids compare byte for byte).
double weapon_run_speed(const MovementRules& rules, std::string_view weapon_id);

// Reads "accel", "friction", "frictionMin", "braking", "maxSpeed" in order.
MoveFactors parse_move_factors(const nlohmann::json& object);

// object.at(key) as a double; a non-finite value throws std::runtime_error
// "Nonfinite movement rule " + key.
double require_finite_rule(const nlohmann::json& object, std::string_view key);

// Parses an array of [time, value, "Cubic"|"Linear", arrive, leave] keys.
MovementCurve parse_movement_curve(const nlohmann::json& value);

// Evaluates a curve (precondition: at least one key); constant beyond its ends.
double evaluate_movement_curve(const MovementCurve& curve, double x);

// Deterministic sine and cosine of an angle in radians: a fixed range reduction
// and fixed polynomials, bit-identical everywhere. Returns (sine, cosine).
std::pair<double, double> sin_cos(double x);

}  // namespace qz::sim
