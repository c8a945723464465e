/*
 * Checks how a ruleset folder becomes one DuelRules object and which exact error refuses a folder
 * that is incomplete or wrong. The first test reads the sample rulesets in place; the fixture's
 * tests work on a temporary copy, change it, then read the built rules or compare the text from
 * build_error(). Long case tables call reset() before each case, while shorter tests let edits add
 * up on one copy, so statement order matters there. The last two tests call the number reader and
 * the path checks directly, without building rules.
 */
#include "net/duel/duel_rules.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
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

// Lies in the source tree, so tests only read or link to it; changes go to a copy in the temporary
// folder.
const fs::path kSampleRulesets = fs::path(QZ_SOURCE_DIR) / "data" / "rulesets";

TEST(DuelRulesTest, SampleRulesetsLoad) {
    const DuelRules rules(kSampleRulesets);
    EXPECT_EQ(rules.player_health, 100);
    EXPECT_EQ(rules.heavy_armor_amount, 50);
    // Exact comparison works because the JSON number is kept unscaled and 0.66 parses to the same
    // double in both places.
    EXPECT_EQ(rules.heavy_armor_ratio, 0.66);
    ASSERT_EQ(rules.armor_kinds.size(), 3u);
    EXPECT_EQ(rules.armor_kinds.at("light").amount, 25);
    EXPECT_EQ(rules.armor_kinds.at("regen").regen_pool, 25);
    EXPECT_EQ(rules.armor_kinds.at("heavy").ratio, 0.66);
    // Stored in ticks, not seconds: at 128 ticks a second, 384 ticks are 3 seconds.
    EXPECT_EQ(rules.result_ticks, 384u);
    EXPECT_EQ(rules.scene_limit, 0);
    EXPECT_EQ(rules.loadout.secondary_weapon, "piccolo");
    EXPECT_EQ(rules.smokes.enabled, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
    EXPECT_TRUE(rules.abilities.enabled);
    EXPECT_EQ(rules.drills.clips.size(), 24u);

    // The arena's three random loadouts exist, every choice has an armor and
    // a definition, and the plain duel weapon keeps its loadout's armor.
    ASSERT_EQ(rules.random_loadouts.size(), 3u);
    // The key is "random-" plus the loadout's name in lower case, and the list keeps document
    // order, so front() is the first weapon listed.
    EXPECT_EQ(rules.random_loadouts.at("random-early").front(), "piccolo");
    EXPECT_EQ(rules.random_loadouts.at("random-mid").size(), 6u);
    EXPECT_EQ(rules.random_loadouts.at("random-end").size(), 10u);
    EXPECT_EQ(rules.loadout_armor.size(), kDuelWeaponChoices.size());
    for (const std::string_view id : kDuelWeaponChoices) {
        EXPECT_TRUE(rules.loadout_armor.contains(id)) << id;
        EXPECT_NO_THROW(rules.weapons.find_weapon(id)) << id;
    }
    EXPECT_EQ(rules.loadout_armor.at("piccolo"), 25);
    EXPECT_EQ(rules.loadout_armor.at("raider"), 50);
}

// A copy of the sample rulesets in a temporary folder that each case breaks.
class BrokenRulesetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.path() / "rulesets";
        reset();
    }
    // A fresh copy for the next case of a table.
    void reset() {
        // fs::copy with default options fails on a file that already exists, and links or folders
        // made by an earlier step would survive.
        fs::remove_all(folder_);
        // Without the recursive option only the files directly inside the folder are copied, not
        // its subfolders.
        fs::copy(kSampleRulesets, folder_);
    }
    // Rewrites one document through the edit.
    void edit(const char* file, const std::function<void(json&)>& change) {
        // Reads the copy, not the samples, so successive edits of one document add up until the
        // next reset().
        json document = read_json_file(folder_ / file);
        change(document);
        dir_.write(fs::path("rulesets") / file, document.dump());
    }
    std::string build_error() {
        // The constructor both loads and checks, so building is the whole action. The result is
        // the exception's text, or "(no error)" when the folder builds, so one comparison covers
        // both outcomes.
        return test::error_of([&] { DuelRules rules(folder_); });
    }

    test::TempDir dir_;
    fs::path folder_;
};

