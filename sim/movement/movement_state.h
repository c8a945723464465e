#pragma once
// The plain records that the movement step reads and writes: a player's
// controls for one tick (PlayerInput), their decoded form (DecodedInput), the
// movement state carried from tick to tick (MovementState), the view pose
// derived from it (ViewPose), and the per-tick modifiers handed in by the duel
// room (MoveModifiers with its ObstacleCylinder list).
//
// All are plain values: copy them freely, compare them field by field. The
// defaults of MovementState are those of a freshly created player; a spawn is
// such a state with its position and yaw set.

#include <cstdint>
#include <optional>
#include <span>

#include "sim/math/vec3.h"

namespace qz::sim {

// One tick of a player's controls as the input ring hands it over.
// Angles are in units of 2 pi / 65536 radians.
struct PlayerInput {
    std::uint64_t tick = 0;     // the tick this input is for; the movement step ignores it
    std::uint32_t buttons = 0;  // button word, see the kButton* bits
    std::int8_t move_x = 0;     // forward axis: positive along the horizontal view direction
    std::int8_t move_y = 0;     // right axis: positive to the right of the view direction
    std::uint16_t yaw = 0;
    std::int16_t pitch = 0;
};

// Button bits read by the movement step, as held levels (no edge detection).
inline constexpr std::uint32_t kButtonJump = 1u << 0;
inline constexpr std::uint32_t kButtonCrouch = 1u << 1;
inline constexpr std::uint32_t kButtonWalk = 1u << 2;
inline constexpr std::uint32_t kButtonUse = 1u << 3;

// One decoded input tick: axes as value / 127, yaw in [0, 2 pi), pitch clamped
// to the ruleset's pitch limit.
struct DecodedInput {
    double forward = 0.0;
    double right = 0.0;
    double yaw = 0.0;
    double pitch = 0.0;
    std::uint8_t jump = 0;
    std::uint8_t crouch = 0;
    std::uint8_t walk = 0;
    std::uint8_t use = 0;
};

// The rope_ticks value of a fresh state: the first attach is never delayed.
inline constexpr std::int32_t kRopeTicksFresh = 16'777'216;

// A player's movement state; metres, seconds, radians.
struct MovementState {
    Vec3 position;            // feet; the capsule centre is half_height above
    Vec3 velocity;            // m/s
    double yaw = 0.0;         // copied from the input each step
    double pitch = 0.0;
    double crouch = 0.0;      // 0 standing .. 1 crouched
    std::uint8_t on_ground = 1;
    std::uint64_t still_ticks = 0;  // consecutive steps ending with zero velocity
    double jump_start_y = 0.0;      // feet height where the airborne phase began
    double apex_y = 0.0;            // highest feet height of the airborne phase
    double since_landing = 0.0;     // seconds
    double land_slow = 0.0;         // landing slow strength 0..1
    std::int8_t tag_kind = -1;      // tagging slow row 0..2, -1 none
    double tag_time = 0.0;          // seconds the tagging slow has run
    std::uint8_t in_kill_volume = 0;
    std::int32_t rope = -1;         // index into the map's ropes, -1 detached
    double rope_distance = 0.0;     // arc distance from the rope's first point, m
    double rope_speed = 0.0;        // signed, positive toward the last point, m/s
    Vec3 rope_offset;               // position minus the rope point; closes to zero
    double rope_offset_speed = 0.0; // closing speed of rope_offset, m/s
    std::int32_t rope_ticks = kRopeTicksFresh;  // steps since the last attach or detach
    std::uint8_t contact = 0;       // the last capsule move touched a non-walkable surface
    Vec3 contact_normal;            // unit normal of that contact, zero when none
};

// The view of a state, blended between two states by interpolate_player_state.
struct ViewPose {
    Vec3 position;  // feet
    Vec3 eye;       // feet raised by the eye height for the crouch fraction
    double yaw = 0.0;
    double pitch = 0.0;
    double crouch = 0.0;
};

// A vertical cylinder the movement step pushes the player out of (the other
// duelist's body). (x, y, z) is its base point.
struct ObstacleCylinder {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double scale = 1.0;
    double radius = 0.0;  // 0 means 0.2 x scale
    double height = 0.0;  // 0 means 1.96 x scale
};

// Everything about one tick's movement that comes from outside the movement
// rules. The defaults are neutral except run_speed, which the caller always
// sets (the weapon in hand, weapon_run_speed).
struct MoveModifiers {
    double run_speed = 0.0;     // m/s; speed limits scale by run_speed / base max_speed
    double speed_factor = 1.0;  // further multiplier of the ground speed limit
    double gravity_scale = 1.0;
    bool skip_move = false;     // skip ground and air movement this tick
    bool glide = false;         // glide steering replaces ground and air movement
    bool glide_steer = false;   // steer the glide from the input axes
    double glide_speed_cap = 0.0;    // m/s
    double glide_speed_ratio = 0.0;
    double glide_max_fall = 0.0;     // m/s; the vertical target velocity is never below it
    double glide_max_accel = 0.0;    // m/s^2
    double glide_response = 0.0;     // 1/s
    double accel_multiplier = 1.0;
    double friction_multiplier = 1.0;
    double braking_multiplier = 1.0;
    std::optional<double> decay_override;  // replaces above_max_decay when set
    std::span<const ObstacleCylinder> obstacles;  // not owned
};

}  // namespace qz::sim
