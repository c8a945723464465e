/*
 * Steps one player's satchel and rocket launcher at 128 ticks per second, keeping everything in
 * TorchState and reporting blasts and events through AbilityStepResult. step_torch_abilities is
 * the outer entry: it runs step_torch and then reads the remembered pushes and the busy state that
 * call left behind. Within step_torch the satchel goes before the launcher, so a throw that puts
 * the launcher away is seen by the launcher step in the same tick. Both abilities push their
 * thrower through push_knockback, which overwrites the velocity, so a rocket fired on the tick of
 * a satchel blast builds its recoil on the blast's result.
 */
#include "sim/abilities/torch.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace qz::sim {

namespace {

constexpr double kTickRate = 128.0;
// Degrees become radians as degrees x pi / 180, in that order, so that the
// bits match the rules' arithmetic exactly (pi / 180 first rounds differently).
double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
// A tick stamp that was never set counts as this far in the past.
constexpr std::int64_t kLongAgo = -(std::int64_t{1} << 62);

// apply_knockback_modifiers compares a push with kRocketPush alone; any other kind gets the
// satchel's curves.
constexpr std::uint8_t kSatchelPush = 0;
constexpr std::uint8_t kRocketPush = 1;

constexpr int kSlotSatchel = 1;
constexpr int kSlotLauncher = 3;

std::int64_t ticks(double seconds) { return ability_ticks(seconds); }

// A unit vector: yaw 0 and pitch 0 look along -z, yaw pi/2 along -x, and positive pitch looks up.
Vec3 view_direction(double yaw, double pitch) {
    const double cp = std::cos(pitch);
    return {-std::sin(yaw) * cp, std::sin(pitch), -std::cos(yaw) * cp};
}

void emit(AbilityStepResult& result, int kind, int slot, std::int32_t value,
          std::string_view name) {
    append_ability_event(result.events, kind, slot, value, name);
}

Vec3 satchel_position(const TorchState& t) { return {t.satchel_x, t.satchel_y, t.satchel_z}; }

void set_satchel_position(TorchState& t, const Vec3& p) {
    t.satchel_x = p.x;
    t.satchel_y = p.y;
    t.satchel_z = p.z;
}

// Sweeps the satchel along this tick's displacement with a single ray, then either sticks it or
// moves it the whole way. A stuck satchel keeps its old velocity, so the stuck flag alone is what
// stops step_torch from flying it further.
void fly_satchel(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                 const ProjectileBvh* world, AbilityStepResult& result) {
    // The displacement of this tick under constant gravity, exactly.
    const Vec3 d{torch.satchel_vx / kTickRate,
                 torch.satchel_vy / kTickRate - rules.throwGravity * 0.5 / (kTickRate * kTickRate),
                 torch.satchel_vz / kTickRate};
    const double m = length(d);
    const Vec3 u = m < 1e-9 ? Vec3{} : d / m;
    const Vec3 s = satchel_position(torch);
    std::optional<ProjectileSurfaceHit> hit;
    // The ray reaches a radius past the move so that the satchel's skin, not its centre, finds the
    // wall. At 12.8 m/s the move is 0.1 m, and with a radius of 0.05 the ray is 0.15 m long.
    if (world != nullptr && m + rules.radius > 0.0) hit = world->closest_hit(s, u, m + rules.radius);
    if (hit && hit->distance <= rules.radius + m) {
        // Stick on the side it came from: under a ledge the normal points down.
        const Vec3 n = dot(hit->normal, u) > 0.0 ? -hit->normal : hit->normal;
        // The hit point is backed off by one radius along the normal, leaving the centre a radius
        // clear of the surface.
        set_satchel_position(torch, s + u * hit->distance + n * rules.radius);
        torch.stick_normal = n;
        torch.stick_tick = tick;
        torch.stuck = true;
        emit(result, 2, kSlotSatchel, torch.satchel_id, "torchSatchelStick");
        return;
    }
    set_satchel_position(torch, s + d);
    // The speed drops only after the move, because d was built from the speed at the start of the
    // tick and already holds the half g t squared term.
    torch.satchel_vy -= rules.throwGravity / kTickRate;
}

// The throttle runs from the later of the last blast and the last throw plus its unequip delay.
// With a throttle of 64 ticks, a blast at 1000 and a throw at 900 with a delay of 32, the later is
// 1000 against 932, so the next throw may come at 1064.
bool may_throw(const TorchState& torch, const TorchRules& rules, std::int64_t tick) {
    if (torch.satchel_charges < 1) return false;
    // A negative stamp means it never happened. Used as it stands, -1 would hold back a throw in
    // the first ticks of a match.
    const std::int64_t boom = torch.last_boom < 0 ? kLongAgo : torch.last_boom;
    const std::int64_t thrown =
        (torch.last_throw < 0 ? kLongAgo : torch.last_throw) + ticks(rules.unequipDelay);
    if (tick < std::max(boom, thrown) + ticks(rules.throttle)) return false;
    return torch.rocket_fired < 0 && tick >= torch.launcher_cooldown_end;
}

// Launches a new satchel, tilted up by throwArcDeg but starting on the untilted line of sight.
// Both pitches stop at straight up; past that the cosine turns negative and the throw would go out
// behind the player.
void throw_satchel(TorchState& torch, const TorchRules& rules, std::int64_t tick, double yaw,
                   double pitch, const MovementState& movement, const Vec3& eye,
                   const ProjectileBvh* world, AbilityStepResult& result) {
    constexpr double kHalfPi = std::numbers::pi / 2.0;
    // The launcher makes way for the throw, and the flag tells step_launcher to bring it back
    // after unequipDelay if the window is still open.
    if (torch.launcher_equip >= 0) {
        torch.launcher_equip = -1;
        torch.reequip_pending = true;
    }
    const Vec3 a = view_direction(yaw, std::min(pitch + radians(rules.throwArcDeg), kHalfPi));
    const Vec3 w = view_direction(yaw, std::min(pitch, kHalfPi));
    // Start at most throwOffset ahead of the eye, and a radius short of a wall
    // that is closer.
    double start = rules.throwOffset;
    if (world != nullptr && rules.throwOffset > 0.0) {
        if (const auto hit = world->closest_hit(eye, w, rules.throwOffset)) {
            // With a wall at 0.4, a radius of 0.1 and a larger throwOffset the satchel starts 0.3
            // ahead. A wall nearer than the radius makes it start at the eye itself.
            start = std::max(0.0, hit->distance - rules.radius);
        }
    }
    // Satchels and rockets draw from the same counter, so their ids do not collide with each
    // other.
    torch.projectile_counter += 1;
    torch.last_throw = tick;
    torch.satchel_id = torch.projectile_counter;
    torch.throw_tick = tick;
    set_satchel_position(torch, eye + w * start);
    const Vec3 v = a * rules.throwSpeed + movement.velocity * rules.throwInherit;
    torch.satchel_vx = v.x;
    torch.satchel_vy = v.y;
    torch.satchel_vz = v.z;
    // Until it sticks the normal is straight up, so a satchel detonated in the air probes from 5
    // cm above itself.
    torch.stick_normal = Vec3{0.0, 1.0, 0.0};
    torch.stuck = false;
    torch.armed = false;
    torch.stick_tick = 0;
    torch.satchel_live = true;
    emit(result, 2, kSlotSatchel, torch.satchel_id, "torchSatchelThrow");
}

// The push that firing gives: back along the shot and up, both weaker the
// faster the thrower already moves that way.
Vec3 rocket_recoil(const TorchRules& rules, const Vec3& v, const Vec3& r) {
    const Vec3 b = -r;
    // q is the speed already held along the push, as a share of ultStrength. At rest q is 0 and
    // the factor is 1.75 - 0.775 = 0.975; moving back at ultStrength gives 0.2, and running into
    // the shot at that speed gives 1.75.
    const double q = std::clamp(dot(v, b) / rules.ultStrength, -1.0, 1.0);
    const double k = (1.75 - (q + 1.0) * 0.5 * 1.55) * rules.ultStrength;
    const double speed = length(v);
    // c is the sine of the climb angle, so the lift depends on the direction of travel and not on
    // how fast it is: straight up gives 0.2 of ultKnockUp, straight down 1.75.
    const double c = speed < 1e-9 ? 0.0 : std::clamp(v.y / speed, -1.0, 1.0);
    return v + b * k + Vec3{0.0, (1.75 - (c + 1.0) * 0.5 * 1.55) * rules.ultKnockUp, 0.0};
}

// Runs the launcher as three overlapping timers, each -1 when idle: ult_end closes the window,
// launcher_equip is the tick the launcher came out, and rocket_fired is the tick of the shot until
// the hands are free. The steps go in the order automatic re-equip, key, fire, window timeout, and
// put-away after the shot.
void step_launcher(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                   const AbilityKeys& keys, bool fire_pressed, double yaw, double pitch,
                   MovementState& movement, const Vec3& eye, AbilityStepResult& result) {
    // Once the window has closed there is nothing to bring back, so a re-equip still owed is
    // dropped.
    if (torch.reequip_pending && torch.ult_end < 0) torch.reequip_pending = false;
    const bool out = torch.launcher_equip >= 0 || torch.rocket_fired >= 0;
    if (torch.reequip_pending && !out && tick - torch.last_throw >= ticks(rules.unequipDelay)) {
        torch.reequip_pending = false;
        torch.launcher_equip = tick;
        torch.launcher_quick = true;
        emit(result, 7, kSlotLauncher, 1, "torchUltReequip");
    }
    const bool just_thrown =
        torch.last_throw >= 0 && tick - torch.last_throw < ticks(rules.unequipDelay);
    // out was read before the automatic re-equip above, so launcher_equip is tested again;
    // otherwise the key could equip a second time in the same tick.
    if (keys.key3_pressed && !out && torch.launcher_equip < 0 && torch.rocket_fired < 0 &&
        tick >= torch.launcher_cooldown_end && !just_thrown) {
        // The first press opens the window and needs the full equipSeconds. Later presses inside
        // the window only take the launcher out again, with the quicker time, and do not extend
        // ult_end.
        if (torch.ult_end < 0) {
            torch.launcher_quick = false;
            torch.ult_used = true;
            torch.ult_start = tick;
            torch.ult_end = tick + ticks(rules.ultSeconds);
            torch.launcher_equip = tick;
            emit(result, 2, kSlotLauncher, 0, "torchUltEquip");
        } else {
            torch.launcher_equip = tick;
            torch.launcher_quick = true;
            emit(result, 7, kSlotLauncher, 0, "torchUltReequip");
        }
    }
    const bool ready =
        torch.launcher_equip >= 0 && torch.rocket_fired < 0 &&
        tick - torch.launcher_equip >=
            ticks(torch.launcher_quick ? rules.quickEquipSeconds : rules.equipSeconds);
    // A press made before the window opened does not fire, however long held.
    const bool pressed_in_window =
        fire_pressed || (torch.fire_press >= 0 && torch.fire_press >= torch.ult_start);
    // Holding the key through the equip time is enough: with a window opened at tick 1000, a press
    // at 1010 that is still held fires on the first tick the launcher is ready.
    if (keys.fire_held && ready && torch.ult_end >= 0 && tick < torch.ult_end &&
        pressed_in_window) {
        const Vec3 r = view_direction(yaw, std::min(pitch, std::numbers::pi / 2.0));
        torch.projectile_counter += 1;
        torch.rocket_fired = tick;
        // Closing the window with the shot limits it to one rocket and keeps the timeout below,
        // with its cooldown, from running.
        torch.ult_end = -1;
        torch.rocket_id = torch.projectile_counter;
        torch.rocket_fire_tick = tick;
        torch.rocket_age = 0.0;
        torch.rocket_x = eye.x;
        torch.rocket_y = eye.y;
        torch.rocket_z = eye.z;
        torch.rocket_dir = r;
        torch.rocket_live = true;
        emit(result, 4, kSlotLauncher, torch.rocket_id, "torchRocketFire");
        push_knockback(torch, movement, rocket_recoil(rules, movement.velocity, r), kRocketPush,
                       tick);
    }
    if (torch.ult_end >= 0 && torch.ult_end <= tick) {
        torch.ult_end = -1;
        // Only a launcher in hand at the timeout earns the cooldown; one that was put away lets
        // the window lapse without it.
        if (torch.launcher_equip >= 0) {
            torch.launcher_equip = -1;
            torch.launcher_cooldown_end = tick + ticks(rules.timeoutSeconds);
        }
        emit(result, 3, kSlotLauncher, 0, "torchUltTimeout");
    }
    // This ends the firing pose, not the flight: the rocket goes on under rocket_live, which
    // fly_rocket clears.
    if (torch.rocket_fired >= 0 &&
        tick - torch.rocket_fired >= ticks(rules.afterFireSeconds + rules.fireSeconds)) {
        torch.rocket_fired = -1;
        torch.launcher_equip = -1;
    }
}

void fly_rocket(TorchState& torch, const TorchRules& rules, const ProjectileBvh* world,
                AbilityStepResult& result) {
    // The curve is read at the middle of the tick's flight.
    double step = rocket_speed(rules.rocketSpeed, torch.rocket_age + 1.0 / 256.0) / kTickRate;
    const Vec3 position{torch.rocket_x, torch.rocket_y, torch.rocket_z};
    bool exploded = false;
    if (world != nullptr && step > 0.0) {
        if (const auto hit = world->closest_hit(position, torch.rocket_dir, step)) {
            exploded = true;
            // Shortening the step stops the rocket on the surface, where the blast is then placed.
            step = hit->distance;
        }
    }
    torch.rocket_age += 1.0 / kTickRate;
    const Vec3 moved = position + torch.rocket_dir * step;
    torch.rocket_x = moved.x;
    torch.rocket_y = moved.y;
    torch.rocket_z = moved.z;
    if (!exploded && torch.rocket_age < rules.rocketLife) return;
    // The blast centre sits 5 cm short of the impact, off the wall.
    const Vec3 centre = moved - torch.rocket_dir * 0.05;
    result.blasts.push_back(AbilityBlast{centre.x, centre.y, centre.z, rules.rocketRadius,
                                         rules.rocketInner, rules.rocketMax, rules.rocketMin});
    torch.rocket_live = false;
    emit(result, 3, kSlotLauncher, 0, "torchRocketBoom");
}

}  // namespace

