/*
 * Checks how weapon rule documents become WeaponRules and WeaponDefinition values: which keys are
 * read, which defaults fill in, and which inputs are refused with which exact message. Tests start
 * from a valid document, change a few keys and parse again. parse_one takes a weapon straight from
 * memory, while parse_files goes through text on disk and so also covers the weapon list and the
 * simulation block. The WeaponValidation cases run one shared body over a table of single-value
 * changes. The last tests call the lookups on parsed rules: damage by distance, surface cost and
 * penetration falloff.
 */
#include "sim/weapons/weapon_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tests/sim/weapons/weapon_documents.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using qz::test::error_of;
using test::parse_one;
using test::rifle_json;

// Writes both documents and parses them the way the duel rules loader does.
WeaponRules parse_files(const json& weapons_doc, const json& upstream = test::upstream_json()) {
    qz::test::TempDir dir;
    // dump() writes NaN and infinity as null, so nonfinite values cannot be tested by this route;
    // those cases hand the json to parse_one in memory.
    return parse_weapon_rules(dir.write("upstream-weapons.json", weapons_doc.dump()),
                              dir.write("upstream.json", upstream.dump()));
}

// canFire false spares this weapon the magazine, pattern and zoom keys. A null viewmodelEquip
// parses as 0 seconds to ready.
json knife_json() {
    return {{"id", "melee"},
            {"baseRunSpeedMetersPerSecond", 6.75},
            {"canFire", false},
            {"penetration", {{"stopping", 0}, {"power", 0}}},
            {"viewmodelEquip", nullptr}};
}

// altFire stays null as in the rifle, so the id alone makes the parser pick the built-in alternate
// fire.
json piccolo_json() {
    json w = rifle_json();
    w["id"] = "piccolo";
    return w;
}

TEST(WeaponRulesTest, ParsesFilesIntoSharedImmutableTable) {
    const WeaponRules rules = parse_files(test::weapons_document(json::array({rifle_json(), knife_json()})));
    const WeaponDefinition& rifle = rules.find_weapon("raider");
    EXPECT_EQ(rifle.magazineSize, 5);
    EXPECT_EQ(rifle.reserveAmmo, 90);
    EXPECT_EQ(rifle.fireRatePerSecond, 10);
    EXPECT_EQ(rifle.equipReadySeconds, 0.75);
    EXPECT_EQ(rifle.movementRatio, 0.76);
    EXPECT_EQ(rifle.followPitch, 0.4);
    EXPECT_EQ(rifle.followYaw, 0.6);
    ASSERT_EQ(rifle.zoomLevels.size(), 1u);
    EXPECT_FALSE(rifle.zoomLevels[0].scoped);
    ASSERT_NE(rifle.model, nullptr);
    EXPECT_EQ(rifle.model->altFire.pellets, 0);
    EXPECT_FALSE(rifle.model->altPattern.has_value());
    EXPECT_EQ(rifle.model->walkSpeedEpsilon, 0.1);
    EXPECT_EQ(rifle.model->walkDelay, 0.25);
    EXPECT_EQ(rifle.model->runTrigger, 0.5);

    const WeaponRules copy = rules;
    // Equal addresses, not merely equal values: the copy shares the parsed table with the
    // original.
    EXPECT_EQ(&copy.find_weapon("melee"), &rules.find_weapon("melee"));
    EXPECT_EQ(rules.surface_merge_meters(), 0.02);
}

// With canFire false the model stays null, so callers must test it before use. The absent keys
// fall back to fixed values: 1 for the movement ratio, 0.5 for both follow factors and 0 for the
// magazine.
TEST(WeaponRulesTest, WeaponThatCannotFireNeedsOnlyItsBasicKeys) {
    const WeaponDefinition knife = parse_one(knife_json());
    EXPECT_FALSE(knife.canFire);
    EXPECT_EQ(knife.model, nullptr);
    EXPECT_EQ(knife.movementRatio, 1);
    EXPECT_EQ(knife.followPitch, 0.5);
    EXPECT_EQ(knife.followYaw, 0.5);
    EXPECT_EQ(knife.magazineSize, 0);
    EXPECT_EQ(knife.equipReadySeconds, 0);
}

