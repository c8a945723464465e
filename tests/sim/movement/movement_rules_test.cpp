/*
 * Checks how the movement ruleset is read from JSON into MovementRules, how its curves are
 * evaluated, and the sin_cos that its angle limits are compared with. Most parser tests take a
 * fresh copy of the base document, change one value and look at the parsed rules or the error.
 * Exact comparison of doubles is deliberate: a different order of operations shows up in the last
 * bit. The curve tests cover linear and cubic segments and compare the cubic form with the weapon
 * curves.
 */
#include "sim/movement/movement_rules.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/weapons/weapon_curve.h"

namespace qz::sim {
namespace {

using nlohmann::json;

// Parses the text anew on each call, so a test can alter its copy without touching another's. The
// overlay is not merged in.
json base_document() { return json::parse(embedded_movement_rules_base_text()); }

// Returns the message of whatever standard exception the parser throws, including those of the
// JSON library. An empty string means the document was accepted.
std::string error_of(const json& document) {
    try {
        parse_movement_rules(document);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(MovementRules, EmbeddedRulesHaveTheExactDerivedValues) {
    const MovementRules r = embedded_movement_rules();
    EXPECT_EQ(r.jump_velocity, 6.814814814814814);
    // Together with the jump velocity v this fixes the jump: 2v / g is 0.675 s in the air and v^2
    // / 2g is a height of 1.15.
    EXPECT_EQ(r.gravity, 20.192043895747595);
    // The three cosines belong to 45, 150 and 44.765 degrees; the SinCos test below expects the
    // same doubles from sin_cos.
    EXPECT_EQ(r.angle_threshold_cos, 0.7071067811865476);
    EXPECT_EQ(r.counter_steer_start_cos, -0.8660254037844387);
    EXPECT_EQ(r.capsule.walkable_cos, 0.7100010406638577);
    EXPECT_EQ(r.crouch_transition, 0.275);
    // 89.9 degrees in radians, just short of straight up.
    EXPECT_EQ(r.pitch_limit, 1.5690509975429023);
    EXPECT_EQ(r.capsule.radius, 0.42);
    EXPECT_EQ(r.capsule.half_height, 0.98);
    EXPECT_EQ(r.capsule.step_height, 0.45);
    EXPECT_EQ(r.base.accel, 36.75);
    EXPECT_EQ(r.base.max_speed, 6.75);
    EXPECT_EQ(r.walk.friction_min, 1.45);
    EXPECT_EQ(r.air.max_speed, 1.1);
    // A fraction of the run speed: 6.75 x 0.35 = 2.3625, the crouch speed that the player step
    // tests expect.
    EXPECT_EQ(r.crouch.max_speed, 0.35);
    EXPECT_EQ(r.above_max_decay, 13.0);
    EXPECT_TRUE(r.min_friction_while_moving);
    EXPECT_EQ(r.eye_stand, 1.75);
    EXPECT_EQ(r.eye_crouch, 1.35);
    EXPECT_EQ(r.degrees_per_count, 0.07);
    EXPECT_EQ(r.weapon_run_speeds.size(), 24u);
    // ASSERT rather than EXPECT, because the lines below index into the curve and must not run on
    // a shorter one.
    ASSERT_EQ(r.land_slow_curve.size(), 5u);
    EXPECT_EQ(r.land_slow_curve[1].leave, -1.6143227);
    EXPECT_TRUE(r.land_slow_curve[0].cubic);
    EXPECT_FALSE(r.land_slow_curve[2].cubic);
}

TEST(MovementRules, OverlayIsMergedIntoTheEffectiveDocumentButChangesNoRule) {
    json document = base_document();
    const json overlay = json::parse(embedded_movement_rules_overlay_text());
    // The true argument merges nested objects key by key. Without it, an object in the overlay
    // would replace the whole base object of the same name.
    document.update(overlay, true);
    EXPECT_EQ(document.at("baseRuleset"), "upstream");
    EXPECT_EQ(document.at("measurement").at("status"), "upstream parity");
    const MovementRules merged = parse_movement_rules(document);
    const MovementRules plain = parse_movement_rules(base_document());
    EXPECT_EQ(merged.jump_velocity, plain.jump_velocity);
    EXPECT_EQ(merged.weapon_run_speeds, plain.weapon_run_speeds);
}

TEST(MovementRules, WeaponRunSpeedLooksUpByteForByte) {
    const MovementRules r = embedded_movement_rules();
    EXPECT_EQ(weapon_run_speed(r, "raider"), 5.4);
    EXPECT_EQ(weapon_run_speed(r, "melee"), 6.75);
    EXPECT_EQ(weapon_run_speed(r, "brawler"), 5.0625);
    // The message is compared as well as the type, and it must carry the name exactly as it was
    // passed. A name that differs only in case is unknown and gets no fallback speed.
    try {
        weapon_run_speed(r, "Raider");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown weapon movement speed for Raider");
    }
}

TEST(MovementRules, MinFrictionWhileMovingIsOptionalButTyped) {
    json document = base_document();
    document["minFrictionWhileMoving"] = false;
    EXPECT_FALSE(parse_movement_rules(document).min_friction_while_moving);
    // A number is not converted to a truth value, so 1 is a type error and not another way to
    // write true.
    document["minFrictionWhileMoving"] = 1;
    EXPECT_THROW(parse_movement_rules(document), json::type_error);
}

// One broken value and the exact error it must cause. The name becomes the suffix of the test
// name, so it must be unique and use only letters, digits and underscores.
struct RefusalCase {
    const char* name;
    const char* pointer;  // JSON pointer of the value to replace
    const char* value;    // JSON text
    const char* message;
};

class MovementRulesRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MovementRulesRefusal, ThrowsTheRuleText) {
    const RefusalCase& c = GetParam();
    json document = base_document();
    // The JSON reader refuses 1e400 itself, so an infinite rule can only come
    // from a document built in memory; "inf" stands for one here.
    const std::string text = c.value;
    const auto pos = text.find("inf");
    // Text that contains "inf" is not valid JSON, so it skips the parser here and is filled in by
    // one of the two branches below.
    json value = pos == std::string::npos ? json::parse(text) : json();
    if (text == "inf") value = std::numeric_limits<double>::infinity();
    if (text != "inf" && pos != std::string::npos) {
        // Puts 0 in place of "inf" so that the text parses, then overwrites the second element of
        // the first key: [[0, inf, ...]] becomes [[0, 0, ...]] and then gets its infinity. The
        // position is fixed, so an "inf" anywhere else in a case would land in the wrong slot.
        value = json::parse(text.substr(0, pos) + "0" + text.substr(pos + 3));
        value[0][1] = std::numeric_limits<double>::infinity();
    }
    // Indexing by pointer creates an object member that does not exist. A misspelled path is
    // therefore noticed only through the message check that follows.
    document[json::json_pointer(c.pointer)] = value;
    EXPECT_EQ(error_of(document), c.message);
}

// A nonfinite number is reported with the last key of its path, and a string in place of a run
// speed gets that same message. The dimension and timing checks share one text, and a null curve
// counts as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MovementRulesRefusal,
    ::testing::Values(
        RefusalCase{"infinite_accel", "/base/accel", "inf", "Nonfinite movement rule accel"},
        RefusalCase{"infinite_run_speed", "/weaponRunSpeeds/raider", "inf", "Nonfinite movement rule raider"},
        RefusalCase{"text_run_speed", "/weaponRunSpeeds/raider", "\"fast\"", "Nonfinite movement rule raider"},
        RefusalCase{"zero_duration", "/jump/duration", "0", "Invalid movement ruleset dimensions or timing"},
        RefusalCase{"radius_above_half_height", "/capsule/radius", "1.0",
                    "Invalid movement ruleset dimensions or timing"},
        RefusalCase{"negative_step", "/capsule/stepHeight", "-0.1", "Invalid movement ruleset dimensions or timing"},
        RefusalCase{"zero_max_speed", "/base/maxSpeed", "0", "Invalid movement ruleset dimensions or timing"},
        RefusalCase{"negative_pitch_limit", "/look/pitchLimitDeg", "-1",
                    "Invalid movement ruleset dimensions or timing"},
        RefusalCase{"zero_land_slow_duration", "/jump/landSlowDuration", "0",
                    "Invalid movement ruleset dimensions or timing"},
        RefusalCase{"lower_case_mode", "/jump/landSlowCurve", R"([[0, 1, "linear", 0, 0]])",
                    "Invalid movement curve key"},
        RefusalCase{"equal_times", "/jump/landSlowCurve", R"([[0, 1, "Linear", 0, 0], [0, 2, "Linear", 0, 0]])",
                    "Invalid movement curve key"},
        RefusalCase{"infinite_key", "/jump/landSlowIntensity", R"([[0, inf, "Linear", 0, 0]])",
                    "Invalid movement curve key"},
        RefusalCase{"empty_curve", "/jump/landSlowCurve", "[]", "Empty movement curve"},
        RefusalCase{"null_curve", "/jump/landSlowCurve", "null", "Empty movement curve"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MovementRules, RadiusEqualToHalfHeightIsAccepted) {
    json document = base_document();
    document["capsule"]["radius"] = 0.98;
    EXPECT_EQ(parse_movement_rules(document).capsule.radius, 0.98);
    // Crosses the limit from the other side: the radius is smaller than before, but 0.5 still
    // exceeds the reduced half height of 0.4.
    document["capsule"]["radius"] = 0.5;
    document["capsule"]["halfHeight"] = 0.4;
    EXPECT_EQ(error_of(document), "Invalid movement ruleset dimensions or timing");
}

TEST(MovementRules, TooLargeNumbersAreRefusedByTheReader) {
    // The largest double is about 1.8e308, so the reader throws instead of rounding 1e400 to
    // infinity.
    EXPECT_THROW(json::parse(R"({"accel": 1e400})"), json::out_of_range);
}

// Missing members and wrong types surface as the JSON library's own exceptions, so a caller has to
// expect these besides the parser's messages.
TEST(MovementRules, LibraryErrorsPassThrough) {
    json document = base_document();
    document.erase("modes");
    EXPECT_THROW(parse_movement_rules(document), json::out_of_range);
    document = base_document();
    // A key has five elements, and this one stops before its two tangents. That is reported as out
    // of range, not as an invalid curve key.
    document["jump"]["landSlowCurve"] = json::parse(R"([[0, 1, "Linear"]])");
    EXPECT_THROW(parse_movement_rules(document), json::out_of_range);
    document = base_document();
    document["jump"]["height"] = "high";
    EXPECT_THROW(parse_movement_rules(document), json::type_error);
    EXPECT_THROW(parse_movement_rules(json::array()), json::type_error);
    document = base_document();
    document["weaponRunSpeeds"] = json::array();
    EXPECT_THROW(parse_movement_rules(document), json::type_error);
}

// An empty object is a valid table without weapons, whereas the empty array in the test above is a
// type error.
TEST(MovementRules, EmptyWeaponRunSpeedsGiveAnEmptyMap) {
    json document = base_document();
    document["weaponRunSpeeds"] = json::object();
    EXPECT_TRUE(parse_movement_rules(document).weapon_run_speeds.empty());
}

TEST(MovementCurve, DefaultLandSlowCurveValues) {
    const MovementRules r = embedded_movement_rules();
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, 0.0), 1.0);
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, 0.1), 0.5);
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, 0.3), 0.5);
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, 2.0), 1.0);
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, -1.0), 1.0);
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_intensity, 0.5), 0.5);
}

