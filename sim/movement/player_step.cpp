/*
 * Advances a player by one tick. step_player lets a rope claim the tick first, then updates
 * crouch, jump and gravity, and at most one of the ground, air and glide helpers edits
 * state.velocity in place. The obstacle pass then removes inward velocity and returns a push,
 * which joins the velocity in the displacement that the map's capsule move resolves. That result
 * settles position, ground flag, landing slow and tagging timer for the next tick. The order
 * matters, since later stages read what earlier ones have just written.
 */
#include "sim/movement/player_step.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/math/turn_angle.h"
#include "sim/movement/rope.h"

namespace qz::sim {
namespace {

// A power of two, so timers built by adding it, such as tag_time, gain no rounding error and reach
// 0.5 after exactly 64 additions.
constexpr double kDt = kTickSeconds;

// Tagging slow rows: duration (s), start multiplier, Hermite tangents m0, m1.
struct TagSlowRow {
    double duration;
    double start;
    double m0;
    double m1;
};
constexpr TagSlowRow kTagSlowRows[3] = {
    {0.75, 0.275, 0.0, 1.439593},
    {0.5, 0.7, 0.05695083, 0.772504},
    {0.35, 0.75, 0.0, 0.63453996},
};

// The player's body for obstacle tests: 1.96 m standing, 0.6 m less crouched.
constexpr double kBodyHeight = 1.96;
constexpr double kCrouchShrink = 0.6;
constexpr double kObstacleDefaultRadius = 0.2;
// Largest push per obstacle and tick in metres, equal to 12 m/s, so a deep overlap is worked off
// over several ticks.
constexpr double kMaxObstaclePush = 0.09375;

struct Horizontal {
    double x = 0.0;
    double z = 0.0;
};

double horizontal_speed(const Vec3& v) { return std::sqrt(v.x * v.x + v.z * v.z); }

double above_max_decay(const MovementRules& rules, const MoveModifiers& modifiers) {
    return modifiers.decay_override ? *modifiers.decay_override : rules.above_max_decay;
}

// Decays the part of the horizontal speed above `cap`, at most decay x dt.
void decay_above(Vec3& v, double cap, double decay) {
    // With speed 8, cap 6.75 and decay 128 the excess is 1.25, but only 128 / 128 = 1 may go this
    // tick, leaving 7. One factor for both axes keeps the direction.
    const double s = horizontal_speed(v);
    double excess = s - cap;
    if (excess > 0.0) {
        excess = std::min(excess, decay * kDt);
        const double scale = std::max(s - excess, 0.0) / s;
        v.x *= scale;
        v.z *= scale;
    }
}

// Friction comes first, then acceleration, then the cap. k scales acceleration, braking, minimum
// friction and the cap but not the proportional friction, so the speed where forces balance scales
// with k too.
void move_on_ground(const MovementRules& rules, MovementState& state, const MoveFactors& factors, double k,
                    bool crouch_button, bool has_input, const Horizontal& wish, const MoveModifiers& modifiers) {
    Vec3& v = state.velocity;
    double accel = factors.accel;
    // After the button is released the factors are already those of walking or running, so
    // acceleration is blended by the remaining crouch: 1.0 against a crouch value of 0.5 gives
    // 0.75 at half crouch.
    if (!crouch_button && state.crouch > 0.0) {
        accel = factors.accel - (factors.accel - rules.crouch.accel) * state.crouch;
    }
    double min_friction = factors.friction_min * rules.base.friction_min * k;
    double braking = 0.0;
    if (has_input) {
        if (!rules.min_friction_while_moving) min_friction = 0.0;
    } else {
        braking = factors.braking * rules.base.braking * k * modifiers.braking_multiplier;
    }
    const double friction = factors.friction * rules.base.friction * modifiers.friction_multiplier;

    const double ss = v.x * v.x + v.z * v.z;
    // Below 1e-6 m/s the velocity becomes exactly zero, which avoids dividing by a vanishing speed
    // and lets step_player count still ticks with an exact comparison.
    if (ss >= 1e-12) {
        const double s = std::sqrt(ss);
        // The larger of the two frictions acts, with braking on top; the floor at 0 keeps strong
        // braking from reversing the motion.
        const double slowed = std::max(s - (std::max(min_friction, s * friction) + braking) * kDt, 0.0);
        v.x = v.x / s * slowed;
        v.z = v.z / s * slowed;
    } else {
        v.x = 0.0;
        v.z = 0.0;
    }
    if (has_input) {
        const double a = rules.base.accel * accel * k * modifiers.accel_multiplier;
        v.x += a * wish.x * kDt;
        v.z += a * wish.z * kDt;
    }
    // Speed at which proportional friction cancels the acceleration; without friction, infinity
    // leaves max_speed as the cap.
    const double terminal = friction > 0.0
                                ? factors.accel * rules.base.accel * modifiers.accel_multiplier / friction
                                : std::numeric_limits<double>::infinity();
    decay_above(v, std::min(terminal, factors.max_speed * rules.base.max_speed) * k,
                above_max_decay(rules, modifiers));
}

void move_in_air(const MovementRules& rules, MovementState& state, double k, bool diagonal, bool has_input,
                 Horizontal wish, const MoveModifiers& modifiers) {
    Vec3& v = state.velocity;
    if (has_input) {
        const double ss = v.x * v.x + v.z * v.z;
        const double s = std::sqrt(ss);
        const double control = s < rules.air_boost_threshold
                                   ? std::min(rules.air_boost_mult * rules.air_control, 1.0)
                                   : rules.air_control;
        const double a = rules.air.accel * rules.base.accel * k * modifiers.accel_multiplier;
        double step = std::min(a * control, a) * kDt;
        Horizontal u;
        if (ss >= 1e-12) u = {v.x / s, v.z / s};
        // Cosine between wish and velocity: 1 is straight ahead, -1 straight against. Near
        // standstill u is zero, so c is 0 and the diagonal case below is not taken.
        const double c = std::clamp(wish.x * u.x + wish.z * u.z, -1.0, 1.0);
        if (rules.counter_steer_start_cos >= c) step *= rules.counter_steer_mult;
        if (diagonal && s > rules.speed_limit && c < rules.angle_threshold_cos && c > 0.0) {
            // Diagonal strafing past the limit only turns the velocity.
            wish.x -= c * u.x;
            wish.z -= c * u.z;
            const double ww = wish.x * wish.x + wish.z * wish.z;
            if (ww > 1e-8) {
                const double w = std::sqrt(ww);
                wish.x /= w;
                wish.z /= w;
            }
        }
        const double projected = wish.x * v.x + wish.z * v.z;
        // Limits the speed along wish, not the total. With limit 6, projection 5.95 and step 0.1,
        // only 0.05 is added; a projection past the limit adds nothing.
        if (projected + step > rules.speed_limit) step = std::max(0.0, rules.speed_limit - projected);
        v.x += wish.x * step;
        v.z += wish.z * step;
    }
    const double friction = rules.air.friction * rules.base.friction * modifiers.friction_multiplier;
    const double terminal = friction > 0.0
                                ? modifiers.accel_multiplier * (rules.air.accel * rules.base.accel) / friction
                                : std::numeric_limits<double>::infinity();
    decay_above(v, std::min(terminal, rules.air.max_speed * rules.base.max_speed) * k,
                above_max_decay(rules, modifiers));
}

// Runs after gravity, so it also corrects this tick's fall. Without input the horizontal target is
// zero and the glide slows down.
void steer_glide(MovementState& state, const DecodedInput& input, const MoveModifiers& modifiers) {
    Vec3& v = state.velocity;
    const double target_speed = std::min(std::max(modifiers.speed_factor * modifiers.run_speed, 0.0) *
                                             modifiers.glide_speed_ratio,
                                         modifiers.glide_speed_cap);
    Horizontal target;
    const double m = std::hypot(input.right, input.forward);
    if (m > 0.0) {
        const double sy = std::sin(input.yaw);
        const double cy = std::cos(input.yaw);
        target.x = target_speed * (cy * input.right / m - sy * input.forward / m);
        target.z = target_speed * (-sy * input.right / m - cy * input.forward / m);
    }
    // With glide_max_fall at -2, a v.y of -5 asks for a change of +3, while -1 or any upward speed
    // asks for none.
    Vec3 accel = Vec3{target.x - v.x, std::max(modifiers.glide_max_fall, v.y) - v.y, target.z - v.z} *
                 modifiers.glide_response;
    const double len = length(accel);
    if (len > modifiers.glide_max_accel) accel = accel * (modifiers.glide_max_accel / len);
    // A longer step than 1 / response would overshoot the target: at a response of 200, 0.005 s
    // closes the gap exactly and a whole tick would pass it.
    const double h = std::min(1.0 / modifiers.glide_response, kDt);
    v += accel * h;
}

// Pushes the player out of the obstacle cylinders; returns the push-out
// displacement and removes velocity pointing into them.
Horizontal push_out_of_obstacles(const MovementRules& rules, MovementState& state, const MoveModifiers& modifiers) {
    Horizontal push;
    Vec3& v = state.velocity;
    const double y = state.position.y;
    for (const ObstacleCylinder& o : modifiers.obstacles) {
        const double h = o.height > 0.0 ? o.height : kBodyHeight * o.scale;
        // Skips cylinders wholly below the feet or above the head, which is 1.96 m up standing and
        // 1.36 m fully crouched.
        if (y >= o.y + h || o.y >= y + kBodyHeight - kCrouchShrink * state.crouch) continue;
        double radius = o.radius > 0.0 ? o.radius : kObstacleDefaultRadius * o.scale;
        radius += rules.capsule.radius;
        const double dx = state.position.x - o.x;
        const double dz = state.position.z - o.z;
        const double d2 = dx * dx + dz * dz;
        const double r2 = radius * radius;
        const double nx_after = dx + v.x * kDt;
        const double nz_after = dz + v.z * kDt;
        // A cylinder counts if the player overlaps it now or would at the end of this tick, so
        // inward velocity is removed just before contact as well.
        if (d2 >= r2 && nx_after * nx_after + nz_after * nz_after >= r2) continue;
        const double d = std::sqrt(d2);
        // Fallback direction for a player on the cylinder's axis, where dx and dz give none.
        Horizontal n{1.0, 0.0};
        if (d > 1e-6) n = {dx / d, dz / d};
        const double into = v.x * n.x + v.z * n.z;
        if (into < 0.0) {
            v.x -= n.x * into;
            v.z -= n.z * into;
        }
        if (radius > d) {
            const double amount = std::min(kMaxObstaclePush, radius - d);
            push.x += amount * n.x;
            push.z += amount * n.z;
        }
    }
    return push;
}

}  // namespace

DecodedInput decode_player_input(const MovementRules& rules, const PlayerInput& input) {
    DecodedInput d;
    d.forward = static_cast<double>(input.move_x) / 127.0;
    d.right = static_cast<double>(input.move_y) / 127.0;
    d.yaw = static_cast<double>(input.yaw) * kAngleUnitRadians;
    d.pitch = std::clamp(static_cast<double>(input.pitch) * kAngleUnitRadians, -rules.pitch_limit, rules.pitch_limit);
    d.jump = (input.buttons & kButtonJump) != 0;
    d.crouch = (input.buttons & kButtonCrouch) != 0;
    d.walk = (input.buttons & kButtonWalk) != 0;
    d.use = (input.buttons & kButtonUse) != 0;
    return d;
}

// Cubic Hermite from row.start at t = 0 to 1 at t = 1. Row 0 after 0.375 s has t = 0.5 and gives
// 0.5 x 0.275 + 0.5 - 0.125 x 1.439593, about 0.458.
double tag_slow_factor(const MovementState& state) {
    if (state.tag_kind < 0 || state.tag_kind > 2) return 1.0;
    const TagSlowRow& row = kTagSlowRows[state.tag_kind];
    if (row.duration <= 0.0) return 1.0;
    const double t = std::clamp(state.tag_time / row.duration, 0.0, 1.0);
    const double t2 = t * t;
    const double t3 = t2 * t;
    return ((t3 - (t2 + t2) + t) * row.m0 + ((t3 + t3) - t2 * 3.0 + 1.0) * row.start - (t3 + t3) + t2 * 3.0) +
           (t3 - t2) * row.m1;
}

void start_tag_slow(MovementState& state, int row) {
    if (row < 0 || row > 2) return;
    // A new slow replaces the running one only when it is at least as strong
    // at its start as the running one is now.
    if (kTagSlowRows[row].start <= tag_slow_factor(state)) {
        state.tag_kind = static_cast<std::int8_t>(row);
        state.tag_time = 0.0;
    }
}

bool step_player(const MovementRules& rules, MovementState& state, const DecodedInput& input,
                 const qz::net::MovementMap& map, const MoveModifiers& modifiers) {
    state.yaw = input.yaw;
    state.pitch = input.pitch;

    // A false result may still have changed the state: after a rope jump-off the rest of the step
    // moves the player with the new velocity in the same tick.
    if (state.rope >= 0 || input.use) {
        if (step_rope(rules, state, input, map)) return true;
    }

    if (input.crouch) {
        // A transition of 0.125 s adds 0.0625 a tick, 16 ticks in all. This precedes the jump,
        // whose speed uses the new fraction.
        state.crouch = std::min(state.crouch + kDt / rules.crouch_transition, 1.0);
    } else {
        state.crouch = std::max(state.crouch - kDt / rules.crouch_transition, 0.0);
    }

    // Clearing on_ground before was_on_ground is read makes the take-off tick airborne, with
    // gravity and no ground friction. A held button jumps again on the next step that starts
    // grounded.
    if (input.jump && state.on_ground) {
        state.on_ground = 0;
        state.land_slow = 0.0;
        state.velocity.y = ((rules.crouch_hop - 1.0) * state.crouch + 1.0) * rules.jump_velocity;
        state.jump_start_y = state.apex_y = state.position.y;
    }
    const bool was_on_ground = state.on_ground != 0;

    // Read after the jump so that take-off speed counts; averaging it with the speed after gravity
    // gives the exact height change under constant acceleration.
    const double vy0 = state.velocity.y;
    bool gliding = false;
    if (!was_on_ground) {
        state.velocity.y -= modifiers.gravity_scale * rules.gravity * kDt;
        if (modifiers.glide) {
            gliding = true;
            if (modifiers.glide_steer) steer_glide(state, input, modifiers);
        }
    }
    const double dy = (vy0 + state.velocity.y) * 0.5 * kDt;

    const double n = std::sqrt(input.forward * input.forward + input.right * input.right);
    const bool has_input = n > 0.0;
    const double f = has_input ? input.forward / n : 0.0;
    const double r = has_input ? input.right / n : 0.0;
    const auto [s, c] = sin_cos(state.yaw);
    // Yaw 0 faces -z: forward alone gives (0, -1), right alone (1, 0). The axes are normalised, so
    // diagonals are no faster.
    const Horizontal wish{c * r - s * f, -s * r - c * f};

    if (!modifiers.skip_move && !gliding) {
        // A weapon speed of 5.4 against a base of 6.75 gives 0.8. Air movement is scaled by this
        // alone; the ground branch adds the slows and speed_factor.
        const double run_ratio = modifiers.run_speed / rules.base.max_speed;
        if (was_on_ground) {
            const MoveFactors& factors = input.crouch ? rules.crouch : (input.walk ? rules.walk : rules.run);
            // land_slow weights the curve: a curve value of 0.5 at strength 0.4 gives 1 - 0.5 x
            // 0.4 = 0.8.
            const double land =
                state.land_slow > 0.0
                    ? 1.0 + (evaluate_movement_curve(rules.land_slow_curve,
                                                     state.since_landing / rules.land_slow_duration) -
                             1.0) * state.land_slow
                    : 1.0;
            const double k = land * modifiers.speed_factor * tag_slow_factor(state) * run_ratio;
            move_on_ground(rules, state, factors, k, input.crouch != 0, has_input, wish, modifiers);
        } else {
            const bool diagonal = std::abs(f) > rules.diagonal_axis_min && std::abs(r) > rules.diagonal_axis_min;
            move_in_air(rules, state, run_ratio, diagonal, has_input, wish, modifiers);
        }
    }

    const Horizontal push = push_out_of_obstacles(rules, state, modifiers);

    const double half_height = rules.capsule.half_height;
    // The capsule move works on the centre, the state on the feet. Crouching does not shrink this
    // capsule, only the body height in the obstacle test.
    const Vec3 center{state.position.x, state.position.y + half_height, state.position.z};
    const Vec3 displacement{state.velocity.x * kDt + push.x, dy, state.velocity.z * kDt + push.z};
    const qz::net::CapsuleMoveResult moved = map.move_capsule(center, displacement, rules.capsule, was_on_ground);
    state.position = {moved.center.x, moved.center.y - half_height, moved.center.z};
    state.contact = moved.contact;
    state.contact_normal = moved.normal;
    if (state.contact) {
        const double into = state.velocity.x * moved.normal.x + state.velocity.z * moved.normal.z;
        if (into < 0.0) {
            state.velocity.x -= moved.normal.x * into;
            state.velocity.z -= moved.normal.z * into;
        }
    }

    const bool grounded = moved.on_ground != 0;
    state.on_ground = moved.on_ground;
    const double feet = state.position.y;
    if (!was_on_ground && grounded) {
        const double peak = std::max(feet, state.apex_y);
        const double fall = peak - feet;
        // Taking off at 0, peaking at 1.2 and landing at 0.9 gives fall 0.3, rise 1.2 and share
        // 0.25. Walking off an edge has no rise and takes 1.
        const double rise = peak - state.jump_start_y;
        // The share keeps a fall onto a ledge above the take-off from counting
        // as a full-height landing.
        const double share = rise > 0.0 ? std::clamp(fall / rise, 0.0, 1.0) : 1.0;
        state.land_slow =
            fall > rules.min_fall_for_slow ? evaluate_movement_curve(rules.land_slow_intensity, fall) * share : 0.0;
        state.since_landing = 0.0;
    } else {
        state.since_landing += kDt;
    }
    if (grounded) {
        state.velocity.y = 0.0;
    } else {
        if (was_on_ground) {
            state.jump_start_y = state.apex_y = feet;
            state.land_slow = 0.0;
        }
        state.apex_y = std::max(state.apex_y, feet);
    }
    if (state.since_landing >= rules.land_slow_duration) state.land_slow = 0.0;

    if (state.tag_kind >= 0) {
        if (state.on_ground) state.tag_time += kDt;
        // tag_time grows only on the ground, so being airborne pauses the recovery. The range test
        // must come before the table lookup.
        if (state.tag_kind > 2 || state.tag_time >= kTagSlowRows[state.tag_kind].duration) {
            state.tag_kind = -1;
            state.tag_time = 0.0;
        }
    }

    if (horizontal_speed(state.velocity) == 0.0 && state.velocity.y == 0.0) {
        state.still_ticks += 1;
    } else {
        state.still_ticks = 0;
    }

    state.in_kill_volume = map.inside_kill_volume(state.position) ? 1 : 0;
    return state.in_kill_volume != 0;
}

bool step_player_input(const MovementRules& rules, MovementState& state, const PlayerInput& input,
                       const qz::net::MovementMap& map, const MoveModifiers& modifiers) {
    // The copy is shallow: obstacles still refers to the caller's cylinders, which must outlive
    // the call.
    const MoveModifiers copy = modifiers;
    return step_player(rules, state, decode_player_input(rules, input), map, copy);
}

ViewPose interpolate_player_state(const MovementRules& rules, const MovementState& from, const MovementState& to,
                                  double fraction) {
    ViewPose pose;
    pose.position = from.position + (to.position - from.position) * fraction;
    pose.crouch = from.crouch + (to.crouch - from.crouch) * fraction;
    pose.eye = pose.position + Vec3{0.0, rules.eye_stand + (rules.eye_crouch - rules.eye_stand) * pose.crouch, 0.0};
    pose.yaw = from.yaw + short_turn(to.yaw - from.yaw) * fraction;
    pose.pitch = from.pitch + (to.pitch - from.pitch) * fraction;
    return pose;
}

}  // namespace qz::sim