// The order counts: the pushes are shaped after step_torch so that one made this tick already
// takes effect, and the busy test sees the launcher as this tick left it.
void step_torch_abilities(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                          const AbilityKeys& keys, const DecodedInput& input,
                          MovementState& movement, double weapon_run_speed, const Vec3& eye,
                          const ProjectileBvh* world, AbilityStepResult& result) {
    // While a shot is being finished the slot key is ignored. Otherwise the launcher goes away
    // with no re-equip asked for, and key 3 brings it out again.
    if (keys.slot_key && torch.launcher_equip >= 0 && torch.rocket_fired < 0) {
        torch.launcher_equip = -1;
    }
    step_torch(torch, rules, tick, keys, input.yaw, input.pitch, movement, eye, world, result);
    apply_knockback_modifiers(torch, rules, tick, result);
    result.weapon_blocked = torch_busy(torch, rules, tick);
    if (result.weapon_blocked && weapon_run_speed > 0.0) result.run_speed_override = rules.runSpeed;
}

void step_torch(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                const AbilityKeys& keys, double yaw, double pitch, MovementState& movement,
                const Vec3& eye, const ProjectileBvh* world, AbilityStepResult& result) {
    // A press is the change from up to held, so this has to run each tick to keep fire_was_held
    // current. fire_press keeps the tick of the latest press for the window test in step_launcher.
    const bool fire_pressed = keys.fire_held && !torch.fire_was_held;
    if (fire_pressed) torch.fire_press = tick;
    torch.fire_was_held = keys.fire_held;

    torch.knockbacks.keep_if([&](const TorchKnockback& k) {
        return !(static_cast<double>(tick - k.start) / kTickRate >= rules.forceSeconds);
    });

    // Taken before the detonation below, so that the key press that blows up one satchel cannot
    // also throw the next.
    const bool was_live = torch.satchel_live;
    if (torch.satchel_live) {
        if (!torch.stuck && torch.throw_tick < tick) fly_satchel(torch, rules, tick, world, result);
        if (torch.stuck && !torch.armed && tick - torch.stick_tick >= ticks(rules.armSeconds)) {
            torch.armed = true;
            emit(result, 8, kSlotSatchel, torch.satchel_id, "torchSatchelArmed");
        }
    }

    // Flight and arming come first, so the satchel blows up where this tick took it and counts as
    // armed if it armed just now. The lifetime needs no key, while the key has to wait for the
    // throttle.
    if (torch.satchel_live) {
        const std::int64_t age = tick - torch.throw_tick;
        if (age >= ticks(rules.satchelLife) ||
            (keys.key1_pressed && age >= ticks(rules.throttle))) {
            detonate_satchel(torch, rules, tick, movement, world, result);
        }
    }
    if (!was_live && keys.key1_pressed && may_throw(torch, rules, tick)) {
        throw_satchel(torch, rules, tick, yaw, pitch, movement, eye, world, result);
    }

    step_launcher(torch, rules, tick, keys, fire_pressed, yaw, pitch, movement, eye, result);

    // A rocket fired this tick stays at the eye and first moves on the next one.
    if (torch.rocket_live && tick > torch.rocket_fire_tick) fly_rocket(torch, rules, world, result);
}

