// The duel bot's decisions on recorded snapshot streams: each tick the bot
// thinks, its client sends, and the client takes the snapshot the room would
// send at the end of that tick, exactly in the order of the room step.
#include "net/bot/duel_bot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "tests/net/bot/scripted_server.h"
#include "tests/support/box_map.h"

namespace qz::test {
namespace {

using net::BotProfile;
using net::DuelBot;
using net::DuelPhase;
using net::InputFrame;

constexpr double kPi = std::numbers::pi;
// The session id doubles as the bot's player id in snapshots, so slot 0, which carries it, is the
// bot's own state.
constexpr std::uint64_t kOwn = ScriptedServer::kSessionId;
constexpr std::uint64_t kOpponent = 5;

// A profile without chance: every spread 0, every chance 0, one shot bursts.
BotProfile plain_profile() {
    BotProfile p;
    // One second is 128 ticks, so this reaction lasts 32 ticks. The flick of 0.1 s below is 12.8
    // ticks, rounded up to 13. Together they give the 45 ticks from first sight to first shot that
    // several tests count on.
    p.reaction_seconds = {0.25, 0};
    p.overshoot_degrees = {0, 0};
    p.counter_strafe_seconds = {0, 0};
    p.flick_base_seconds = 0.1;
    p.flick_seconds_per_radian = 0;
    p.overshoot_chance = 0;
    p.tracking_error_degrees = 0;
    p.first_shot_accuracy = 1;
    p.crouch_chance = 0;
    p.jiggle_peek_chance = 0;
    p.pre_aim_error_degrees = 0;
    p.strafe_chance = 0;
    p.strafe_seconds = {0.2, 0};
    p.crouch_hold_seconds = {0.5, 0};
    p.spray_control_shots = 1;
    p.head_below_eye_m = 0.05;
    // Equal to the 0.3 m by which the jiggle test's bot misses both of its turning points, which
    // is why that test narrows it.
    p.waypoint_tolerance_m = 0.3;
    p.defender_hold_seconds = 0;
    // A jiggle cycle is 128 ticks, the first 64 of them outward. The two fractions below are
    // shares of the way from the spawn to the sight point.
    p.jiggle_seconds = 1;
    p.jiggle_out_seconds = 0.5;
    p.jiggle_out_fraction = 0.8;
    p.jiggle_back_fraction = 0.2;
    // Shots within a burst are 13 ticks apart, and a finished burst is followed by 64 ticks of
    // rest.
    p.shot_interval_seconds = 0.1;
    p.burst_recovery_seconds = 0.5;
    return p;
}

// What the room shows the bot each tick; tests change it between ticks.
struct Recording {
    DuelPhase phase = DuelPhase::Fight;
    std::uint32_t round = 1;
    std::uint8_t attacker = 1;
    // World x and z in millimetres: {4'000, -3'000} lies 4 m to the right of and 3 m ahead of a
    // bot at the origin with yaw 0. Both zero stands for no point at all, and the same holds for
    // the hint.
    std::array<std::int32_t, 2> sight_mm{};
    std::array<std::int32_t, 2> hint_mm{};
    net::DuelEndReason last_reason = net::DuelEndReason::Timeout;
    std::vector<net::SmokeView> smokes;
    std::uint32_t map_generation = 1;
    // The bot at the origin facing -z (yaw 0).
    sim::Vec3 own_position{0, 0, 0};
    sim::Vec3 own_velocity{};
    double own_yaw = 0;
    std::uint16_t own_health = 10'000;
    // The opponent 10 m ahead, or none.
    std::optional<sim::Vec3> opponent = sim::Vec3{0, 0, -10};
};

class BotOnRecording : public ::testing::Test {
protected:
    void SetUp() override { make(plain_profile()); }

