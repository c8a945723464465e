/*
 * Turns the bot's view of the duel into one input frame per tick, with think as the entry point. A
 * new round number first resets the round's state; during the fight a sight test then picks engage
 * when the opponent is visible and roam otherwise. The two share the unrounded yaw and pitch, the
 * last seen position and the burst and strafe timers, and roam clears the target so that the next
 * sighting starts a fresh reaction and flick. Random choices come from one seeded generator, so
 * adding, removing or reordering a draw changes the later decisions for the same seed.
 */
#include "net/bot/duel_bot.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cmath>
#include <numbers>
#include <optional>

#include "net/duel/line_of_sight.h"
#include "net/prefetch.h"
#include "sim/math/turn_angle.h"
#include "sim/movement/movement_rules.h"
#include "sim/movement/player_step.h"

namespace qz::net {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDegrees = kPi / 180.0;
constexpr double kTicksPerSecond = 128.0;
// Input angle units per radian: 65536 / 2 pi.
constexpr double kAngleUnits = 10430.378350470453;
// Full deflection is 127 both ways, since an int8 cannot hold +128; -128 is not produced.
constexpr std::int8_t kFullAxis = 127;

// The bot's own copy of the built-in movement rules (eye heights for sight
// and aim), parsed once per process; the initialisation of a function-local
// static is safe when several threads reach it.
const sim::MovementRules& bot_movement_rules() {
    static const sim::MovementRules rules = sim::embedded_movement_rules();
    return rules;
}

sim::Vec3 eye_of(const sim::MovementRules& rules, const sim::MovementState& state) {
    return still_eye(rules, state);
}

// lround rounds halves away from zero, so 0.5 (63.5) becomes 64 and -0.5 becomes -64, keeping
// opposite directions symmetric.
std::int8_t axis(double value) {
    return static_cast<std::int8_t>(std::lround(kFullAxis * std::clamp(value, -1.0, 1.0)));
}

std::uint16_t yaw_output(double yaw) {
    const double units = yaw * kAngleUnits;
    // Yaw is never wrapped, so it may grow over a long match; only a value
    // beyond what llround can hold (never reached in play) is sent as 0.
    if (!std::isfinite(units) || std::fabs(units) >= 9.0e18) return 0;
    // Going through an unsigned 64-bit value makes the mask a wrap modulo one turn, also for
    // negative yaw: -pi/2 is -16384 units and is sent as 49152.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::llround(units)) & 0xFFFFu);
}

std::int16_t pitch_output(double pitch) {
    if (!std::isfinite(pitch)) return 0;
    // The clamp bounds the result to -16384..16384, which fits an int16; pitch does not wrap as
    // yaw does.
    return static_cast<std::int16_t>(std::lround(std::clamp(pitch, -kPi / 2.0, kPi / 2.0) * kAngleUnits));
}

bool is_zero_point(const std::array<std::int32_t, 2>& point) { return point[0] == 0 && point[1] == 0; }

}  // namespace

// Rounds up, so a positive duration lasts at least one tick: 0.2 s is 25.6 ticks and gives 26.
// Zero, negative and NaN give 0, and values too large for 64 bits saturate at UINT64_MAX.
std::uint64_t bot_ticks(double seconds) {
    if (!(seconds > 0.0)) return 0;
    const double ticks = std::ceil(seconds * kTicksPerSecond);
    return ticks >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(ticks);
}

DuelBot::DuelBot(const BotProfile& profile, std::uint32_t seed) : profile_(profile), generator_(seed) {}

// Joins 32 bits of b and the top 21 bits of a into a 53-bit integer and scales it by 2^-53, so the
// result is below 1. A chance of 1 therefore always succeeds and a chance of 0 never does. The two
// named draws fix the order in which the generator is read.
double DuelBot::uniform() {
    const std::uint32_t a = static_cast<std::uint32_t>(generator_());
    const std::uint32_t b = static_cast<std::uint32_t>(generator_());
    return (static_cast<double>(b) * 2097152.0 + static_cast<double>(a >> 11)) * 0x1p-53;
}