void detonate_satchel(TorchState& torch, const TorchRules& rules, std::int64_t tick,
                      MovementState& movement, const ProjectileBvh* world,
                      AbilityStepResult& result) {
    const Vec3 s = satchel_position(torch);
    // The sight lines start 5 cm off the surface, so that the wall the satchel sticks to does not
    // block them.
    const Vec3 probe = s + torch.stick_normal * 0.05;
    const Vec3 p = movement.position;
    // Half the capsule's height; a crouch value of 1 takes 0.3 off it, which also lowers the
    // centre because position is at the feet.
    const double b = rules.capsuleHalf - movement.crouch * 0.3;
    const Vec3 centre = p + Vec3{0.0, b, 0.0};
    // Distance to the capsule's skin, 0 inside it. With b 0.9 and a capsule radius of 0.3 the core
    // reaches 0.6 either way, so a satchel 1.0 above the centre has a gap g of 0.4; 0.3 to the
    // side makes 0.5 to the core and 0.2 to the skin.
    const double g = std::abs(s.y - centre.y) - (b - rules.capsuleRadius);
    const double dist =
        std::max(0.0, std::hypot(s.x - p.x, std::max(0.0, g), s.z - p.z) - rules.capsuleRadius);

    bool pushed = false;
    // The sight lines go to the centre, to 10 cm above the feet and to 10 cm below the top, so
    // cover over part of the body does not stop the push.
    if (dist <= rules.blastRadius &&
        (ability_line_of_sight(probe, centre, world) ||
         ability_line_of_sight(probe, p + Vec3{0.0, 0.1, 0.0}, world) ||
         ability_line_of_sight(probe, p + Vec3{0.0, 2.0 * b - 0.1, 0.0}, world))) {
        const double height =
            movement.on_ground ? 0.0 : std::max(0.0, p.y - movement.jump_start_y);
        push_knockback(torch, movement,
                       satchel_knockback(rules, movement.velocity, centre, s, height),
                       kSatchelPush, tick);
        pushed = true;
    }
    // The blast depends on arming alone: an unarmed satchel still pushes its thrower, and an armed
    // one blasts even when he is out of reach.
    if (torch.armed) {
        result.blasts.push_back(AbilityBlast{probe.x, probe.y, probe.z, rules.blastRadius,
                                             rules.damageInner, rules.damageBase,
                                             rules.damageMin});
    }
    torch.last_boom = tick;
    torch.satchel_live = false;
    emit(result, 3, kSlotSatchel, pushed ? 1 : 0, "torchSatchelBoom");
}