TEST_F(BrokenRulesetsTest, MissingFilesNameTheFirstMissingPath) {
    struct Case {
        const char* remove;
        const char* named;
    };
    const Case cases[] = {
        {"upstream.json", "upstream.json"},
        {"upstream-weapons.json", "upstream-weapons.json"},
        {"upstream-drills.json", "upstream-drills.json"},
        {"player-loadout.json", "player-loadout.json"},
        {"duels.json", "duels.json"},
    };
    for (const Case& c : cases) {
        reset();
        fs::remove(folder_ / c.remove);
        // A try block, unlike EXPECT_THROW, gives access to the exception object, so path() and
        // what() can both be checked.
        try {
            DuelRules rules(folder_);
            ADD_FAILURE() << "built without " << c.remove;
        } catch (const RulesetMissing& missing) {
            EXPECT_EQ(missing.path(), folder_ / c.named);
            EXPECT_EQ(std::string(missing.what()), "Missing ruleset file: " + (folder_ / c.named).string());
            const RulesetMissing copy = missing;  // copyable like any exception
            EXPECT_STREQ(copy.what(), missing.what());
        }
    }
}

// No document exists here, so the reported path pins the order: upstream.json is looked for first,
// and a missing folder gets no error of its own.
TEST_F(BrokenRulesetsTest, MissingFolderNamesUpstreamJson) {
    const fs::path absent = dir_.path() / "absent";
    EXPECT_THROW_MESSAGE(DuelRules rules(absent), RulesetMissing,
                         "Missing ruleset file: " + (absent / "upstream.json").string());
}

TEST_F(BrokenRulesetsTest, FoldersAndLinksAreJudgedByWhatTheyAre) {
    // A folder where a file belongs is missing; a link to a file is the file.
    fs::remove(folder_ / "duels.json");
    fs::create_directory(folder_ / "duels.json");
    EXPECT_EQ(build_error(), "Missing ruleset file: " + (folder_ / "duels.json").string());
    // fs::remove deletes an empty folder as well as a file. On a link it deletes the link itself,
    // so the sample duels.json linked next stays untouched.
    fs::remove(folder_ / "duels.json");
    fs::create_symlink(kSampleRulesets / "duels.json", folder_ / "duels.json");
    EXPECT_EQ(build_error(), "(no error)");
    fs::remove(folder_ / "duels.json");
    // Following this link finds nothing, so the file counts as missing although the link's own
    // entry exists.
    fs::create_symlink(dir_.path() / "nowhere.json", folder_ / "duels.json");
    EXPECT_EQ(build_error(), "Missing ruleset file: " + (folder_ / "duels.json").string());
}

TEST_F(BrokenRulesetsTest, WithoutSmokesEveryAgentIsDisabled) {
    // Unlike the five documents in the missing-file table, smokes.json may be absent. The empty
    // initializer below means four zeros, where the samples give four ones.
    fs::remove(folder_ / "smokes.json");
    const DuelRules rules(folder_);
    EXPECT_EQ(rules.smokes.enabled, (std::array<std::uint8_t, 4>{}));
}