DuelBot::AimAngles DuelBot::aim_angles(double dx, double dy, double dz) {
    const std::array<std::uint64_t, 3> offset = {std::bit_cast<std::uint64_t>(dx), std::bit_cast<std::uint64_t>(dy),
                                                 std::bit_cast<std::uint64_t>(dz)};
    // Remembers the last offset only. Comparing bit patterns keeps 0.0 and -0.0 apart, which atan2
    // can answer differently, and lets a repeated NaN match itself.
    if (aim_kept_ == 0 || offset != aim_offset_) {
        aim_kept_ = 1;
        aim_offset_ = offset;
        // Yaw 0 looks along -z, hence the negated arguments: a target at dx = 1, dz = 0 gives yaw
        // -pi/2.
        aim_ = {std::atan2(-dx, -dz), std::atan2(dy, std::hypot(dx, dz))};
    }
    return aim_;
}

double DuelBot::flick_sine(double t) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(t);
    if (flick_sine_kept_ == 0 || bits != flick_sine_t_) {
        flick_sine_kept_ = 1;
        flick_sine_t_ = bits;
        flick_sine_ = std::sin(kPi * t);
    }
    return flick_sine_;
}

// A pair of 0.2 and 0.06 gives 0.14 up to just under 0.26. With a spread above the mean the draw
// can be negative, so callers clamp durations and amplitudes at 0.
double DuelBot::spread_draw(const BotSpread& pair) { return pair.mean + (2.0 * uniform() - 1.0) * pair.spread; }

InputFrame DuelBot::think(const LoopbackClient& client, std::uint64_t now, const sim::ProjectileBvh* collision) {
    InputFrame frame;
    const DuelState* duel = client.duel_state();
    const PlayerState& own = client.own_state();
    if (duel == nullptr || duel->round == 0 || own.player_id == 0) return frame;

    if (duel->round != round_) start_round(*duel, own);

    if (duel->phase != DuelPhase::Fight) {
        // A map asked after this may be a new one at a freed one's address.
        sight_memo_.forget();
        // Between rounds a surviving bot walks on, as a player would.
        const bool after_kill = duel->phase == DuelPhase::Death ||
                                (duel->phase == DuelPhase::Result &&
                                 duel->last_result.reason == DuelEndReason::Elimination);
        if (after_kill && own.weapon.health != 0) frame.input.move_x = kFullAxis;
    } else {
        // Marks the first fight tick this bot handles; roam measures the defender's hold and the
        // jiggle from it.
        if (fight_started_ == 0) {
            fight_started_ = 1;
            fight_start_ = now;
        }
        const sim::MovementRules& rules = bot_movement_rules();

        const OpponentView view = client.extrapolate_opponent(0);
        sim::MovementState opponent;
        bool seen = false;
        if (view.valid) {
            opponent.position = view.position;
            opponent.crouch = view.crouch;
            smokes_.clear();
            append_active_smokes_from_state(duel, profile_.smokes, now, smokes_);
            // A change of either generation drops the remembered sight results before the test
            // below, so that they are not applied to another map.
            if (client.latest_snapshot().generation != sight_generation_ ||
                duel->map_generation != sight_map_generation_) {
                sight_generation_ = client.latest_snapshot().generation;
                sight_map_generation_ = duel->map_generation;
                sight_memo_.forget();
            }
            seen = can_see(collision, rules, own.movement, opponent, SightCone{kSightDistance, kSightHalfAngle},
                           smokes_, sight_memo_);
        }
        const sim::Vec3 own_eye = eye_of(rules, own.movement);
        const double own_speed = std::hypot(own.movement.velocity.x, own.movement.velocity.z);

        if (seen) {
            engage(opponent, own_eye, own_speed, now, frame);
        } else {
            roam(*duel, own, own_eye, now, frame);
        }
        // Applied after both branches: engage may have set the crouch on this very tick, while
        // roam clears it, so losing sight makes the bot stand up.
        if (now < crouch_until_) frame.input.buttons |= sim::kButtonCrouch;
    }

    frame.input.yaw = yaw_output(yaw_);
    frame.input.pitch = pitch_output(pitch_);
    return frame;
}