Vec3 satchel_knockback(const TorchRules& rules, const Vec3& velocity, const Vec3& centre,
                       const Vec3& satchel, double height) {
    const Vec3 away = centre - satchel;
    const double away_len = length(away);
    // A satchel exactly at the centre gives the zero vector, which ends up as a level push along
    // +x instead of a division by zero.
    const Vec3 u = away_len < 1e-9 ? Vec3{} : away / away_len;
    // An S-shaped mapping of -88..88 degrees of elevation onto -90..90.
    const double e = std::asin(std::clamp(u.y, -1.0, 1.0)) * 180.0 / std::numbers::pi;
    // Level stays level, and slopes grow steeper: 44 degrees becomes 0.75 on the curve, which
    // eases to 0.84375 and so to about 61.9 degrees.
    const double lifted = radians(hermite_curve((e + 88.0) / 176.0, -90.0, 90.0, 0.0, 0.0));
    const double azimuth = std::atan2(u.z, u.x);
    const Vec3 dir{std::cos(azimuth) * std::cos(lifted), std::sin(lifted),
                   std::sin(azimuth) * std::cos(lifted)};

    const double fade = std::clamp(height / rules.knockUpFadeHeight, 0.0, 1.0);
    const double q = std::clamp(dot(velocity, dir) / rules.strength, -1.0, 1.0);
    const double speed = length(velocity);
    const double c = speed < 1e-9 ? 0.0 : std::clamp(velocity.y / speed, -1.0, 1.0);
    // At rest the push is the full strength, and moving away at that speed makes it 0. Moving
    // toward the satchel at that speed doubles it, enough to cancel the approach and reverse it
    // when horizontal is 1.
    const double k = (1.0 - q) * rules.strength;
    return {velocity.x + dir.x * k * rules.horizontal,
            velocity.y + k * std::sin(lifted) + (1.0 - fade) * rules.knockUp * (1.0 - c),
            velocity.z + dir.z * k * rules.horizontal};
}

