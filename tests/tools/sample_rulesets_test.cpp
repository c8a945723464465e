// The committed sample rulesets: the generated files are what the generator
// writes today, every document loads through its parser, and the content is
// a usable arsenal and hit-box rig.

#include "tools/sample_rulesets.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/json_file.h"
#include "net/duel/player_loadout.h"
#include "net/duel/smokes.h"
#include "sim/abilities/ability_rules.h"
#include "sim/movement/movement_rules.h"
#include "sim/rig/drill_rules.h"
#include "sim/rig/rig_pose.h"
#include "sim/weapons/weapon_rules.h"

namespace qz::tools {
namespace {

const std::filesystem::path kRulesets = std::filesystem::path(QZ_SOURCE_DIR) / "data" / "rulesets";

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The weapons a player can choose in a free-choice duel.
constexpr std::array<std::string_view, 22> kChoices = {
    "piccolo", "stubby", "hornet", "whisper", "rogue",   "magnum", "sharpshot", "wasp",  "rapier", "pumpgun", "brawler",
    "mastiff", "sentry", "keeper", "mirage",  "raider",  "longbow", "ranger",   "lancer", "finale", "thunder", "titan"};

class SampleRulesetsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        weapons_ = new sim::WeaponRules(
            sim::parse_weapon_rules(kRulesets / "upstream-weapons.json", kRulesets / "upstream.json"));
    }
    static void TearDownTestSuite() {
        delete weapons_;
        weapons_ = nullptr;
    }
    static const sim::WeaponRules& weapons() { return *weapons_; }

    static sim::WeaponRules* weapons_;
    sim::MovementRules movement_ = sim::embedded_movement_rules();
};

sim::WeaponRules* SampleRulesetsTest::weapons_ = nullptr;

TEST_F(SampleRulesetsTest, GeneratedFilesAreTheGeneratorsOutput) {
    const std::vector<GeneratedFile> files = sample_ruleset_files();
    ASSERT_EQ(files.size(), 2u);
    for (const GeneratedFile& file : files) {
        // Run tools/write_sample_rulesets and commit its output when this fails.
        EXPECT_TRUE(read_bytes(kRulesets / file.name) == file.text) << file.name << " differs from the generator";
    }
    EXPECT_EQ(sample_ruleset_files()[0].text, files[0].text);  // and the generator is deterministic
}

TEST_F(SampleRulesetsTest, EveryReachableWeaponHasADefinitionAndARunSpeed) {
    const net::PlayerLoadout loadout = net::load_player_loadout(kRulesets / "player-loadout.json");
    const sim::AbilityRules abilities = sim::parse_ability_rules(read_json_file(kRulesets / "upstream.json"));
    std::set<std::string, std::less<>> ids(kChoices.begin(), kChoices.end());
    ids.insert(loadout.sidearms.begin(), loadout.sidearms.end());
    ids.insert({loadout.secondary_weapon, loadout.melee_weapon, abilities.gale.shardstormWeapon,
                abilities.baron.sharpshotWeapon, abilities.baron.finaleWeapon});
    for (const auto& [id, seconds] : loadout.weapon_ready_seconds) ids.insert(id);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const sim::WeaponDefinition& weapon = weapons().find_weapon(id);
        EXPECT_EQ(weapon.baseRunSpeedMetersPerSecond, sim::weapon_run_speed(movement_, id));
    }
    // Nothing in the table that the duel code cannot reach.
    EXPECT_EQ(weapons().data->weapons.size(), ids.size());
    EXPECT_TRUE(abilities.enabled);
    EXPECT_EQ(abilities.gale.shardstormKnives, weapons().find_weapon("shardstorm").magazineSize);
}

