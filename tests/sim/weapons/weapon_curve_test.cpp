/*
 * Checks how JSON weapon documents turn into curves, easings, seven-entry tables, fire patterns
 * and movement errors, and how curves and easings are then evaluated. The parsing tests take a
 * sound document, change one part and compare either the parsed fields or the full error text.
 * That text is part of the contract, and where a document holds two faults it also shows which one
 * is read first. The evaluation tests use small hand-worked inputs, with exact comparison where
 * the result must match to the last bit.
 */
#include "sim/weapons/weapon_curve.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "sim/weapons/easing.h"
#include "sim/weapons/fire_pattern.h"
#include "sim/weapons/move_state_table.h"
#include "sim/weapons/movement_error.h"
#include "tests/sim/weapons/weapon_documents.h"
#include "tests/support/expect_error.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using qz::test::error_of;

TEST(WeaponCurveTest, ParsesKeysAndInterpolationNames) {
    // The first key has a sixth element and still parses, so surplus entries are ignored. An
    // unknown interpolation name is not an error either: it falls back to Constant.
    const WeaponCurve curve = parse_weapon_curve(json::parse(
        R"([[0, 1, "Linear", 0, 0, "extra"], [1, 2, "Cubic", 3, 4], [2, 3, "linear", 0, 0], [3, 4, null, 0, 0],
            [4, 5, 1, 0, 0]])"));
    ASSERT_EQ(curve.size(), 5u);
    EXPECT_EQ(curve[0].interp, CurveInterp::Linear);
    EXPECT_EQ(curve[1].interp, CurveInterp::Cubic);
    EXPECT_EQ(curve[1].arriveTangent, 3);
    EXPECT_EQ(curve[1].leaveTangent, 4);
    EXPECT_EQ(curve[2].interp, CurveInterp::Constant);  // other letter case
    EXPECT_EQ(curve[3].interp, CurveInterp::Constant);  // null
    EXPECT_EQ(curve[4].interp, CurveInterp::Constant);  // a number

    EXPECT_TRUE(parse_weapon_curve(nullptr).empty());
    // An object's values are taken in key order.
    const WeaponCurve by_object =
        parse_weapon_curve(json::parse(R"({"b": [1, 20, "Linear", 0, 0], "a": [0, 10, "Linear", 0, 0]})"));
    ASSERT_EQ(by_object.size(), 2u);
    // nlohmann::json sorts object members by key by default, so "a" is visited first although the
    // text writes "b" first.
    EXPECT_EQ(by_object[0].value, 10);  // "a" comes first
}

TEST(WeaponCurveTest, ShapeErrorsAreTheJsonLibrarys) {
    // A key needs five elements. With four, the read of index 4, the leave tangent, is the one
    // that throws.
    EXPECT_EQ(error_of([] { parse_weapon_curve(json::parse(R"([[0, 1, "Linear", 0]])")); }),
              "[json.exception.out_of_range.401] array index 4 is out of range");
    EXPECT_EQ(error_of([] { parse_weapon_curve(json::parse(R"([[0, "1", "Linear", 0, 0]])")); }),
              "[json.exception.type_error.302] type must be number, but is string");
    // Only null stands for an empty curve; a bare number is rejected.
    EXPECT_EQ(error_of([] { parse_weapon_curve(json(5)); }), "[json.exception.type_error.304] cannot use at() with number");
    // JSON text cannot hold NaN, so the key is built in memory. The parser's second argument is
    // the name that ends the error message.
    const json nan_key = json::array({json::array({0, std::numeric_limits<double>::quiet_NaN(), "Linear", 0, 0})});
    EXPECT_EQ(error_of([&] { parse_weapon_curve(nan_key, "recovery"); }), "Nonfinite weapon rule recovery");
}

