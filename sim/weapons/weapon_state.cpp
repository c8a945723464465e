/*
 * Advances one player's weapon by a tick of 1/128 s and decides whether a shot or knife swing
 * leaves in it. update_weapon raises the tick count, settles reloads, classifies the movement and
 * its spread error, moves the recoil channels, then tests cadence and ammunition before aim_shot
 * fills the request. A weapon that cannot fire, or has no model, takes the melee path instead. The
 * WeaponState must first be set up by reset_weapon_state for the same weapon. update_zoom is a
 * separate step that judges its lock by the coming tick, so it belongs before update_weapon.
 */
#include "sim/weapons/weapon_state.h"

#include <algorithm>
#include <cmath>

#include "sim/weapons/aim_shot.h"

namespace qz::sim {

namespace {

// Half the int64 range: tick - kNeverTick is tick + 2^62, and a clamped wait added to a running
// tick count still fits.
constexpr double kTickLimit = 4611686018427387904.0;  // 2^62

// The rules refuse values whose tick conversion overflows; a definition built
// in code is clamped instead, so the conversion stays defined either way.
std::int64_t to_ticks(double ticks) {
    // std::clamp lets NaN through because its comparisons are false, and casting NaN to an integer
    // is undefined.
    if (std::isnan(ticks)) return 0;
    return static_cast<std::int64_t>(std::clamp(ticks, -kTickLimit, kTickLimit));
}

// llround, without its unspecified result out of range.
std::int64_t round_ticks(double ticks) { return to_ticks(std::round(ticks)); }

// "n ticks of s seconds": max(ceil(s x 128), 1).
std::int64_t ticks_of(double seconds) { return std::max<std::int64_t>(to_ticks(std::ceil(seconds * 128)), 1); }

// Inputs of one tick shared by the patterns: seconds on the weapon's clock, speed as a 0..1 share
// of the state's top speed, and seconds since landing, negative when there was none.
struct MoveContext {
    double now = 0;
    double fraction = 0;
    double since_landing = -1;
    bool tagged = false;
};

// The accumulator carries the error from tick to tick toward the curve value; the landing part is
// added only to the result, so it never feeds back.
double pattern_movement_error(DecayedValue& accumulator, const MovementError& error, const RecoilChannel& channel,
                              const WeaponState& state, const MoveContext& context) {
    const auto s = static_cast<std::size_t>(state.move_state);
    double a = evaluate_weapon_curve(error.move[s], context.fraction);
    if (context.tagged) {
        const double t = evaluate_weapon_curve(error.tag[s], context.fraction);
        // A tagged shooter's curve value replaces the movement value, it is not added to it.
        if (t > 0 && context.fraction >= error.tagMin) a = t;
    }
    decay_toward(accumulator, error.decay, a, ease(channel.spray_position), context.now);
    double landing = 0;
    // The empty test must come first, since back() on an empty curve is undefined.
    if (!error.land.empty() && context.since_landing >= 0 && context.since_landing <= error.land.back().time) {
        landing = evaluate_weapon_curve(error.land, context.since_landing) *
                  evaluate_weapon_curve(error.move[static_cast<std::size_t>(WeaponMoveState::Air)],
                                        100 * state.land_speed);
    }
    return accumulator.value + landing;
}

void movement_error(WeaponState& w, const WeaponDefinition::Model& m, const TriggerInput& trigger,
                    const MovementState& movement) {
    const double now = static_cast<double>(w.tick) / 128;
    const double speed = std::hypot(movement.velocity.x, movement.velocity.z);
    const bool on_ground = movement.on_ground != 0;
    const MoveStateTable& speeds = m.modeSpeeds;

    // The order decides: air beats crouch, and a player not yet fully crouched is judged by speed.
    if (!on_ground) {
        w.move_state = WeaponMoveState::Air;
    } else if (trigger.crouch && movement.crouch >= 1) {
        w.move_state = WeaponMoveState::Crouch;
    } else if (speed > at_state(speeds, WeaponMoveState::Walk) + m.walkSpeedEpsilon) {
        w.move_state = WeaponMoveState::Run;
        w.last_run_time = now;
    } else if (w.last_run_time >= 0 && w.last_walk_time >= 0 && now - w.last_run_time <= m.walkDelay &&
               w.last_run_time - w.last_walk_time > m.runTrigger) {
        // A run that lasted longer than runTrigger still counts for walkDelay.
        w.move_state = WeaponMoveState::Run;
    } else {
        w.move_state = WeaponMoveState::Walk;
    }
    // Stands still during a run and its walkDelay extension, so last_run_time - last_walk_time
    // measures the run. Once Walk is reached the difference turns negative, and only a new run can
    // extend again.
    if (w.move_state != WeaponMoveState::Run) w.last_walk_time = now;

    // Records only the tick of touching down; was_on_ground starts true, so a fresh state on the
    // ground is no landing.
    if (!w.was_on_ground && on_ground) {
        w.land_time = now;
        w.land_speed = speed;
    }
    w.was_on_ground = on_ground;

    double ref = at_state(speeds, WeaponMoveState::Run);
    if (w.move_state == WeaponMoveState::Air) ref = at_state(speeds, WeaponMoveState::Air);
    if (w.move_state == WeaponMoveState::Crouch) ref = at_state(speeds, WeaponMoveState::Crouch);

    MoveContext context;
    context.now = now;
    // 2 m/s against a top speed of 5 gives 0.4. A top speed of 0 gives 1 without dividing.
    context.fraction = ref > 0 && speed < ref ? std::max(speed / ref, 0.0) : 1.0;
    context.since_landing = w.land_time >= 0 ? now - w.land_time : -1.0;
    context.tagged = movement.tag_kind >= 0;

    // Each accumulator advances whatever the zoom, so the error is already current when the zoom
    // changes.
    const double e0 = pattern_movement_error(w.hip_error_state, m.movementError, w.hip_channel, w, context);
    w.move_error = e0;
    if (m.zoomedMovementError) {
        const double e1 =
            pattern_movement_error(w.zoomed_error_state, *m.zoomedMovementError, w.zoomed_channel, w, context);
        if (w.zoom_level > 0) w.move_error = e1;
    }
    if (m.altPattern && m.altMovementError) {
        w.alt_move_error = pattern_movement_error(w.alt_error_state, *m.altMovementError, w.alt_channel, w, context);
    }
}

void start_reload(WeaponState& w, std::int64_t end_tick) {
    w.zoom_level = 0;
    w.reload_end_tick = end_tick;
    // update_zoom refuses while tick + 1 <= lock, so zooming in is possible again at tick end_tick
    // - 1, just before the call that ends the reload.
    w.zoom_lock_tick = end_tick - 1;
}

FireResult& update_melee(FireResult& out, WeaponState& w, const WeaponDefinition& weapon, const TriggerInput& trigger,
                         const MovementState& movement, const Vec3& eye) {
    w.tick += 1;
    // Either swing delays both kinds: 0.5 s after a primary, 1 s after an alternate.
    const bool can_swing = w.tick >= w.ready_tick && w.tick - w.last_primary_swing_tick >= 64 &&
                           w.tick - w.last_alternate_swing_tick >= 128;
    if (weapon.id == "melee" && !trigger.fire_blocked && can_swing) {
        std::int32_t kind = 0;
        if (trigger.alternate_fire) {
            w.last_alternate_swing_tick = w.tick;
            kind = 2;
        } else if (trigger.fire) {
            w.last_primary_swing_tick = w.tick;
            kind = 1;
        }
        if (kind != 0) {
            // 23 is shorter than both waits, so a pending swing cannot be overwritten by the next.
            w.swing_resolve_tick = w.tick + 23;  // 0.18 s
            w.swing_kind = kind;
            w.swing_pending = true;
        }
    }
    if (w.swing_pending && w.tick >= w.swing_resolve_tick) {
        w.swing_pending = false;
        // A swing that comes due while firing is blocked is dropped.
        if (!trigger.fire_blocked) {
            // Clears what an earlier shot left in the caller's record. Eye and view are those of
            // the resolving tick, not of the swing's start.
            out.request = ShotRequest{};
            out.request.origin = eye;
            out.request.pellets[0].direction = view_forward(movement.yaw, movement.pitch);
            out.request.pellet_count = 1;
            out.request.melee_kind = w.swing_kind;
            out.fired = true;
        }
    }
    return out;
}

}  // namespace

void WeaponState::update_zoom(const WeaponDefinition& weapon, std::int32_t requested_level) noexcept {
    // The lock holds back only requests above 0; zooming out always passes.
    if (!(requested_level > 0 && tick + 1 <= zoom_lock_tick)) {
        const auto levels = static_cast<std::int32_t>(std::min<std::size_t>(weapon.zoomLevels.size(), 1u << 30));
        zoom_level = std::min(std::max(requested_level, 0), levels);
    }
    const double time = zoom_level > 0 ? weapon.transitionSeconds : weapon.zoomOutSeconds;
    // A transition of 0.25 s moves 1/32 per tick and takes 32 ticks; a time of 0 completes in one.
    const double step = time > 0 ? (1.0 / 128) / time : 1.0;
    zoom_transition += zoom_level > 0 ? step : -step;
    zoom_transition = std::clamp(zoom_transition, 0.0, 1.0);
}

double WeaponState::zoom_move_factor(const WeaponDefinition& weapon) const noexcept {
    return zoom_level > 0 ? weapon.movementRatio : 1.0;
}

WeaponState reset_weapon_state(const WeaponDefinition& weapon) noexcept {
    WeaponState w;
    w.ammo = weapon.magazineSize;
    reset_recoil_channel(w.hip_channel);
    reset_recoil_channel(w.zoomed_channel);
    reset_recoil_channel(w.alt_channel);
    if (weapon.model) {
        const WeaponDefinition::Model& m = *weapon.model;
        w.hip_channel.setup(m.hipFire);
        if (m.zoomedFire) w.zoomed_channel.setup(*m.zoomedFire);
        if (m.altPattern) w.alt_channel.setup(*m.altPattern);
    }
    return w;
}

FireResult& update_weapon(FireResult& out, WeaponState& w, const WeaponDefinition& weapon,
                          const TriggerInput& trigger, const MovementState& movement, const Vec3& eye,
                          std::uint32_t& seed) noexcept {
    out.fired = false;
    if (!weapon.canFire || !weapon.model) return update_melee(out, w, weapon, trigger, movement, eye);
    const WeaponDefinition::Model& m = *weapon.model;
    const AltFireRule& alt = m.altFire;

    w.tick += 1;
    const bool may_act = !trigger.fire_blocked && w.tick >= w.ready_tick;

    // A manual reload ends one tick earlier than the other two kinds.
    if (trigger.reload && w.reload_end_tick == 0 && may_act && weapon.reloadSeconds > 0 && weapon.reserveAmmo > 0 &&
        w.ammo < weapon.magazineSize) {
        // With 2 s the end is tick + 255. A one-tick reload ends at the current tick and is
        // completed just below.
        start_reload(w, w.tick + ticks_of(weapon.reloadSeconds) - 1);
    }
    if (w.reload_end_tick != 0 && w.tick >= w.reload_end_tick) {
        // The reserve only permits reloading; it is never counted down.
        w.reload_end_tick = 0;
        w.ammo = weapon.magazineSize;
    }

    const bool zoomed = w.zoom_level > 0;
    // Must precede the channel updates: they need the new move_state, while the error eases on the
    // spray position left by the previous tick.
    movement_error(w, m, trigger, movement);

    w.hip_channel.update(m.hipFire, w.move_state, zoomed);
    if (m.zoomedFire) w.zoomed_channel.update(*m.zoomedFire, w.move_state, zoomed);
    if (m.altPattern) w.alt_channel.update(*m.altPattern, w.move_state, zoomed);

    const bool want_fire = trigger.fire || (trigger.alternate_fire && (alt.pellets > 0 || alt.projectiles));

    if (w.ammo <= 0 && w.reload_end_tick == 0 && may_act && weapon.reserveAmmo > 0) {
        start_reload(w, w.tick + ticks_of(weapon.reloadSeconds));
    }

    const bool burst_mode = zoomed && m.burst.shotsPerEntry > 0;
    const bool burst_running = burst_mode && w.burst_remaining > 0;

    double rate = weapon.fireRatePerSecond;
    if (alt.builtIn && m.altFireRatePerSecond > 0 && trigger.alternate_fire) {
        rate = m.altFireRatePerSecond;
    } else if (burst_mode) {
        rate = m.burst.internalRatePerSecond;
    } else if (zoomed) {
        rate = weapon.adsFireRatePerSecond;
    }
    // 10 shots per second give 12.8, so 13 ticks; rates above 128 still wait one tick.
    const std::int64_t interval = std::max<std::int64_t>(round_ticks(128 / rate), 1);

    if (may_act && w.tick - w.last_shot_tick >= interval && (burst_running || want_fire)) {
        if (burst_mode) {
            w.burst_remaining = burst_running ? w.burst_remaining - 1 : m.burst.shotsPerEntry - 1;
            w.last_shot_tick = w.tick;
            // At 8 per second the interval is 16; with 0.5 s recovery last_shot_tick becomes t +
            // 80 - 16, so the next shot is due at t + 80.
            if (w.burst_remaining == 0) {
                // The pause after a burst: its last shot plus the recovery.
                w.last_shot_tick +=
                    round_ticks((1 / m.burst.internalRatePerSecond + m.burst.recoverySeconds) * 128) - interval;
            }
        } else {
            w.burst_remaining = 0;
            w.last_shot_tick = w.tick;
        }

        // A trigger held during a reload still consumes the cadence and the burst.
        if (w.reload_end_tick == 0 && w.ammo > 0) {
            double yaw = movement.yaw;
            double pitch = movement.pitch;
            aim_shot(out.request, w, m, trigger, yaw, pitch, eye, static_cast<double>(interval) / 128, seed);
            out.fired = true;
            const bool counts_pellets = trigger.alternate_fire && (alt.projectiles || alt.builtIn);
            w.ammo -= counts_pellets ? static_cast<std::int32_t>(out.request.pellet_count) : 1;
            // With alt.projectiles the reload is left to the empty-magazine check of a later call.
            if (w.ammo == 0 && weapon.reserveAmmo > 0 && !alt.projectiles) {
                start_reload(w, w.tick + ticks_of(weapon.reloadSeconds));
            }
        }
    }

    // Reads zoom_level again because a reload may have cleared it, but before unscopeAfterShot
    // does, so the unscoping shot still reports zoomed recoil.
    const bool zoomed_now = w.zoom_level > 0 && m.zoomedFire;
    w.aim_recoil = zoomed_now ? w.zoomed_channel.view_recoil() : w.hip_channel.view_recoil();

    if (out.fired && zoomed && weapon.unscopeAfterShot) {
        w.zoom_level = 0;
        // No minimum of one tick here, unlike the reload times.
        w.zoom_lock_tick = w.tick + to_ticks(std::ceil(weapon.zoomLockAfterShotSeconds * 128));
    }
    return out;
}

}  // namespace qz::sim
