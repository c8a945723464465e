/*
 * Checks make_solo_bot against the sample rank file in the source tree. Each rank in
 * net::kBotRanks must load, two bots of one rank must draw different random values, and a failed
 * load must give a null pointer plus one line in the caller's error stream.
 */
#include "server/solo_bot.h"

#include <gtest/gtest.h>

#include <sstream>

#include "net/bot/duel_bot.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

const std::filesystem::path kSampleRanks = std::filesystem::path(QZ_SOURCE_DIR) / "data/duels/bot-ranks.json";

TEST(MakeSoloBot, BuildsTheRanksBotFromTheSampleFiles) {
    std::ostringstream errors;
    for (const std::string_view rank : net::kBotRanks) {
        const std::unique_ptr<net::DuelBot> bot = make_solo_bot(rank, kSampleRanks, errors);
        ASSERT_NE(bot, nullptr) << rank;
    }
    const auto veteran = make_solo_bot("veteran", kSampleRanks, errors);
    const auto legend = make_solo_bot("legend", kSampleRanks, errors);
    // Differing reaction times show that the rank picks the profile, so the ranks do not all share
    // one.
    EXPECT_GT(veteran->profile().reaction_seconds.mean, legend->profile().reaction_seconds.mean);
    EXPECT_EQ(errors.str(), "");
}

TEST(MakeSoloBot, EachBotDrawsItsOwnSeed) {
    std::ostringstream errors;
    const auto a = make_solo_bot("adept", kSampleRanks, errors);
    // Same rank and same file as the first bot, so only the seed can make the draws differ.
    const auto b = make_solo_bot("adept", kSampleRanks, errors);
    // Two bots seeded alike would draw the same first values; 2^-64 odds.
    EXPECT_NE(std::make_pair(a->uniform(), a->uniform()), std::make_pair(b->uniform(), b->uniform()));
}

TEST(MakeSoloBot, AProfileThatCannotBeLoadedGivesNoBotAndOneLine) {
    std::ostringstream errors;
    EXPECT_EQ(make_solo_bot("grandmaster", kSampleRanks, errors), nullptr);
    EXPECT_EQ(errors.str(), "Solo bot load failed: Unknown duel bot rank\n");

    test::TempDir folder;
    // Here the file is absent, while "grandmaster" fails on the rank name with a readable file.
    const std::filesystem::path missing = folder.path() / "duels" / "bot-ranks.json";
    std::ostringstream more;
    EXPECT_EQ(make_solo_bot("adept", missing, more), nullptr);
    EXPECT_TRUE(more.str().starts_with("Solo bot load failed: ")) << more.str();
    EXPECT_EQ(more.str().back(), '\n');
}

}  // namespace
}  // namespace qz::server
