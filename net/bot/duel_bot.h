#pragma once
// DuelBot: the server-side opponent a room can seat instead of a second
// player. It never touches the room: it sees the match only through its
// LoopbackClient's snapshots, as a remote player would, and answers with one
// input frame per tick that the client sends as an ordinary move batch.
//
// A small scripted duellist: each round it walks from its spawn to its
// side's sight point (a defender holds first; near the point it may
// jiggle-peek), pre-aims near the opponent's spawn, and on sight waits its
// reaction, flicks onto the head with an optional overshoot and fires bursts
// with per-shot jitter, crouching at a burst's first shot and strafing
// between bursts with counter-strafes to stop. Every number is the rank
// profile's; every random choice comes from the bot's own MT19937 generator
// and its own uniform draw (not a library distribution, whose results differ
// between libraries), so a bot with a given seed behaves the same for the
// same sequence of client states.
//
// Tick thread only; think never throws and, once its smoke scratch has
// grown, allocates nothing.

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "net/bot/bot_profile.h"
#include "net/bot/loopback_client.h"
#include "net/duel/line_of_sight.h"
#include "net/duel/smokes.h"
#include "net/move_batch.h"
#include "net/player_profile.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"

namespace qz::net {

class DuelBot {
public:
    // The view the bot tests sight with: the duel room's own cone.
    static constexpr double kSightDistance = 90.0;               // metres
    static constexpr double kSightHalfAngle = 0.8988445647770796;  // 51.5 degrees
    // Below this horizontal speed the bot may fire at any time; above it
    // only 77 ticks (0.6 s) after its flick.
    static constexpr double kStillSpeed = 1.5;  // m/s
    static constexpr std::uint64_t kMovingFireDelayTicks = 77;
    // A goal at most this far from the spawn is where a jiggle-peek happens.
    static constexpr double kJiggleGoalDistance = 1.5;  // metres

    // Copies the profile and seeds the generator (the standard MT19937
    // initialisation); every state member starts at zero.
    DuelBot(const BotProfile& profile, std::uint32_t seed);

    // One decision for `now` from what `client` shows: the frame's tick is
    // 0 (the client stamps it) and its shot codes 0. An all-zero frame, with
    // nothing drawn, while the client has no duel state, the round is 0 or
    // the client is not welcomed. `collision` may be null (sight then ignores
    // the map's geometry).
    InputFrame think(const LoopbackClient& client, std::uint64_t now, const sim::ProjectileBvh* collision);

    // A uniform double in [0, 1) from two generator outputs a, then b:
    // (b x 2^21 + (a >> 11)) x 2^-53.
    double uniform();

    // The profile the room step gives the bot's client: four empty strings.
    const PlayerProfile& player_profile() const { return player_profile_; }
    const BotProfile& profile() const { return profile_; }

    // --- The state, for tests ---
    std::uint32_t round() const { return round_; }
    double yaw() const { return yaw_; }
    double pitch() const { return pitch_; }
    const sim::Vec3& goal() const { return goal_; }
    bool fight_started() const { return fight_started_ != 0; }
    bool acquired() const { return target_acquired_ != 0; }
    bool seen_this_round() const { return seen_this_round_ != 0; }
    bool jiggle_this_round() const { return jiggle_this_round_ != 0; }
    std::uint64_t reaction_start() const { return reaction_start_; }
    std::uint64_t reaction_ticks() const { return reaction_ticks_; }
    std::uint64_t flick_end() const { return flick_end_; }
    std::uint64_t next_shot() const { return next_shot_; }
    std::int32_t shots_in_burst() const { return shots_in_burst_; }
    std::int32_t strafe_direction() const { return strafe_direction_; }

    // Cache hints for the bot's next decision (no other effect): its
    // profile and round state.
    void prefetch() const;

private:
    double spread_draw(const BotSpread& pair);
    void start_round(const DuelState& duel, const PlayerState& own);
    // Unseen: turn toward the aim point and walk the round's path.
    void roam(const DuelState& duel, const PlayerState& own, const sim::Vec3& own_eye, std::uint64_t now,
              InputFrame& frame);
    // Seen: react, flick and fire.
    void engage(const sim::MovementState& opponent, const sim::Vec3& own_eye, double own_speed, std::uint64_t now,
                InputFrame& frame);

    // The view angles toward a point at (dx, dy, dz) from the eye: the yaw
    // atan2(-dx, -dz) and the pitch atan2(dy, hypot(dx, dz)). Pure
    // functions of the offset's bits, kept for the offset asked before: a
    // bot and a target that hold still ask the same one tick after tick.
    struct AimAngles {
        double yaw = 0.0;
        double pitch = 0.0;
    };
    AimAngles aim_angles(double dx, double dy, double dz);
    // sin(pi t) for the flick's overshoot, kept under t's bits: once the
    // flick is over t stays 1 tick after tick.
    double flick_sine(double t);

    BotProfile profile_;
    std::mt19937 generator_;
    std::uint32_t round_ = 0;
    sim::Vec3 start_;
    sim::Vec3 goal_;
    sim::Vec3 last_seen_;
    double yaw_ = 0;
    double pitch_ = 0;
    double flick_start_yaw_ = 0;
    double flick_start_pitch_ = 0;
    std::uint64_t fight_start_ = 0;
    std::uint64_t reaction_start_ = 0;
    std::uint64_t reaction_ticks_ = 0;
    std::uint64_t counter_strafe_ticks_ = 0;
    std::uint64_t flick_end_ = 0;
    std::uint64_t next_shot_ = 0;
    std::uint64_t crouch_until_ = 0;
    std::uint64_t strafe_until_ = 0;
    std::int32_t shots_in_burst_ = 0;
    std::int32_t strafe_direction_ = 0;
    double overshoot_ = 0;
    double first_shot_yaw_error_ = 0;
    double goal_distance_ = 0;
    double pre_aim_yaw_error_ = 0;
    double pre_aim_pitch_error_ = 0;
    std::uint8_t fight_started_ = 0;
    std::uint8_t target_acquired_ = 0;
    std::uint8_t jiggle_this_round_ = 0;
    std::uint8_t seen_this_round_ = 0;
    std::uint8_t aim_kept_ = 0;  // aim_offset_ and aim_ hold a kept aim_angles
    std::array<std::uint64_t, 3> aim_offset_{};
    AimAngles aim_{};
    std::uint8_t flick_sine_kept_ = 0;
    std::uint64_t flick_sine_t_ = 0;
    double flick_sine_ = 0.0;

    std::vector<SmokeSphere> smokes_;  // this tick's blocking smokes, reused
    // The previous sight test's lines and angles, kept only through one
    // stretch of fight of one simulation and map generation (the map then
    // stays).
    std::uint32_t sight_generation_ = 0;
    std::uint32_t sight_map_generation_ = 0;
    SightMemo sight_memo_;

    PlayerProfile player_profile_;  // read by the room only, when it makes the client
};

// ceil(seconds x 128) for the bot's times: 0 for a NaN or a value at or
// below 0.
std::uint64_t bot_ticks(double seconds);

}  // namespace qz::net
