/*
 * Checks how a loadout document on disk becomes a PlayerLoadout, which documents are refused and
 * with what text, and how a weapon name maps to a slot. The refusal tests start from one valid
 * document, change a single value, write it to a temporary folder and load it back. Two kinds of
 * refusal are kept apart: the JSON library's own message for a missing key or wrong type, and one
 * fixed message for a well-typed value that cannot be used. The slot test fills a loadout in
 * memory and needs no file.
 */
#include "net/duel/player_loadout.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace qz::net {
namespace {

using nlohmann::json;

json loadout_json() {
    // The JSON library turns a braced list into an object only if every element is a pair that
    // starts with a string, so the sidearms become an array and the ready times become objects.
    return {{"sidearms", {"piccolo", "magnum"}},
            {"secondaryWeapon", "piccolo"},
            {"meleeWeapon", "melee"},
            {"meleeViewmodel", "hands"},
            {"meleeSkin", "plain"},
            {"readySeconds", {{"primary", 1.0}, {"secondary", 0.75}, {"melee", 0.5}}},
            {"weaponReadySeconds", {{"titan", 1.5}, {"stubby", 0}}}};
}

// Returns the text of the exception, or "(no error)" when the load succeeds, so accepted and
// refused documents can be compared in the same way. The temporary folder lives until the load has
// finished.
std::string load_error(const json& document) {
    test::TempDir dir;
    const auto path = dir.write("player-loadout.json", document.dump());
    return test::error_of([&] { load_player_loadout(path); });
}

TEST(PlayerLoadoutTest, ReadsEveryKey) {
    test::TempDir dir;
    const PlayerLoadout loadout = load_player_loadout(dir.write("player-loadout.json", loadout_json().dump()));
    EXPECT_EQ(loadout.sidearms, (std::vector<std::string>{"piccolo", "magnum"}));
    EXPECT_EQ(loadout.secondary_weapon, "piccolo");
    EXPECT_EQ(loadout.melee_weapon, "melee");
    EXPECT_EQ(loadout.melee_viewmodel, "hands");
    EXPECT_EQ(loadout.melee_skin, "plain");
    EXPECT_EQ(loadout.ready_seconds, (std::array<double, 3>{1.0, 0.75, 0.5}));
    ASSERT_EQ(loadout.weapon_ready_seconds.size(), 2u);
    EXPECT_EQ(loadout.weapon_ready_seconds.at("titan"), 1.5);
    EXPECT_EQ(loadout.weapon_ready_seconds.at("stubby"), 0);
}

TEST(PlayerLoadoutTest, RefusesMissingKeysAndWrongTypes) {
    for (const char* key : {"sidearms", "secondaryWeapon", "meleeWeapon", "meleeViewmodel", "meleeSkin",
                            "readySeconds", "weaponReadySeconds"}) {
        // A fresh copy for each key leaves exactly one key missing, so the name in the message
        // must be the one just erased.
        json document = loadout_json();
        document.erase(key);
        EXPECT_EQ(load_error(document), std::string("[json.exception.out_of_range.403] key '") + key + "' not found");
    }
    struct Case {
        json::json_pointer pointer;
        json value;
        std::string error;
    };
    // Each row overwrites one node that already exists in the valid document; "/sidearms/1", for
    // example, replaces "magnum" with 3. Neither the string "0.5" nor true is converted to a
    // number.
    const Case cases[] = {
        {json::json_pointer("/sidearms"), "piccolo", "[json.exception.type_error.302] type must be array, but is string"},
        {json::json_pointer("/sidearms/1"), 3, "[json.exception.type_error.302] type must be string, but is number"},
        {json::json_pointer("/meleeSkin"), nullptr, "[json.exception.type_error.302] type must be string, but is null"},
        {json::json_pointer("/readySeconds/melee"), "0.5",
         "[json.exception.type_error.302] type must be number, but is string"},
        {json::json_pointer("/weaponReadySeconds/titan"), true,
         "[json.exception.type_error.302] type must be number, but is boolean"},
    };
    for (const Case& c : cases) {
        json document = loadout_json();
        document[c.pointer] = c.value;
        EXPECT_EQ(load_error(document), c.error) << c.pointer.to_string();
    }
    // The message names the inner key alone, without the "readySeconds" object around it.
    json no_melee_time = loadout_json();
    no_melee_time["readySeconds"].erase("melee");
    EXPECT_EQ(load_error(no_melee_time), "[json.exception.out_of_range.403] key 'melee' not found");
}

TEST(PlayerLoadoutTest, RefusesUnusableValues) {
    struct Case {
        const char* pointer;
        json value;
        bool valid;
    };
    // Slot times run from 0 to 600 with both ends allowed: 600 passes, 600.5 and -0.1 do not. A
    // single weapon's time may be negative, as -5 shows.
    const Case cases[] = {
        {"/sidearms", json::array(), false},
        {"/sidearms", {"magnum"}, true},
        {"/secondaryWeapon", "", false},
        {"/meleeWeapon", "", false},
        {"/meleeViewmodel", "", false},
        {"/meleeSkin", "", false},
        {"/readySeconds/melee", -0.1, false},
        {"/readySeconds/melee", 0, true},
        {"/readySeconds/primary", 600, true},
        {"/readySeconds/primary", 600.5, false},
        // The per-weapon times have no range beyond the tick-conversion bound.
        {"/weaponReadySeconds/titan", -5, true},
        {"/weaponReadySeconds/titan", 600, true},
        {"/weaponReadySeconds/titan", 1e12, false},
        {"/weaponReadySeconds/titan", -601, false},
    };
    for (const Case& c : cases) {
        json document = loadout_json();
        document[json::json_pointer(c.pointer)] = c.value;
        // Every refused value gives the same message, so the pointer and value are printed to tell
        // which row failed.
        EXPECT_EQ(load_error(document), c.valid ? "(no error)" : "Invalid player-loadout.json")
            << c.pointer << " = " << c.value.dump();
    }
}

TEST(PlayerLoadoutTest, MissingFileIsTheReadersError) {
    test::TempDir dir;
    EXPECT_THROW(load_player_loadout(dir.path() / "player-loadout.json"), std::filesystem::filesystem_error);
}

TEST(SlotForWeaponTest, MeleeSidearmOrPrimary) {
    PlayerLoadout loadout;
    loadout.sidearms = {"piccolo", "magnum"};
    loadout.secondary_weapon = "piccolo";
    loadout.melee_weapon = "melee";
    EXPECT_EQ(slot_for_weapon(loadout, "melee"), kMeleeSlot);
    // "knife" is not named in this loadout and still gets the melee slot. Names that match nothing
    // fall through to primary, and the match is case-sensitive, so "Magnum" is not the sidearm
    // "magnum".
    EXPECT_EQ(slot_for_weapon(loadout, "knife"), kMeleeSlot);
    EXPECT_EQ(slot_for_weapon(loadout, "magnum"), kSecondarySlot);
    EXPECT_EQ(slot_for_weapon(loadout, "piccolo"), kSecondarySlot);
    EXPECT_EQ(slot_for_weapon(loadout, "raider"), kPrimarySlot);
    EXPECT_EQ(slot_for_weapon(loadout, "Magnum"), kPrimarySlot);
    loadout.sidearms.push_back("melee");
    EXPECT_EQ(slot_for_weapon(loadout, "melee"), kMeleeSlot);  // the melee rule comes first
}

}  // namespace
}  // namespace qz::net
