/*
 * Checks how JSON duel setups become scenes, at three levels: parse_duel_scene reads one setup,
 * check_scene_file checks the document around the setups, and build_scene_list applies both kinds
 * of check to a whole file against a loaded map. The helpers start from one valid setup and change
 * a single part, so that an expected error text points at that part. The first two throw on a
 * problem, while build_scene_list throws only for the file and hands a bad setup to its reporter
 * before going on with the next one. BuildSceneListTest collects those reports in a member that
 * grows until it is cleared.
 */
#include "net/duel/duel_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/expect_error.h"
#include "tests/support/loaded_map.h"

namespace qz::net {
namespace {

using nlohmann::json;
using qz::sim::Vec3;

// An area's JSON side: {"spawn": {"area": [p0, p1], "yaw": [min, max]}}.
json side(json p0, json p1, json yaw = json::array({-1.0, 1.0})) {
    // nlohmann takes a braced list for an object when each element is a two-element list that
    // starts with a string, and for an array otherwise. So the nested pairs become objects, while
    // the two corners stay an array.
    return {{"spawn", {{"area", {std::move(p0), std::move(p1)}}, {"yaw", std::move(yaw)}}}};
}

// A setup that passes on the test map: two open-floor areas 8 m apart.
json good_setup(const std::string& id = "open") {
    // The attacker's x ends at 22 and the defender's starts at 30, which gives the 8 m. Optional
    // members are left out, so tests that read this setup unchanged also see the defaults.
    return {{"id", id},
            {"sides",
             {{"attacker", side({20, 0, -14}, {22, 0, -10})}, {"defender", side({30, 0, -14}, {32, 0, -10})}}},
            {"freezeSeconds", 3},
            {"timeLimit", 40}};
}

// Puts setups in as given, even when it is no array, so that the file-level checks can be fed an
// object. There is no revision member.
json file_of(json setups, std::string_view map = "atrium") {
    return {{"map", map}, {"setups", std::move(setups)}};
}

// The parse error of a setup, "(no error)" when it parses.
std::string parse_error(const json& setup) {
    return test::error_of([&] { (void)parse_duel_scene(setup); });
}

// Works on its own copy, so the caller's document stays as it was. Writing through a JSON pointer
// adds a last member that is absent, which is how cases add /weight or /smokes to a setup without
// them.
json with(json base, const json::json_pointer& where, json value) {
    base[where] = std::move(value);
    return base;
}

json without(json base, const std::string& key) {
    base.erase(key);
    return base;
}

TEST(ParseDuelSceneTest, ReadsEveryMember) {
    json setup = good_setup("s1");
    setup["playerSide"] = "defender";
    setup["freezeSeconds"] = 0.01;
    // 1/128 s is exact in binary, so the product with 128 is exactly 1 and rounding up leaves one
    // tick, where 0.01 s gives 1.28 and becomes 2.
    setup["timeLimit"] = 0.0078125;
    setup["weight"] = 2.5;
    setup["smokes"] = {{{"agent", "gale"}, {"x", 1}, {"y", 2}, {"z", 3}, {"delay", 4.5}},
                       {{"agent", "shade"}, {"x", -1}, {"y", 0}, {"z", 0}}};
    setup["sides"]["attacker"]["spawn"]["yaw"] = {-0.5, 0.25};
    const DuelScene scene = parse_duel_scene(setup);
    EXPECT_EQ(scene.id, "s1");
    // player_side is an optional bool: true for attacker, false for defender, empty when the setup
    // names none. An empty optional does not equal false, so this line also proves that a value
    // was set.
    EXPECT_EQ(scene.player_side, false);
    EXPECT_EQ(scene.freeze_ticks, 2u);      // ceil(0.01 x 128)
    EXPECT_EQ(scene.time_limit_ticks, 1u);  // exactly one tick
    EXPECT_EQ(scene.weight, 2.5);
    EXPECT_EQ(scene.attacker.min, (Vec3{20, 0, -14}));
    EXPECT_EQ(scene.attacker.max, (Vec3{22, 0, -10}));
    EXPECT_EQ(scene.attacker.yaw_min, -0.5);
    EXPECT_EQ(scene.attacker.yaw_max, 0.25);
    // The midpoint of the area: (20 + 22) / 2 = 21 and (-14 - 10) / 2 = -12.
    EXPECT_EQ(scene.attacker.sight_point, (Vec3{21, 0, -12}));
    EXPECT_TRUE(scene.attacker.candidates.empty());
    EXPECT_EQ(scene.defender.sight_point, (Vec3{31, 0, -12}));
    ASSERT_EQ(scene.smokes.size(), 2u);
    // Smokes store their agent as a number of their own, here 3 for gale and 0 for shade.
    EXPECT_EQ(scene.smokes[0].agent, 3);
    EXPECT_EQ(scene.smokes[0].x, 1.0);
    EXPECT_EQ(scene.smokes[0].y, 2.0);
    EXPECT_EQ(scene.smokes[0].z, 3.0);
    EXPECT_EQ(scene.smokes[0].delay_seconds, 4.5);
    EXPECT_EQ(scene.smokes[1].agent, 0);
    EXPECT_EQ(scene.smokes[1].delay_seconds, 0.0);

    const DuelScene plain = parse_duel_scene(good_setup());
    EXPECT_FALSE(plain.player_side.has_value());
    EXPECT_EQ(plain.weight, 1.0);
    EXPECT_EQ(plain.freeze_ticks, 384u);
    EXPECT_EQ(plain.time_limit_ticks, 5120u);
    EXPECT_TRUE(plain.smokes.empty());
    EXPECT_EQ(parse_duel_scene(with(good_setup(), "/playerSide"_json_pointer, "attacker")).player_side, true);
}

// One row of the table test. The name becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores; the error is compared as a whole.
struct SetupCase {
    const char* name;
    json setup;
    std::string error;  // "(no error)" for the accepted twin
};

class ParseDuelSceneCases : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ParseDuelSceneCases, RefusesOrAccepts) {
    EXPECT_EQ(parse_error(GetParam().setup), GetParam().error);
}

const std::string kOk = "(no error)";
const std::string kRange = "Duel value is outside its supported range";
const std::string kReversed = "Reversed duel spawn range";
const std::string kCoordinate = "Expected a duel spawn coordinate";

// Builds the rows as changes to one valid setup. Many limits come in pairs, a value that is just
// allowed and one just past it, so moving a limit or turning < into <= fails a row.
std::vector<SetupCase> setup_cases() {
    const auto at = [](const char* pointer) { return json::json_pointer(pointer); };
    const json g = good_setup();
    // Some rows by number: 0.0078 s x 128 = 0.9984 is less than one tick and is refused, while
    // 0.0078125 s is one tick. Setting x of the first corner to 23 puts it above the second
    // corner's 22, which is reversed; equal corners or equal yaws pass. 6.2832 is just over two
    // pi, the largest yaw. Texts starting with [json.exception come from nlohmann itself, so they
    // can change when the parser reads a member by another call, such as get in place of get_ref.
    std::vector<SetupCase> cases = {
        {"id64", with(g, at("/id"), std::string(64, 'a')), kOk},
        {"id65", with(g, at("/id"), std::string(65, 'a')), "Invalid scene ID"},
        {"idEmpty", with(g, at("/id"), ""), "Invalid scene ID"},
        {"idNumber", with(g, at("/id"), 7), "[json.exception.type_error.302] type must be string, but is number"},
        {"idMissing", without(g, "id"), "[json.exception.out_of_range.403] key 'id' not found"},
        {"sidesMissing", without(g, "sides"), "[json.exception.out_of_range.403] key 'sides' not found"},
        {"defenderMissing", with(g, at("/sides"), json{{"attacker", g["sides"]["attacker"]}}),
         "[json.exception.out_of_range.403] key 'defender' not found"},
        {"sideDefender", with(g, at("/playerSide"), "defender"), kOk},
        {"sideCapital", with(g, at("/playerSide"), "Attacker"), "Invalid playerSide"},
        {"sideNumber", with(g, at("/playerSide"), 1),
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is number"},
        {"freeze0", with(g, at("/freezeSeconds"), 0), kOk},
        {"freeze500", with(g, at("/freezeSeconds"), 500), kOk},
        {"freezeOver", with(g, at("/freezeSeconds"), 500.001), kRange},
        {"freezeNegative", with(g, at("/freezeSeconds"), -0.001), kRange},
        {"freezeText", with(g, at("/freezeSeconds"), "3"),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"freezeBool", with(g, at("/freezeSeconds"), true),
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"freezeMissing", without(g, "freezeSeconds"),
         "[json.exception.out_of_range.403] key 'freezeSeconds' not found"},
        {"limitTick", with(g, at("/timeLimit"), 0.0078125), kOk},
        {"limitUnderTick", with(g, at("/timeLimit"), 0.0078), kRange},
        {"limitOver", with(g, at("/timeLimit"), 501), kRange},
        {"weightLow", with(g, at("/weight"), 1e-6), kOk},
        {"weightHigh", with(g, at("/weight"), 1e6), kOk},
        {"weightZero", with(g, at("/weight"), 0), kRange},
        {"weightOver", with(g, at("/weight"), 1.1e6), kRange},
        {"pointArea", with(g, at("/sides/attacker/spawn/area/1"), json{20, 0, -14}), kOk},
        {"reversedX", with(g, at("/sides/attacker/spawn/area/0/0"), 23), kReversed},
        {"reversedY", with(g, at("/sides/defender/spawn/area/0/1"), 0.5), kReversed},
        {"reversedZ", with(g, at("/sides/attacker/spawn/area/1/2"), -15), kReversed},
        {"yawEqual", with(g, at("/sides/attacker/spawn/yaw"), json{1, 1}), kOk},
        {"yawReversed", with(g, at("/sides/attacker/spawn/yaw"), json{1, -1}), kReversed},
        {"yawTwoPi", with(g, at("/sides/attacker/spawn/yaw"), json{-6.283185307179586, 6.283185307179586}), kOk},
        {"yawOver", with(g, at("/sides/attacker/spawn/yaw"), json{0, 6.2832}), kRange},
        {"yawShort", with(g, at("/sides/attacker/spawn/yaw"), json{0}),
         "[json.exception.out_of_range.401] array index 1 is out of range"},
        {"pointTwo", with(g, at("/sides/attacker/spawn/area/0"), json{20, 0}), kCoordinate},
        {"pointFour", with(g, at("/sides/attacker/spawn/area/0"), json{20, 0, -14, 1}), kCoordinate},
        {"pointObject", with(g, at("/sides/attacker/spawn/area/0"), json{{"x", 1}}), kCoordinate},
        {"pointEdge", with(g, at("/sides/attacker/spawn/area/0"), json{-10000, 0, -14}), kOk},
        {"pointFar", with(g, at("/sides/attacker/spawn/area/0"), json{-10000.5, 0, -14}), kRange},
        {"pointText", with(g, at("/sides/attacker/spawn/area/0"), json{"20", 0, -14}),
         "[json.exception.type_error.302] type must be number, but is string"},
        {"areaOne", with(g, at("/sides/attacker/spawn/area"), json::array({json{20, 0, -14}})),
         "[json.exception.out_of_range.401] array index 1 is out of range"},
    };
    const json smoke = {{"agent", "thistle"}, {"x", 1}, {"y", 1}, {"z", 1}};
    const auto smokes = [&](json list) { return with(g, json::json_pointer("/smokes"), std::move(list)); };
    const std::string too_many = "A scene holds at most 6 smokes";
    cases.push_back({"smokesSix", smokes(json::array({smoke, smoke, smoke, smoke, smoke, smoke})), kOk});
    cases.push_back({"smokesSeven", smokes(json::array({smoke, smoke, smoke, smoke, smoke, smoke, smoke})), too_many});
    // An object in place of the list gets the same text as a list that is too long, although this
    // one has just four members.
    cases.push_back({"smokesObject", smokes(smoke), too_many});
    // An entry that is no object, one without an agent and one whose agent is no string share a
    // single text.
    cases.push_back({"smokeNumber", smokes(json::array({5})), "Invalid smoke"});
    cases.push_back({"smokeNoAgent", smokes(json::array({without(smoke, "agent")})), "Invalid smoke"});
    cases.push_back({"smokeAgentNumber", smokes(json::array({with(smoke, at("/agent"), 2)})), "Invalid smoke"});
    cases.push_back({"smokeCapital", smokes(json::array({with(smoke, at("/agent"), "Shade")})),
                     "Unknown smoke agent Shade"});
    cases.push_back({"smokeLongName", smokes(json::array({with(smoke, at("/agent"), std::string(30, 'q'))})),
                     "Unknown smoke agent " + std::string(24, 'q')});
    // 23 ASCII bytes and a two-byte character: the cut keeps the character out whole.
    cases.push_back({"smokeCutName",
                     smokes(json::array({with(smoke, at("/agent"), std::string(23, 'q') + "\xC3\xA9xyz")})),
                     "Unknown smoke agent " + std::string(23, 'q')});
    cases.push_back({"smokeNoX", smokes(json::array({without(smoke, "x")})),
                     "[json.exception.out_of_range.403] key 'x' not found"});
    cases.push_back({"smokeFar", smokes(json::array({with(smoke, at("/z"), 10001)})), kRange});
    cases.push_back({"smokeDelay120", smokes(json::array({with(smoke, at("/delay"), 120)})), kOk});
    cases.push_back({"smokeDelayOver", smokes(json::array({with(smoke, at("/delay"), 120.5)})), kRange});
    cases.push_back({"smokeDelayNegative", smokes(json::array({with(smoke, at("/delay"), -1)})), kRange});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseDuelSceneCases, ::testing::ValuesIn(setup_cases()),
                         [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

TEST(ParseDuelSceneTest, AnIdOfIllFormedUtf8IsRefused) {
    // Parsed text is always well-formed; a document built in code may not be.
    EXPECT_EQ(parse_error(with(good_setup(), "/id"_json_pointer, "bad\xFF")), "Invalid scene ID");
    // C3 A9 encodes one character, so an id outside ASCII is fine as long as its bytes are
    // well-formed.
    EXPECT_EQ(parse_error(with(good_setup(), "/id"_json_pointer, "caf\xC3\xA9")), "(no error)");
}

TEST(CheckSceneFileTest, FileLevelProblems) {
    EXPECT_EQ(check_scene_file(file_of(json::array()), "atrium"), json::array());
    EXPECT_THROW_MESSAGE(check_scene_file({{"map", "atrium"}}, "atrium"), json::out_of_range,
                         "[json.exception.out_of_range.403] key 'setups' not found");
    EXPECT_THROW_MESSAGE(check_scene_file({{"setups", json::array()}}, "atrium"), json::out_of_range,
                         "[json.exception.out_of_range.403] key 'map' not found");
    EXPECT_THROW_MESSAGE(
        check_scene_file({{"map", 3}, {"setups", json::array()}}, "atrium"), json::type_error,
        "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is number");
    // A different map, a name that differs in case and setups that are no array all give one text.
    EXPECT_THROW_MESSAGE(check_scene_file(file_of(json::array(), "bonsai"), "atrium"), std::runtime_error,
                         "Invalid duel setup file");
    EXPECT_THROW_MESSAGE(check_scene_file(file_of(json::array(), "Atrium"), "atrium"), std::runtime_error,
                         "Invalid duel setup file");
    EXPECT_THROW_MESSAGE(check_scene_file(file_of(json::object()), "atrium"), std::runtime_error,
                         "Invalid duel setup file");
    json many = json::array();
    // 65,535 entries are the most a file may hold. Nulls will do here because this check does not
    // look into the entries; that is left to the parsing of each setup.
    for (int i = 0; i < 65'535; ++i) many.push_back(nullptr);
    EXPECT_EQ(check_scene_file(file_of(many), "atrium").size(), 65'535u);
    many.push_back(nullptr);
    EXPECT_THROW_MESSAGE(check_scene_file(file_of(many), "atrium"), std::runtime_error, "Invalid duel setup file");
}

class BuildSceneListTest : public ::testing::Test {
protected:
    // Passes the map's projectile BVH as the solids, so the ceiling check is on; a test that wants
    // it off calls build_scene_list itself.
    DuelSceneList build(const json& doc) {
        return build_scene_list(doc, "atrium", map_, &map_.projectile_bvh, rules_,
                                [this](std::string_view id, std::string_view text) {
                                    // The views are copied into strings so that tests can compare
                                    // the reports after the build has returned.
                                    reports_.emplace_back(std::string(id), std::string(text));
                                });
    }
    // The one report of a file of this single setup.
    std::pair<std::string, std::string> report_of(const json& setup) {
        reports_.clear();
        const DuelSceneList list = build(file_of(json::array({setup})));
        EXPECT_TRUE(list.scenes.empty());
        EXPECT_EQ(reports_.size(), 1u);
        // The expectation above does not stop the test, and front() of an empty vector is
        // undefined, so no report gives an empty pair.
        return reports_.empty() ? std::pair<std::string, std::string>{} : reports_.front();
    }

    const MovementMap& map_ = test::shared_test_map();
    const qz::sim::MovementRules rules_ = qz::sim::embedded_movement_rules();
    std::vector<std::pair<std::string, std::string>> reports_;
};

TEST_F(BuildSceneListTest, ValidSetupsBecomeScenesInFileOrder) {
    json raised = good_setup("raised");
    raised["sides"]["attacker"] = side({20, 0.4, -14}, {22, 0.4, -10});  // flattened onto the floor
    const DuelSceneList list = build({{"map", "atrium"}, {"revision", 7}, {"setups", {good_setup("a"), raised}}});
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(list.revision, 7u);
    ASSERT_EQ(list.scenes.size(), 2u);
    EXPECT_EQ(list.scenes[0].id, "a");
    EXPECT_EQ(list.scenes[1].id, "raised");
    EXPECT_EQ(list.scenes[0].attacker.candidates.size(), 9u);
    EXPECT_EQ(list.scenes[0].defender.candidates.size(), 9u);
    EXPECT_NEAR(list.scenes[1].attacker.min.y, 0.0, 0.01);
    EXPECT_NEAR(list.scenes[1].attacker.sight_point.y, 0.0, 0.01);
    EXPECT_EQ(build(file_of(json::array())).revision, 0u);
}

TEST_F(BuildSceneListTest, TheRevisionMustBeAnUnsignedInteger) {
    // 2.0 is refused although it is a whole number, because its JSON type is floating point. A
    // null is not treated as an absent revision, which would read as 0.
    for (const json& bad : {json(-1), json(2.0), json("3"), json(nullptr)}) {
        EXPECT_THROW_MESSAGE(build({{"map", "atrium"}, {"revision", bad}, {"setups", json::array()}}),
                             std::runtime_error, "Invalid scene revision");
    }
    // An int literal is stored as a signed integer and the parsed 3 below as an unsigned one, so
    // the check has to accept both types and refuse by sign.
    EXPECT_EQ(build({{"map", "atrium"}, {"revision", 0}, {"setups", json::array()}}).revision, 0u);
    // 2^64 - 1, the largest unsigned 64-bit value, would lose digits if the revision went through
    // a double.
    EXPECT_EQ(build({{"map", "atrium"}, {"revision", 18446744073709551615u}, {"setups", json::array()}}).revision,
              18446744073709551615u);
    EXPECT_EQ(build(json::parse(R"({"map": "atrium", "revision": 3, "setups": []})")).revision, 3u);
    EXPECT_THROW_MESSAGE(build(json::parse(R"({"map": "atrium", "revision": -3, "setups": []})")),
                         std::runtime_error, "Invalid scene revision");
    // File-level problems throw and report nothing.
    EXPECT_THROW(build(file_of(json::array({good_setup()}), "bonsai")), std::runtime_error);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(BuildSceneListTest, SpawnRejectionsNameEachFailedSide) {
    const json wall = side({10, 0, 1.6}, {14, 0, 2.6});       // centred in a corridor wall
    const json killed = side({20, -20, -14}, {22, -20, -10});  // in the kill box under the ground
    const json high = side({20, 1, -14}, {22, 1, -10});        // 1 m above the only floor
    json both = good_setup("both");
    both["sides"] = {{"attacker", wall}, {"defender", killed}};
    EXPECT_EQ(report_of(both),
              (std::pair<std::string, std::string>{
                  "both", "Spawn rejected: attacker touches a wall; defender is inside a kill volume"}));
    json attacker_only = good_setup("attacker");
    // 1 m is more than the 0.75 m within which an area is moved to the floor, so it is refused
    // where 0.4 m was flattened.
    attacker_only["sides"]["attacker"] = high;
    EXPECT_EQ(report_of(attacker_only).second,
              "Spawn rejected: attacker has no floor within 0.75 m of its height (nearest floor 1.00 m below)");
    json defender_only = good_setup("defender");
    defender_only["sides"]["defender"] = wall;
    EXPECT_EQ(report_of(defender_only).second, "Spawn rejected: defender touches a wall");
}

TEST_F(BuildSceneListTest, SidesThatCanShareSpaceAreRefused) {
    json shared = good_setup("shared");
    shared["sides"]["defender"] = side({22, 0, -10}, {24, 0, -8});  // shares the corner (22, -10)
    EXPECT_EQ(report_of(shared).second, "Spawn capsules can overlap");
    // 0.84 m apart (two radii) is just clear; closer is not.
    json near = good_setup("near");
    // Areas of a single point make the gap exact: 20.85 - 20 = 0.85 m is more than 0.84 m and
    // passes, 0.8 m does not.
    near["sides"]["attacker"] = side({20, 0, -10}, {20, 0, -10});
    near["sides"]["defender"] = side({20.85, 0, -10}, {20.85, 0, -10});
    reports_.clear();
    EXPECT_EQ(build(file_of(json::array({near}))).scenes.size(), 1u);
    near["sides"]["defender"] = side({20.8, 0, -10}, {20.8, 0, -10});
    EXPECT_EQ(report_of(near).second, "Spawn capsules can overlap");
}

TEST_F(BuildSceneListTest, SmokesMustStandOverTheMap) {
    const auto with_smoke = [](double y) {
        // The first smoke stands at an accepted height of 1 m in every case, so the name shade in
        // the text shows that the second one was refused.
        json setup = good_setup("smoke");
        setup["smokes"] = {{{"agent", "sulfur"}, {"x", 26}, {"y", 1}, {"z", -12}},
                           {{"agent", "shade"}, {"x", 26}, {"y", y}, {"z", -12}}};
        return setup;
    };
    EXPECT_EQ(build(file_of(json::array({with_smoke(5.9)}))).scenes.size(), 1u);
    EXPECT_EQ(report_of(with_smoke(7)).second, "Smoke shade is outside the map");
    EXPECT_EQ(report_of(with_smoke(-20)).second, "Smoke shade is outside the map");  // below, in the kill box
    EXPECT_EQ(report_of(with_smoke(-3)).second, "Smoke shade is outside the map");   // below, no floor under it
}

TEST_F(BuildSceneListTest, DuplicateIdsKeepTheFirstAcceptedScene) {
    json broken = good_setup("twin");
    broken["freezeSeconds"] = -1;
    // The first twin is accepted and the second refused as a duplicate. broken also has the id
    // twin, but its negative freeze is reported instead, so a setup is parsed before its id is
    // compared with those taken. The build goes on after each refusal, which lets other through as
    // the second scene.
    const DuelSceneList list =
        build(file_of({good_setup("twin"), good_setup("twin"), broken, good_setup("other"), broken}));
    ASSERT_EQ(list.scenes.size(), 2u);
    EXPECT_EQ(list.scenes[0].id, "twin");
    EXPECT_EQ(list.scenes[1].id, "other");
    EXPECT_EQ(reports_, (std::vector<std::pair<std::string, std::string>>{
                            {"twin", "Duplicate scene ID"},
                            {"twin", "Duel value is outside its supported range"},
                            {"twin", "Duel value is outside its supported range"}}));
    // A first rejected for another reason does not hold the id.
    reports_.clear();
    const DuelSceneList second = build(file_of({broken, good_setup("twin")}));
    ASSERT_EQ(second.scenes.size(), 1u);
    EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(BuildSceneListTest, SetupsWithoutAStringIdAreReportedAsMissing) {
    EXPECT_EQ(report_of(without(good_setup(), "id")),
              (std::pair<std::string, std::string>{"<missing ID>",
                                                   "[json.exception.out_of_range.403] key 'id' not found"}));
    EXPECT_EQ(report_of(with(good_setup(), "/id"_json_pointer, 12)).first, "<missing ID>");
    // An entry that is not an object at all still ends as a report and does not stop the build.
    EXPECT_EQ(report_of(json(5)), (std::pair<std::string, std::string>{
                                      "<missing ID>", "[json.exception.type_error.304] cannot use at() with number"}));
    EXPECT_EQ(report_of(json::array()).first, "<missing ID>");
}

TEST_F(BuildSceneListTest, ReportsArePrintableOnOneLine) {
    // Ids are outside text: a control character is escaped, an overlong id cut.
    json odd = good_setup("line\nbreak\x1B[2J");
    odd["freezeSeconds"] = -1;
    EXPECT_EQ(report_of(odd).first, "line\\nbreak\\x1B[2J");
    // 63 + 2 + 4 = 69 bytes, over the limit of 64. A cut at 64 would split the two-byte character,
    // so the report keeps 63 bytes and adds three dots.
    const std::string long_id = std::string(63, 'i') + "\xC3\xA9" + "tail";
    EXPECT_EQ(report_of(with(good_setup(), "/id"_json_pointer, long_id)),
              (std::pair<std::string, std::string>{std::string(63, 'i') + "...", "Invalid scene ID"}));
    json smoke = good_setup("smoke");
    smoke["smokes"] = {{{"agent", "tab\there"}, {"x", 0}, {"y", 0}, {"z", 0}}};
    EXPECT_EQ(report_of(smoke).second, "Unknown smoke agent tab\\there");
    // A reporter is optional.
    EXPECT_NO_THROW(build_scene_list(file_of({odd}), "atrium", map_, nullptr, rules_, nullptr));
}

TEST_F(BuildSceneListTest, WithoutSolidsNoAreaHasACeiling) {
    json under = good_setup("under");
    under["sides"]["attacker"] = side({25.3, 0, 14.3}, {25.7, 0, 14.7});  // inside the ignore-pawn unit
    EXPECT_EQ(report_of(under).second, "Spawn rejected: attacker has a ceiling or solid mesh over its head");
    // Calls the builder directly with no solids: without them nothing can lie over the area, and
    // the setup refused above becomes a scene.
    const DuelSceneList list =
        build_scene_list(file_of({under}), "atrium", map_, nullptr, rules_, [](std::string_view, std::string_view) {});
    EXPECT_EQ(list.scenes.size(), 1u);
}

}  // namespace
}  // namespace qz::net
