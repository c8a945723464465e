/*
 * Runs gale's abilities in two halves around the movement step. step_gale reads the keys, edits
 * velocity directly for the lift and the dash, and passes gravity scale, steering limits, weapon
 * block and skipped move back through AbilityStepResult. gale_after_move then advances the
 * Slipstream phases by time and reacts to wall contact. Timers are absolute ticks kept in
 * AbilityState, so both halves need the same tick, and without the second one a press would stay
 * in priming for good.
 */
#include "sim/abilities/gale.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "sim/movement/movement_rules.h"

namespace qz::sim {

namespace {

constexpr int kLiftoffSlot = 1;
constexpr int kSlipstreamSlot = 2;
// Degrees become radians as degrees x pi / 180, in that order, like the
// other ability angles (pi / 180 first rounds differently).
double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// AbilityState stores the phase as a plain integer, and ability_view compares it with the literals
// 2 and 3.
enum SlipstreamPhase : std::int32_t { kIdle = 0, kPriming = 1, kPrimed = 2, kDash = 3 };

// min(max(v, lo), hi): unlike std::clamp it is defined when a rule makes
// lo > hi (a negative acceleration), and then gives hi.
double clamp_to(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// The horizontal direction of the input axes for view yaw psi: forward is
// (-sin psi, -cos psi), right (cos psi, -sin psi). Axes are already unit.
Vec3 axes_direction(double f, double r, double psi) {
    // At yaw 0, forward alone gives (0, 0, -1) and right alone gives (1, 0, 0).
    const double c = std::cos(psi);
    const double s = std::sin(psi);
    return {r * c - f * s, 0.0, -r * s - f * c};
}

// Takes one of `charges` for a press (none while unlimited), with the
// charge-count event; false, with the refusal event, when none is left.
bool spend_charge(std::int32_t& charges, const GaleRules& gale, int slot, AbilityStepResult& result) {
    if (gale.unlimited) return true;
    if (charges < 1) {
        append_ability_event(result.events, 1, slot, 0, "charges");
        return false;
    }
    // The event is appended after the decrement so that it carries the charges left.
    --charges;
    append_ability_event(result.events, 8, slot, charges);
    return true;
}

// A negative last use means there is nothing to recover from. The comparison is strict, so
// recovery is over once exactly recoverySeconds have passed.
bool recovering(const AbilityState& state, const LiftoffRules& lift, std::int64_t tick) {
    return state.liftoff_last_use >= 0 &&
           static_cast<double>(tick - state.liftoff_last_use) / kAbilityTicksPerSecond < lift.recoverySeconds;
}

void press_liftoff(AbilityState& state, const GaleRules& gale, std::int64_t tick,
                   const MovementState& movement, bool on_ground, AbilityStepResult& result) {
    const LiftoffRules& lift = gale.liftoff;
    // Both refusals come before spend_charge, so a refused press costs nothing. The later
    // "recovery" answer is reached only when the deadline in whole ticks outlasts this comparison
    // in seconds.
    if (state.slipstream_phase == kDash || recovering(state, lift, tick)) {
        append_ability_event(result.events, 1, kLiftoffSlot, 0, "blocked");
        return;
    }
    if (tick < state.liftoff_recovery_end) {
        append_ability_event(result.events, 1, kLiftoffSlot, 0, "recovery");
        return;
    }
    if (!spend_charge(state.liftoff_charges, gale, kLiftoffSlot, result)) return;
    state.liftoff_last_use = tick;
    state.liftoff_recovery_end = tick + ability_ticks(lift.recoverySeconds);
    // Launch speed falls linearly from groundSpeed to airSpeed with height above the jump's start,
    // and stays at airSpeed beyond heightMeters. With speeds 10 and 6 and a heightMeters of 2, a
    // press 1 m up gives 10 - 0.5 x 4 = 8. Being below the start counts as height 0.
    const double height = on_ground ? 0.0 : std::max(0.0, movement.position.y - movement.jump_start_y);
    state.liftoff_speed =
        lift.groundSpeed - std::min(1.0, height / lift.heightMeters) * (lift.groundSpeed - lift.airSpeed);
    append_ability_event(result.events, 0, kLiftoffSlot, state.liftoff_charges);
}

// The lift's target-speed shape at u = t / endSeconds: a Hermite segment
// from 0 to midValue up to midTime (tangents per unit of u, hence scaled by
// the segment length), then a straight line to 1 at u = 1.
double lift_shape(const LiftoffCurve& curve, double u) {
    // Both pieces give midValue at midTime, so the target speed has no jump there. With midTime
    // 0.5 and midValue 0.8, u = 0.75 gives 0.5 x 0.2 + 0.8 = 0.9. A midTime of 0 skips the
    // division by m, since u is not negative.
    const double m = curve.midTime;
    if (u < m) {
        const double s = u / m;
        const double s2 = s * s;
        const double s3 = s2 * s;
        return (s3 - 2.0 * s2 + s) * m * curve.startTangent + (3.0 * s2 - 2.0 * s3) * curve.midValue +
               (s3 - s2) * m * curve.endTangent;
    }
    // u < 1 inside the lift window and u >= m here, so 1 - m > 0.
    return (u - m) / (1.0 - m) * (1.0 - curve.midValue) + curve.midValue;
}

// Keeps lifting on its own after the press, timed only by liftoff_last_use. A press in this same
// step has t = 0, so the lift starts at once when startSeconds is 0.
void run_lift(AbilityState& state, const LiftoffRules& lift, std::int64_t tick,
              const DecodedInput& input, MovementState& movement, AbilityStepResult& result) {
    if (state.liftoff_last_use < 0) return;
    const double t = static_cast<double>(tick - state.liftoff_last_use) / kAbilityTicksPerSecond;
    if (!(lift.startSeconds <= t && t < lift.endSeconds)) return;
    const double u = std::clamp(t / lift.endSeconds, 0.0, 1.0);
    const double g = lift_shape(lift.curve, u);
    Vec3& v = movement.velocity;
    // Only ever raises vy, by at most maxImpulse a tick.
    v.y = v.y + std::min(lift.maxImpulse, std::max(0.0, g * state.liftoff_speed - v.y));
    // Normalising keeps a diagonal from pushing harder: inputs (1, 1) become about (0.71, 0.71),
    // the same force as one axis alone.
    const double length = std::hypot(input.right, input.forward);
    if (length > 0.0) {
        const Vec3 d = axes_direction(input.forward / length, input.right / length, input.yaw);
        v.x = v.x + d.x * lift.horizontalForce / kAbilityTicksPerSecond;
        v.z = v.z + d.z * lift.horizontalForce / kAbilityTicksPerSecond;
    }
    // run_glide, later in the same step, still sees the on_ground argument from before this
    // change.
    movement.on_ground = 0;
    result.weapon_blocked = true;
}

void run_glide(AbilityState& state, const GaleRules& gale, std::int64_t tick, const AbilityKeys& keys,
               const MovementState& movement, bool on_ground, double glide_floor_distance,
               AbilityStepResult& result) {
    const GlideRules& glide = gale.glide;
    // Only the active push rules out gliding; the rest of the dash phase does not. A dash pressed
    // this tick is handled after run_glide, so it ends a glide on the next tick.
    const bool dashing = state.slipstream_phase == kDash && state.dash_active;
    if (!(glide.enabled && !dashing && keys.glide_held && !on_ground && movement.velocity.y <= 0.0 &&
          tick >= state.glide_blocked_until)) {
        state.gliding = false;
        state.glide_steering = false;
        return;
    }
    state.gliding = true;
    // Close to the floor the fall is still slowed, but the steering limits are withheld.
    state.glide_steering = glide_floor_distance >= glide.minimumFloorDistance;
    result.gravity_scale = result.gravity_scale * glide.gravityScale;
    result.gliding = true;
    if (state.glide_steering) {
        result.glide_steering = true;
        result.glide_speed_cap = glide.baseSpeed;
        result.glide_speed_ratio = glide.maxSpeedRatio;
        result.glide_max_down_speed = glide.maxDownwardSpeed;
        result.glide_max_accel = glide.maxAcceleration;
        result.glide_response = glide.response;
    }
}

// One charge covers two presses: the first pays and starts priming, the second, once primed, picks
// the direction and dashes for free. A press while priming or dashing is refused and changes
// nothing.
void press_slipstream(AbilityState& state, const GaleRules& gale, std::int64_t tick,
                      const DecodedInput& input, AbilityStepResult& result) {
    switch (state.slipstream_phase) {
    case kIdle:
        if (!spend_charge(state.slipstream_charges, gale, kSlipstreamSlot, result)) return;
        state.slipstream_phase = kPriming;
        state.slipstream_phase_start = tick;
        append_ability_event(result.events, 0, kSlipstreamSlot, state.slipstream_charges);
        return;
    case kPrimed: {
        const double length = std::hypot(input.forward, input.right);
        // Without movement input the dash goes straight ahead.
        const double f = length > 0.0 ? input.forward / length : 1.0;
        const double r = length > 0.0 ? input.right / length : 0.0;
        Vec3 d = axes_direction(f, r, input.yaw);
        double d_length = std::hypot(d.x, d.z);
        if (d_length == 0.0) d_length = 1.0;
        state.slipstream_phase = kDash;
        state.slipstream_phase_start = tick;
        state.dash_dir_x = d.x / d_length;
        state.dash_dir_z = d.z / d_length;
        // Any negative value means braking has not begun. push_dash follows in the same step, so
        // the dash already pushes on the tick of the press.
        state.dash_brake_from = -1.0;
        state.dash_active = true;
        append_ability_event(result.events, 2, kSlipstreamSlot, 0, "dash");
        return;
    }
    default:
        append_ability_event(result.events, 1, kSlipstreamSlot, 0, "phase");
        return;
    }
}

// Progress is a share of forceTicks, 0 on the press tick: with 20 force ticks, 5 ticks later gives
// 0.25. The floor of 1 prevents a division by zero.
double dash_progress(const AbilityState& state, const SlipstreamRules& slip, std::int64_t tick) {
    return static_cast<double>(tick - state.slipstream_phase_start) /
           static_cast<double>(std::max<std::int32_t>(1, slip.forceTicks));
}

void push_dash(AbilityState& state, const SlipstreamRules& slip, std::int64_t tick,
               MovementState& movement, AbilityStepResult& result) {
    if (!(state.slipstream_phase == kDash && state.dash_active)) return;
    const double p = dash_progress(state, slip, tick);
    // Braking begins here by progress or earlier through a wall in gale_after_move. Whichever
    // comes first is kept, because the start is set only while negative.
    if (state.dash_brake_from < 0.0 && p >= slip.brakingStart) state.dash_brake_from = p;
    const bool braking = state.dash_brake_from >= 0.0;
    if ((braking && p - state.dash_brake_from >= slip.stopSeconds) || p >= 1.0) {
        state.dash_active = false;
        append_ability_event(result.events, 3, kSlipstreamSlot, 0, "dash");
        return;
    }
    const double dx = state.dash_dir_x;
    const double dz = state.dash_dir_z;
    Vec3& v = movement.velocity;
    // Velocity is split into a part along the dash and a part across it, then rebuilt below. For
    // direction (1, 0) and velocity (3, 4) the parts are 3 and 4. The sideways part is left alone
    // until braking starts.
    double along = v.x * dx + v.z * dz;
    double side = v.z * dx - v.x * dz;
    const double target = braking ? 0.0 : linear_curve_value(slip.speedCurve, p) * slip.baseSpeed * slip.gain;
    // The limit is the largest speed change in one tick: at speed 5 with target 10 and limit 2,
    // the result is 7.
    const double limit = (braking ? slip.stopAccel : slip.accel) / kAbilityTicksPerSecond;
    along = along + clamp_to(target - along, -limit, limit);
    if (braking) {
        const double side_limit = slip.stopLateralDecel / kAbilityTicksPerSecond;
        side = side + clamp_to(-side, -side_limit, side_limit);
    }
    v.x = along * dx - side * dz;
    v.z = along * dz + side * dx;
    // The tick on which the push ends returns before this point and so does not ask for the move
    // to be skipped.
    result.skip_move = true;
    result.weapon_blocked = true;
}

// The new phase counts from the next tick, since this one belonged to the old phase.
void end_phase(AbilityState& state, std::int64_t tick) {
    state.slipstream_phase = kIdle;
    state.slipstream_phase_start = tick + 1;
}

}  // namespace

bool liftoff_recovering(const AbilityState& state, const AbilityRules& rules, std::int64_t tick) {
    return recovering(state, rules.gale.liftoff, tick);
}

void step_gale(AbilityState& state, const AbilityRules& rules, std::int64_t tick,
               const AbilityKeys& keys, const DecodedInput& input, MovementState& movement,
               bool on_ground, double glide_floor_distance, AbilityStepResult& result) {
    const GaleRules& gale = rules.gale;
    // Refused for the whole dash phase, even once the push has stopped.
    if (keys.key3_pressed && gale.shardstorm && state.slipstream_phase != kDash) result.weapon_request = 1;
    if (gale.liftoff.enabled && keys.key1_pressed) {
        press_liftoff(state, gale, tick, movement, on_ground, result);
    }
    run_lift(state, gale.liftoff, tick, input, movement, result);
    run_glide(state, gale, tick, keys, movement, on_ground, glide_floor_distance, result);
    if (gale.slipstream.enabled && keys.key2_pressed) press_slipstream(state, gale, tick, input, result);
    push_dash(state, gale.slipstream, tick, movement, result);
}

void gale_after_move(AbilityState& state, const AbilityRules& rules, std::int64_t tick,
                     bool wall_contact, const Vec3& contact_normal) {
    const SlipstreamRules& slip = rules.gale.slipstream;
    if (state.slipstream_phase != kIdle) {
        // Counts the current tick as well. With primingTicks 3 and a press at tick 100, elapsed
        // reaches 3 at tick 102, the primed phase starts at 103, and a press on 103 can dash.
        const std::int64_t elapsed = tick - state.slipstream_phase_start + 1;
        if (state.slipstream_phase == kDash && state.dash_active && state.dash_brake_from < 0.0 &&
            wall_contact) {
            // The wall faces the dash within minAngleToStopDeg of head-on.
            const double facing = -(state.dash_dir_x * contact_normal.x + state.dash_dir_z * contact_normal.z);
            // Facing is 1 for a head-on wall and 0 for one parallel to the dash. With an angle of
            // 30 degrees the bound is about 0.87, so a wall met at 45 degrees (0.71) does not
            // brake. Only horizontal components count, so a flat floor gives 0.
            if (facing > sin_cos(radians(slip.minAngleToStopDeg)).second) {
                state.dash_brake_from = dash_progress(state, slip, tick);
            }
        }
        switch (state.slipstream_phase) {
        case kPriming:
            if (elapsed >= slip.primingTicks) {
                state.slipstream_phase = kPrimed;
                state.slipstream_phase_start = tick + 1;
            }
            break;
        case kPrimed:
            if (elapsed >= slip.primedTicks) end_phase(state, tick);  // the primed dash went unused
            break;
        case kDash:
            // The phase lasts until stateTicks even when the push ended sooner, which keeps
            // further Slipstream presses refused until then.
            if (elapsed >= slip.stateTicks) {
                state.dash_active = false;
                end_phase(state, tick);
            }
            break;
        default:
            break;
        }
    }
    if (state.gliding && wall_contact) {
        state.gliding = false;
        state.glide_steering = false;
        state.glide_blocked_until = tick + ability_ticks(rules.gale.glide.wallDisableSeconds);
    }
}

void gale_on_kills(AbilityState& state, const AbilityRules& rules, std::int32_t kills,
                   std::vector<AbilityEvent>& events) {
    const SlipstreamRules& slip = rules.gale.slipstream;
    // Kills made while the charges are full are not counted, but a partial count already held is
    // kept.
    if (!slip.enabled || rules.gale.unlimited || state.slipstream_charges >= slip.maxCharges) return;
    // Saturating: the counter is reset long before a real match could reach the limit.
    const std::int64_t counted = static_cast<std::int64_t>(state.slipstream_kills) + kills;
    state.slipstream_kills =
        static_cast<std::int32_t>(std::min<std::int64_t>(counted, std::numeric_limits<std::int32_t>::max()));
    // Surplus kills are dropped: with killsToRecharge 2, a count of 1 plus 3 kills refills the
    // charges and restarts from 0, not from 2.
    if (state.slipstream_kills >= slip.killsToRecharge) {
        state.slipstream_charges = slip.maxCharges;
        state.slipstream_kills = 0;
        append_ability_event(events, 6, kSlipstreamSlot, state.slipstream_charges, "kills");
    }
}

}  // namespace qz::sim
