/*
 * Loads bot profiles by rank name and checks the values, defaults and error texts that come back.
 * Some tests read the repository's sample data as it stands. The fixture tests instead hold the
 * rank and rules documents as JSON in memory, edit them, write them to a temporary tree and load
 * from there, so an edit counts once it has been written. Errors are compared as whole strings,
 * including those raised by the JSON library, so rewording a message or changing the order of
 * checks fails a test.
 */
#include "net/bot/bot_profile.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_file.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::net {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fixture copies documents from here into its temporary folder before editing them, so the
// sample data stays as it was.
const fs::path kData = fs::path(QZ_SOURCE_DIR) / "data";

// Matching is by exact spelling: a different case, a space at either end, an empty name or an
// unknown word is refused, with no trimming or folding.
TEST(BotRankTest, ExactNamesOnly) {
    for (const std::string_view rank : kBotRanks) EXPECT_TRUE(is_bot_rank(rank)) << rank;
    for (const char* name : {"Skilled", "skilled ", " skilled", "", "master", "LEGEND"}) {
        EXPECT_FALSE(is_bot_rank(name)) << name;
    }
}

// The doubles are compared exactly. That works because a decimal such as 0.2 parses to the same
// double in the JSON file and in the C++ literal, provided the loader stores it unscaled.
TEST(BotProfileTest, SampleRanksLoadWithTheSharedBlocks) {
    const BotProfile legend = load_bot_profile("legend", kData / "duels" / "bot-ranks.json");
    EXPECT_EQ(legend.reaction_seconds.mean, 0.2);
    EXPECT_EQ(legend.reaction_seconds.spread, 0.04);
    EXPECT_EQ(legend.spray_control_shots, 6);
    EXPECT_EQ(legend.strafe_chance, 0.7);
    EXPECT_EQ(legend.crouch_hold_seconds.mean, 0.4);
    EXPECT_EQ(legend.head_below_eye_m, 0.05);
    EXPECT_EQ(legend.burst_recovery_seconds, 0.35);
    EXPECT_EQ(legend.smokes.enabled, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
    const BotProfile rookie = load_bot_profile("rookie", kData / "duels" / "bot-ranks.json");
    EXPECT_EQ(rookie.strafe_chance, 0);  // not listed
    EXPECT_EQ(rookie.strafe_seconds.mean, 0.2);
    EXPECT_EQ(rookie.crouch_hold_seconds.spread, 0.2);
}

// Compares neighbours in kBotRanks, so the order of that array is part of the contract: weakest
// first. A strict comparison means the value must improve at each step, while LE and GE let two
// neighbouring ranks share one, as with the reaction spread or the spray length.
TEST(BotProfileTest, TheRanksAreADifficultyLadder) {
    std::vector<BotProfile> ladder;
    for (const std::string_view rank : kBotRanks) ladder.push_back(load_bot_profile(rank, kData / "duels" / "bot-ranks.json"));
    for (std::size_t i = 1; i < ladder.size(); ++i) {
        const BotProfile& weaker = ladder[i - 1];
        const BotProfile& stronger = ladder[i];
        SCOPED_TRACE(kBotRanks[i]);
        EXPECT_LT(stronger.reaction_seconds.mean, weaker.reaction_seconds.mean);
        EXPECT_LE(stronger.reaction_seconds.spread, weaker.reaction_seconds.spread);
        EXPECT_LT(stronger.counter_strafe_seconds.mean, weaker.counter_strafe_seconds.mean);
        EXPECT_LT(stronger.flick_base_seconds, weaker.flick_base_seconds);
        EXPECT_LT(stronger.flick_seconds_per_radian, weaker.flick_seconds_per_radian);
        EXPECT_LE(stronger.overshoot_chance, weaker.overshoot_chance);
        EXPECT_LT(stronger.overshoot_degrees.mean, weaker.overshoot_degrees.mean);
        EXPECT_LT(stronger.tracking_error_degrees, weaker.tracking_error_degrees);
        EXPECT_LT(stronger.pre_aim_error_degrees, weaker.pre_aim_error_degrees);
        EXPECT_GT(stronger.first_shot_accuracy, weaker.first_shot_accuracy);
        EXPECT_GE(stronger.spray_control_shots, weaker.spray_control_shots);
    }
}

// A rank file and its rules in a temporary tree: base/duels/ranks.json and
// base/rulesets/{duels,smokes}.json.
class BotFilesTest : public ::testing::Test {
public:  // the case tables edit the documents through a reference
    // Reads both documents afresh, which also discards earlier edits; the table of bad files calls
    // this again between cases for that reason.
    void SetUp() override {
        ranks_ = read_json_file(kData / "duels" / "bot-ranks.json");
        duels_ = read_json_file(kData / "rulesets" / "duels.json");
        write();
    }
    // Puts the in-memory documents on disk. Tests that call load_bot_profile themselves after an
    // edit must call this first, or they load the previous text.
    void write() {
        dir_.write("base/duels/ranks.json", ranks_.dump());
        dir_.write("base/rulesets/duels.json", duels_.dump());
    }
    // Writes pending edits, then returns the text of the error thrown by the load, or "(no error)"
    // when it succeeds. The tables use that string for values that must be accepted.
    std::string load_error(const char* rank = "skilled") {
        write();
        return test::error_of([&] { load_bot_profile(rank, dir_.path() / "base" / "duels" / "ranks.json"); });
    }
    // A reference into ranks_, so changes through it edit the document itself. Operator[] inserts
    // a missing key as null, so calling this after removing the rank would put an empty entry
    // back.
    json& skilled() { return ranks_["ranks"]["skilled"]; }

    test::TempDir dir_;
    json ranks_;
    json duels_;
};

// With no smokes.json in the tree the load still succeeds and the four enabled flags stay 0.
TEST_F(BotFilesTest, RulesLieTwoFoldersAboveTheRankFileAndSmokesAreOptional) {
    const BotProfile profile = load_bot_profile("skilled", dir_.path() / "base" / "duels" / "ranks.json");
    EXPECT_EQ(profile.smokes.enabled, (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(profile.tracking_error_degrees, 2.4);

    dir_.write("base/rulesets/smokes.json", R"({"agents": {"thistle": {"radius": 3, "expand": 0, "duration": 9,
        "contract": 0, "telegraph": 0}}})");
    // Listing this one agent sets the flag at index 1.
    EXPECT_EQ(load_bot_profile("skilled", dir_.path() / "base" / "duels" / "ranks.json").smokes.enabled[1], 1);

    // Elsewhere the same layout works; without it the rules file is missing.
    dir_.write("other/place/ranks.json", ranks_.dump());
    // Two folders above other/place/ranks.json is other/, which has no rulesets yet. The complete
    // tree under base/ is not used as a fallback.
    EXPECT_THROW(load_bot_profile("skilled", dir_.path() / "other" / "place" / "ranks.json"),
                 fs::filesystem_error);
    dir_.write("other/rulesets/duels.json", duels_.dump());
    EXPECT_NO_THROW(load_bot_profile("skilled", dir_.path() / "other" / "place" / "ranks.json"));
}