// The impulse is the whole new velocity, not an addition; both callers have already worked the old
// velocity into it.
void push_knockback(TorchState& torch, MovementState& movement, const Vec3& impulse,
                    std::uint8_t kind, std::int64_t tick) {
    movement.velocity = impulse;
    if (impulse.y > 0.0) {
        // Leaving the ground by a push counts as a take-off, so later heights are measured from
        // here. A push in the air keeps the earlier take-off height.
        if (movement.on_ground) {
            movement.jump_start_y = movement.position.y;
            movement.apex_y = movement.position.y;
        }
        movement.on_ground = 0;
    }
    torch.knockbacks.push(TorchKnockback{kind, tick});
}

void apply_knockback_modifiers(const TorchState& torch, const TorchRules& rules,
                               std::int64_t tick, AbilityStepResult& result) {
    for (const TorchKnockback& push : torch.knockbacks.active()) {
        const bool rocket = push.kind == kRocketPush;
        const double c = static_cast<double>(tick - push.start) / kTickRate /
                         (rocket ? rules.ultForceSeconds : rules.forceSeconds);
        // c is the share of the force time used up. The negated test also skips NaN, which a force
        // time of zero yields on the push's own tick.
        if (!(c >= 0.0 && c < 1.0)) continue;
        if (rocket) {
            // A rocket push starts with double acceleration and no friction, while a satchel push
            // starts with 0.2 of the acceleration and 0.4 of the friction; the factors ease back
            // to 1. Overlapping pushes multiply, but each one overwrites the decay.
            result.accel_mult *= hermite_curve(c, 2.0, 1.0, 0.0, 0.0);
            result.friction_mult *= hermite_curve(c, 0.0, 1.0, 0.0, 3.5054529);
            result.braking_mult *= hermite_curve(c, 0.0, 1.0, 0.0, 3.1683908);
            result.decay_override = hermite_curve(c, -0.07, 0.0, 0.0, 0.0);
        } else {
            result.accel_mult *= hermite_curve(c, 0.2, 1.0, 1.3245, 0.0);
            result.friction_mult *= hermite_curve(c, 0.4, 1.0, 0.0, 1.1383231);
            result.braking_mult *= hermite_curve(c, 0.0, 1.0, 0.0, 3.0147748);
            result.decay_override = hermite_curve(c, -0.05, 0.0, 0.0, 0.0);
        }
        result.has_decay_override = true;
    }
}