TEST(WeaponRulesTest, WeaponsNullObjectAndDuplicates) {
    // A null list is accepted as an empty one, and a later lookup then throws with the id in its
    // message.
    const WeaponRules none = parse_files(test::weapons_document(nullptr));
    EXPECT_TRUE(none.data->weapons.empty());
    EXPECT_EQ(error_of([&] { none.find_weapon("raider"); }), "Unknown weapon raider");
    EXPECT_THROW(none.find_weapon("raider"), std::invalid_argument);

    // An object's values are taken in key order, its keys ignored.
    const WeaponRules by_object = parse_files(test::weapons_document({{"b", knife_json()}, {"a", rifle_json()}}));
    EXPECT_EQ(by_object.data->weapons.size(), 2u);

    EXPECT_EQ(error_of([] { parse_files(test::weapons_document(json::array({knife_json(), knife_json()}))); }),
              "Duplicate weapon id");
    // Ids are compared byte for byte.
    const WeaponRules rules = parse_files(test::weapons_document(json::array({knife_json()})));
    EXPECT_EQ(error_of([&] { rules.find_weapon("Melee"); }), "Unknown weapon Melee");
}

TEST(WeaponRulesTest, ModeSpeedsFollowTheMovementFactors) {
    const WeaponDefinition rifle = parse_one(rifle_json());
    const MoveStateTable& s = rifle.model->modeSpeeds;
    // The weapon's run speed over the base maxSpeed, 0.9. Walk then comes to 0.9 x (0.5 x 6) = 2.7
    // and run to 5.4.
    const double scale = 5.4 / 6;
    // Keep the brackets as they are: EXPECT_EQ compares exact doubles, and grouping the products
    // otherwise could change the last bit.
    EXPECT_EQ(s[0], scale * (0.5 * 6));
    EXPECT_EQ(s[1], scale * (1 * 6));
    EXPECT_EQ(s[2], scale * (1.2 * 6));
    EXPECT_EQ(s[3], scale * (0.4 * 6));
    // Index 4 does not use the mode factors: it is the weapon's run speed times ropeSpeedScale,
    // 2.7. The last two entries repeat the run speed.
    EXPECT_EQ(s[4], 5.4 * 0.5);
    EXPECT_EQ(s[5], s[1]);
    EXPECT_EQ(s[6], s[1]);

    // Friction balancing below the cap gives accel / friction; without friction
    // the accel keys are not read at all.
    json upstream = test::upstream_json();
    // 100 / 50 = 2 is below the cap of 6, so run becomes 0.9 x 2 = 1.8.
    upstream["modes"]["run"]["friction"] = 50;
    upstream["modes"]["walk"]["friction"] = 0;
    upstream["modes"]["walk"].erase("accel");
    const MoveStateTable t = weapon_movement_modes(upstream, 5.4, 0.5);
    EXPECT_EQ(t[1], scale * (1.0 * 100 / 50));
    EXPECT_EQ(t[0], scale * (0.5 * 6));
}