// Two checks apply in order. The range 0 to 100 comes first, so -1 and 101 give the general
// setting error. Then the value must be whole and at least 1, so 0, 0.5 and 2.5 pass the range but
// fail as a spray length. A float such as 7.0 counts as whole.
TEST_F(BotFilesTest, SprayLengthIsAWholeNumberOfShots) {
    struct Case {
        json value;
        std::string error;
    };
    const Case cases[] = {
        {0, "Invalid spray length"},
        {0.5, "Invalid spray length"},
        {2.5, "Invalid spray length"},
        {101, "Invalid bot rank setting: sprayControlShots"},
        {-1, "Invalid bot rank setting: sprayControlShots"},
        {1, "(no error)"},
        {100, "(no error)"},
        {7.0, "(no error)"},
    };
    for (const Case& c : cases) {
        skilled()["sprayControlShots"] = c.value;
        EXPECT_EQ(load_error(), c.error) << c.value.dump();
    }
    // The table looks at errors alone, so the upper limit is loaded once more to see that 100
    // arrives unchanged.
    skilled()["sprayControlShots"] = 100;
    write();
    EXPECT_EQ(load_bot_profile("skilled", dir_.path() / "base" / "duels" / "ranks.json").spray_control_shots, 100);
}

// With the keys gone, the strafe chance falls to 0 and the two pairs take fixed defaults instead
// of failing the load.
TEST_F(BotFilesTest, OptionalRankKeysHaveDefaults) {
    skilled().erase("strafeChance");
    skilled().erase("strafeSeconds");
    skilled().erase("crouchHoldSeconds");
    write();
    const BotProfile p = load_bot_profile("skilled", dir_.path() / "base" / "duels" / "ranks.json");
    EXPECT_EQ(p.strafe_chance, 0);
    EXPECT_EQ(p.strafe_seconds.mean, 0.2);
    EXPECT_EQ(p.strafe_seconds.spread, 0.06);
    EXPECT_EQ(p.crouch_hold_seconds.mean, 0.5);
    EXPECT_EQ(p.crouch_hold_seconds.spread, 0.2);
}