TEST_F(BrokenRulesetsTest, BadValuesNameTheProblem) {
    // The message does not name the offending field, so a case expecting it should break just one
    // value.
    const std::string range = "Duel value is outside its supported range";
    struct Case {
        const char* what;
        const char* file;
        std::function<void(json&)> change;
        // Compared in full, including the JSON library's own wording, so a change of that library
        // can alter the expected texts.
        std::string error;
    };
    // Armor arrays are read by position: amount, ratio, regen pool. So index 1 carries the ratio,
    // and an array of two elements fails on index 2. 0.0078 seconds times 128 is 0.9984, less than
    // one tick, and is refused. For sceneLimit the JSON type counts, not just the value: 3.0 is a
    // float and fails. A weapon may appear once across all loadouts, so a repeat fails within one
    // loadout or between two.
    const Case cases[] = {
        {"no combat", "upstream-drills.json", [](json& d) { d.erase("combat"); },
         "[json.exception.out_of_range.403] key 'combat' not found"},
        {"no armor, checked before the health", "upstream-drills.json",
         [](json& d) {
             // With both keys gone, the message tells which lookup runs first; reading the health
             // first would report playerHealth and fail this case.
             d["combat"].erase("armor");
             d["combat"].erase("playerHealth");
         },
         "[json.exception.out_of_range.403] key 'armor' not found"},
        {"no heavy armor", "upstream-drills.json", [](json& d) { d["combat"]["armor"].erase("heavy"); },
         "[json.exception.out_of_range.403] key 'heavy' not found"},
        {"no health", "upstream-drills.json", [](json& d) { d["combat"].erase("playerHealth"); },
         "[json.exception.out_of_range.403] key 'playerHealth' not found"},
        {"health 0", "upstream-drills.json", [](json& d) { d["combat"]["playerHealth"] = 0; }, range},
        {"health 500.5", "upstream-drills.json", [](json& d) { d["combat"]["playerHealth"] = 500.5; }, range},
        {"health as text", "upstream-drills.json", [](json& d) { d["combat"]["playerHealth"] = "100"; },
         "[json.exception.type_error.302] type must be number, but is string"},
        {"an armor of two elements", "upstream-drills.json",
         [](json& d) { d["combat"]["armor"]["light"] = {25, 0.5}; },
         "[json.exception.out_of_range.401] array index 2 is out of range"},
        {"heavy ratio 1.5", "upstream-drills.json", [](json& d) { d["combat"]["armor"]["heavy"][1] = 1.5; }, range},
        {"heavy regen pool 501", "upstream-drills.json", [](json& d) { d["combat"]["armor"]["heavy"][2] = 501; },
         range},
        {"drill rules that are not an object", "upstream-drills.json", [](json& d) { d = json::array({d["hitboxes"]}); },
         "[json.exception.type_error.304] cannot use at() with array"},
        {"no resultSeconds", "duels.json", [](json& d) { d.erase("resultSeconds"); },
         "[json.exception.out_of_range.403] key 'resultSeconds' not found"},
        {"resultSeconds below one tick", "duels.json", [](json& d) { d["resultSeconds"] = 0.0078; }, range},
        {"resultSeconds 500.01", "duels.json", [](json& d) { d["resultSeconds"] = 500.01; }, range},
        {"sceneLimit 10001", "duels.json", [](json& d) { d["sceneLimit"] = 10001; }, range},
        {"sceneLimit -1", "duels.json", [](json& d) { d["sceneLimit"] = -1; }, range},
        {"sceneLimit 3.0", "duels.json", [](json& d) { d["sceneLimit"] = 3.0; }, "Duel sceneLimit must be an integer"},
        {"sceneLimit as text", "duels.json", [](json& d) { d["sceneLimit"] = "10"; },
         "Duel sceneLimit must be an integer"},
        {"loadout armor 501", "duels.json", [](json& d) { d["loadouts"][0]["armor"] = 501; }, range},
        {"loadout without armor", "duels.json", [](json& d) { d["loadouts"][1].erase("armor"); },
         "[json.exception.out_of_range.403] key 'armor' not found"},
        {"loadout name a number", "duels.json", [](json& d) { d["loadouts"][0]["name"] = 7; },
         "[json.exception.type_error.302] type must be string, but is number"},
        {"loadout weapon a number", "duels.json", [](json& d) { d["loadouts"][0]["weapons"][2] = 7; },
         "[json.exception.type_error.302] type must be string, but is number"},
        {"a weapon in two loadouts", "duels.json", [](json& d) { d["loadouts"][2]["weapons"].push_back("wasp"); },
         "Duplicate duel loadout weapon"},
        {"a weapon twice in one loadout", "duels.json",
         [](json& d) { d["loadouts"][0]["weapons"].push_back("magnum"); }, "Duplicate duel loadout weapon"},
        {"malformed duels.json", "duels.json", nullptr, "parse"},
        // The parsers' own errors pass through.
        {"duplicate weapon", "upstream-weapons.json",
         [](json& d) { d["weapons"].push_back(d["weapons"][0]); }, "Duplicate weapon id"},
        {"no abilities", "upstream.json", [](json& d) { d.erase("abilities"); },
         "abilities rules are required: the ruleset has no \"abilities\" object"},
        {"21 hit shapes", "upstream-drills.json", [](json& d) { d["hitboxes"]["shapes"].erase(0); },
         "Invalid humanoid hitbox count"},
        {"no sidearm", "player-loadout.json", [](json& d) { d["sidearms"] = json::array(); },
         "Invalid player-loadout.json"},
        {"smokes without agents", "smokes.json", [](json& d) { d.erase("agents"); },
         "[json.exception.out_of_range.403] key 'agents' not found"},
    };
    for (const Case& c : cases) {
        // The first error ends the build, so a fault left by an earlier case could hide the one
        // under test.
        reset();
        if (c.change) {
            edit(c.file, c.change);
            EXPECT_EQ(build_error(), c.error) << c.what;
        } else {
            // Written directly because edit() dumps a parsed value and cannot produce broken
            // syntax. Only the exception type is checked here; the table's "parse" entry is not
            // compared.
            dir_.write(fs::path("rulesets") / c.file, "{\"resultSeconds\": ");
            EXPECT_THROW(DuelRules rules(folder_), json::parse_error) << c.what;
        }
    }
}

