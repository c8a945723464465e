// Whole duels against the room's bot on the sample map: over real UDP for
// every rank, with the bot's reactions, flicks and first shots inside what
// its rank allows; higher ranks winning more over a fixed seed set; and the
// same seeds playing the same duel.
#include "tests/net/bot/bot_duel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <string>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"

namespace qz::test {
namespace {

using net::bot_ticks;

net::BotProfile profile_of(const std::string& rank) {
    return net::load_bot_profile(rank,
                                 std::filesystem::path(QZ_SOURCE_DIR) / "data" / "duels" / "bot-ranks.json");
}

class EveryRank : public ::testing::TestWithParam<std::string> {};

// The room comes from a lobby create request with the rank, the player
// plays from a real socket, and the duel runs to its complete phase.
TEST_P(EveryRank, PlaysAWholeDuelOverUdpWithinItsTimings) {
    BotDuelSetup setup;
    setup.bot_rank = GetParam();
    setup.rounds = 3;
    setup.transport = DuelTransport::Udp;
    setup.via_lobby = true;
    const BotDuelOutcome outcome = play_bot_duel(setup);

    ASSERT_TRUE(outcome.complete) << "after " << outcome.ticks << " ticks";
    ASSERT_EQ(outcome.results.size(), 3u);
    for (std::size_t i = 0; i < outcome.results.size(); ++i) EXPECT_EQ(outcome.results[i].round, i + 1);
    const std::uint32_t decided = outcome.tallies[1].wins + outcome.tallies[1].losses + outcome.tallies[1].draws;
    EXPECT_EQ(decided, 3u);
    EXPECT_EQ(outcome.tallies[0].wins, outcome.tallies[1].losses);
    // Both clients kept their inputs ahead of the room and acknowledged
    // snapshots the room still held.
    EXPECT_EQ(outcome.player_late_inputs, 0u);
    EXPECT_EQ(outcome.bot_late_inputs, 0u);
    EXPECT_EQ(outcome.player_missing_acks, 0u);
    EXPECT_EQ(outcome.bot_missing_acks, 0u);

    // Every sighting keeps to the rank: the reaction drawn from its pair,
    // the flick no shorter than its base nor the counter-strafe, the first
    // shot not before the flick ends, and, fresh in a round (nothing left
    // of an earlier burst), no later than the moving-fire wait after it.
    const net::BotProfile p = profile_of(GetParam());
    const std::uint64_t reaction_min = bot_ticks(p.reaction_seconds.mean - p.reaction_seconds.spread);
    const std::uint64_t reaction_max = bot_ticks(p.reaction_seconds.mean + p.reaction_seconds.spread);
    const std::uint64_t counter_min = bot_ticks(p.counter_strafe_seconds.mean - p.counter_strafe_seconds.spread);
    const std::uint64_t counter_max = bot_ticks(p.counter_strafe_seconds.mean + p.counter_strafe_seconds.spread);
    // The largest aim change: half a turn in yaw and in pitch.
    const std::uint64_t flick_max =
        bot_ticks(std::hypot(std::numbers::pi, std::numbers::pi) * p.flick_seconds_per_radian + p.flick_base_seconds);
    ASSERT_FALSE(outcome.sightings.empty());
    int shots = 0;
    for (const BotSighting& s : outcome.sightings) {
        SCOPED_TRACE(testing::Message() << "round " << s.round << ", sighting at " << s.reaction_start);
        EXPECT_GE(s.reaction_ticks, reaction_min);
        EXPECT_LE(s.reaction_ticks, reaction_max);
        const std::uint64_t flick = s.flick_end - s.reaction_start;
        EXPECT_GE(flick, std::max(s.reaction_ticks + bot_ticks(p.flick_base_seconds), counter_min));
        EXPECT_LE(flick, std::max(s.reaction_ticks + flick_max, counter_max));
        if (s.first_shot == 0) continue;
        ++shots;
        EXPECT_GE(s.first_shot, s.flick_end);
        if (s.first_of_round) {
            EXPECT_LE(s.first_shot, s.flick_end + net::DuelBot::kMovingFireDelayTicks + 1);
        }
    }
    EXPECT_GT(shots, 0);
    // The room measured the same: no bot shot came sooner after sight than
    // the shortest reaction.
    for (const net::DuelResult& result : outcome.results) {
        if (result.reaction[1] >= 0) {
            EXPECT_GE(static_cast<std::uint64_t>(result.reaction[1]), reaction_min);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ranks, EveryRank,
                         ::testing::Values("rookie", "apprentice", "adept", "skilled", "veteran", "expert",
                                           "champion", "elite", "legend"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(BotDuelLadder, HigherRanksWinMoreOftenOverAFixedSeedSet) {
    std::map<std::string, net::SeatTally> tally;
    for (const std::string rank : {"rookie", "skilled", "legend"}) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            BotDuelSetup setup;
            setup.bot_rank = rank;
            setup.bot_seed = seed * 11;
            setup.player_seed = seed * 13;
            setup.room_seed = seed;
            setup.rounds = 5;
            const BotDuelOutcome outcome = play_bot_duel(setup);
            ASSERT_TRUE(outcome.complete) << rank << " seed " << seed;
            tally[rank].wins += outcome.tallies[1].wins;
            tally[rank].losses += outcome.tallies[1].losses;
            tally[rank].draws += outcome.tallies[1].draws;
        }
    }
    const auto wins = [&](const char* rank) { return tally[rank].wins; };
    EXPECT_GT(wins("legend"), wins("skilled"));
    EXPECT_GE(wins("skilled"), wins("rookie"));
    EXPECT_GT(wins("legend"), wins("rookie") + 3);
    // Against the same mid-ladder player the best rank wins more than it
    // loses, the weakest less.
    EXPECT_GT(tally["legend"].wins, tally["legend"].losses);
    EXPECT_LT(tally["rookie"].wins, tally["rookie"].losses);
}

TEST(BotDuelReplay, TheSameSeedsPlayTheSameDuel) {
    BotDuelSetup setup;
    setup.bot_rank = "expert";
    setup.rounds = 2;
    const BotDuelOutcome first = play_bot_duel(setup);
    const BotDuelOutcome second = play_bot_duel(setup);
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.ticks, second.ticks);
    EXPECT_EQ(first.results, second.results);
    ASSERT_EQ(first.sightings.size(), second.sightings.size());
    for (std::size_t i = 0; i < first.sightings.size(); ++i) {
        EXPECT_EQ(first.sightings[i].reaction_start, second.sightings[i].reaction_start);
        EXPECT_EQ(first.sightings[i].first_shot, second.sightings[i].first_shot);
    }
    // Over UDP, and in a room the lobby made, the duel is the same.
    setup.transport = DuelTransport::Udp;
    const BotDuelOutcome over_udp = play_bot_duel(setup);
    EXPECT_EQ(over_udp.results, first.results);
    setup.via_lobby = true;
    const BotDuelOutcome from_lobby = play_bot_duel(setup);
    EXPECT_EQ(from_lobby.results, first.results);
}

}  // namespace
}  // namespace qz::test