// Limits are inclusive: a spread of 60 loads and 60.5 does not. A range error names the innermost
// key, so a bad reaction spread reports "spread" and not "reactionSeconds". Missing keys and wrong
// types surface with the JSON library's own text.
TEST_F(BotFilesTest, RefusesBadFilesWithTheirTexts) {
    struct Case {
        const char* what;
        std::function<void(BotFilesTest&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"negative reaction spread", [](BotFilesTest& t) { t.skilled()["reactionSeconds"]["spread"] = -0.01; },
         "Invalid bot rank setting: spread"},
        {"reaction spread 60", [](BotFilesTest& t) { t.skilled()["reactionSeconds"]["spread"] = 60; }, "(no error)"},
        {"reaction spread 60.5", [](BotFilesTest& t) { t.skilled()["reactionSeconds"]["spread"] = 60.5; },
         "Invalid bot rank setting: spread"},
        {"strafe mean 61", [](BotFilesTest& t) { t.skilled()["strafeSeconds"] = {{"mean", 61}, {"spread", 0}}; },
         "Invalid bot rank setting: mean"},
        {"text for a number", [](BotFilesTest& t) { t.skilled()["trackingErrorDegrees"] = "2"; },
         "[json.exception.type_error.302] type must be number, but is string"},
        {"tracking error 91", [](BotFilesTest& t) { t.skilled()["trackingErrorDegrees"] = 91; },
         "Invalid bot rank setting: trackingErrorDegrees"},
        {"overshoot chance 1.01", [](BotFilesTest& t) { t.skilled()["flick"]["overshootChance"] = 1.01; },
         "Invalid bot rank setting: overshootChance"},
        {"no reaction pair", [](BotFilesTest& t) { t.skilled().erase("reactionSeconds"); },
         "[json.exception.out_of_range.403] key 'reactionSeconds' not found"},
        {"no flick", [](BotFilesTest& t) { t.skilled().erase("flick"); },
         "[json.exception.out_of_range.403] key 'flick' not found"},
        {"rank missing from the file", [](BotFilesTest& t) { t.ranks_["ranks"].erase("skilled"); },
         "[json.exception.out_of_range.403] key 'skilled' not found"},
        {"no ranks", [](BotFilesTest& t) { t.ranks_ = json::object(); },
         "[json.exception.out_of_range.403] key 'ranks' not found"},
        {"no bot block", [](BotFilesTest& t) { t.duels_.erase("bot"); },
         "[json.exception.out_of_range.403] key 'bot' not found"},
        {"rules not an object", [](BotFilesTest& t) { t.duels_ = json::array(); },
         "[json.exception.type_error.304] cannot use at() with array"},
        {"bot key missing", [](BotFilesTest& t) { t.duels_["bot"].erase("shotIntervalSeconds"); },
         "[json.exception.out_of_range.403] key 'shotIntervalSeconds' not found"},
        {"head below eye 1.5", [](BotFilesTest& t) { t.duels_["bot"]["headBelowEyeMeters"] = 1.5; },
         "Invalid bot rank setting: headBelowEyeMeters"},
        {"jiggle fraction 2", [](BotFilesTest& t) { t.duels_["bot"]["jiggleBackFraction"] = 2; },
         "Invalid bot rank setting: jiggleBackFraction"},
    };
    for (const Case& c : cases) {
        // Restores both documents, since an edit left from the previous case could raise its error
        // first and hide the one under test.
        SetUp();
        c.change(*this);
        EXPECT_EQ(load_error(), c.error) << c.what;
    }
}

// With the folder deleted, a misspelt rank still gets the rank error, while a valid one gets as
// far as the missing file. This fixes the order of the two checks.
TEST_F(BotFilesTest, RankIsCheckedBeforeAnyFile) {
    fs::remove_all(dir_.path() / "base");
    EXPECT_EQ(test::error_of([&] { load_bot_profile("Skilled", dir_.path() / "base" / "duels" / "ranks.json"); }),
              "Unknown duel bot rank");
    EXPECT_THROW(load_bot_profile("skilled", dir_.path() / "base" / "duels" / "ranks.json"), fs::filesystem_error);
}

// The last argument of read_bot_setting is an inclusive maximum, so 1 passes with a limit of 1,
// and integers are taken as numbers. The two readers differ on absent data: read_bot_setting
// throws when given an array, but read_bot_spread with a fallback returns that fallback for an
// array or a missing key, and reads the pair when the key is there.
TEST(ReadBotSettingTest, LookupErrorsAreTheLibrarys) {
    EXPECT_EQ(test::error_of([] { read_bot_setting(json::array(), "x", 1); }),
              "[json.exception.type_error.304] cannot use at() with array");
    EXPECT_EQ(read_bot_setting({{"x", 0}}, "x", 1), 0);
    EXPECT_EQ(read_bot_setting({{"x", 1u}}, "x", 1), 1);
    const BotSpread fallback{0.5, 0.2};
    EXPECT_EQ(read_bot_spread(json::array(), "x", fallback).mean, 0.5);
    EXPECT_EQ(read_bot_spread({{"y", 1}}, "x", fallback).spread, 0.2);
    EXPECT_EQ(read_bot_spread({{"x", {{"mean", 3}, {"spread", 1}}}}, "x", fallback).mean, 3);
}

}  // namespace
}  // namespace qz::net