TEST(WeaponRulesTest, BuiltInAlternateFireOfPiccolo) {
    const WeaponDefinition piccolo = parse_one(piccolo_json());
    const auto& m = *piccolo.model;
    EXPECT_TRUE(m.altFire.builtIn);
    EXPECT_EQ(m.altFire.pellets, 3);
    EXPECT_EQ(m.altFire.spreadDegrees, 5);
    EXPECT_EQ(m.altFire.maxRangeMeters, 0);
    EXPECT_FALSE(m.altFire.projectiles);
    EXPECT_EQ(m.altFireRatePerSecond, 2.22);
    ASSERT_TRUE(m.altPattern.has_value());
    // The size is asserted first because the next lines read index 2, which would be out of bounds
    // on a shorter curve.
    ASSERT_EQ(m.altPattern->error.curve.size(), 3u);
    EXPECT_EQ(m.altPattern->error.curve[2].value, 6.0);
    EXPECT_EQ(m.altPattern->error.curve[2].interp, CurveInterp::Linear);
    EXPECT_EQ(m.altPattern->error.state[3], 0.9);
    EXPECT_EQ(m.altPattern->error.state[2], 1);
    EXPECT_EQ(m.altPattern->recovery.size(), 2u);
    // Everything else is the hip pattern's.
    EXPECT_EQ(m.altPattern->pitch.curve.size(), m.hipFire.pitch.curve.size());
    EXPECT_EQ(m.altPattern->tapEff, m.hipFire.tapEff);
    ASSERT_TRUE(m.altMovementError.has_value());
    // The move curves are indexed by movement state, like the factors above: 0 walk, 1 run, 2 air,
    // 3 crouch.
    EXPECT_EQ(evaluate_weapon_curve(m.altMovementError->move[1], 0.0), 1.5);
    EXPECT_EQ(evaluate_weapon_curve(m.altMovementError->move[2], 0.7), 0.2);
    EXPECT_EQ(evaluate_weapon_curve(m.altMovementError->move[0], 0.015), 0.05);
    EXPECT_TRUE(m.altMovementError->land.empty());
    EXPECT_EQ(m.altMovementError->decay.inc, m.movementError.decay.inc);

    // A "piccolo" with its own block uses the block; another weapon gets nothing.
    json own = piccolo_json();
    // The block has no wall offset of its own; the 0.3 expected below comes from pumpgunWallOffset
    // in the simulation block.
    own["altFire"] = {{"spreadDegrees", 2}, {"pellets", 6}, {"maxRangeMeters", 12},
                      {"damageByZone", {{"head", 30}, {"body", 20}, {"legs", 10}}}};
    const WeaponDefinition with_block = parse_one(own);
    EXPECT_FALSE(with_block.model->altFire.builtIn);
    EXPECT_EQ(with_block.model->altFire.pellets, 6);
    EXPECT_EQ(with_block.model->altFire.pumpgunWallOffset, 0.3);
    EXPECT_EQ(with_block.model->altFire.damageByZone.body, 20);
    // A weapon's own block replaces the built-in fire as a whole: there is no separate pattern,
    // and the alternate rate is 0 rather than a leftover 2.22.
    EXPECT_FALSE(with_block.model->altPattern.has_value());
    EXPECT_EQ(with_block.model->altFireRatePerSecond, 0);
}

TEST(WeaponRulesTest, ProjectilesKeyNeedsNothingElse) {
    json w = rifle_json();
    // The presence of the key decides, not its value, so null counts as projectile fire too. No
    // pellet keys are given, and the count stays 0.
    w["altFire"] = {{"spreadDegrees", 4}, {"projectiles", nullptr}};
    json simulation = test::simulation_json();
    // Erased to show that projectile fire does not need the wall offset. parse_one cannot be used
    // here, as it builds a complete simulation block.
    simulation.erase("pumpgunWallOffset");
    const WeaponDefinition d = parse_weapon_definition(w, simulation, test::upstream_json());
    EXPECT_TRUE(d.model->altFire.projectiles);
    EXPECT_EQ(d.model->altFire.spreadDegrees, 4);
    EXPECT_EQ(d.model->altFire.pellets, 0);
}

TEST(WeaponRulesTest, ZoomLevelsScopedAndRefused) {
    json w = rifle_json();
    // Scoped means a view angle strictly below scopeFovThreshold: 40 is not scoped, 39.9 is.
    w["ads"]["levels"] = json::array({{{"zoomMultiplier", 2}, {"fov1PDegrees", 40}},
                                      {{"zoomMultiplier", 4}, {"fov1PDegrees", 39.9}}});
    const WeaponDefinition d = parse_one(w);
    EXPECT_FALSE(d.zoomLevels[0].scoped);  // equal to the threshold
    EXPECT_TRUE(d.zoomLevels[1].scoped);

    // The zoom level error comes first, even for a weapon that also fails validation.
    w["ads"]["levels"][1]["zoomMultiplier"] = 0;
    // A magazine of 0 is refused by itself with "Invalid weapon rules for raider", so the message
    // below shows which check ran first.
    w["magazineSize"] = 0;
    EXPECT_EQ(error_of([&] { parse_one(w); }), "Invalid zoom level for raider");

    w = rifle_json();
    w["ads"]["levels"] = nullptr;
    w["ads"]["burst"] = {{"shotsPerEntry", 3}, {"internalRatePerSecond", 15}, {"recoverySeconds", 0.2}};
    const WeaponDefinition burst = parse_one(w);
    EXPECT_TRUE(burst.zoomLevels.empty());
    EXPECT_EQ(burst.model->burst.shotsPerEntry, 3);
    EXPECT_EQ(burst.model->burst.recoverySeconds, 0.2);
}

struct Tweak {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* pointer;  // JSON pointer into the rifle
    json value;
    // Needed because the magazine limit depends on it: 17 rounds pass on the plain rifle but are
    // refused with projectiles.
    bool projectiles;     // give the rifle projectile alternate fire first
    const char* error;    // nullptr: accepted
};