    // Replaces client, server and bot together and restarts the clock, so a test may call it again
    // with another profile. It leaves rec alone: whatever a test changed there before the call
    // still shows in the new stream.
    void make(const BotProfile& profile, std::uint32_t seed = 1) {
        client = net::make_loopback_client(scripted_ticket());
        server = std::make_unique<ScriptedServer>(*client);
        server->connect(*client, 100, 0);
        bot = std::make_unique<DuelBot>(profile, seed);
        // The handshake starts at tick 100. The first step therefore runs at tick 102 and delivers
        // a snapshot stamped 101.
        now = 102;
        // Raised before each use, so the first snapshot goes out with sequence 2.
        sequence = 1;
    }

    // Builds the whole snapshot from rec each time, with nothing carried over from the tick
    // before, so a change to rec shows in full in the next delivery.
    net::ServerSnapshot snapshot_at(std::uint64_t tick) const {
        net::ServerSnapshot s;
        s.tick = tick;
        net::PlayerState& own = s.players[0];
        own.player_id = kOwn;
        own.movement.position = rec.own_position;
        own.movement.velocity = rec.own_velocity;
        own.movement.yaw = rec.own_yaw;
        own.weapon.health = rec.own_health;
        // Without an opponent, slot 1 keeps its default player and no position is written for it.
        if (rec.opponent) {
            s.players[1].player_id = kOpponent;
            s.players[1].movement.position = *rec.opponent;
        }
        s.duel.emplace();
        net::DuelState& d = *s.duel;
        d.phase = rec.phase;
        d.round = rec.round;
        d.viewer_attacker = rec.attacker;
        d.sight_point_mm = rec.sight_mm;
        d.hint_point_mm = rec.hint_mm;
        d.last_result.reason = rec.last_reason;
        d.smokes = rec.smokes;
        d.map = "atrium";
        d.map_generation = rec.map_generation;
        return s;
    }

    void deliver(std::uint64_t tick) { client->receive(server->snapshot(++sequence, snapshot_at(tick), 0), tick); }

    // The snapshot the room sent at the end of the last tick (the
    // recording as it stands), then the bot's turn of this tick.
    InputFrame step(const sim::ProjectileBvh* collision = nullptr) {
        // Delivery comes before the think, so a change made to rec between two steps already
        // counts in the next frame.
        deliver(now - 1);
        InputFrame frame = bot->think(*client, now, collision);
        // The client gets a copy because sending may write into the frame, such as its input tick.
        // Tests then see exactly what the bot decided.
        InputFrame sent = frame;
        (void)client->next_datagram(now, sent);
        ++now;
        return frame;
    }

    // Steps until a frame fires; the tick it fired at, or none within `limit`.
    std::optional<std::uint64_t> next_shot_tick(int limit = 400, const sim::ProjectileBvh* collision = nullptr) {
        for (int i = 0; i < limit; ++i) {
            // Read before the step, which advances the clock; reading it afterwards would report
            // every shot one tick late.
            const std::uint64_t at = now;
            if (step(collision).shot_count > 0) return at;
        }
        return std::nullopt;
    }