TEST_F(SampleRulesetsTest, TheArsenalIsCoherent) {
    for (const auto& [id, weapon] : weapons().data->weapons) {
        SCOPED_TRACE(id);
        if (!weapon.canFire) {
            EXPECT_EQ(id, "melee");
            continue;
        }
        // Damage never rises with distance and a head shot always beats a body shot.
        ASSERT_FALSE(weapon.damageByDistance.empty());
        for (std::size_t i = 0; i < weapon.damageByDistance.size(); ++i) {
            const sim::DamageRow& row = weapon.damageByDistance[i];
            EXPECT_GT(row.head, row.body);
            EXPECT_GE(row.body, row.legs);
            if (i > 0) {
                EXPECT_GT(row.endMeters, weapon.damageByDistance[i - 1].endMeters);
                EXPECT_LE(row.body, weapon.damageByDistance[i - 1].body);
            }
        }
        if (id != "shardstorm") {
            EXPECT_GT(weapon.reserveAmmo, 0);  // the blades are thrown, not reloaded
        }
    }
    const auto body_at = [&](std::string_view id, double metres) {
        const sim::WeaponDefinition& w = weapons().find_weapon(id);
        return w.damage_at(1, metres) * w.model->pelletsPerShot;
    };
    // A rifle kills a full-health player with one head shot up close but not
    // with one body shot; a heavy sniper rifle kills with one body shot.
    EXPECT_GE(weapons().find_weapon("raider").damage_at(0, 10), 150);
    EXPECT_LT(body_at("raider", 10), 100);
    EXPECT_GE(body_at("lancer", 30), 150);
    // A shotgun's full spread hits harder than a rifle up close; far away a
    // pellet does a fraction of a rifle round.
    EXPECT_GT(body_at("pumpgun", 5), body_at("raider", 5));
    EXPECT_LT(weapons().find_weapon("pumpgun").damage_at(1, 30) * 4, body_at("raider", 30));
    // Heavier weapons carry more rounds and slow their bearer more.
    EXPECT_GT(weapons().find_weapon("titan").magazineSize, weapons().find_weapon("raider").magazineSize);
    EXPECT_GT(weapons().find_weapon("raider").magazineSize, weapons().find_weapon("piccolo").magazineSize);
    EXPECT_LT(sim::weapon_run_speed(movement_, "titan"), sim::weapon_run_speed(movement_, "raider"));
    EXPECT_LT(sim::weapon_run_speed(movement_, "raider"), sim::weapon_run_speed(movement_, "piccolo"));
    // Scoped rifles unscope after a shot; rifles penetrate walls better than pistols.
    EXPECT_TRUE(weapons().find_weapon("lancer").unscopeAfterShot);
    EXPECT_TRUE(weapons().find_weapon("lancer").zoomLevels.back().scoped);
    EXPECT_FALSE(weapons().find_weapon("raider").zoomLevels.front().scoped);
    EXPECT_GT(weapons().find_weapon("raider").penetration.stopping, weapons().find_weapon("piccolo").penetration.stopping);
    EXPECT_TRUE(weapons().find_weapon("piccolo").model->altFire.builtIn);
    EXPECT_EQ(weapons().find_weapon("pumpgun").model->altFire.pellets, 6);
    EXPECT_EQ(weapons().find_weapon("keeper").model->burst.shotsPerEntry, 3);
}

TEST_F(SampleRulesetsTest, OtherDocumentsLoad) {
    EXPECT_NO_THROW(sim::parse_ability_rules(read_json_file(kRulesets / "upstream.json")));
    const net::PlayerLoadout loadout = net::load_player_loadout(kRulesets / "player-loadout.json");
    EXPECT_EQ(loadout.secondary_weapon, "piccolo");
    EXPECT_EQ(net::slot_for_weapon(loadout, "magnum"), net::kSecondarySlot);
    const net::SmokeRules smokes = net::load_smoke_rules(kRulesets / "smokes.json");
    EXPECT_EQ(smokes.enabled, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
    // gale's smoke in the table matches the Nimbus of its abilities.
    const sim::AbilityRules abilities = sim::parse_ability_rules(read_json_file(kRulesets / "upstream.json"));
    EXPECT_EQ(smokes.agents[3].radius, abilities.gale.nimbus.radius);
    EXPECT_EQ(net::seconds_to_ticks(smokes.agents[3].duration), abilities.gale.nimbus.lifeTicks);
}

TEST_F(SampleRulesetsTest, TheRigStandsAndCrouchesLikeAPlayer) {
    const sim::DrillRules rig = sim::parse_drill_rules(kRulesets / "upstream-drills.json");
    const auto pose = [&](double crouch, double speed) {
        sim::PoseInput input;
        input.crouch = crouch;
        input.velocity = {0, 0, -speed};  // forward at yaw 0
        input.time = 0.25;
        std::array<sim::HitShape, sim::kHitShapeCount> storage;
        sim::HitTargetSettings settings;
        settings.weapon = "raider";
        rig.pose_for_shot(settings, sim::make_pose_request(input), storage);
        return storage;
    };
    const auto stand = pose(0, 0);
    const auto crouch = pose(1, 0);
    const auto run = pose(0, 5);
    std::array<int, 3> zones{};
    for (std::size_t i = 0; i < stand.size(); ++i) {
        const sim::HitShape& s = stand[i];
        ++zones[static_cast<std::size_t>(s.zone)];
        switch (s.zone) {
            case sim::HitZone::Head: EXPECT_GT(s.center.y, 1.55) << i; break;
            case sim::HitZone::Body: EXPECT_GT(s.center.y, 0.85) << i; break;
            case sim::HitZone::Legs: EXPECT_LT(s.center.y, 0.8) << i; break;
        }
        EXPECT_LT(std::fabs(s.center.x), 0.25) << i;
        EXPECT_LT(s.center.y, 1.85) << i;
        // Crouching lowers the head by the eye-height difference and keeps the feet down.
        if (s.zone == sim::HitZone::Head) {
            EXPECT_NEAR(s.center.y - crouch[i].center.y, 0.4, 0.03) << i;
        }
        EXPECT_GE(crouch[i].center.y, 0) << i;
        EXPECT_GE(run[i].center.y, 0) << i;
    }
    EXPECT_EQ(zones, (std::array<int, 3>{3, 13, 6}));
    EXPECT_LT(stand[11].center.z, -0.4);  // the hands are held forward (-z at yaw 0)
    EXPECT_LT(stand[15].center.z, -0.4);
    EXPECT_LT(stand[18].center.y, 0.1);   // the feet stand on the floor
    EXPECT_LT(crouch[21].center.y, 0.1);
    EXPECT_NE(run[16].center.z, stand[16].center.z);  // a running stride moves the legs
}

}  // namespace
}  // namespace qz::tools
