/*
 * Checks the duel records: the JSON a result is written as, the values a fresh state starts with,
 * the independence of copied and moved states, and the texts for the enumerations. The JSON tests
 * compare a default result as one string and a filled one mostly field by field, which pins key
 * names, number ranges and seat order. The name test runs one table of small integers through
 * three enumerations.
 */
#include "net/duel_records.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::net {
namespace {

TEST(DuelResultJson, DefaultResultWritesMissingReactionsAsUnsigned32BitMinusOne) {
    // Comparing the whole text works because the JSON library keeps object keys sorted, so the
    // order does not depend on the order of assignment. A missing reaction, -1, appears as 2^32 -
    // 1 = 4294967295.
    EXPECT_EQ(duel_result_json(DuelResult{}).dump(),
              "{\"damage\":[0,0],\"duration\":0,\"map\":\"\",\"mapGeneration\":0,"
              "\"reaction\":[4294967295,4294967295],\"reason\":0,\"round\":0,\"scene\":\"\",\"setup\":0,"
              "\"shots\":[{\"counterStrafe\":false,\"fired\":false,\"hit\":false,\"zoneHits\":[0,0,0]},"
              "{\"counterStrafe\":false,\"fired\":false,\"hit\":false,\"zoneHits\":[0,0,0]}],"
              "\"winner\":0}");
}

TEST(DuelResultJson, FilledResultKeepsSeatOrderAndFullRanges) {
    DuelResult result;
    // Above 2,147,483,647, so a signed 32-bit step on the way would change it.
    result.round = 4'000'000'000u;
    result.setup = 65'535;
    result.winner = 2;
    result.damage = {65'535, 1};
    result.reaction = {17, -2};
    result.duration = 300;
    result.reason = DuelEndReason::Abandoned;
    result.scene = "a\"b";
    result.shots[0] = ShotStats{true, false, true, {1, 2, 3}};
    result.shots[1].hit = true;
    result.map = "atrium";
    result.mapGeneration = 3;
    const nlohmann::json json = duel_result_json(result);
    EXPECT_EQ(json["round"], 4'000'000'000u);
    EXPECT_EQ(json["setup"], 65'535);
    EXPECT_EQ(json["winner"], 2);
    EXPECT_EQ(json["damage"], nlohmann::json::array({65'535, 1}));
    EXPECT_EQ(json["reaction"], nlohmann::json::array({17, 4'294'967'294u}));
    EXPECT_EQ(json["reason"], 3);
    EXPECT_EQ(json["scene"], "a\"b");
    EXPECT_EQ(json["map"], "atrium");
    EXPECT_EQ(json["mapGeneration"], 3);
    EXPECT_EQ(json["shots"][0].dump(),
              "{\"counterStrafe\":true,\"fired\":true,\"hit\":false,\"zoneHits\":[1,2,3]}");
    EXPECT_EQ(json["shots"][1]["hit"], true);
    // The equality above would also hold for a signed 64-bit number, so the kind of number is
    // checked on its own.
    EXPECT_TRUE(json["reaction"][1].is_number_unsigned());
}

TEST(DuelState, DefaultsKillZoneToBodyAndEverythingElseToZero) {
    const DuelState state;
    EXPECT_EQ(state.phase, DuelPhase::Waiting);
    EXPECT_EQ(state.kill_zone[0], 1);
    EXPECT_EQ(state.kill_zone[1], 1);
    EXPECT_EQ(state.kill_damage[0], 0);
    EXPECT_EQ(state.kill_bearing[1], 0);
    EXPECT_EQ(state.last_result.reaction[0], -1);
    EXPECT_EQ(state.last_result.reaction[1], -1);
    EXPECT_TRUE(state.smokes.empty());
    EXPECT_TRUE(state.map.empty());
}

TEST(DuelState, CopiesAreIndependentAndMovesEmptyTheSource) {
    DuelState source;
    // Forty characters exceed the small-string buffer of the common standard libraries, so the
    // text lives on the heap, where a shared buffer would show once the copy is edited.
    source.map = std::string(40, 'm');
    source.next_map = "a-very-long-map-name-beyond-small-strings";
    source.smokes = {SmokeView{0, 1, 2, 3, 4}, SmokeView{1, 5, 6, 7, 8}, SmokeView{3, -1, -2, -3, 9}};
    DuelState copy = source;
    EXPECT_EQ(copy, source);
    copy.smokes[0].x = 99;
    copy.smokes.pop_back();
    copy.map[0] = 'x';
    EXPECT_EQ(source.smokes.size(), 3u);
    EXPECT_EQ(source.smokes[0].x, 1);
    EXPECT_EQ(source.map, std::string(40, 'm'));

    // The standard leaves a moved-from string valid but with unspecified content, so the empty
    // source checked below has to come from the record itself.
    DuelState moved = std::move(source);
    EXPECT_EQ(moved.smokes.size(), 3u);
    EXPECT_TRUE(source.smokes.empty());  // NOLINT(bugprone-use-after-move): the record promises this
    EXPECT_TRUE(source.map.empty());     // NOLINT(bugprone-use-after-move)
}

struct NameCase {
    std::uint8_t value;
    const char* phase;
    const char* reason;
    const char* flag;
};

class DuelNamesTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DuelNamesTest, EnumerationTexts) {
    const NameCase c = GetParam();
    EXPECT_EQ(duel_phase_name(static_cast<DuelPhase>(c.value)), c.phase);
    EXPECT_EQ(duel_end_reason_name(static_cast<DuelEndReason>(c.value)), c.reason);
    EXPECT_EQ(duel_flag_reason_name(static_cast<DuelFlagReason>(c.value)), c.flag);
}

// End reasons and flag reasons stop at 3 and phases at 7, so value 8 is the first that must give
// unknown for all three.
INSTANTIATE_TEST_SUITE_P(
    Values, DuelNamesTest,
    ::testing::Values(NameCase{0, "waiting", "timeout", "stuckSpawn"},
                      NameCase{1, "loading", "elimination", "seenAtSpawn"},
                      NameCase{2, "freeze", "skipped", "unfairAngle"},
                      NameCase{3, "fight", "abandoned", "other"},
                      NameCase{4, "death", "unknown", "unknown"}, NameCase{5, "result", "unknown", "unknown"},
                      NameCase{6, "paused", "unknown", "unknown"},
                      NameCase{7, "complete", "unknown", "unknown"},
                      NameCase{8, "unknown", "unknown", "unknown"}));

}  // namespace
}  // namespace qz::net