    Recording rec;
    std::unique_ptr<net::LoopbackClient> client;
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<DuelBot> bot;
    std::uint64_t now = 0;
    std::uint64_t sequence = 1;
};

bool all_zero(const InputFrame& frame) {
    return frame.input.tick == 0 && frame.input.buttons == 0 && frame.input.move_x == 0 && frame.input.move_y == 0 &&
           frame.input.yaw == 0 && frame.input.pitch == 0 && frame.shot_count == 0;
}

TEST(DuelBotUniformTest, TwoOutputsMakeOneDraw) {
    // The default seed's first outputs are 3499211612, then 581869302.
    DuelBot bot(plain_profile(), 5489);
    // The second output supplies the high 32 bits and the top 21 bits of the first fill the low
    // end: (second * 2^21 + (first >> 11)) / 2^53. Here that is about 0.1355, close to 581869302 /
    // 2^32.
    const double expected = (581869302.0 * 2097152.0 + static_cast<double>(3499211612u >> 11)) / 9007199254740992.0;
    EXPECT_EQ(bot.uniform(), expected);
    std::mt19937 mirror(77);
    DuelBot seeded(plain_profile(), 77);
    for (int i = 0; i < 1000; ++i) {
        // The order of these two reads matters, since a and b have different places in the sum.
        // Every draw uses up exactly two outputs, or the mirror would fall out of step.
        const std::uint32_t a = mirror();
        const std::uint32_t b = mirror();
        const double u = seeded.uniform();
        ASSERT_EQ(u, (b * 2097152.0 + (a >> 11)) * 0x1p-53);
        ASSERT_GE(u, 0.0);
        // The largest possible sum is 2^53 - 1, so the quotient stays below 1 without any rounding
        // up.
        ASSERT_LT(u, 1.0);
    }
}

TEST(DuelBotTicksTest, SecondsRoundUp) {
    EXPECT_EQ(net::bot_ticks(0.25), 32u);
    EXPECT_EQ(net::bot_ticks(0.1), 13u);
    // 0.6 * 128 is 76.8 and becomes 77: a wait is never shorter than the seconds asked for.
    EXPECT_EQ(net::bot_ticks(0.6), 77u);
    EXPECT_EQ(net::bot_ticks(2), 256u);
    EXPECT_EQ(net::bot_ticks(0), 0u);
    EXPECT_EQ(net::bot_ticks(-1), 0u);
    // NaN compares false with every number, and converting it to an integer is undefined, so it
    // needs a defined result of its own: no wait.
    EXPECT_EQ(net::bot_ticks(std::nan("")), 0u);
}

TEST_F(BotOnRecording, NothingToActOnGivesAnAllZeroFrameAndDrawsNothing) {
    BotProfile chancy = plain_profile();
    // With a pre-aim error set, starting a round takes random draws. A round started too early
    // would thus show in the comparison with the twin at the end.
    chancy.pre_aim_error_degrees = 30;
    // Before the welcome.
    auto fresh = net::make_loopback_client(scripted_ticket());
    DuelBot bot_a(chancy, 9);
    EXPECT_TRUE(all_zero(bot_a.think(*fresh, 50, nullptr)));
    // Welcomed, but no snapshot yet (no duel state).
    ScriptedServer other(*fresh);
    other.connect(*fresh, 50);
    EXPECT_TRUE(all_zero(bot_a.think(*fresh, 52, nullptr)));
    // A snapshot without a duel state, and one in round 0.
    fresh->receive(other.snapshot(2, two_player_snapshot(52, ScriptedServer::kSessionId, kOpponent), 0), 52);
    EXPECT_TRUE(all_zero(bot_a.think(*fresh, 53, nullptr)));
    net::ServerSnapshot waiting = two_player_snapshot(53, ScriptedServer::kSessionId, kOpponent, true, 0);
    waiting.duel->phase = DuelPhase::Waiting;
    fresh->receive(other.snapshot(3, waiting, 0), 53);
    EXPECT_TRUE(all_zero(bot_a.think(*fresh, 54, nullptr)));
    EXPECT_EQ(bot_a.round(), 0u);
    DuelBot twin(chancy, 9);
    // The twin has never thought. Had any of the four thinks above taken a draw, the two streams
    // would be apart and these values would differ.
    EXPECT_EQ(bot_a.uniform(), twin.uniform());
}

TEST_F(BotOnRecording, FreezeShowsTheSpawnFacingWithThePreAimErrors) {
    BotProfile profile = plain_profile();
    profile.pre_aim_error_degrees = 20;
    make(profile, 42);
    rec.phase = DuelPhase::Freeze;
    rec.own_yaw = 1.0;
    const InputFrame frame = step();

    DuelBot twin(profile, 42);
    // The twin repeats the bot's draws in their order, yaw first and then pitch. A draw u becomes
    // 2u - 1, between -1 and 1: u = 0.75 gives a yaw error of 10 degrees here, and in the pitch,
    // which gets half the range, 5 degrees.
    const double yaw_error = (2 * twin.uniform() - 1) * 20 * kPi / 180;
    const double pitch_error = (2 * twin.uniform() - 1) * 20 * 0.5 * kPi / 180;
    // A full turn is 65536 units, hence 65536 / (2 pi) units a radian. The mask wraps negative
    // angles: -0.1 rad is -1043 units and goes out as 64493.
    EXPECT_EQ(frame.input.yaw,
              static_cast<std::uint16_t>(std::llround((1.0 + yaw_error) * 10430.378350470453) & 0xFFFF));
    EXPECT_EQ(frame.input.pitch, static_cast<std::int16_t>(std::lround(pitch_error * 10430.378350470453)));
    EXPECT_EQ(frame.input.move_x, 0);
    EXPECT_EQ(frame.input.move_y, 0);
    EXPECT_EQ(frame.input.buttons, 0u);
    EXPECT_EQ(frame.shot_count, 0);
    // The bot leaves the tick at 0; numbering the input is left to the client that sends it.
    EXPECT_EQ(frame.input.tick, 0u);
    EXPECT_EQ(bot->round(), 1u);
    EXPECT_FALSE(bot->fight_started());
}

TEST_F(BotOnRecording, UnseenTurnLimitFollowsThePreAimError) {
    // The hint point lies straight behind: the bot turns at its limit.
    for (const auto& [degrees, limit] : {std::pair{0.0, 0.12}, std::pair{5.0, 0.085}, std::pair{10.0, 0.05},
                                         std::pair{30.0, 0.05}}) {
        // The expected limits, in radians a tick, fall by 0.007 for each degree of error and stop
        // at 0.05: 0.12 - 5 * 0.007 is 0.085, 10 degrees reaches the floor and 30 stays on it.
        BotProfile profile = plain_profile();
        profile.pre_aim_error_degrees = degrees;
        make(profile);
        rec.opponent.reset();
        rec.hint_mm = {0, 50'000};
        step();
        // Yaw is compared between two steps, so the random error the round began with drops out.
        // The size alone is checked, as a target straight behind may be reached by turning either
        // way.
        const double first = bot->yaw();
        const double pitch = bot->pitch();
        step();
        EXPECT_NEAR(std::fabs(bot->yaw() - first), limit, 1e-12) << degrees;
        EXPECT_EQ(bot->pitch(), pitch) << degrees;  // pitch turns only after a sighting
    }
}

TEST_F(BotOnRecording, WithoutHintOrSightingTheBotDoesNotTurn) {
    rec.opponent.reset();
    rec.own_yaw = 0.7;
    for (int i = 0; i < 20; ++i) {
        const InputFrame frame = step();
        EXPECT_EQ(frame.input.yaw, static_cast<std::uint16_t>(std::llround(0.7 * 10430.378350470453)));
    }
}

TEST_F(BotOnRecording, ANoSightPointGoalKeepsTheBotAtItsSpawnEvenWhenJiggling) {
    BotProfile profile = plain_profile();
    profile.jiggle_peek_chance = 1;
    make(profile);
    rec.opponent.reset();
    rec.sight_mm = {0, 0};
    // 300 ticks cover two whole jiggle cycles of 128, so both the outward and the backward half
    // would show a move if there were one.
    for (int i = 0; i < 300; ++i) {
        const InputFrame frame = step();
        ASSERT_EQ(frame.input.move_x, 0);
        ASSERT_EQ(frame.input.move_y, 0);
    }
    EXPECT_TRUE(bot->jiggle_this_round());
    EXPECT_EQ(bot->goal().x, 0.0);
}

TEST_F(BotOnRecording, AnAttackerWalksAtOnceADefenderAfterItsHold) {
    for (const std::uint8_t attacker : {std::uint8_t{1}, std::uint8_t{0}}) {
        BotProfile profile = plain_profile();
        profile.defender_hold_seconds = 2;
        make(profile);
        rec.opponent.reset();
        rec.attacker = attacker;
        rec.sight_mm = {4'000, -3'000};  // ahead and to the right: forward and right axes
        // The first step already shows the fight, so this is the tick from which the hold is
        // counted.
        const std::uint64_t fight_start = now;
        std::optional<std::uint64_t> first_move;
        for (int i = 0; i < 300 && !first_move; ++i) {
            const std::uint64_t at = now;
            const InputFrame frame = step();
            if (frame.input.move_x != 0 || frame.input.move_y != 0) {
                first_move = at;
                // Toward (4, -3) from yaw 0: forward 0.6, right 0.8.
                EXPECT_EQ(frame.input.move_x, 76);
                // The direction is scaled to 127 and rounded: 0.6 * 127 = 76.2 gives 76, and 0.8 *
                // 127 = 101.6 gives 102.
                EXPECT_EQ(frame.input.move_y, 102);
            }
        }
        ASSERT_TRUE(first_move);
        // The defender's hold of 2 s is 256 ticks, and its first move falls exactly on the tick
        // the hold ends.
        EXPECT_EQ(*first_move - fight_start, attacker != 0 ? 0u : 256u);
    }
}

TEST_F(BotOnRecording, AJigglePeekStepsOutAndBackNearTheSightPoint) {
    BotProfile profile = plain_profile();
    profile.jiggle_peek_chance = 1;
    // From 0.5 m both turning points, 0.8 m and 0.2 m, are 0.3 m away. With the plain tolerance of
    // 0.3 m the bot could count them as reached and stand still.
    profile.waypoint_tolerance_m = 0.05;
    make(profile);
    rec.opponent.reset();
    rec.sight_mm = {1'000, 0};  // 1 m to the right of the spawn: near enough to jiggle
    std::vector<std::int8_t> right;
    // The first step is taken at the spawn, because the way to the sight point is measured from
    // there; the bot is moved only afterwards.
    right.push_back(step().input.move_y);
    // From there on the bot stands half-way: out to 0.8 m until 64 ticks,
    // back to 0.2 m until 128, then on to the goal.
    rec.own_position = {0.5, 0, 0};
    for (int i = 1; i < 140; ++i) right.push_back(step().input.move_y);
    EXPECT_TRUE(bot->jiggle_this_round());
    EXPECT_GT(right[0], 0);
    EXPECT_GT(right[10], 0);
    EXPECT_GT(right[63], 0);
    // The index is the number of ticks since the fight began, so each pair of checks around 64 and
    // 128 pins the exact tick on which the bot turns.
    EXPECT_LT(right[64], 0);
    EXPECT_LT(right[127], 0);
    EXPECT_GT(right[128], 0);
}

TEST_F(BotOnRecording, TheFirstShotWaitsForTheCounterStrafe) {
    BotProfile profile = plain_profile();
    // 64 ticks, longer than the 45 of reaction and flick, so the counter-strafe decides. It runs
    // beside them from first sight and is not added to them.
    profile.counter_strafe_seconds = {0.5, 0};
    make(profile);
    const std::uint64_t first_sight = now;
    const std::optional<std::uint64_t> shot = next_shot_tick();
    ASSERT_TRUE(shot);
    EXPECT_EQ(bot->reaction_start(), first_sight);
    EXPECT_EQ(bot->reaction_ticks(), 32u);
    EXPECT_EQ(bot->flick_end(), first_sight + 64);  // max(32 + 13, 64)
    EXPECT_EQ(*shot, first_sight + 64);
}

TEST_F(BotOnRecording, WithoutCounterStrafeTheFlickSetsTheFirstShot) {
    const std::uint64_t first_sight = now;
    const std::optional<std::uint64_t> shot = next_shot_tick();
    ASSERT_TRUE(shot);
    EXPECT_EQ(*shot, first_sight + 32 + 13);
}

TEST_F(BotOnRecording, MovingTheBotWaits78TicksAfterItsFlickUnlessItSlows) {
    rec.own_velocity = {2, 0, 0};
    const std::uint64_t first_sight = now;
    const std::optional<std::uint64_t> shot = next_shot_tick();
    ASSERT_TRUE(shot);
    // The flick ends after 45 ticks and the wait for a moving bot adds 78, so the shot comes 123
    // ticks after first sight.
    EXPECT_EQ(*shot, first_sight + 45 + 78);

    make(plain_profile());
    rec.own_velocity = {2, 0, 0};
    const std::uint64_t sight = now;
    // These steps cover sight to sight + 59. The flick is over at 45, so only the bot's speed
    // holds the shot back in the last of them.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(step().shot_count, 0);
    rec.own_velocity = {1, 0, 0};  // shown from the next think on
    const std::optional<std::uint64_t> slowed = next_shot_tick();
    ASSERT_TRUE(slowed);
    // A speed of 1 is slow enough and 2 is not, so the shot falls in the very first think that
    // shows the lower speed.
    EXPECT_EQ(*slowed, sight + 60);
}

TEST_F(BotOnRecording, BurstsFollowTheSprayLengthIntervalAndRecovery) {
    BotProfile profile = plain_profile();
    profile.spray_control_shots = 3;
    make(profile);
    std::vector<std::uint64_t> shots;
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t at = now;
        if (step().shot_count > 0) shots.push_back(at);
    }
    // Guards the index reads below. The first shot comes at tick 45 and the fourth 90 ticks later,
    // well within the 200 steps.
    ASSERT_GE(shots.size(), 4u);
    const std::uint64_t t = shots[0];
    EXPECT_EQ(shots[1], t + 13);
    EXPECT_EQ(shots[2], t + 26);
    // The third shot ends the burst at t + 26, and the recovery of 64 ticks makes the next one t +
    // 90.
    EXPECT_EQ(shots[3], t + 90);
}

TEST_F(BotOnRecording, LosingSightStartsANewReaction) {
    ASSERT_TRUE(next_shot_tick());
    EXPECT_TRUE(bot->acquired());
    rec.opponent.reset();
    step();
    EXPECT_FALSE(bot->acquired());
    // Losing sight clears only the current target; that the opponent was seen stays known for the
    // rest of the round.
    EXPECT_TRUE(bot->seen_this_round());
    rec.opponent = sim::Vec3{0, 0, -10};
    const std::uint64_t second_sight = now;
    const std::optional<std::uint64_t> shot = next_shot_tick();
    ASSERT_TRUE(shot);
    EXPECT_EQ(bot->reaction_start(), second_sight);
    // Only a lower bound, since the 64 ticks of recovery after the first shot may outlast the new
    // reaction and flick.
    EXPECT_GE(*shot, second_sight + 32);
}

TEST_F(BotOnRecording, OnlyTheOpponentInsideTheViewConeIsSeen) {
    rec.opponent = sim::Vec3{0, 0, 10};  // behind
    // 100 ticks are more than twice the 45 a seen opponent would need to draw a shot. With no hint
    // given the bot does not turn, so the opponent stays behind it.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(step().shot_count, 0);
    EXPECT_FALSE(bot->seen_this_round());
    rec.opponent = sim::Vec3{0, 0, -95};  // beyond 90 m
    for (int i = 0; i < 100; ++i) ASSERT_EQ(step().shot_count, 0);
    EXPECT_FALSE(bot->seen_this_round());
}

TEST_F(BotOnRecording, AnActiveSmokeBlocksSight) {
    BotProfile profile = plain_profile();
    profile.smokes.enabled[0] = 1;
    profile.smokes.agents[0] = {2.0, 0.0, 100.0, 0.0, 0.0};
    make(profile);
    // In millimetres, halfway along the 10 m line of sight to the opponent.
    rec.smokes.push_back(net::SmokeView{0, 0, 1'500, -5'000, 0});
    for (int i = 0; i < 100; ++i) ASSERT_EQ(step().shot_count, 0);
    EXPECT_FALSE(bot->seen_this_round());
    // The same smoke from a disabled agent blocks nothing.
    make(plain_profile());
    // rec kept the smoke from before, so the stream now shows it twice, and the shot comes only if
    // neither blocks.
    rec.smokes.push_back(net::SmokeView{0, 0, 1'500, -5'000, 0});
    EXPECT_TRUE(next_shot_tick());
}

// The bot keeps its sight lines under the map's address. A map made where a
// freed one stood, with nothing else changed, is asked afresh after the bot
// saw a phase outside the fight or a new map generation.
TEST_F(BotOnRecording, AMapWhereAFreedOneStoodIsAskedAfresh) {
    // The wall crosses the line to the opponent 5 m ahead, while the other box stands far off that
    // line. The answer for the same two points thus changes from blocked to clear.
    const std::vector<MapBox> wall = {{{-5, 0, -5.2}, {5, 4, -4.8}, 7}};
    const std::vector<MapBox> aside = {{{20, 0, 20}, {21, 1, 21}, 7}};
    std::optional<net::MovementMap> map;
    for (const bool by_phase : {true, false}) {
        make(plain_profile());
        map.reset();
        map.emplace(load_box_map(wall));
        const sim::ProjectileBvh* const at = &map->projectile_bvh;
        for (int i = 0; i < 100; ++i) ASSERT_EQ(step(at).shot_count, 0);
        EXPECT_FALSE(bot->seen_this_round());

        map.reset();
        map.emplace(load_box_map(aside));
        // The optional builds its value in its own storage, so the new map gets the old address.
        // The test would prove nothing if the address differed.
        ASSERT_EQ(&map->projectile_bvh, at);
        if (by_phase) {
            rec.phase = DuelPhase::Loading;
            step(at);
            rec.phase = DuelPhase::Fight;
        } else {
            ++rec.map_generation;
        }
        // Both players stand where they stood, so a blocked line kept from the first map would
        // hold back every shot.
        EXPECT_TRUE(next_shot_tick(400, at)) << by_phase;
    }
}

TEST_F(BotOnRecording, AFirstShotMayCrouchAndABurstMayStrafe) {
    BotProfile profile = plain_profile();
    profile.crouch_chance = 1;
    profile.crouch_hold_seconds = {0.5, 0};
    profile.strafe_chance = 1;
    profile.strafe_seconds = {0.2, 0};
    // 128 ticks, longer than the 70 watched below. With the plain 64 a second shot would come just
    // as the crouch ends and could start it again.
    profile.burst_recovery_seconds = 1.0;
    make(profile);
    const std::optional<std::uint64_t> shot = next_shot_tick();
    ASSERT_TRUE(shot);
    // The shot's frame already crouches: the hold runs 64 ticks.
    std::vector<std::uint32_t> crouched;
    std::vector<std::int8_t> strafe;
    for (int i = 0; i < 70; ++i) {
        const InputFrame frame = step();
        crouched.push_back(frame.input.buttons & sim::kButtonCrouch);
        strafe.push_back(frame.input.move_y);
    }
    EXPECT_NE(crouched[62], 0u);  // tick shot + 63
    EXPECT_EQ(crouched[63], 0u);  // tick shot + 64
    // With a direction of 0 the expected side would be 0 too, and the checks on it would pass
    // without any strafe.
    ASSERT_NE(bot->strafe_direction(), 0);
    const std::int8_t side = static_cast<std::int8_t>(127 * bot->strafe_direction());
    EXPECT_EQ(strafe[0], side);    // strafing for 26 ticks
    // Entry 0 is the tick after the shot. The 0.2 s strafe rounds up to 26 ticks, shot to shot +
    // 25, so entry 24 is its last and entry 25 the first without it.
    EXPECT_EQ(strafe[24], side);
    EXPECT_EQ(strafe[25], 0);      // the strafe is over and the bot is not moving
    // Moving while the direction is set: a counter-strafe.
    rec.own_velocity = {0, 0, 2};
    // The direction outlives the strafe itself, and motion along any axis, here z, is enough for
    // the bot to press the other way.
    step();
    EXPECT_EQ(step().input.move_y, static_cast<std::int8_t>(-side));
}

TEST_F(BotOnRecording, AfterAKillTheSurvivorWalksForwardAndTheDeadStandStill) {
    rec.phase = DuelPhase::Death;
    EXPECT_EQ(step().input.move_x, 127);
    rec.phase = DuelPhase::Result;
    // In the result phase the reason of the last round decides: after an elimination the bot walks
    // on, after a timeout it stands.
    rec.last_reason = net::DuelEndReason::Elimination;
    step();
    EXPECT_EQ(step().input.move_x, 127);
    rec.last_reason = net::DuelEndReason::Timeout;
    step();
    EXPECT_EQ(step().input.move_x, 0);
    rec.phase = DuelPhase::Death;
    rec.own_health = 0;
    step();
    const InputFrame dead = step();
    EXPECT_EQ(dead.input.move_x, 0);
    EXPECT_EQ(dead.input.buttons, 0u);
}

TEST_F(BotOnRecording, PitchOutputStaysWithinAQuarterTurnUnderWildJitter) {
    BotProfile profile = plain_profile();
    profile.tracking_error_degrees = 90;
    profile.first_shot_accuracy = 0;
    profile.shot_interval_seconds = 0;
    make(profile, 3);
    rec.opponent = sim::Vec3{0, 1.2, -1};  // above, at the edge of the view cone: steep pitch
    int shots = 0;
    for (int i = 0; i < 400; ++i) {
        const InputFrame frame = step();
        shots += frame.shot_count;
        // 16384 units are a quarter of 65536, so 90 degrees. The 16 bit field could hold twice
        // that, so the limit has to come from the bot.
        ASSERT_LE(frame.input.pitch, 16384);
        ASSERT_GE(frame.input.pitch, -16384);
    }
    // Makes sure the bot really aimed and fired; an idle bot would pass the limits above without
    // testing them.
    EXPECT_GT(shots, 0);
}

TEST_F(BotOnRecording, ANewRoundResetsTheBotWhateverThePhase) {
    // Brings the bot to a state with a target, a sighting, a started fight and a planned next
    // shot, so that each check below has something to find cleared.
    ASSERT_TRUE(next_shot_tick());
    rec.round = 2;
    rec.phase = DuelPhase::Freeze;
    rec.own_yaw = 2.0;
    step();
    step();
    EXPECT_EQ(bot->round(), 2u);
    EXPECT_FALSE(bot->acquired());
    EXPECT_FALSE(bot->seen_this_round());
    EXPECT_FALSE(bot->fight_started());
    EXPECT_EQ(bot->shots_in_burst(), 0);
    EXPECT_EQ(bot->next_shot(), 0u);
    EXPECT_DOUBLE_EQ(bot->yaw(), 2.0);
}

TEST_F(BotOnRecording, TheSameSeedAndStreamGiveTheSameFrames) {
    BotProfile profile = plain_profile();
    // Spreads and chances are all in play here, so one draw more or less in either run would shift
    // what follows it.
    profile.reaction_seconds = {0.3, 0.1};
    profile.tracking_error_degrees = 2;
    profile.overshoot_chance = 0.5;
    profile.overshoot_degrees = {3, 2};
    profile.first_shot_accuracy = 0.5;
    profile.crouch_chance = 0.5;
    profile.strafe_chance = 0.5;
    profile.spray_control_shots = 3;
    std::vector<std::vector<std::uint64_t>> runs;
    for (int run = 0; run < 2; ++run) {
        make(profile, 1234);
        // The first run leaves the opponent at its last place, so the recording must start afresh
        // for the second to see the same stream.
        rec = Recording{};
        std::vector<std::uint64_t> frames;
        for (int i = 0; i < 300; ++i) {
            // The opponent is gone for 20 ticks and returns elsewhere, which makes both runs go
            // through a second reaction with new draws.
            if (i == 150) rec.opponent.reset();
            if (i == 170) rec.opponent = sim::Vec3{1, 0, -8};
            const InputFrame f = step();
            // Yaw, buttons, sideways move and shot count each get bits of their own. The move goes
            // through an unsigned byte first, as a negative value would otherwise spread its sign
            // over the fields above.
            frames.push_back((std::uint64_t{f.input.yaw} << 32) | (std::uint64_t{f.input.buttons & 0xFF} << 24) |
                             (std::uint64_t{static_cast<std::uint8_t>(f.input.move_y)} << 8) | f.shot_count);
        }
        runs.push_back(std::move(frames));
    }
    EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
}  // namespace qz::test
