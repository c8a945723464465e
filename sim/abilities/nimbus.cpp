/*
 * Simulates the Nimbus projectile and the smokes it leaves. step_nimbus, run once a tick, moves
 * one cast through phase 0 (ready), 1 (committing) and 2 (flying), and a surface hit or the fuse
 * turns the projectile into a smoke and returns to phase 0. A smoke is only a position and a start
 * tick; nimbus_scale and nimbus_smoke_live work out its size and life from its age.
 */
#include "sim/abilities/nimbus.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "sim/abilities/first_ray_hit.h"

namespace qz::sim {

namespace {

constexpr double kTickRate = 128.0;
// Degrees become radians as degrees x pi / 180, in that order, so that the
// bits match the rules' arithmetic exactly (pi / 180 first rounds differently).
double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Yaw 0 and pitch 0 look along (0, 0, -1); positive pitch looks up. The result has unit length,
// which rotate_toward needs of its target.
Vec3 aim_direction(double yaw, double pitch) {
    const double cp = std::cos(pitch);
    return {-std::sin(yaw) * cp, std::sin(pitch), -std::cos(yaw) * cp};
}

// The slot a new smoke goes into: the first one not live, else the oldest
// (the first of equally old ones).
NimbusSmoke& smoke_slot(NimbusState& state, const NimbusRules& rules, std::int64_t tick) {
    for (NimbusSmoke& smoke : state.smokes) {
        if (!nimbus_smoke_live(smoke, rules, tick)) return smoke;
    }
    // Every slot is live by now, so no start is negative and the smallest is the oldest.
    NimbusSmoke* oldest = &state.smokes[0];
    for (NimbusSmoke& smoke : state.smokes) {
        if (smoke.start < oldest->start) oldest = &smoke;
    }
    return *oldest;
}

// Reads the position held in the state, so fly must store the final point before calling this.
void form_smoke(NimbusState& state, const NimbusRules& rules, std::int64_t tick) {
    NimbusSmoke& smoke = smoke_slot(state, rules, tick);
    smoke.x = state.x;
    smoke.y = state.y;
    smoke.z = state.z;
    smoke.start = tick;
    state.phase = 0;
    state.bending = false;
}

void launch(NimbusState& state, const NimbusRules& rules, std::int64_t tick, const Vec3& eye,
            const Vec3& aim) {
    const Vec3 position = eye + aim * rules.shiftForward + Vec3{0.0, rules.shiftUp, 0.0};
    const Vec3 direction = rotate_toward(aim, Vec3{0.0, 1.0, 0.0}, radians(rules.arcDeg));
    const Vec3 velocity = direction * rules.speed;
    state.x = position.x;
    state.y = position.y;
    state.z = position.z;
    state.vx = velocity.x;
    state.vy = velocity.y;
    state.vz = velocity.z;
    state.phase = 2;
    // The fuse is measured from launch, not from the key press.
    state.phase_start = tick;
}

void fly(NimbusState& state, const NimbusRules& rules, std::int64_t tick, const Vec3& aim,
         double gravity, const ProjectileBvh* world) {
    Vec3 v{state.vx, state.vy, state.vz};
    v.y = v.y - gravity * rules.gravityScale / kTickRate;
    if (state.bending) {
        const double speed = length(v);
        const double c = speed <= 1e-9 ? 1.0 : dot(v, aim) / speed;
        const double angle = std::acos(std::clamp(c, -1.0, 1.0));
        // The turn rate grows with the angle off aim, up to the cap. With gain 4 and a cap of 180
        // degrees per second, 20 degrees off turns at 80 and 90 degrees off at 180, about 1.4
        // degrees a tick.
        const double rate =
            std::min(radians(rules.bendCapDegPerSec), angle * rules.bendGain);
        v = rotate_toward(v, aim, rate / kTickRate);
    }
    state.vx = v.x;
    state.vy = v.y;
    state.vz = v.z;

    const Vec3 position{state.x, state.y, state.z};
    const Vec3 d = v / kTickRate;
    const double l = length(d);
    std::optional<ProjectileHit> hit;
    // The length test keeps d / l from dividing by zero. Without a world the projectile flies
    // until its fuse ends.
    if (world != nullptr && l > 1e-9) hit = first_ray_hit(*world, position, d / l, l);
    if (!hit) {
        const Vec3 moved = position + d;
        state.x = moved.x;
        state.y = moved.y;
        state.z = moved.z;
        // The launch tick counts but does not move the projectile: with fuseTicks 10 and a launch
        // at tick 100, the smoke forms at 109 after nine moves.
        if (tick - state.phase_start + 1 < rules.fuseTicks) return;
        form_smoke(state, rules, tick);
        return;
    }
    // The smoke stays on the side the projectile came from, whichever way the
    // surface faces.
    const Vec3 u = d / l;
    const double side = dot(u, hit->normal) > 0.0 ? -1.0 : 1.0;
    const Vec3 at = position + u * hit->distance + hit->normal * side * rules.normalOffset;
    state.x = at.x;
    state.y = at.y;
    state.z = at.z;
    form_smoke(state, rules, tick);
}

}  // namespace

// Turns v toward a unit-length target without overshooting, keeping its length: (2, 0, 0) turned
// 30 degrees toward (0, 1, 0) gives about (1.73, 1, 0). A vector that is almost zero, already
// aligned or exactly opposite comes back unchanged, the last because no turning plane is defined.
Vec3 rotate_toward(const Vec3& v, const Vec3& target, double max_angle) {
    const double len = length(v);
    if (len < 1e-9) return v;
    const Vec3 u = v / len;
    const double c = std::clamp(dot(u, target), -1.0, 1.0);
    const double angle = std::acos(c);
    if (angle < 1e-7) return v;
    const Vec3 w = target - u * c;
    const double w_len = length(w);
    if (w_len < 1e-9) return v;
    const double phi = std::min(max_angle, angle);
    return (w / w_len * std::sin(phi) + u * std::cos(phi)) * len;
}

double nimbus_scale(const NimbusRules& rules, std::int64_t age) {
    if (age < 0 || age >= rules.lifeTicks) return 0.0;
    const double x = age < rules.expandTicks
                         ? linear_curve_value(rules.expandCurve, static_cast<double>(age) /
                                                                     rules.expandTicks)
                         : 1.0;
    // With lifeTicks 100 and telegraphTicks 20, shrinking starts at age 81 (k = 1) and the last
    // live age, 99, reads the curve at 0.95. A telegraph of 0 ticks leaves k negative, so nothing
    // is divided by it.
    const std::int64_t k = age - (static_cast<std::int64_t>(rules.lifeTicks) - rules.telegraphTicks);
    if (k < 1) return x;
    return x * linear_curve_value(rules.contractCurve,
                                  static_cast<double>(k) / rules.telegraphTicks);
}

bool nimbus_smoke_live(const NimbusSmoke& smoke, const NimbusRules& rules, std::int64_t tick) {
    if (smoke.start < 0) return false;
    const std::int64_t age = tick - smoke.start;
    return age >= 0 && age < rules.lifeTicks;
}

void step_nimbus(NimbusState& state, const NimbusRules& rules, bool unlimited,
                 std::int64_t tick, bool key_pressed, bool key_held, const Vec3& eye,
                 double yaw, double pitch, double gravity, const ProjectileBvh* world) {
    const Vec3 aim = aim_direction(yaw, pitch);

    for (NimbusSmoke& smoke : state.smokes) {
        if (smoke.start >= 0 && tick - smoke.start >= rules.lifeTicks) smoke.start = -1;
    }

    // A press during commit or flight is ignored and costs no charge.
    if (key_pressed && state.phase == 0 && (unlimited || state.charges > 0)) {
        if (!unlimited) state.charges -= 1;
        state.phase = 1;
        state.phase_start = tick;
        state.bending = true;
        state.cast_block_until = tick + rules.castBlockTicks;
    }

    // One released tick ends the bending for the rest of the flight.
    if (!key_pressed && !key_held) state.bending = false;

    if (state.phase == 1) {
        // The launch uses the eye and aim of this tick, not those of the press. A commitTicks of 1
        // launches on the press itself, and flight begins one tick later.
        if (tick - state.phase_start + 1 >= rules.commitTicks) launch(state, rules, tick, eye, aim);
        return;
    }
    if (state.phase == 2) fly(state, rules, tick, aim, gravity, world);
}

}  // namespace qz::sim
