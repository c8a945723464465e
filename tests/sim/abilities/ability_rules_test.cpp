/*
 * Parses edited copies of a valid ruleset document and compares the resulting fields or the error
 * message, then evaluates the two curve functions on small inputs. Faults come in two kinds: the
 * JSON library's own exceptions for missing keys and wrong types, and std::invalid_argument for
 * values that have the right type but cannot be used. The tests pin the order as well as the text,
 * because a document with two faults reports one: library errors win over range faults, and within
 * a kind the key read first wins. Reordering reads in the parser therefore breaks tests here.
 */
#include "sim/abilities/ability_rules.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_file.h"
#include "tests/sim/abilities/ability_document.h"
#include "tests/support/temp_dir.h"

namespace qz::sim {
namespace {

using nlohmann::json;

// Runs `parse` and returns the message of the exception of type E it throws;
// fails the test when it throws nothing or something else.
template <typename E>
std::string error_of(const std::function<void()>& parse) {
    // The handler for E has to stand before the one for std::exception. Handlers are tried in
    // order, and the general one would otherwise take the expected exception too.
    try {
        parse();
    } catch (const E& e) {
        // Types derived from E are caught here as well, so a caller that passes json::exception
        // accepts the library's errors of different types and relies on the message to tell them
        // apart.
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        // ADD_FAILURE records the failure without leaving the function, so a value is still
        // needed. The caller's comparison with a non-empty message then fails too.
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// Shorthand for parsing a whole document. The lambda converts to std::function and not to json, so
// the call inside reaches the overload above instead of this one again.
template <typename E>
std::string error_of(const json& document) {
    return error_of<E>([&] { parse_ability_rules(document); });
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Goes through a file on disk, while the other parser tests hand over a json value directly. The
// doubles are compared exactly because they are read from the text and not computed.
TEST(ParseAbilityRules, ReadsEveryBlockFromARulesetFile) {
    const test::TempDir dir;
    const auto path = dir.write("data/rulesets/upstream.json", test::ability_document_text());
    const AbilityRules r = parse_ability_rules(read_json_file(path));

    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.gale.shardstormWeapon, "shardstorm");
    EXPECT_EQ(r.gale.shardstormKnives, 5);
    EXPECT_TRUE(r.gale.shardstorm);
    EXPECT_FALSE(r.gale.unlimited);

    // Durations are stored as ticks at 128 per second: 0.25 s becomes 32 ticks here, and 1920
    // ticks are 15 s.
    EXPECT_EQ(r.gale.nimbus.commitTicks, 32);
    EXPECT_EQ(r.gale.nimbus.castBlockTicks, 64);
    EXPECT_EQ(r.gale.nimbus.fuseTicks, 256);
    EXPECT_EQ(r.gale.nimbus.expandTicks, 64);
    EXPECT_EQ(r.gale.nimbus.lifeTicks, 1920);
    EXPECT_EQ(r.gale.nimbus.telegraphTicks, 128);
    EXPECT_EQ(r.gale.nimbus.maxCharges, 2);
    EXPECT_EQ(r.gale.nimbus.radius, 4.5);
    // ASSERT stops the test on a wrong size, so the indexing below cannot read past the end of the
    // vector.
    ASSERT_EQ(r.gale.nimbus.contractCurve.size(), 2u);
    EXPECT_EQ(r.gale.nimbus.contractCurve[1].time, 1.0);
    EXPECT_EQ(r.gale.nimbus.contractCurve[1].value, 0.0);

    const SlipstreamRules& s = r.gale.slipstream;
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.primingTicks, 16);
    EXPECT_EQ(s.primedTicks, 64);
    EXPECT_EQ(s.bonusTicks, 32);
    EXPECT_EQ(s.stateTicks, 64);
    EXPECT_EQ(s.forceTicks, 32);
    // Stays in seconds, unlike the tick counts above it. Converted, 0.125 s would be 16 ticks, so
    // code that mixes the two units is off by a factor of 128.
    EXPECT_EQ(s.stopSeconds, 0.125);
    EXPECT_EQ(s.killsToRecharge, 2);
    ASSERT_EQ(s.speedCurve.size(), 2u);
    EXPECT_EQ(s.speedCurve[1].value, 0.5);

    EXPECT_EQ(r.gale.liftoff.recoverySeconds, 1.0);
    EXPECT_EQ(r.gale.liftoff.horizontalForce, 12.8);
    EXPECT_EQ(r.gale.liftoff.curve.midValue, 0.8);
    EXPECT_EQ(r.gale.liftoff.curve.endTangent, 0.5);
    // The sign is kept: a downward limit is a negative speed.
    EXPECT_EQ(r.gale.glide.maxDownwardSpeed, -2.5);
    EXPECT_EQ(r.gale.glide.floorRayMinNormal, 0.7);

    EXPECT_EQ(r.volt.unarmedRunSpeed, 6.8);
    EXPECT_EQ(r.volt.slideBufferSeconds, 0.125);
    EXPECT_EQ(r.baron.sharpshotWeapon, "sharpshot");
    EXPECT_EQ(r.baron.finaleWeapon, "finale");
    EXPECT_EQ(r.vesper.siphonCharges, 2);
    EXPECT_EQ(r.vesper.gunBackSeconds, 0.3);
    EXPECT_EQ(r.prism.extraAngles, 3);
    EXPECT_EQ(r.prism.killsToRecharge, 2);
    EXPECT_EQ(r.torch.charges, 2);
    EXPECT_EQ(r.torch.capsuleRadius, 0.35);
    ASSERT_EQ(r.torch.rocketSpeed.size(), 2u);
    EXPECT_TRUE(r.torch.rocketSpeed[0].cubic);
    EXPECT_FALSE(r.torch.rocketSpeed[1].cubic);
    EXPECT_EQ(r.torch.rocketSpeed[1].value, 40.0);
}

TEST(ParseAbilityRules, ADocumentWithoutAnAbilitiesObjectIsRefused) {
    const std::string text = "abilities rules are required: the ruleset has no \"abilities\" object";
    // An object without the key, an array, null and a bare string must give the same message. The
    // last one has the word itself as its value, which must not pass for a key.
    for (const json& document : {json::parse(R"({"base": {}})"), json::array(), json(nullptr),
                                 json("abilities")}) {
        EXPECT_EQ(error_of<std::invalid_argument>(document), text) << document.dump();
    }
}

// A duration and the tick count expected for it at 128 ticks per second.
struct TickCase {
    double seconds;
    std::int32_t ticks;
};

class NimbusCommitTicks : public testing::TestWithParam<TickCase> {};

// Checks the same number through the parser and through ability_ticks directly, so the two
// conversions cannot drift apart.
TEST_P(NimbusCommitTicks, RoundHalvesAwayFromZeroAndNeverGoNegative) {
    json document = test::ability_document();
    document["abilities"]["gale"]["nimbus"]["commitSeconds"] = GetParam().seconds;
    EXPECT_EQ(parse_ability_rules(document).gale.nimbus.commitTicks, GetParam().ticks);
    EXPECT_EQ(ability_ticks(GetParam().seconds), GetParam().ticks);
}

// The ties are exact in binary: 0.00390625 s is 0.5 tick and gives 1, 0.01171875 s is 1.5 ticks
// and gives 2, while 0.0038 s is 0.4864 tick and gives 0. Minus half a tick would round to -1 and
// is raised to 0. The last case is the largest whole second that fits: 16777215 x 128 =
// 2147483520, and one second more would be 2147483648, one above the 32-bit maximum.
INSTANTIATE_TEST_SUITE_P(AbilityTicks, NimbusCommitTicks,
                         testing::Values(TickCase{0.00390625, 1}, TickCase{0.0038, 0},
                                         TickCase{-1, 0}, TickCase{-0.00390625, 0},
                                         TickCase{1, 128}, TickCase{0.01171875, 2},
                                         TickCase{16777215, 2147483520}));

// Converting a double that is out of range or NaN to an integer is undefined in C++, so the limits
// have to be applied before the cast. Huge values stop at the 32-bit maximum; negative ones and
// NaN become 0.
TEST(AbilityTicks, SaturatesInsteadOfOverflowing) {
    EXPECT_EQ(ability_ticks(1e300), 2147483647);
    EXPECT_EQ(ability_ticks(-1e300), 0);
    EXPECT_EQ(ability_ticks(std::nan("")), 0);
}

// The messages are compared in full, which ties these tests to the library's wording. With two
// keys removed, the message shows which one the parser reads first.
TEST(ParseAbilityRules, MissingKeysFailWithTheLibraryErrorInReadingOrder) {
    json no_gale = test::ability_document();
    no_gale["abilities"].erase("gale");
    EXPECT_EQ(error_of<json::out_of_range>(no_gale),
              "[json.exception.out_of_range.403] key 'gale' not found");

    // The glide fault comes first although "volt" is missing as well.
    json two_faults = test::ability_document();
    two_faults["abilities"]["gale"]["glide"].erase("minimumFloorDistance");
    two_faults["abilities"].erase("volt");
    EXPECT_EQ(error_of<json::out_of_range>(two_faults),
              "[json.exception.out_of_range.403] key 'minimumFloorDistance' not found");

    // "enabled" of the slipstream block is read before its other keys.
    json slip = test::ability_document();
    slip["abilities"]["gale"]["slipstream"].erase("enabled");
    slip["abilities"]["gale"]["slipstream"].erase("primingSeconds");
    EXPECT_EQ(error_of<json::out_of_range>(slip),
              "[json.exception.out_of_range.403] key 'enabled' not found");

    // Baron's flags come before its weapon ids.
    json baron = test::ability_document();
    baron["abilities"]["baron"].erase("sharpshotWeapon");
    baron["abilities"]["baron"].erase("unlimited");
    EXPECT_EQ(error_of<json::out_of_range>(baron),
              "[json.exception.out_of_range.403] key 'unlimited' not found");

    // Looking up a key in a value that is not an object is a type error (304), not a missing key
    // (403), even though the array is empty.
    json not_object = test::ability_document();
    not_object["abilities"]["volt"] = json::array();
    EXPECT_EQ(error_of<json::type_error>(not_object),
              "[json.exception.type_error.304] cannot use at() with array");
}

// The cut is toward zero, not down: 5.9 gives 5, and -2.7 gives -2 where a floor would give -3. A
// boolean counts as 0 or 1 here, while a real-valued key refuses it, as the first case of the next
// test shows.
TEST(ParseAbilityRules, IntegersAreCutTowardZeroAndTakeBooleans) {
    json document = test::ability_document();
    document["abilities"]["gale"]["shardstormKnives"] = 5.9;
    document["abilities"]["torch"]["charges"] = -2.7;
    document["abilities"]["prism"]["extraAngles"] = true;
    const AbilityRules r = parse_ability_rules(document);
    EXPECT_EQ(r.gale.shardstormKnives, 5);
    EXPECT_EQ(r.torch.charges, -2);
    EXPECT_EQ(r.prism.extraAngles, 1);
}

TEST(ParseAbilityRules, WrongTypesFailWithTheLibraryError) {
    struct Case {
        // Receives the "abilities" object, not the whole document, so the paths in the cases start
        // one level down.
        std::function<void(json&)> edit;
        std::string message;
    };
    // Curves are checked point by point: [[0, 1], 2] passes its first pair and fails on the bare
    // 2, [[0]] has a time but no value and fails at index 1, and [[0, true]] fails on the type of
    // its value. Rocket keys are objects instead, so a pair in their place fails on the lookup by
    // name.
    const Case cases[] = {
        {[](json& a) { a["gale"]["nimbus"]["gravityScale"] = true; },
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {[](json& a) { a["gale"]["shardstormKnives"] = "5"; },
         "[json.exception.type_error.302] type must be number, but is string"},
        {[](json& a) { a["enabled"] = 1; },
         "[json.exception.type_error.302] type must be boolean, but is number"},
        {[](json& a) { a["baron"]["finaleWeapon"] = 3; },
         "[json.exception.type_error.302] type must be string, but is number"},
        {[](json& a) { a["gale"]["nimbus"]["expandCurve"] = nullptr; },
         "[json.exception.type_error.302] type must be array, but is null"},
        {[](json& a) { a["gale"]["nimbus"]["contractCurve"] = json::object(); },
         "[json.exception.type_error.302] type must be array, but is object"},
        {[](json& a) { a["gale"]["nimbus"]["expandCurve"] = json::parse("[[0, 1], 2]"); },
         "[json.exception.type_error.304] cannot use at() with number"},
        {[](json& a) { a["gale"]["nimbus"]["expandCurve"] = json::parse("[[0]]"); },
         "[json.exception.out_of_range.401] array index 1 is out of range"},
        {[](json& a) { a["gale"]["nimbus"]["expandCurve"] = json::parse("[[0, true]]"); },
         "[json.exception.type_error.302] type must be number, but is boolean"},
        // A single value that is not a list is iterated as one element.
        {[](json& a) { a["gale"]["slipstream"]["speedCurve"] = 3; },
         "[json.exception.type_error.304] cannot use at() with number"},
        {[](json& a) { a["torch"]["rocketSpeed"][1].erase("cubic"); },
         "[json.exception.out_of_range.403] key 'cubic' not found"},
        {[](json& a) { a["torch"]["rocketSpeed"] = json::parse("[[0, 1]]"); },
         "[json.exception.type_error.304] cannot use at() with array"},
    };
    for (const Case& c : cases) {
        json document = test::ability_document();
        c.edit(document["abilities"]);
        // json::exception is the base of the library's error types, so one call covers type errors
        // and missing keys; the number inside the message tells them apart.
        EXPECT_EQ(error_of<json::exception>(document), c.message);
    }
}

TEST(ParseAbilityRules, CurvesKeepFileOrderAndSpeedCurveIteratesAnyValue) {
    json document = test::ability_document();
    // A reference into the document, so the assignments through it further down change what the
    // second parse sees.
    auto& g = document["abilities"]["gale"];
    g["nimbus"]["expandCurve"] = json::parse("[[1, 5, 99], [0, 2]]");  // extra elements ignored
    // Null iterates as zero elements and gives an empty curve. The nimbus curves are stricter and
    // refuse null, as the test above shows.
    g["slipstream"]["speedCurve"] = nullptr;
    AbilityRules r = parse_ability_rules(document);
    // The points are not sorted by time: the one at time 1 stays in front because it is written
    // first.
    ASSERT_EQ(r.gale.nimbus.expandCurve.size(), 2u);
    EXPECT_EQ(r.gale.nimbus.expandCurve[0].time, 1.0);
    EXPECT_EQ(r.gale.nimbus.expandCurve[0].value, 5.0);
    EXPECT_EQ(r.gale.nimbus.expandCurve[1].time, 0.0);
    EXPECT_TRUE(r.gale.slipstream.speedCurve.empty());

    // Object members come in key order, not in file order.
    g["slipstream"]["speedCurve"] = json::parse(R"({"b": [1, 0.5], "a": [0, 1]})");
    r = parse_ability_rules(document);
    // "a" holds the point at time 0 and "b" the one at time 1, so the order is reversed against
    // the text.
    ASSERT_EQ(r.gale.slipstream.speedCurve.size(), 2u);
    EXPECT_EQ(r.gale.slipstream.speedCurve[0].time, 0.0);
    EXPECT_EQ(r.gale.slipstream.speedCurve[1].time, 1.0);

    document["abilities"]["torch"]["rocketSpeed"] = nullptr;
    EXPECT_TRUE(parse_ability_rules(document).torch.rocketSpeed.empty());
}

// Values the ability code cannot run with, each beside an accepted twin one
// step inside the edge.
struct RangeCase {
    // Becomes the suffix of the generated test name, so it must be unique in the list and hold
    // nothing but letters, digits and underscores.
    const char* name;
    // Writes the bad value when `refused` is true and the accepted twin otherwise.
    std::function<void(json&, bool refused)> edit;
    // A part of the expected message, searched for inside the full text; a case may give just the
    // key's path.
    std::string message;
};

class RangeFaults : public testing::TestWithParam<RangeCase> {};

// The twin matters as much as the refusal: a parser that refused the key whatever its value would
// pass the first half alone.
TEST_P(RangeFaults, AreRefusedNamingTheKeyWhileTheirTwinIsAccepted) {
    json refused = test::ability_document();
    GetParam().edit(refused["abilities"], true);
    const std::string message = error_of<std::invalid_argument>(refused);
    EXPECT_TRUE(contains(message, GetParam().message)) << message;

    json accepted = test::ability_document();
    GetParam().edit(accepted["abilities"], false);
    EXPECT_NO_THROW(parse_ability_rules(accepted));
}

// "Must not be 0" leaves negative values allowed, so -1 is the twin for the liftoff height and the
// torch strength, while the volt slide speed must be positive. For the prism angle interval being
// nonzero is not enough: 1e-8 is refused and 1e-7 passes.
INSTANTIATE_TEST_SUITE_P(
    ParseAbilityRules, RangeFaults,
    testing::Values(
        RangeCase{"PrismKillsToRecharge",
                  [](json& a, bool bad) { a["prism"]["killsToRecharge"] = bad ? 0 : 1; },
                  "abilities.prism.killsToRecharge must be at least 1"},
        RangeCase{"PrismKillsToRechargeNegative",
                  [](json& a, bool bad) { a["prism"]["killsToRecharge"] = bad ? -3 : 1; },
                  "abilities.prism.killsToRecharge must be at least 1"},
        RangeCase{"PrismAngleIntervalZero",
                  [](json& a, bool bad) { a["prism"]["angleInterval"] = bad ? 0.0 : 0.001; },
                  "abilities.prism.angleInterval must not be 0"},
        RangeCase{"PrismAngleIntervalTiny",
                  [](json& a, bool bad) { a["prism"]["angleInterval"] = bad ? 1e-8 : 1e-7; },
                  "abilities.prism.angleInterval"},
        RangeCase{"LiftoffHeight",
                  [](json& a, bool bad) { a["gale"]["liftoff"]["heightMeters"] = bad ? 0.0 : -1.0; },
                  "abilities.gale.liftoff.heightMeters must not be 0"},
        RangeCase{"VoltSlideMinSpeed",
                  [](json& a, bool bad) { a["volt"]["slideMinSpeed"] = bad ? 0.0 : 1e-9; },
                  "abilities.volt.slideMinSpeed must be above 0"},
        RangeCase{"TorchStrength",
                  [](json& a, bool bad) { a["torch"]["strength"] = bad ? 0.0 : -1.0; },
                  "abilities.torch.strength must not be 0"},
        RangeCase{"TorchUltStrength",
                  [](json& a, bool bad) { a["torch"]["ultStrength"] = bad ? 0.0 : 0.5; },
                  "abilities.torch.ultStrength must not be 0"},
        RangeCase{"TorchKnockUpFadeHeight",
                  [](json& a, bool bad) { a["torch"]["knockUpFadeHeight"] = bad ? 0.0 : 0.01; },
                  "abilities.torch.knockUpFadeHeight must not be 0"},
        RangeCase{"TicksAtParseTime",
                  [](json& a, bool bad) {
                      // The limit is on the seconds and slightly stricter than the tick range:
                      // 16777215.5 s would be 2147483584 ticks, which still fits in 32 bits, yet
                      // it is refused.
                      a["gale"]["nimbus"]["lifeSeconds"] = bad ? 16777215.5 : 16777215.0;
                  },
                  "abilities.gale.nimbus.lifeSeconds must be at most 16777215 seconds"},
        RangeCase{"TicksAtUseTime",
                  [](json& a, bool bad) { a["volt"]["unequipSeconds"] = bad ? 2e7 : 1e7; },
                  "abilities.volt.unequipSeconds must be at most 16777215 seconds"},
        RangeCase{"TorchLauncherOutTime",
                  [](json& a, bool bad) {
                      // Both durations are within the limit on their own; their sum is what
                      // counts. 9e6 + 9e6 = 18e6 exceeds 16777215, while 9e6 + 7e6 = 16e6 does
                      // not.
                      a["torch"]["fireSeconds"] = 9e6;
                      a["torch"]["afterFireSeconds"] = bad ? 9e6 : 7e6;
                  },
                  "abilities.torch.afterFireSeconds plus fireSeconds must be at most"},
        RangeCase{"Int32FromInteger",
                  [](json& a, bool bad) {
                      // The literals are 64-bit so that 2147483648 reaches the parser unchanged;
                      // wrapped to 32 bits it would be a different, valid number.
                      a["gale"]["shardstormKnives"] = bad ? 2147483648LL : 2147483647LL;
                  },
                  "abilities.gale.shardstormKnives must be a whole number within the 32-bit range"},
        RangeCase{"Int32FromNegativeInteger",
                  [](json& a, bool bad) {
                      a["torch"]["charges"] = bad ? -2147483649LL : -2147483648LL;
                  },
                  "abilities.torch.charges must be a whole number within the 32-bit range"},
        RangeCase{"Int32FromReal",
                  [](json& a, bool bad) { a["vesper"]["siphonCharges"] = bad ? 3e9 : 2147483647.9; },
                  "abilities.vesper.siphonCharges must be a whole number within the 32-bit range"},
        RangeCase{"Magnitude",
                  [](json& a, bool bad) { a["gale"]["liftoff"]["horizontalForce"] = bad ? 1.5e9 : -1e9; },
                  "abilities.gale.liftoff.horizontalForce must be a finite number no larger than 1e9"},
        RangeCase{"MagnitudeInACurve",
                  [](json& a, bool bad) {
                      // Index [1][1] is the value of the second point. The twin sits on the limit
                      // itself, so 1e9 is included, and the message names the curve without the
                      // point.
                      a["gale"]["slipstream"]["speedCurve"][1][1] = bad ? 1e12 : 1e9;
                  },
                  "abilities.gale.slipstream.speedCurve must be a finite number"},
        RangeCase{"MagnitudeInRocketKeys",
                  [](json& a, bool bad) { a["torch"]["rocketSpeed"][0]["leave"] = bad ? -1e10 : 5; },
                  "abilities.torch.rocketSpeed must be a finite number"},
        RangeCase{"NotFinite",
                  [](json& a, bool bad) {
                      // Set from code because JSON text has no notation for infinity.
                      a["gale"]["glide"]["response"] = bad ? std::numeric_limits<double>::infinity() : 4.0;
                  },
                  "abilities.gale.glide.response must be a finite number"}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(ParseAbilityRules, RangeFaultsWaitForTheLibraryErrorsOfLaterKeys) {
    // A document the library refuses reports the library's error even when an
    // earlier value is out of range.
    json document = test::ability_document();
    // On its own this 0 would raise std::invalid_argument, which error_of would report as an
    // unexpected type. The test therefore fails if range checks run before the remaining keys are
    // read.
    document["abilities"]["gale"]["liftoff"]["heightMeters"] = 0;
    document["abilities"]["torch"].erase("rocketSpeed");
    EXPECT_EQ(error_of<json::out_of_range>(document),
              "[json.exception.out_of_range.403] key 'rocketSpeed' not found");

    // Of two range faults the first in reading order is reported.
    json two = test::ability_document();
    // The prism fault is written first here, but the volt block is read earlier, so the order of
    // the edits plays no part.
    two["abilities"]["prism"]["killsToRecharge"] = 0;
    two["abilities"]["volt"]["slideMinSpeed"] = 0;
    EXPECT_TRUE(contains(error_of<std::invalid_argument>(two), "abilities.volt.slideMinSpeed"));
}

// One is the neutral factor, so a curve left empty changes nothing when its value is used as a
// multiplier.
TEST(LinearCurveValue, EmptyCurveIsOneEverywhere) {
    for (double x : {-1e9, -1.0, 0.0, 0.5, 3.0}) EXPECT_EQ(linear_curve_value({}, x), 1.0);
}

TEST(LinearCurveValue, ClampsAtTheEndsAndInterpolatesBetween) {
    const AbilityCurve curve = {{0, 0}, {1, 2}};
    EXPECT_EQ(linear_curve_value(curve, -1), 0.0);
    EXPECT_EQ(linear_curve_value(curve, 0), 0.0);
    EXPECT_EQ(linear_curve_value(curve, 0.5), 1.0);
    EXPECT_EQ(linear_curve_value(curve, 1), 2.0);
    EXPECT_EQ(linear_curve_value(curve, 3), 2.0);

    const AbilityCurve three = {{0, 1}, {0.5, 3}, {1, 0}};
    // Halfway between 1 and 3 is 2, and halfway between 3 and 0 is 1.5, so the segment is chosen
    // by time before the values are mixed. A single point gives its own value at other times too.
    EXPECT_EQ(linear_curve_value(three, 0.25), 2.0);
    EXPECT_EQ(linear_curve_value(three, 0.75), 1.5);
    EXPECT_EQ(linear_curve_value({{2, 7}}, 5), 7.0);
}

TEST(LinearCurveValue, OutOfOrderOrRepeatedTimesNeverDivideByZero) {
    // x past the first point picks the first later point whose time is at or
    // after x; its predecessor always lies before x.
    const AbilityCurve repeated = {{0, 0}, {1, 4}, {1, 8}, {2, 10}};
    // At 1 the first match is {1, 4} with {0, 0} before it, giving 4. At 1.5 the match is {2, 10}
    // with {1, 8} before it, giving 9. The pair of points that share time 1 is never used as a
    // segment, so no width of 0 arises.
    EXPECT_EQ(linear_curve_value(repeated, 1), 4.0);
    EXPECT_EQ(linear_curve_value(repeated, 1.5), 9.0);
    const AbilityCurve unsorted = {{0, 0}, {2, 2}, {1, 100}};
    // At 1 the search stops at {2, 2}, giving 1, and never reaches {1, 100}. At 3 no time is large
    // enough, so the last point in the list supplies the value, not the one with the largest time.
    EXPECT_EQ(linear_curve_value(unsorted, 1), 1.0);
    EXPECT_EQ(linear_curve_value(unsorted, 3), 100.0);
}

TEST(HermiteCurve, ClampsTAndHitsItsEndPoints) {
    EXPECT_EQ(hermite_curve(1.5, 2, 1, 0, 0), hermite_curve(1, 2, 1, 0, 0));
    EXPECT_EQ(hermite_curve(1, 2, 1, 0, 0), 1.0);
    // A t of -3 counts as 0, where the tangents 5 and 7 have no weight, so the start value 2 comes
    // out exactly.
    EXPECT_EQ(hermite_curve(-3, 2, 1, 5, 7), 2.0);
    EXPECT_EQ(hermite_curve(0.5, 0, 1, 0, 0), 0.5);
    // Tangents: slope m0 at the start, m1 at the end.
    const double h = 1e-6;
    // With both end values 0, the tangents alone shape the curve. The step of 1e-6 puts the first
    // quotient about 4e-6 away from 3, which the tolerance of 1e-5 allows; a much larger step
    // would fail without any fault in the curve.
    EXPECT_NEAR((hermite_curve(h, 0, 0, 3, -2) - hermite_curve(0, 0, 0, 3, -2)) / h, 3.0, 1e-5);
    EXPECT_NEAR((hermite_curve(1, 0, 0, 3, -2) - hermite_curve(1 - h, 0, 0, 3, -2)) / h, -2.0, 1e-5);
}

}  // namespace
}  // namespace qz::sim