TEST_F(BrokenRulesetsTest, ResultSecondsBecomeCeiledTicks) {
    struct Case {
        double seconds;
        std::uint64_t ticks;
    };
    // Seconds times 128, rounded up: 0.0078125 is exactly 1/128 and gives 1, 0.01 gives 1.28 and
    // so 2, 1.5 gives 192 with nothing to round, and 500, the upper limit, gives 64000.
    for (const Case c : {Case{0.0078125, 1}, Case{0.01, 2}, Case{1.5, 192}, Case{500, 64000}}) {
        edit("duels.json", [&](json& d) { d["resultSeconds"] = c.seconds; });
        EXPECT_EQ(DuelRules(folder_).result_ticks, c.ticks) << c.seconds;
    }
}

TEST_F(BrokenRulesetsTest, SceneLimitIsOptional) {
    edit("duels.json", [](json& d) { d["sceneLimit"] = 10000; });
    EXPECT_EQ(DuelRules(folder_).scene_limit, 10000);
    // Works on the document edited above. An absent limit reads as 0, the value the samples also
    // give.
    edit("duels.json", [](json& d) { d.erase("sceneLimit"); });
    EXPECT_EQ(DuelRules(folder_).scene_limit, 0);
}

TEST_F(BrokenRulesetsTest, WithoutLoadoutsOnlyRaiderHasAnArmor) {
    // raider gets an armor even when no loadout names it, taken from heavy_armor_amount and not
    // from a fixed number.
    edit("duels.json", [](json& d) { d.erase("loadouts"); });
    const DuelRules rules(folder_);
    EXPECT_TRUE(rules.random_loadouts.empty());
    ASSERT_EQ(rules.loadout_armor.size(), 1u);
    EXPECT_EQ(rules.loadout_armor.at("raider"), rules.heavy_armor_amount);
}

