/*
 * Checks the JSON line that sums up a finished duel, first as exact printed text and then as
 * values for a table of winner and reason pairs. The two helpers fix ids and hit counts, so the
 * table varies just the winner and the reason. Winner counts seats from 1, with 0 for a draw,
 * while the players array counts from 0.
 */
#include "server/arena_result.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qz::server {
namespace {

// Consecutive bytes make a swapped or cut id show up in the hex text: 0x10 gives 1011 up to 1e1f.
net::Bytes16 id_of(std::uint8_t first) {
    net::Bytes16 id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
    return id;
}

// Seat 0 has 2 + 3 + 1 = 6 hits, 2 of them headshots, and seat 1 has 4 hits with none, so
// exchanged seats change the totals.
net::DuelResult result_with(std::uint8_t winner, net::DuelEndReason reason) {
    net::DuelResult result;
    result.winner = winner;
    result.reason = reason;
    result.shots[0].zoneHits = {2, 3, 1};
    result.shots[1].zoneHits = {0, 4, 0};
    return result;
}

TEST(ArenaResult, TheLineIsSortedCompactJsonOfBothSeats) {
    std::ostringstream out;
    print_arena_result(id_of(0xa0), id_of(0x10), id_of(0x20), result_with(1, net::DuelEndReason::Elimination), out);
    EXPECT_EQ(out.str(),
              "Quorel result {\"completed\":true,\"players\":["
              "{\"deaths\":0,\"draws\":0,\"headshots\":2,\"hits\":6,\"kills\":1,\"losses\":0,"
              "\"session\":\"101112131415161718191a1b1c1d1e1f\",\"wins\":1},"
              "{\"deaths\":1,\"draws\":0,\"headshots\":0,\"hits\":4,\"kills\":0,\"losses\":1,"
              "\"session\":\"202122232425262728292a2b2c2d2e2f\",\"wins\":0}],"
              "\"practice\":false,\"sceneId\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\"}\n");
}

struct OutcomeCase {
    std::uint8_t winner;
    net::DuelEndReason reason;
    // seat 0, then seat 1: wins, losses, draws, kills, deaths
    std::array<std::array<int, 5>, 2> expected;
};

TEST(ArenaResult, OutcomesByWinnerAndReason) {
    // A kill and a death are expected only for Elimination with a winner; winner 0 is a draw for
    // both seats under Elimination too.
    const std::vector<OutcomeCase> cases = {
        {0, net::DuelEndReason::Timeout, {{{0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}}}},
        {0, net::DuelEndReason::Elimination, {{{0, 0, 1, 0, 0}, {0, 0, 1, 0, 0}}}},
        {1, net::DuelEndReason::Timeout, {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}}}},
        {2, net::DuelEndReason::Elimination, {{{0, 1, 0, 0, 1}, {1, 0, 0, 1, 0}}}},
        {2, net::DuelEndReason::Abandoned, {{{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}}}},
        {1, net::DuelEndReason::Skipped, {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}}}},
    };
    for (const OutcomeCase& c : cases) {
        // Without the cast a std::uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "winner " << int(c.winner) << " reason " << int(c.reason));
        const nlohmann::json line = arena_result_json(id_of(1), id_of(2), id_of(3), result_with(c.winner, c.reason));
        for (std::size_t seat = 0; seat < 2; ++seat) {
            const nlohmann::json& player = line["players"][seat];
            const std::array<int, 5>& e = c.expected[seat];
            EXPECT_EQ(player["wins"], e[0]);
            EXPECT_EQ(player["losses"], e[1]);
            EXPECT_EQ(player["draws"], e[2]);
            EXPECT_EQ(player["kills"], e[3]);
            EXPECT_EQ(player["deaths"], e[4]);
        }
    }
}

}  // namespace
}  // namespace qz::server