WeaponCurve mixed_curve() {
    // Each key's interpolation governs the segment that starts at it, and a cubic segment joins
    // its left key's leave tangent to its right key's arrive tangent. So 2..4 uses 1.5 and -2,
    // while the last key's Linear has no segment to act on.
    return {{0, 1, CurveInterp::Linear, 0, 0},
            {2, 5, CurveInterp::Cubic, 0, 1.5},
            {4, 3, CurveInterp::Constant, -2, 0},
            {6, 7, CurveInterp::Linear, 0, 0}};
}

TEST(WeaponCurveTest, EvaluatesAtAndBetweenKeys) {
    const WeaponCurve c = mixed_curve();
    struct Case {
        double x;
        double expected;
    };
    // Bezier segment 2..4: P0 5, P1 5 + 2 x 1.5 / 3 = 6, P2 3 - 2 x (-2) / 3, P3 3.
    const double p2 = 3 - 2 * -2.0 / 3;
    // x = 2.5 lies a quarter of the way from 2 to 4, so t = (2.5 - 2) / (4 - 2) = 0.25 and the
    // Bezier comes to 5.296875.
    const double t = 0.25;
    const double bezier = (1 - t) * (1 - t) * (1 - t) * 5 + 3 * (1 - t) * (1 - t) * t * 6 + 3 * (1 - t) * t * t * p2 +
                          t * t * t * 3;
    // Outside the keys the end values hold: -1 gives 1 and 9 gives 7. At x = 5 the Constant key at
    // 4 still holds its 3, with no blend toward the 7 at time 6.
    for (const Case& k : {Case{-1, 1}, Case{0, 1}, Case{1, 3}, Case{2, 5}, Case{2.5, bezier}, Case{4, 3},
                          Case{5, 3}, Case{6, 7}, Case{9, 7}}) {
        EXPECT_NEAR(evaluate_weapon_curve(c, k.x), k.expected, 1e-12) << "x = " << k.x;
    }
    EXPECT_EQ(evaluate_weapon_curve(c, 2), 5);  // exactly an inner key
    EXPECT_EQ(evaluate_weapon_curve({}, 3), 0);
    // With a single key there is no segment, so its tangents of 9 must not tilt the result on
    // either side.
    const WeaponCurve one{{1, 4, CurveInterp::Cubic, 9, 9}};
    EXPECT_EQ(evaluate_weapon_curve(one, -5), 4);
    EXPECT_EQ(evaluate_weapon_curve(one, 5), 4);
}

TEST(WeaponCurveTest, CubicSegmentFollowsItsTangents) {
    // With tangents equal to the chord slope the Bezier is the straight line.
    const WeaponCurve c{{0, 0, CurveInterp::Cubic, 0, 2}, {1, 2, CurveInterp::Linear, 2, 0}};
    // The inner control points are 0 + 2 / 3 and 2 - 2 / 3, which spaces all four evenly from 0 to
    // 2, so the curve reduces to 2x.
    for (double x : {0.1, 0.37, 0.5, 0.93}) EXPECT_NEAR(evaluate_weapon_curve(c, x), 2 * x, 1e-12);
    // A zero-length span takes the left value.
    const WeaponCurve flat{{0, 0, CurveInterp::Linear, 0, 0}, {1, 1, CurveInterp::Linear, 0, 0},
                           {1, 5, CurveInterp::Linear, 0, 0}, {2, 6, CurveInterp::Linear, 0, 0}};
    // Two keys share time 1 with values 1 and 5, and the later one wins. Interpolating across that
    // span would divide zero by zero.
    EXPECT_EQ(evaluate_weapon_curve(flat, 1), 5);
}