// A key reads time, value, mode, arriving slope, leaving slope. The inner control values lie a
// third of the segment along the tangents: 0 + 3 x 1/3 = 1 and 1 - 0 x 1/3 = 1.
TEST(MovementCurve, CubicSegmentIsTheBezierOfItsTangents) {
    // From (0, 0) leaving with slope 3 to (1, 1) arriving with slope 0: control
    // values 0, 1, 1, 1.
    const MovementCurve curve = parse_movement_curve(json::parse(R"([[0, 0, "Cubic", 0, 3], [1, 1, "Linear", 0, 0]])"));
    // At 0.25: 3 (0.75^2) 0.25 + 3 (0.75) 0.25^2 + 0.25^3 = 0.578125.
    EXPECT_NEAR(evaluate_movement_curve(curve, 0.25), 0.578125, 1e-15);
    // The mode of a segment is its starting key's.
    const MovementCurve linear = parse_movement_curve(json::parse(R"([[0, 0, "Linear", 0, 3], [1, 1, "Cubic", 9, 9]])"));
    // A linear segment ignores the tangents on both of its keys, so the slopes of 3 and 9 have no
    // effect.
    EXPECT_EQ(evaluate_movement_curve(linear, 0.25), 0.25);
}

TEST(MovementCurve, CubicSegmentFormsEachPowerBeforeItsProducts) {
    // The default landing curve from 0.03 to 0.1: every term multiplies the
    // power of (1 - u) or u as one factor, so 3 (1 - u)^2 u p1 is
    // ((3 x (1 - u)^2) x u) x p1, not 3 x (1 - u) x (1 - u) x ...
    // Values worked out once; at each x the product of single factors gives
    // another last bit (the second column).
    const MovementRules r = embedded_movement_rules();
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, 0.07), 0x1.5eaf7ecbeab6cp-1);
    EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, 0.03371), 0.9905642648415595);
    // Each row holds the time, the required value and the value that the other grouping of factors
    // gives.
    const std::array<std::array<double, 3>, 6> table = {{
        {0x1.3645a1cac0831p-5, 0x1.f1e1d6e959d6ep-1, 0x1.f1e1d6e959d6dp-1},
        {0x1.41bda5119ce07p-5, 0x1.edf04b39229fep-1, 0x1.edf04b39229fdp-1},
        {0x1.449ba5e353f7dp-5, 0x1.ece497ceef8e3p-1, 0x1.ece497ceef8e4p-1},
        {0x1.5182a9930be0ep-5, 0x1.e7e78cbf21273p-1, 0x1.e7e78cbf21274p-1},
        {0x1.573eab367a0f9p-5, 0x1.e58b5e8574ac7p-1, 0x1.e58b5e8574ac9p-1},
        {0x1.5a1cac083126ep-5, 0x1.e455288ec9df5p-1, 0x1.e455288ec9df4p-1},
    }};
    for (const auto& [x, expected, single_factors] : table) {
        EXPECT_EQ(evaluate_movement_curve(r.land_slow_curve, x), expected) << x;
        // Checks the table itself: a row whose two results were equal could not tell the two
        // groupings apart.
        EXPECT_NE(expected, single_factors);
    }
}