void DuelBot::start_round(const DuelState& duel, const PlayerState& own) {
    round_ = duel.round;
    sight_memo_.forget();
    start_ = own.movement.position;
    yaw_ = own.movement.yaw;
    pitch_ = own.movement.pitch;

    // Both errors last the whole round. A setting of 4 degrees gives up to 4 degrees of yaw but
    // only 2 of pitch, either way.
    pre_aim_yaw_error_ = (2.0 * uniform() - 1.0) * profile_.pre_aim_error_degrees * kDegrees;
    pre_aim_pitch_error_ = (2.0 * uniform() - 1.0) * profile_.pre_aim_error_degrees * 0.5 * kDegrees;
    yaw_ += pre_aim_yaw_error_;
    pitch_ += pre_aim_pitch_error_;

    // A point of (0, 0) counts as not given; the goal is then the start itself, its distance is 0
    // and the bot has nowhere to walk.
    if (is_zero_point(duel.sight_point_mm)) {
        goal_ = start_;
    } else {
        goal_ = {duel.sight_point_mm[0] / 1000.0, own.movement.position.y, duel.sight_point_mm[1] / 1000.0};
    }
    goal_distance_ = std::hypot(goal_.x - start_.x, goal_.z - start_.z);

    seen_this_round_ = 0;
    fight_started_ = 0;
    target_acquired_ = 0;
    shots_in_burst_ = 0;
    strafe_direction_ = 0;
    next_shot_ = 0;
    strafe_until_ = 0;
    crouch_until_ = 0;

    jiggle_this_round_ = uniform() < profile_.jiggle_peek_chance ? 1 : 0;
}

void DuelBot::roam(const DuelState& duel, const PlayerState& own, const sim::Vec3& own_eye, std::uint64_t now,
                   InputFrame& frame) {
    // Losing sight ends the burst and the flick, but next_shot_ is kept, so a recovery pause
    // already running still delays fire on the next sighting.
    target_acquired_ = 0;
    shots_in_burst_ = 0;
    crouch_until_ = 0;

    const sim::Vec3& feet = own.movement.position;
    std::optional<sim::Vec3> aim;
    // The place where the opponent was last seen this round wins over the duel's hint point, which
    // has no height and is put at the bot's own foot level.
    if (seen_this_round_ != 0) {
        aim = last_seen_;
    } else if (!is_zero_point(duel.hint_point_mm)) {
        aim = sim::Vec3{duel.hint_point_mm[0] / 1000.0, feet.y, duel.hint_point_mm[1] / 1000.0};
    }
    if (aim) {
        // Lifts the aim from foot to head height, using the bot's own current eye height in place
        // of the target's.
        aim->y += (own_eye.y - feet.y) - profile_.head_below_eye_m;
        const double dx = aim->x - own_eye.x;
        const double dy = aim->y - own_eye.y;
        const double dz = aim->z - own_eye.z;
        const AimAngles angles = aim_angles(dx, dy, dz);
        const double desired_yaw = angles.yaw + pre_aim_yaw_error_;
        double desired_pitch = angles.pitch;
        if (seen_this_round_ != 0) desired_pitch += pre_aim_pitch_error_;
        // A sharper pre-aim also turns faster while nothing is in sight.
        const double limit = (1.0 - std::clamp(profile_.pre_aim_error_degrees / 10.0, 0.0, 1.0)) * 0.07 + 0.05;
        // The limit is in radians per tick: 0.12 for a pre-aim error of 0 degrees, 0.085 for 5,
        // and 0.05 from 10 up. short_turn is applied because yaw_ is not wrapped.
        yaw_ += std::clamp(sim::short_turn(desired_yaw - yaw_), -limit, limit);
        if (seen_this_round_ != 0) pitch_ += std::clamp(desired_pitch - pitch_, -0.4 * limit, 0.4 * limit);
    }

    const std::uint64_t elapsed = now - fight_start_;
    const std::uint64_t hold = duel.viewer_attacker != 0 ? 0 : bot_ticks(profile_.defender_hold_seconds);
    // Returns after the aim was updated, so a holding defender keeps turning but does not walk.
    if (elapsed < hold) return;
    double target_x = goal_.x;
    double target_z = goal_.z;
    // The jiggle runs from the end of the hold: first to the out fraction of the path, then to the
    // back fraction, and once jiggle_seconds is over to the goal itself. With a 2 s hold and 0.5 s
    // out, the switch comes at tick 256 + 64 = 320.
    if (jiggle_this_round_ != 0 && goal_distance_ <= kJiggleGoalDistance &&
        elapsed < hold + bot_ticks(profile_.jiggle_seconds)) {
        const double f = elapsed < hold + bot_ticks(profile_.jiggle_out_seconds) ? profile_.jiggle_out_fraction
                                                                                  : profile_.jiggle_back_fraction;
        target_x = start_.x + (goal_.x - start_.x) * f;
        target_z = start_.z + (goal_.z - start_.z) * f;
    }
    const double ex = target_x - feet.x;
    const double ez = target_z - feet.z;
    const double e = std::hypot(ex, ez);
    // The tolerance may be set to 0, so the second test is what prevents a division by zero on the
    // exact spot.
    if (e > profile_.waypoint_tolerance_m && e != 0.0) {
        // The unit direction is projected on the view's forward and right axes, so the bot walks
        // to the target whichever way it looks. At yaw 0 a target straight along -z gives move_x
        // 127 and move_y 0.
        const double ux = ex / e;
        const double uz = ez / e;
        // Forward is (-sin yaw, -cos yaw), right is (cos yaw, -sin yaw).
        frame.input.move_x = axis(-std::sin(yaw_) * ux - std::cos(yaw_) * uz);
        frame.input.move_y = axis(std::cos(yaw_) * ux - std::sin(yaw_) * uz);
    }
}