TEST_F(BrokenRulesetsTest, LoadoutNamesFoldCaseAndShareOneList) {
    edit("duels.json", [](json& d) {
        // The first two names differ only in case and fold into "random-rifles", their weapons
        // joined in document order. Armor stays with the weapon, not the shared list: mirage keeps
        // 30, keeper 40. The third loadout has no weapons but still gets its key, so three entries
        // give two lists.
        d["loadouts"] = json::array({{{"name", "Rifles"}, {"armor", 30}, {"weapons", {"sentry", "mirage"}}},
                                     {{"name", "RIFLES"}, {"armor", 40}, {"weapons", {"keeper"}}},
                                     {{"name", "Pistols-2"}, {"armor", 0}, {"weapons", json::array()}}});
    });
    const DuelRules rules(folder_);
    ASSERT_EQ(rules.random_loadouts.size(), 2u);
    EXPECT_EQ(rules.random_loadouts.at("random-rifles"), (std::vector<std::string>{"sentry", "mirage", "keeper"}));
    EXPECT_TRUE(rules.random_loadouts.at("random-pistols-2").empty());
    EXPECT_EQ(rules.loadout_armor.at("mirage"), 30);
    EXPECT_EQ(rules.loadout_armor.at("keeper"), 40);
    EXPECT_EQ(rules.loadout_armor.at("raider"), 50);  // added: no loadout lists it

    // sentry already sits in the first loadout written above. Folding two loadouts into one list
    // does not relax the rule against duplicates.
    edit("duels.json", [](json& d) { d["loadouts"][1]["weapons"].push_back("sentry"); });
    EXPECT_EQ(build_error(), "Duplicate duel loadout weapon");

    edit("duels.json", [](json& d) {
        d["loadouts"] = json::array({{{"name", "Mine"}, {"armor", 10}, {"weapons", {"raider"}}}});
    });
    EXPECT_EQ(DuelRules(folder_).loadout_armor.at("raider"), 10);  // a listed raider keeps its own armor
}

TEST_F(BrokenRulesetsTest, UnknownReachableWeaponsRefuseTheRules) {
    struct Case {
        const char* what;
        const char* file;
        std::function<void(json&)> change;
        const char* error;
    };
    // Ids are resolved while building, so a wrong one surfaces at load and not in a duel. The
    // baron weapon is checked even with finale off, whereas the gale knives are checked only while
    // shardstorm is on, as the end of this test shows.
    const Case cases[] = {
        {"a duel loadout weapon", "duels.json", [](json& d) { d["loadouts"][1]["weapons"].push_back("nosuch"); },
         "Unknown weapon nosuch"},
        {"a sidearm", "player-loadout.json", [](json& d) { d["sidearms"].push_back("nosuch"); },
         "Unknown weapon nosuch"},
        {"the secondary weapon", "player-loadout.json", [](json& d) { d["secondaryWeapon"] = "nosuch"; },
         "Unknown weapon nosuch"},
        {"the melee weapon", "player-loadout.json", [](json& d) { d["meleeWeapon"] = "knife"; },
         "Unknown weapon knife"},
        {"the knives", "upstream.json", [](json& d) { d["abilities"]["gale"]["shardstormWeapon"] = "nosuch"; },
         "Unknown weapon nosuch"},
        {"a disabled baron weapon", "upstream.json",
         [](json& d) {
             d["abilities"]["baron"]["finale"] = false;
             d["abilities"]["baron"]["finaleWeapon"] = "nosuch";
         },
         "Unknown weapon nosuch"},
        {"raider missing from the weapon table", "upstream-weapons.json",
         [](json& d) {
             json& list = d["weapons"];
             for (auto it = list.begin(); it != list.end(); ++it) {
                 if ((*it)["id"] == "raider") {
                     // erase() invalidates the iterator, so the loop must end at once.
                     list.erase(it);
                     break;
                 }
             }
         },
         "Unknown weapon raider"},
    };
    for (const Case& c : cases) {
        reset();
        edit(c.file, c.change);
        EXPECT_EQ(build_error(), c.error) << c.what;
    }

    // Disabled knives are never taken out, so their id is not needed.
    reset();
    edit("upstream.json", [](json& d) {
        d["abilities"]["gale"]["shardstorm"] = false;
        d["abilities"]["gale"]["shardstormWeapon"] = "nosuch";
    });
    EXPECT_EQ(build_error(), "(no error)");
}