// Movement and weapon curves evaluate one Bezier: on the same keys they agree bit for bit.
TEST(MovementCurve, CubicSegmentsAgreeWithTheWeaponCurvesBitForBit) {
    const MovementRules r = embedded_movement_rules();
    const MovementCurveKey& p = r.land_slow_curve[1];
    const MovementCurveKey& n = r.land_slow_curve[2];
    // If this segment were linear, the comparison below would pass without ever reaching the
    // Bezier.
    ASSERT_TRUE(p.cubic);
    const WeaponCurve weapon = {{p.time, p.value, CurveInterp::Cubic, p.arrive, p.leave},
                                {n.time, n.value, CurveInterp::Linear, n.arrive, n.leave}};
    // The same two keys as the weapon curve. The last key starts no segment, so its mode does not
    // matter.
    const MovementCurve movement = {p, n};
    for (int i = 0; i <= 400; ++i) {
        const double x = p.time + (n.time - p.time) * i / 400.0;
        ASSERT_EQ(evaluate_movement_curve(movement, x), evaluate_weapon_curve(weapon, x)) << x;
    }
}

// With one key there is no segment to interpolate, so times before, at and after it all give its
// value, even in cubic mode. The sixth element shows that extra ones are accepted.
TEST(MovementCurve, SingleKeyIsConstant) {
    const MovementCurve curve = parse_movement_curve(json::parse(R"([[2, 7, "Cubic", 0, 0, "ignored"]])"));
    for (const double x : {-5.0, 2.0, 9.0}) EXPECT_EQ(evaluate_movement_curve(curve, x), 7.0);
}

TEST(SinCos, QuotedValues) {
    EXPECT_EQ(sin_cos(0.0), (std::pair<double, double>{0.0, 1.0}));
    EXPECT_EQ(sin_cos(44.765 * 0.017453292519943295).second, 0.7100010406638577);
    EXPECT_EQ(sin_cos(45.0 * 0.017453292519943295).second, 0.7071067811865476);
    EXPECT_EQ(sin_cos(150.0 * 0.017453292519943295).second, -0.8660254037844387);
}

// Covers about 24.7 radians either way, nearly four full turns. At the far ends the tolerance has
// grown to about 2.9e-15.
TEST(SinCos, CloseToThePlatformOverAllQuadrants) {
    for (int i = -2000; i <= 2000; ++i) {
        const double x = i * 0.0123456789;
        const auto [s, c] = sin_cos(x);
        // The reduction by a rounded 2 pi adds an error that grows with |x|.
        const double tolerance = 4e-16 + std::abs(x) * 1e-16;
        EXPECT_NEAR(s, std::sin(x), tolerance) << x;
        EXPECT_NEAR(c, std::cos(x), tolerance) << x;
    }
}

}  // namespace
}  // namespace qz::sim