void DuelBot::engage(const sim::MovementState& opponent, const sim::Vec3& own_eye, double own_speed,
                     std::uint64_t now, InputFrame& frame) {
    seen_this_round_ = 1;
    last_seen_ = opponent.position;
    const sim::Vec3 target_eye = eye_of(bot_movement_rules(), opponent);
    const double dx = target_eye.x - own_eye.x;
    const double dy = target_eye.y - own_eye.y;
    const double dz = target_eye.z - own_eye.z;
    const AimAngles angles = aim_angles(dx, dy - profile_.head_below_eye_m, dz);
    const double desired_yaw = angles.yaw;
    const double desired_pitch = angles.pitch;

    // Reaction, flick length and errors are drawn once per sighting and then kept until roam
    // clears target_acquired_.
    if (target_acquired_ == 0) {
        target_acquired_ = 1;
        reaction_start_ = now;
        reaction_ticks_ = bot_ticks(std::max(0.0, spread_draw(profile_.reaction_seconds)));
        counter_strafe_ticks_ = bot_ticks(std::max(0.0, spread_draw(profile_.counter_strafe_seconds)));
        flick_start_yaw_ = yaw_;
        flick_start_pitch_ = pitch_;
        // The flick's length depends on the turn still to make: 0.5 rad at 0.2 s per radian plus a
        // base of 0.1 s is 0.2 s, or 26 ticks.
        const double angle = std::hypot(sim::short_turn(desired_yaw - yaw_), desired_pitch - pitch_);
        const std::uint64_t flick_ticks =
            bot_ticks(angle * profile_.flick_seconds_per_radian + profile_.flick_base_seconds);
        // The flick never ends before the counter-strafe would have stopped the bot.
        flick_end_ = reaction_start_ + std::max(reaction_ticks_ + flick_ticks, counter_strafe_ticks_);
        overshoot_ = 0.0;
        if (uniform() < profile_.overshoot_chance) {
            overshoot_ = std::max(0.0, spread_draw(profile_.overshoot_degrees)) * kDegrees;
        }
        // The first shot's error has a fixed size, the full tracking error, and only its sign is
        // random.
        first_shot_yaw_error_ = uniform() < profile_.first_shot_accuracy ? 0.0
                                                                         : profile_.tracking_error_degrees * kDegrees;
        if (uniform() < 0.5) first_shot_yaw_error_ = -first_shot_yaw_error_;
    }

    const std::uint64_t flick_start = reaction_start_ + reaction_ticks_;
    if (now < flick_start) return;
    // Past the check above, now < flick_end_ implies flick_end_ > flick_start, so the divisor is
    // positive.
    const double t = now < flick_end_ ? static_cast<double>(now - flick_start) /
                                            static_cast<double>(flick_end_ - flick_start)
                                      : 1.0;
    // Recomputed each tick from the flick's start towards the target's present direction, so a
    // moving target is followed and the jitter of earlier shots does not add up. The sine term is
    // largest halfway and vanishes at the end: a turn of +20 degrees with a 4 degree overshoot
    // stands at 14 for t = 0.5 and at 20 for t = 1.
    yaw_ = flick_start_yaw_ + sim::short_turn(desired_yaw - flick_start_yaw_) * t +
           flick_sine(t) * overshoot_;
    pitch_ = std::lerp(flick_start_pitch_, desired_pitch, t);

    // The now >= flick_end_ test must come first, as the unsigned difference would wrap to a huge
    // value during the flick.
    const bool may_fire =
        own_speed < kStillSpeed || (now >= flick_end_ && now - flick_end_ > kMovingFireDelayTicks);
    if (now < flick_end_) return;

    if (now >= next_shot_ && may_fire) {
        const double jitter = profile_.tracking_error_degrees * kDegrees;
        yaw_ += (2.0 * uniform() - 1.0) * jitter;
        if (shots_in_burst_ == 0) yaw_ += first_shot_yaw_error_;
        pitch_ += (2.0 * uniform() - 1.0) * jitter;
        if (shots_in_burst_ == 0 && uniform() < profile_.crouch_chance) {
            crouch_until_ = now + bot_ticks(std::max(0.0, spread_draw(profile_.crouch_hold_seconds)));
        }
        frame.shot_count = 1;
        next_shot_ = now + bot_ticks(profile_.shot_interval_seconds);
        ++shots_in_burst_;
        // With a length of 3, the third shot closes the burst and the recovery time replaces the
        // shot interval set just above. With a length of 1, each shot counts as a first shot.
        if (shots_in_burst_ >= profile_.spray_control_shots) {
            shots_in_burst_ = 0;
            next_shot_ = now + bot_ticks(profile_.burst_recovery_seconds);
            strafe_until_ = 0;
            strafe_direction_ = 0;
            if (uniform() < profile_.strafe_chance) {
                strafe_until_ = now + bot_ticks(std::max(0.0, spread_draw(profile_.strafe_seconds)));
                strafe_direction_ = uniform() < 0.5 ? -1 : 1;
                if (goal_distance_ > profile_.waypoint_tolerance_m) {
                    // Strafe along the round's path, the way it came or on.
                    const double along = std::cos(yaw_) * (goal_.x - start_.x) / goal_distance_ -
                                         std::sin(yaw_) * (goal_.z - start_.z) / goal_distance_;
                    // along is the path's share in the bot's right-hand direction, so this sign
                    // strafes towards the goal; one time in four the next line turns it back.
                    strafe_direction_ = along >= 0.0 ? 1 : -1;
                    if (uniform() >= 0.75) strafe_direction_ = -strafe_direction_;
                }
            }
        }
        return;
    }

    // Strafing stops about one shot interval before the next shot, leaving time to brake. With 13
    // ticks between shots and 64 of recovery, it can last through tick 50 after the shot.
    if (now < strafe_until_ && now + bot_ticks(profile_.shot_interval_seconds) < next_shot_) {
        frame.input.move_y = static_cast<std::int8_t>(kFullAxis * strafe_direction_);
    } else if (own_speed >= kStillSpeed && strafe_direction_ != 0) {
        // Presses against the strafe until the speed falls below kStillSpeed, which is also what
        // lets may_fire pass without the moving-fire delay.
        frame.input.move_y = static_cast<std::int8_t>(-kFullAxis * strafe_direction_);
    }
}

void DuelBot::prefetch() const {
    // The generator's state is left out: a decision draws from a few words
    // of it only.
    prefetch_read(this, bytes_between(this, &generator_));
    // From the generator's position (the last word of its state) on.
    const auto* generator_end = reinterpret_cast<const std::byte*>(&generator_) + sizeof generator_;
    // Relies on the member order: sight_memo_ must stay declared after generator_, and members
    // placed behind sight_memo_ get no hint from this range.
    prefetch_write(generator_end - sizeof(std::size_t),
                   bytes_between(generator_end - sizeof(std::size_t), &sight_memo_) + sizeof sight_memo_);
}

}  // namespace qz::net