TEST_F(BrokenRulesetsTest, AWeaponWithoutARunSpeedRefusesTheRules) {
    edit("upstream-weapons.json", [](json& d) {
        // A renamed copy of an existing entry is valid in the weapon table, which leaves the
        // missing run speed as the reason for refusal.
        json spare = d["weapons"][0];
        spare["id"] = "spare";
        d["weapons"].push_back(spare);
    });
    edit("duels.json", [](json& d) { d["loadouts"][0]["weapons"].push_back("spare"); });
    // An id absent from the weapon table gets the same message, so the text alone does not tell
    // the two causes apart.
    EXPECT_EQ(build_error(), "Unknown weapon spare");

    // With movement rules that give it a run speed, the same rules build.
    sim::MovementRules movement = sim::embedded_movement_rules();
    movement.weapon_run_speeds.emplace("spare", 5.7375);
    EXPECT_EQ(DuelRules(folder_, movement).loadout_armor.at("spare"), 25);
}

TEST(ReadDuelNumberTest, AcceptsNumbersInsideTheRange) {
    struct Case {
        json value;
        double min;
        double max;
        std::string result;
    };
    const std::string range = "Duel value is outside its supported range";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Both ends of the range are inclusive: 1 and 500 pass against 1 to 500. nan fails although
    // the range is unbounded, and inf although it equals the upper end, so being finite is a rule
    // of its own. Text, booleans and null are type errors and are not converted.
    const Case cases[] = {
        {1, 1, 500, "1"},
        {500u, 1, 500, "500"},
        {-3, -10, 10, "-3"},
        {0.5, 0, 1, "0.5"},
        {0.9999, 1, 500, range},
        {500.0001, 1, 500, range},
        {std::uint64_t{18446744073709551615u}, 0, 10000, range},
        {nan, -inf, inf, range},
        {inf, 0, inf, range},
        {"5", 0, 10, "[json.exception.type_error.302] type must be number, but is string"},
        {true, 0, 10, "[json.exception.type_error.302] type must be number, but is boolean"},
        {nullptr, 0, 10, "[json.exception.type_error.302] type must be number, but is null"},
        {json::array({1}), 0, 10, "[json.exception.type_error.302] type must be number, but is array"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            const double value = read_duel_number(c.value, c.min, c.max);
            // Whole doubles dump with a trailing ".0", so 500.0 is cut to "500", while 0.5 stays
            // as it is.
            got = json(value).dump();
            if (got.ends_with(".0")) got.resize(got.size() - 2);
        } catch (const std::exception& error) {
            got = error.what();
        }
        EXPECT_EQ(got, c.result) << c.value.dump();
    }
}

// Both checks return the path they were given. Existing is not enough: a folder fails the file
// check and a file fails the folder check, with the same message text.
TEST(RequireRulesetTest, FilesAndFoldersByStatus) {
    test::TempDir dir;
    const fs::path file = dir.write("a.json", "{}");
    EXPECT_EQ(require_ruleset_file(file), file);
    EXPECT_EQ(require_ruleset_directory(dir.path()), dir.path());
    EXPECT_THROW_MESSAGE(require_ruleset_file(dir.path()), RulesetMissing,
                         "Missing ruleset file: " + dir.path().string());
    EXPECT_THROW_MESSAGE(require_ruleset_directory(file), RulesetMissing, "Missing ruleset file: " + file.string());
    EXPECT_THROW(require_ruleset_file(dir.path() / "b.json"), RulesetMissing);
    EXPECT_THROW(require_ruleset_file(file / "c.json"), RulesetMissing);  // a path through a file
    // The link is followed for the check, but the returned path is still the link's, not its
    // target's.
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    EXPECT_EQ(require_ruleset_directory(dir.path() / "link"), dir.path() / "link");
}

}  // namespace
}  // namespace qz::net