TEST(WeaponCurveTest, CubicSegmentFormsEachPowerBeforeItsProducts) {
    // The grouping decides the last bit. Values worked out once; at each x
    // the product of single factors gives another last bit (the second column).
    const WeaponCurve c = {{0.03, 1, CurveInterp::Cubic, 0, -1.6143227}, {0.1, 0.5, CurveInterp::Linear, 0, 0}};
    // Each row holds x, the required result and the result of the other grouping. Hexadecimal
    // literals give the exact doubles, so no decimal rounding blurs the last bit.
    const std::array<std::array<double, 3>, 6> table = {{
        {0x1.5182a9930be0ep-5, 0x1.e7e78cbf21273p-1, 0x1.e7e78cbf21274p-1},
        {0x1.573eab367a0f9p-5, 0x1.e58b5e8574ac7p-1, 0x1.e58b5e8574ac9p-1},
        {0x1.5a1cac083126ep-5, 0x1.e455288ec9df5p-1, 0x1.e455288ec9df4p-1},
        {0x1.6594af4f0d845p-5, 0x1.df48368b747p-1, 0x1.df48368b74701p-1},
        {0x1.87fcb923a29c8p-5, 0x1.ce5ca15c2a664p-1, 0x1.ce5ca15c2a662p-1},
        {0x1.8db8bac710cb2p-5, 0x1.cb4fffab9482p-1, 0x1.cb4fffab9481fp-1},
    }};
    for (const auto& [x, expected, single_factors] : table) {
        // The comparison must stay exact, since a tolerance such as 1e-12 would accept both
        // groupings.
        EXPECT_EQ(evaluate_weapon_curve(c, x), expected) << x;
        // Guards the table itself: a row whose two results were equal could not tell the groupings
        // apart.
        EXPECT_NE(expected, single_factors);
    }
}

TEST(WeaponCurveTest, NeverReadsOutsideTheKeysForNanOrUnsortedInput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ordered comparisons with NaN are false, so they cannot place x among the keys. The expected
    // answer is the first key's value.
    EXPECT_EQ(evaluate_weapon_curve(mixed_curve(), nan), 1);
    const WeaponCurve unsorted{{5, 1, CurveInterp::Linear, 0, 0}, {0, 2, CurveInterp::Linear, 0, 0},
                               {9, 3, CurveInterp::Cubic, 1, 1}, {1, 4, CurveInterp::Linear, 0, 0},
                               {10, 5, CurveInterp::Linear, 0, 0}};
    // Under the sanitizer any out-of-range read fails the test; the values are
    // those of some segment of the keys.
    for (double x = 5.01; x < 10; x += 0.25) {
        // x stays strictly between the first key's time 5 and the last key's time 10, where a
        // segment has to be chosen although the times between them are out of order.
        const double v = evaluate_weapon_curve(unsorted, x);
        EXPECT_TRUE(std::isfinite(v)) << x;
    }
    const WeaponCurve with_nan_time{{0, 1, CurveInterp::Linear, 0, 0}, {nan, 2, CurveInterp::Linear, 0, 0},
                                    {2, 3, CurveInterp::Linear, 0, 0}};
    // Only finiteness is required here, not a particular value: x = 1 falls between the sound
    // times 0 and 2, with the NaN time between them.
    EXPECT_TRUE(std::isfinite(evaluate_weapon_curve(with_nan_time, 1)));
}

TEST(EasingTest, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(parse_easing("Linear"), Easing::Linear);
    EXPECT_EQ(parse_easing("QuadraticEaseIn"), Easing::QuadraticEaseIn);
    EXPECT_EQ(parse_easing("QuadraticEaseOut"), Easing::QuadraticEaseOut);
    EXPECT_EQ(parse_easing("QuadraticEaseInEaseOut"), Easing::QuadraticEaseInEaseOut);
    // An unknown name, null or a number gives Instant and raises no error, so a misspelt easing
    // passes silently.
    EXPECT_EQ(parse_easing("linear"), Easing::Instant);
    EXPECT_EQ(parse_easing(nullptr), Easing::Instant);
    EXPECT_EQ(parse_easing(1), Easing::Instant);
}

