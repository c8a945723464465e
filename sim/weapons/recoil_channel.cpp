/*
 * Advances recoil as a set of eased tracks that follow one spray position. setup comes first;
 * on_shot then retargets the tracks one step further along the pattern, and update runs them for a
 * tick, starts the return to zero once an increase ends and moves the two scales toward the
 * movement state. view_recoil and pattern_error read the result without changing it. The channel
 * keeps no pattern, so each call works with the one it is given.
 */
#include "sim/weapons/recoil_channel.h"

#include <algorithm>
#include <numbers>

#include "sim/weapons/mulberry32.h"

namespace qz::sim {

namespace {

constexpr double kTick = 1.0 / 128.0;

double progress(const EasedValue& e) { return e.duration > 0 ? 1 - e.remaining / e.duration : 1.0; }

// Runs the spray-position transition for up to dt seconds; the error, pitch,
// yaw and switch-chance tracks run only as long as it does.
double advance(RecoilChannel& c, double dt) {
    // With 0.003 s left and a 0.0078125 s tick, d is 0.003 and the caller can spend the other
    // 0.0048125 s on the recovery.
    const double d = std::min(c.spray_position.remaining, dt);
    c.spray_position.remaining -= d;
    for (EasedValue* e : {&c.error, &c.pitch, &c.yaw, &c.switch_chance}) e->remaining = std::max(e->remaining - d, 0.0);
    return d;
}

void retarget(RecoilChannel& c, const FirePattern& p, double target, double duration) {
    // Read before the tracks are replaced, so the new transitions start from the present values
    // without a jump.
    const double current = ease(c.spray_position);
    Easing easing = p.recInterp;
    if (target > current) {
        // The tap bonus lengthens increases only; a return to 0 must end at exactly 0, which
        // update tests for.
        target += c.tap_bonus;
        easing = p.incInterp;
    }
    c.spray_position = {current, target, duration, duration, easing};
    c.error = {ease(c.error), evaluate_weapon_curve(p.error.curve, target), duration, duration, easing};
    c.pitch = {ease(c.pitch), evaluate_weapon_curve(p.pitch.curve, target), duration, duration, easing};
    c.yaw = {ease(c.yaw), evaluate_weapon_curve(p.yaw.curve, target), duration, duration, easing};
}

double scale_target(const FireAxis& axis, WeaponMoveState s, bool zoomed) {
    if (!zoomed) return at_state(axis.state, s);
    return at_state(axis.adsMult, s) * at_state(axis.state, s) + at_state(axis.adsAdd, s);
}

}  // namespace

void decay_toward(DecayedValue& a, const DecayRule& rule, double target, double spray_position, double now) noexcept {
    const double dt = std::max(now - a.time, 0.0);
    a.time = now;
    const double v = a.value;
    if (v > target) {
        double n = 0;
        if (v > 0) {
            // g is the share of the value lost in this step. With curve 2, value 3, add 1 and dt
            // 0.1 the loss is (2 * 3 + 1) * 0.1 = 0.7, so g is about 0.233 and n is 2.3.
            const double g = (evaluate_weapon_curve(rule.curve, spray_position) * v + rule.add) * dt / v;
            if (g >= 1) {
                n = 0;
            } else if (g > 0) {
                n = v - v * g;
            } else {
                n = v;
            }
        }
        if (n > target) {
            a.value = n;
            return;
        }
    }
    // This also ends a fall that reached the target: v is above it, so with inc at or above 0 the
    // minimum is the target.
    a.value = std::min(target, v + dt * rule.inc);
}

void reset_recoil_channel(RecoilChannel& channel) noexcept { channel = RecoilChannel{}; }

void RecoilChannel::setup(const FirePattern& p) noexcept {
    reset_recoil_channel(*this);
    const double e0 = evaluate_weapon_curve(p.error.curve, 0);
    const double p0 = evaluate_weapon_curve(p.pitch.curve, 0);
    const double y0 = evaluate_weapon_curve(p.yaw.curve, 0);
    error = {e0, e0, 0, 0, Easing::Linear};
    pitch = {p0, p0, 0, 0, Easing::Linear};
    yaw = {y0, y0, 0, 0, Easing::Linear};
    yaw_direction = {1, 1, 0, 0, Easing::Linear};
    pitch_scale.value = at_state(p.pitch.state, WeaponMoveState::Walk);
    yaw_scale.value = at_state(p.yaw.state, WeaponMoveState::Walk);
}

void RecoilChannel::update(const FirePattern& p, WeaponMoveState s, bool zoomed) noexcept {
    clock += kTick;
    const double d = advance(*this, kTick);
    if (spray_position.remaining <= 0 && p.recoveryEnabled) {
        // At rest the target is 0 too, but d is then 0, so the direction is left alone.
        if (spray_position.target == 0) {
            // The recovery ended during this tick: the yaw direction snaps back.
            if (d > 0) yaw_direction = {ease(yaw_direction), 1, 0, 0, p.overInterp};
        } else {
            // An increase has just ended: ease back to zero over the recovery time.
            const double r = evaluate_weapon_curve(p.recovery, ease(spray_position));
            retarget(*this, p, 0, r);
            switch_chance = {ease(switch_chance), 0, r, r, p.recoveryInterp};
            advance(*this, kTick - d);
        }
    }
    // This track is not part of advance: it keeps running for the full tick when the spray
    // transition has ended.
    yaw_direction.remaining = std::max(yaw_direction.remaining - kTick, 0.0);
    if (gun_recovery_left > 0) {
        gun_recovery_left = std::max(gun_recovery_left - kTick, 0.0);
        if (gun_recovery_left == 0) tap_bonus = 0;
    }
    const double f = ease(spray_position);
    decay_toward(pitch_scale, p.pitchDecay, scale_target(p.pitch, s, zoomed), f, clock);
    decay_toward(yaw_scale, p.yawDecay, scale_target(p.yaw, s, zoomed), f, clock);
}

void RecoilChannel::on_shot(const FirePattern& p, WeaponMoveState s, double interval_seconds,
                            std::uint32_t& seed) noexcept {
    if (gun_recovery_left > 0) {
        const double b = progress(spray_position);
        if (spray_position.target == 0 && b != 0) {
            // With the recovery 80% done and tapEff 2 this adds 0.64 / 2 = 0.32, so waiting longer
            // earns more.
            tap_bonus += b * b / p.tapEff;
        } else {
            tap_bonus = std::max(tap_bonus - p.tapDeduct, 0.0);
        }
    }
    gun_recovery_left = p.gunRecovery;
    const double f = ease(spray_position);
    if (yaw_direction.remaining <= 0) {
        const double y = ease(switch_chance);
        const double r = mulberry32_next(seed);
        if (r > y) {
            const double g = f >= p.protectedThreshold ? p.baseChance : 0.0;
            switch_chance = {y, y + g * at_state(p.yawMult, s), interval_seconds, interval_seconds, p.increaseInterp};
        } else {
            // Negating the target rather than the eased value keeps the direction's end at +1 or
            // -1.
            yaw_direction = {ease(yaw_direction), -yaw_direction.target, p.timeToSwitch, p.timeToSwitch, p.overInterp};
            switch_chance = {ease(switch_chance), 0, 0, 0, p.recoveryInterp};
        }
    }
    // The step starts from the eased position: fired at 3.4, it aims for 4.4 plus the tap bonus.
    retarget(*this, p, f + 1, interval_seconds);
}

std::array<double, 2> RecoilChannel::view_recoil() const noexcept {
    constexpr double pi = std::numbers::pi;
    const double yaw_offset = -ease(yaw) * ease(yaw_direction) * yaw_scale.value * pi / 180;
    const double pitch_offset = ease(pitch) * pitch_scale.value * pi / 180;
    return {yaw_offset, pitch_offset};
}

double RecoilChannel::pattern_error(const FirePattern& p, WeaponMoveState s, bool zoomed) const noexcept {
    double v = ease(error);
    double m = 1;
    double k = 0;
    if (zoomed) {
        if (!p.adsCurve.empty()) v = evaluate_weapon_curve(p.adsCurve, ease(spray_position));
        m = at_state(p.error.adsMult, s);
        k = at_state(p.error.adsAdd, s);
    }
    return std::max((m * v + k) * at_state(p.error.state, s), 0.0);
}

}  // namespace qz::sim
