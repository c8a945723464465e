/*
 * Covers smokes from their rules file to the line-of-sight test. Loading fills a fixed table with
 * one slot per agent and an enabled flag; scheduled smokes are then checked against that table at
 * a given tick to give the spheres that block at that moment, and a segment is tested against
 * those spheres. Times are seconds in the rules and ticks in the schedule, so the conversion
 * between them is tested too, including its limits.
 */
#include "net/duel/smokes.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::net {
namespace {

using nlohmann::json;

json agent(double radius, double expand, double duration, double contract = 1, double telegraph = 1) {
    return {{"radius", radius}, {"expand", expand}, {"duration", duration}, {"contract", contract},
            {"telegraph", telegraph}};
}

// Every call writes the same file name, so a test that loads several documents from one folder
// reads the latest one each time.
SmokeRules load(const test::TempDir& dir, const json& document) {
    return load_smoke_rules(dir.write("smokes.json", document.dump()));
}

TEST(SmokeRulesTest, MissingFileOrFolderDisablesEveryAgent) {
    test::TempDir dir;
    // The second path is the folder itself, which exists but cannot be read as a rules file. Both
    // cases give an all-zero table and no exception.
    for (const auto& path : {dir.path() / "smokes.json", dir.path()}) {
        const SmokeRules rules = load_smoke_rules(path);
        for (std::size_t i = 0; i < kSmokeAgentCount; ++i) {
            EXPECT_EQ(rules.enabled[i], 0);
            EXPECT_EQ(rules.agents[i].radius, 0);
        }
    }
}

TEST(SmokeRulesTest, ReadsNamedAgentsAndIgnoresOtherMembers) {
    test::TempDir dir;
    // "volt" holds a bare number where an agent's values would be an object. The load still
    // succeeds, so members with unknown names are skipped without reading their values.
    const SmokeRules rules = load(dir, {{"agents",
                                         {{"gale", agent(4.5, 0.5, 15, 0.25, 1)},
                                          {"thistle", agent(3, 0, 10)},
                                          {"Shade", agent(9, 9, 9)},
                                          {"volt", 7}}}});
    // The flags follow the fixed agent order and not the order in the file: "gale" is written
    // first but sets index 3, and "thistle" sets index 1.
    EXPECT_EQ(rules.enabled, (std::array<std::uint8_t, 4>{0, 1, 0, 1}));
    EXPECT_EQ(rules.agents[3].radius, 4.5);
    EXPECT_EQ(rules.agents[3].expand, 0.5);
    EXPECT_EQ(rules.agents[3].duration, 15);
    EXPECT_EQ(rules.agents[3].contract, 0.25);
    EXPECT_EQ(rules.agents[3].telegraph, 1);
    EXPECT_EQ(rules.agents[0].radius, 0);  // "Shade" is not "shade"
}

TEST(SmokeRulesTest, UnusableValuesDisableTheAgentSilently) {
    struct Case {
        const char* what;
        json values;
        bool enabled;
    };
    // Radius must lie strictly between 0 and 50 and duration strictly between 0 and 600, while an
    // expand time of exactly 0 or 600 is allowed. Expand 600 passes beside a duration of 10, so
    // the two are not compared with each other.
    const Case cases[] = {
        {"radius just below 50", agent(49.999, 0, 10), true},
        {"radius 50", agent(50, 0, 10), false},
        {"radius 0", agent(0, 0, 10), false},
        {"duration 0", agent(4, 0, 0), false},
        {"duration just below 600", agent(4, 0, 599.99), true},
        {"duration 600", agent(4, 0, 600), false},
        {"negative expand", agent(4, -0.01, 10), false},
        {"negative contract", agent(4, 0, 10, -1), false},
        {"negative telegraph", agent(4, 0, 10, 1, -1), false},
        {"expand 600", agent(4, 600, 10), true},
        {"expand beyond 600 seconds", agent(4, 600.5, 10), false},
        {"contract beyond 600 seconds", agent(4, 0, 10, 1e300), false},
        {"telegraph beyond 600 seconds", agent(4, 0, 10, 1, 601), false},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        const SmokeRules rules = load(dir, {{"agents", {{"sulfur", c.values}}}});
        EXPECT_EQ(rules.enabled[2], c.enabled ? 1 : 0) << c.what;
        if (!c.enabled) {
            // The refused duration, 10 in most rows, must not stay behind in the table: a disabled
            // agent reads as zero.
            EXPECT_EQ(rules.agents[2].duration, 0) << c.what;
        }
    }
}

TEST(SmokeRulesTest, FileErrorsAreTheJsonLibrarys) {
    test::TempDir dir;
    json missing_key = agent(4, 0, 10);
    missing_key.erase("telegraph");
    json wrong_type = agent(4, 0, 10);
    wrong_type["expand"] = "soon";
    // Unlike a number out of range, a missing key or a wrong type is not silent: the exception
    // reaches the caller.
    EXPECT_EQ(test::error_of([&] { load(dir, json::object()); }),
              "[json.exception.out_of_range.403] key 'agents' not found");
    EXPECT_EQ(test::error_of([&] { load(dir, {{"agents", {{"shade", missing_key}}}}); }),
              "[json.exception.out_of_range.403] key 'telegraph' not found");
    EXPECT_EQ(test::error_of([&] { load(dir, {{"agents", {{"shade", wrong_type}}}}); }),
              "[json.exception.type_error.302] type must be number, but is string");
    // An "agents" value that is not an object names no agent.
    EXPECT_EQ(load(dir, {{"agents", json::array({1})}}).enabled, (std::array<std::uint8_t, 4>{}));
    // The broken text is written directly, because dumping a JSON value can only give well-formed
    // output.
    dir.write("bad.json", "{\"agents\": ");
    EXPECT_THROW(load_smoke_rules(dir.path() / "bad.json"), json::parse_error);
}

TEST(SmokeAgentIndexTest, ExactNamesOnly) {
    EXPECT_EQ(smoke_agent_index("shade"), 0);
    EXPECT_EQ(smoke_agent_index("thistle"), 1);
    EXPECT_EQ(smoke_agent_index("sulfur"), 2);
    EXPECT_EQ(smoke_agent_index("gale"), 3);
    EXPECT_EQ(smoke_agent_index("Shade"), std::nullopt);
    EXPECT_EQ(smoke_agent_index("gale "), std::nullopt);
    EXPECT_EQ(smoke_agent_index(""), std::nullopt);
}

TEST(SecondsToTicksTest, RoundsHalvesAwayAndSaturates) {
    // There are 128 ticks in a second, so 1.5 s is 192 ticks. Half a tick rounds up to 1 and 0.49
    // of a tick down to 0. Negative times and NaN give 0, and values too large for the integer
    // type stop at its maximum, since casting them directly would be undefined behaviour.
    EXPECT_EQ(seconds_to_ticks(1.5), 192);
    EXPECT_EQ(seconds_to_ticks(0.5 / 128), 1);
    EXPECT_EQ(seconds_to_ticks(0.49 / 128), 0);
    EXPECT_EQ(seconds_to_ticks(-3), 0);
    EXPECT_EQ(seconds_to_ticks(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(seconds_to_ticks(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(seconds_to_ticks(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
}

class ActiveSmokesTest : public ::testing::Test {
protected:
    void SetUp() override {
        rules_.agents[0] = {5, 1.5, 15, 1, 1};
        rules_.enabled[0] = 1;
        // These values are usable in themselves, so a smoke of agent 1 can be skipped only because
        // its flag is 0.
        rules_.agents[1] = {3, 0, 10, 0, 0};  // left disabled
    }
    SmokeRules rules_;
};

TEST_F(ActiveSmokesTest, BlocksFromExpandUntilDuration) {
    // The fields are the agent index, the centre in metres and the start tick. The blocking span
    // includes its first tick, 1192, and excludes its end, 2920. The contract time of 1 s does not
    // shorten it: the full radius still blocks at 2919.
    const ScheduledSmoke smoke{0, 1, 2, 3, 1000};
    struct Case {
        std::uint64_t now;
        bool blocks;
    };
    // Started at 1000: expand 1.5 s ends at 1192, duration 15 s at 2920.
    for (const Case c : {Case{999, false}, Case{1000, false}, Case{1191, false}, Case{1192, true},
                         Case{2919, true}, Case{2920, false}}) {
        const std::vector<SmokeSphere> spheres = active_smokes({&smoke, 1}, rules_, c.now);
        ASSERT_EQ(spheres.size(), c.blocks ? 1u : 0u) << c.now;
        if (c.blocks) {
            EXPECT_EQ(spheres[0].centre, (sim::Vec3{1, 2, 3}));
            EXPECT_EQ(spheres[0].radius, 5);
        }
    }
}

TEST_F(ActiveSmokesTest, SkipsDisabledAndUnknownAgentsAndKeepsOrder) {
    // Agent 1 is disabled, and 4 is one past the last valid index, which must be checked before
    // the table is read. At tick 500 both smokes of agent 0 are between expand and duration.
    const ScheduledSmoke smokes[] = {{1, 0, 0, 0, 0}, {0, 7, 0, 0, 0}, {4, 0, 0, 0, 0}, {0, 8, 0, 0, 10}};
    const std::vector<SmokeSphere> spheres = active_smokes(smokes, rules_, 500);
    ASSERT_EQ(spheres.size(), 2u);
    EXPECT_EQ(spheres[0].centre.x, 7);
    EXPECT_EQ(spheres[1].centre.x, 8);
}

TEST_F(ActiveSmokesTest, StartNearTheTopOfTheRangeDoesNotWrap) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const ScheduledSmoke smoke{0, 0, 0, 0, top - 100};
    EXPECT_TRUE(active_smokes({&smoke, 1}, rules_, top).empty());  // still expanding
    // 1500 ticks have passed, between 192 and 1920, so this smoke blocks. Adding the duration to
    // the start tick would wrap round to 419 and make it look finished, so the elapsed time has to
    // be compared instead.
    const ScheduledSmoke late{0, 0, 0, 0, top - 1500};
    EXPECT_EQ(active_smokes({&late, 1}, rules_, top).size(), 1u);
}

TEST_F(ActiveSmokesTest, AppendReusesTheCallersList) {
    const ScheduledSmoke smoke{0, 0, 0, 0, 0};
    // The list already holds an unrelated sphere, which must stay in front: appending does not
    // clear what the caller passed in.
    std::vector<SmokeSphere> out{{{9, 9, 9}, 1}};
    append_active_smokes({&smoke, 1}, rules_, 200, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].radius, 1);
    EXPECT_EQ(out[1].radius, 5);
}

TEST_F(ActiveSmokesTest, FromStateConvertsMillimetres) {
    EXPECT_TRUE(active_smokes_from_state(nullptr, rules_, 5000).empty());
    DuelState state;
    EXPECT_TRUE(active_smokes_from_state(&state, rules_, 5000).empty());
    // Positions in the state are whole millimetres, so 1500 becomes 1.5 m and -250 becomes -0.25
    // m. Only the first smoke counts at tick 5000: the second belongs to a disabled agent, and the
    // third is 100 ticks old and still expanding.
    state.smokes = {{0, 1500, -250, 4000, 4000}, {1, 0, 0, 0, 4000}, {0, 1, 1, 1, 4900}};
    const std::vector<SmokeSphere> spheres = active_smokes_from_state(&state, rules_, 5000);
    ASSERT_EQ(spheres.size(), 1u);
    EXPECT_EQ(spheres[0].centre, (sim::Vec3{1.5, -0.25, 4.0}));
    EXPECT_EQ(spheres[0].radius, 5);
}

TEST(SmokeBlocksSegmentTest, NearestPointOfTheSegmentDecides) {
    const SmokeSphere sphere{{0, 0, 0}, 1};
    const std::span<const SmokeSphere> one{&sphere, 1};
    EXPECT_FALSE(smoke_blocks_segment({}, {-5, 0, 0}, {5, 0, 0}));
    EXPECT_TRUE(smoke_blocks_segment(one, {-5, 0, 0}, {5, 0, 0}));
    EXPECT_TRUE(smoke_blocks_segment(one, {-5, 1, 0}, {5, 1, 0}));         // touches the surface
    EXPECT_FALSE(smoke_blocks_segment(one, {-5, 1.0001, 0}, {5, 1.0001, 0}));
    // The nearest point is held to the segment's ends: here it is the end at x 2, one metre
    // outside the surface.
    EXPECT_FALSE(smoke_blocks_segment(one, {2, 0, 0}, {5, 0, 0}));         // the line would, the segment does not
    EXPECT_TRUE(smoke_blocks_segment(one, {0.5, 0.5, 0}, {0.5, 0.5, 0}));  // a point inside
    // Equal ends give a segment of length zero, which is treated as a single point at distance 2.
    EXPECT_FALSE(smoke_blocks_segment(one, {2, 0, 0}, {2, 0, 0}));
    const SmokeSphere two[] = {{{10, 0, 0}, 1}, {{0, 0, 0}, 1}};
    // The first sphere is 10 m away and misses, so the search has to go on to the second.
    EXPECT_TRUE(smoke_blocks_segment(two, {0, -3, 0}, {0, 3, 0}));
}

}  // namespace
}  // namespace qz::net