class WeaponValidation : public ::testing::TestWithParam<Tweak> {};

TEST_P(WeaponValidation, AcceptsOrRefuses) {
    const Tweak& t = GetParam();
    json w = rifle_json();
    if (t.projectiles) w["altFire"] = {{"spreadDegrees", 4}, {"projectiles", true}};
    // Assigning through the pointer replaces the value at that path, array elements included:
    // /hipFire/recovery/0/1 is the 0.25 of the first curve key. A null value leaves the key
    // present, so the parser reports a wrong type instead of a missing key.
    w[json::json_pointer(t.pointer)] = t.value;
    if (t.error == nullptr) {
        EXPECT_NO_THROW(parse_one(w));
    } else {
        EXPECT_EQ(error_of([&] { parse_one(w); }), t.error);
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Several limits are tested on both sides, such as 16 and 17 pellets or 128 and 129 retries. The
// magazine of 4294967301 is 2^32 + 5, which would wrap to a valid 5 in 32 bits, so its range must
// be checked before narrowing. An internal burst rate of 0 is refused with 3 shots per entry but
// accepted with 0, when there is no burst to time.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeaponValidation,
    ::testing::Values(
        Tweak{"pellets16", "/pelletsPerShot", 16, false, nullptr},
        Tweak{"pellets0", "/pelletsPerShot", 0, false, "Invalid weapon rules for raider"},
        Tweak{"pellets17", "/pelletsPerShot", 17, false, "Invalid weapon rules for raider"},
        Tweak{"pelletsReal", "/pelletsPerShot", 16.9, false, nullptr},
        Tweak{"magazine0", "/magazineSize", 0, false, "Invalid weapon rules for raider"},
        Tweak{"projectileMagazine16", "/magazineSize", 16, true, nullptr},
        Tweak{"projectileMagazine17", "/magazineSize", 17, true, "Invalid weapon rules for raider"},
        Tweak{"plainMagazine17", "/magazineSize", 17, false, nullptr},
        Tweak{"fireRate0", "/fireRatePerSecond", 0, false, "Invalid weapon rules for raider"},
        Tweak{"adsRateNegative", "/adsFireRatePerSecond", -1, false, "Invalid weapon rules for raider"},
        Tweak{"adsRateString", "/adsFireRatePerSecond", "8", false,
              "[json.exception.type_error.302] type must be number, but is string"},
        Tweak{"missingKey", "/reserveAmmo", nullptr, false,
              "[json.exception.type_error.302] type must be number, but is null"},
        // Values the firing state could not work with.
        Tweak{"nanRate", "/fireRatePerSecond", kNaN, false, "Nonfinite weapon rule fireRatePerSecond"},
        Tweak{"infReload", "/reloadSeconds", kInf, false, "Nonfinite weapon rule reloadSeconds"},
        Tweak{"nanCurveKey", "/hipFire/recovery/0/1", kNaN, false, "Nonfinite weapon rule recovery"},
        Tweak{"hugeReload", "/reloadSeconds", 1e300, false, "Weapon rule out of range: reloadSeconds for raider"},
        Tweak{"negativeHugeReload", "/reloadSeconds", -1e300, false,
              "Weapon rule out of range: reloadSeconds for raider"},
        Tweak{"longReload", "/reloadSeconds", 1e9, false, nullptr},
        Tweak{"negativeReload", "/reloadSeconds", -2, false, nullptr},
        Tweak{"tinyRate", "/fireRatePerSecond", 1e-300, false,
              "Weapon rule out of range: fireRatePerSecond for raider"},
        Tweak{"slowRate", "/fireRatePerSecond", 1e-6, false, nullptr},
        Tweak{"hugeReady", "/viewmodelEquip/readySeconds", 1e300, false,
              "Weapon rule out of range: readySeconds for raider"},
        Tweak{"hugeMagazine", "/magazineSize", 1e10, false, "Weapon rule out of range: magazineSize"},
        Tweak{"hugeIntMagazine", "/magazineSize", 4294967301LL, false, "Weapon rule out of range: magazineSize"},
        Tweak{"retriesMax", "/pelletErrorRetries", 2147483647, false,
              "Weapon rule out of range: pelletErrorRetries for raider"},
        Tweak{"retriesAboveCap", "/pelletErrorRetries", 129, false,
              "Weapon rule out of range: pelletErrorRetries for raider"},
        Tweak{"retriesAtCap", "/pelletErrorRetries", 128, false, nullptr},
        Tweak{"retriesNegative", "/pelletErrorRetries", -1, false, nullptr},
        Tweak{"burstRate0", "/ads/burst",
              json{{"shotsPerEntry", 3}, {"internalRatePerSecond", 0}, {"recoverySeconds", 0.2}}, false,
              "Weapon rule must be positive: internalRatePerSecond for raider"},
        Tweak{"noBurstRate0", "/ads/burst",
              json{{"shotsPerEntry", 0}, {"internalRatePerSecond", 0}, {"recoverySeconds", 0.2}}, false, nullptr},
        Tweak{"burstHugeRecovery", "/ads/burst",
              json{{"shotsPerEntry", 3}, {"internalRatePerSecond", 15}, {"recoverySeconds", 1e300}}, false,
              "Weapon rule out of range: recoverySeconds for raider"},
        Tweak{"unscopeHugeLock", "/ads/unscopeAfterShot", true, false, nullptr},
        Tweak{"tapEff0", "/hipFire/tapEff", 0, false, "Weapon rule must not be 0: tapEff for raider"},
        Tweak{"tapEff0NoRecovery", "/hipFire/gunRecovery", 0, false, nullptr}),
    [](const ::testing::TestParamInfo<Tweak>& info) { return std::string(info.param.name); });

// The lock time is range checked when unscopeAfterShot is set, the setting that puts it to use.
// Two keys must change together, so this does not fit the single-value table.
TEST(WeaponRulesTest, HugeZoomLockRefusedOnlyWhenShotsUnscope) {
    json w = rifle_json();
    w["ads"]["zoomLockAfterShotSeconds"] = 1e300;
    EXPECT_NO_THROW(parse_one(w));
    w["ads"]["unscopeAfterShot"] = true;
    EXPECT_EQ(error_of([&] { parse_one(w); }), "Weapon rule out of range: zoomLockAfterShotSeconds for raider");
}

TEST(WeaponRulesTest, TapEffZeroWithGunRecoveryAlsoRefusedWhenGivenAsZeroDotZero) {
    json w = rifle_json();
    // Stored as a floating-point json number, unlike the integer 0 in the table, so the zero check
    // must hold for both json types.
    w["hipFire"]["tapEff"] = 0.0;
    w["hipFire"]["gunRecovery"] = 0.5;
    EXPECT_EQ(error_of([&] { parse_one(w); }), "Weapon rule must not be 0: tapEff for raider");
}

TEST(WeaponRulesTest, SimulationBlockErrors) {
    json doc = test::weapons_document(json::array());
    doc["simulation"]["surfaceResistance"] = json::array({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(parse_files(doc).data->surfaceResistance[7], 8);
    // Eight slots are read: the ninth entry above was ignored, while seven entries fail at index
    // 7, the first missing slot.
    doc["simulation"]["surfaceResistance"] = json::array({1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(error_of([&] { parse_files(doc); }), "[json.exception.out_of_range.401] array index 7 is out of range");

    json zero_speed = test::upstream_json();
    // The base maxSpeed is the divisor of the speed scale (5.4 / 6), so 0 is refused once a weapon
    // that can fire needs its speeds.
    zero_speed["base"]["maxSpeed"] = 0;
    EXPECT_EQ(error_of([&] { parse_files(test::weapons_document(json::array({rifle_json()})), zero_speed); }),
              "Weapon rule must not be 0: maxSpeed");
    // Without a weapon that can fire, "upstream.json" is not read for speeds.
    EXPECT_NO_THROW(parse_files(test::weapons_document(json::array({knife_json()})), zero_speed));

    json missing = test::weapons_document(json::array());
    missing["simulation"].erase("surfaceMergeMeters");
    EXPECT_EQ(error_of([&] { parse_files(missing); }),
              "[json.exception.out_of_range.403] key 'surfaceMergeMeters' not found");
}

TEST(WeaponRulesTest, FileErrorsPassThrough) {
    qz::test::TempDir dir;
    const auto weapons = dir.write("upstream-weapons.json", test::weapons_document(json::array()).dump());
    // Must come before upstream.json is written below, since it relies on that file being absent
    // from the directory.
    EXPECT_THROW(parse_weapon_rules(weapons, dir.path() / "upstream.json"), std::filesystem::filesystem_error);
    // Cut off after the key, so it is not valid JSON. The upstream file is valid, which leaves
    // this one as the cause of the error.
    const auto broken = dir.write("broken.json", "{\"simulation\": ");
    const auto upstream = dir.write("upstream.json", test::upstream_json().dump());
    EXPECT_THROW(parse_weapon_rules(broken, upstream), nlohmann::json::parse_error);
    const auto no_simulation = dir.write("none.json", R"({"weapons": []})");
    EXPECT_EQ(error_of([&] { parse_weapon_rules(no_simulation, upstream); }),
              "[json.exception.out_of_range.403] key 'simulation' not found");
}

TEST(WeaponRulesTest, DamageAtRowBoundaries) {
    const WeaponDefinition rifle = parse_one(rifle_json());
    // The first argument picks the zone: 0 head, 1 body, 2 legs. Zone 3 has no column and gives 0.
    EXPECT_EQ(rifle.damage_at(0, 0), 160);
    EXPECT_EQ(rifle.damage_at(1, 19.999), 40);
    EXPECT_EQ(rifle.damage_at(1, 20), 35);  // equal to endMeters takes the next row
    EXPECT_EQ(rifle.damage_at(2, 49.9), 29);
    EXPECT_EQ(rifle.damage_at(0, 50), 140);   // beyond the last row: the last row
    EXPECT_EQ(rifle.damage_at(0, 1e9), 140);
    EXPECT_EQ(rifle.damage_at(3, 1), 0);

    json w = rifle_json();
    w["damageByDistance"] = nullptr;
    EXPECT_EQ(parse_one(w).damage_at(0, 1), 0);
    // Rows are used in file order, not sorted.
    w["damageByDistance"] = json::array({{{"endMeters", 50}, {"head", 1}, {"body", 2}, {"legs", 3}},
                                         {{"endMeters", 20}, {"head", 4}, {"body", 5}, {"legs", 6}}});
    // At 10 m the first row (up to 50) already matches and gives 2; at 60 m the last row gives 5.
    // Sorting by endMeters would swap the two results.
    EXPECT_EQ(parse_one(w).damage_at(1, 10), 2);
    EXPECT_EQ(parse_one(w).damage_at(1, 60), 5);
}

TEST(WeaponRulesTest, PenetrationOperations) {
    const WeaponRules rules = parse_files(test::weapons_document(json::array()));
    EXPECT_EQ(rules.surface_cost(0, 0.5), 0.5 * 2 * 1);
    EXPECT_EQ(rules.surface_cost(7, 0.5), 0.5 * 2 * 8);
    EXPECT_THROW(rules.surface_cost(8, 0.5), std::out_of_range);
    EXPECT_EQ(error_of([&] { rules.surface_cost(8, 0.5); }), "invalid array<T, N> subscript");

    // stopping 3 x penetrationBudget 2. The falloff below divides by stopping alone: 1.5 / 3 =
    // 0.5, where the curve is 0.5.
    EXPECT_EQ(rules.penetration_allowance({3, 1}), 6);
    // Curve 1 -> 0 over the spent fraction, times power, capped at 1.
    EXPECT_EQ(rules.penetration_falloff({3, 1}, 1.5), 0.5);
    EXPECT_EQ(rules.penetration_falloff({3, 0.5}, 1.5), 0.25);
    // Nothing is spent, so the curve gives 1; times power 4 that is 4, cut to 1.
    EXPECT_EQ(rules.penetration_falloff({3, 4}, 0), 1);
    EXPECT_EQ(rules.penetration_falloff({0, 0.5}, 7), 0.5);  // stopping 0: curve at 0

    json doc = test::weapons_document(json::array());
    doc["simulation"]["penetrationCurve"] = nullptr;
    EXPECT_EQ(parse_files(doc).penetration_falloff({3, 1}, 1), 0);
    // 1e308 is still finite and so gets past the nonfinite check, but multiplied by power 10 it
    // overflows.
    doc["simulation"]["penetrationCurve"] = json::array({json::array({0, 1e308, "Linear", 0, 0})});
    EXPECT_EQ(parse_files(doc).penetration_falloff({3, 10}, 1), 1);  // inf x power stays capped
}

}  // namespace
}  // namespace qz::sim