TEST(EasingTest, EaseAtStartMiddleEndAndBeyond) {
    struct Case {
        Easing easing;
        double quarter;  // value at p = 0.25 from 2 to 6
        double three_quarters;
    };
    for (const Case& c : {Case{Easing::Linear, 3, 5}, Case{Easing::QuadraticEaseIn, 2.25, 4.25},
                          Case{Easing::QuadraticEaseOut, 3.75, 5.75},
                          Case{Easing::QuadraticEaseInEaseOut, 2.5, 5.5}}) {
        // The fields are start, target, time remaining, duration and easing, with p = 1 -
        // remaining / duration. Three of 4 remaining gives p = 0.25, so QuadraticEaseIn yields 2 +
        // 4 x 0.0625 = 2.25.
        EXPECT_EQ(ease({2, 6, 3, 4, c.easing}), c.quarter) << static_cast<int>(c.easing);
        EXPECT_EQ(ease({2, 6, 1, 4, c.easing}), c.three_quarters);
        EXPECT_EQ(ease({2, 6, 4, 4, c.easing}), 2);  // remaining = duration: the start
        // A zero duration cannot be divided by, so it counts as finished.
        EXPECT_EQ(ease({2, 6, 3, 0, c.easing}), 6);  // no duration: the target
        EXPECT_EQ(ease({2, 6, 0, 4, c.easing}), 6);
    }
    EXPECT_EQ(ease({2, 6, 3, 4, Easing::Instant}), 6);
    // Remaining time above the duration is not clamped: p = 1 - 8 / 4 = -1 gives 2 + 4 x (-1) =
    // -2.
    EXPECT_EQ(ease({2, 6, 8, 4, Easing::Linear}), -2);  // p = -1 extrapolates
    // A NaN duration also ends at the target, so the NaN does not spread into the result.
    EXPECT_EQ(ease({2, 6, 1, std::numeric_limits<double>::quiet_NaN(), Easing::Linear}), 6);
}

TEST(MoveStateTableTest, FirstSevenOfAtLeastSeven) {
    EXPECT_EQ(parse_move_state_table(json::parse("[1,2,3,4,5,6,7,8]"), "state")[6], 7);
    EXPECT_EQ(error_of([] { parse_move_state_table(json::parse("[1,2,3,4,5,6]"), "state"); }),
              "[json.exception.out_of_range.401] array index 6 is out of range");
}

TEST(FirePatternTest, ReadsEveryFieldAndOptionalKeys) {
    json j = test::fire_pattern_json();
    j["cam"]["adsFollowPitch"] = 0.25;
    // For this optional key, null means the same as leaving it out.
    j["cam"]["adsFollowYaw"] = nullptr;
    j["error"]["adsCurve"] = json::array({json::array({0, 7, "Linear", 0, 0})});
    j["incInterp"] = "QuadraticEaseOut";
    // The lower-case first letter is deliberate: the name matches no easing, so overInterp becomes
    // Instant.
    j["yawDir"]["overInterp"] = "quadraticEaseOut";
    const FirePattern p = parse_fire_pattern(j);
    EXPECT_EQ(p.error.curve.size(), 2u);
    // The zoomed curve is nested under "error" in the document but lands in its own field, leaving
    // error.curve with its two keys.
    EXPECT_EQ(p.adsCurve.size(), 1u);
    EXPECT_EQ(p.recovery[0].value, 0.25);
    EXPECT_EQ(p.errorPowers[3], 0.5);
    EXPECT_EQ(p.incInterp, Easing::QuadraticEaseOut);
    EXPECT_EQ(p.overInterp, Easing::Instant);
    EXPECT_TRUE(p.recoveryEnabled);
    EXPECT_EQ(p.protectedThreshold, 2);
    EXPECT_EQ(p.tapEff, 2);
    EXPECT_EQ(p.followPitch, 0.4);
    ASSERT_TRUE(p.adsFollowPitch.has_value());
    EXPECT_EQ(*p.adsFollowPitch, 0.25);
    EXPECT_FALSE(p.adsFollowYaw.has_value());
    EXPECT_TRUE(p.popPitch.empty());

    const FirePattern plain = parse_fire_pattern(test::fire_pattern_json());
    EXPECT_TRUE(plain.adsCurve.empty());
    EXPECT_FALSE(plain.adsFollowPitch.has_value());

    json bad = test::fire_pattern_json();
    // The number 1 is not converted to true; the flag must be a JSON boolean.
    bad["recoveryEnabled"] = 1;
    EXPECT_EQ(error_of([&] { parse_fire_pattern(bad); }),
              "[json.exception.type_error.302] type must be boolean, but is number");
    bad = test::fire_pattern_json();
    bad.erase("cam");
    EXPECT_EQ(error_of([&] { parse_fire_pattern(bad); }), "[json.exception.out_of_range.403] key 'cam' not found");
    bad = test::fire_pattern_json();
    bad["recovery"].erase(0);
    bad["recovery"] = json();  // null is an empty curve, but the key must be present
    EXPECT_NO_THROW(parse_fire_pattern(bad));
    bad.erase("recovery");
    EXPECT_EQ(error_of([&] { parse_fire_pattern(bad); }), "[json.exception.out_of_range.403] key 'recovery' not found");
}