bool ability_line_of_sight(const Vec3& from, const Vec3& to, const ProjectileBvh* world) {
    const Vec3 delta = to - from;
    const double dist = length(delta);
    if (dist < 0.1 || world == nullptr || !(dist > 0.0)) return true;
    const Vec3 dir = dist < 1e-9 ? Vec3{} : delta / dist;
    const auto hit = world->closest_hit(from, dir, dist);
    // A hit within 5 cm of the target does not block: over 2 m, one at 1.97 leaves the line clear
    // and one at 1.9 blocks it.
    return !(hit && hit->distance < dist - 0.05);
}

double rocket_speed(std::span<const RocketSpeedKey> keys, double t) {
    if (keys.empty()) return 5.0;
    if (t <= keys.front().time) return keys.front().value;
    // Takes the first key at or after t, which relies on the keys being sorted by time. On a
    // straight segment from 10 at 0 s to 20 at 1 s, t = 0.25 gives 12.5.
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (!(t <= keys[i].time)) continue;
        const RocketSpeedKey& k0 = keys[i - 1];
        const RocketSpeedKey& k1 = keys[i];
        const double dt = k1.time - k0.time;
        const double s = dt <= 0.0 ? 1.0 : (t - k0.time) / dt;
        // The keys' slopes are per second but the curve runs from 0 to 1, so they are multiplied
        // by the segment's length.
        if (k0.cubic) return hermite_curve(s, k0.value, k1.value, k0.leave * dt, k1.arrive * dt);
        return k0.value + (k1.value - k0.value) * s;
    }
    return keys.back().value;
}

}  // namespace qz::sim