TEST(MovementErrorTest, ReadsSevenCurvesAndIgnoresOuterKeysInZoomed) {
    json j = test::movement_error_json();
    j["move"][1] = json::array({json::array({0, 2, "Linear", 0, 0})});
    j["tag"][6] = json::array({json::array({0, 3, "Linear", 0, 0})});
    j["move"].push_back(json::array({json::array({0, 99, "Linear", 0, 0})}));  // an eighth is ignored
    const MovementError e = parse_movement_error(j);
    EXPECT_EQ(evaluate_weapon_curve(e.move[1], 0), 2);
    EXPECT_EQ(evaluate_weapon_curve(e.tag[6], 0), 3);
    EXPECT_EQ(e.tagMin, 0.5);
    EXPECT_EQ(e.decay.inc, 1000);

    // The parser accepts a document without these three keys, so a nested zoomed block need not
    // repeat them.
    json zoomed = test::movement_error_json();
    zoomed.erase("walkDelay");
    zoomed.erase("runTrigger");
    zoomed.erase("zoomed");
    EXPECT_NO_THROW(parse_movement_error(zoomed));

    // The surplus eighth "move" curve does not make up for a "tag" list cut to six.
    j["tag"].erase(6);
    EXPECT_EQ(error_of([&] { parse_movement_error(j); }),
              "[json.exception.out_of_range.401] array index 6 is out of range");
}

TEST(MovementErrorTest, ReadsMoveAndTagCurvesInTurnSoTheFirstBadOneIsReported) {
    // Curve 0 of "move" is read before "tag" is looked up at all.
    json j = test::movement_error_json();
    // Two faults are planted: a key with three elements, and no "tag". The expected index error
    // shows that the bad key is met first.
    j["move"][0] = json::array({json::array({0, 1, "Linear"})});
    j.erase("tag");
    EXPECT_EQ(error_of([&] { parse_movement_error(j); }),
              "[json.exception.out_of_range.401] array index 3 is out of range");

    // With "move" sound, the missing "tag" is the error.
    json k = test::movement_error_json();
    k.erase("tag");
    EXPECT_EQ(error_of([&] { parse_movement_error(k); }), "[json.exception.out_of_range.403] key 'tag' not found");

    // A short "move" with a sound "tag": curve i of "tag" is read before curve i + 1 of "move".
    json m = test::movement_error_json();
    // Six "move" curves would fail at index 6, but the broken key in "tag" curve 2 is reached
    // sooner. The 2 in the message is that key's missing third element, not the curve's number.
    // Reading all of "move" first would report index 6 instead.
    m["move"].erase(3);
    m["tag"][2] = json::array({json::array({0, 1})});
    EXPECT_EQ(error_of([&] { parse_movement_error(m); }),
              "[json.exception.out_of_range.401] array index 2 is out of range");
}

}  // namespace
}  // namespace qz::sim
