#pragma once
// DuelRules: everything a duel room needs from the rulesets folder, built once
// from "data/rulesets" on the first room creation and shared read-only by
// every room afterwards: the weapon table, the agents' abilities, the hit-box
// rig, the player loadout, health and armor, the duel loadouts with their
// armor, the result-phase length, the default round limit and the smokes.
//
// Building it is load-time code: it reads six documents in a fixed order and
// stops at the first problem with an exception whose text names it. It also
// owns read_duel_number, the bounded number reader the scene files share.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/duel/player_loadout.h"
#include "net/duel/smokes.h"
#include "sim/abilities/ability_rules.h"
#include "sim/movement/movement_rules.h"
#include "sim/rig/drill_rules.h"
#include "sim/weapons/weapon_rules.h"

namespace qz::net {

// A required ruleset file (or the folder) is not there: its status, links
// followed, is not a regular file (a folder). what() is
// "Missing ruleset file: " + the path.
class RulesetMissing : public std::runtime_error {
public:
    explicit RulesetMissing(const std::filesystem::path& path);
    const std::filesystem::path& path() const noexcept { return *path_; }

private:
    std::shared_ptr<const std::filesystem::path> path_;  // shared, so copying never throws
};

// An armor a player may choose by name.
struct ArmorKind {
    double amount = 0;      // armor points, 0 to 500
    double ratio = 0;       // share of each hit's damage the armor takes, 0 to 1
    double regen_pool = 0;  // armor points that may regenerate during a round, 0 to 500
};

// The weapons a player may choose in a duel (the weapon choice action).
inline constexpr std::array<std::string_view, 22> kDuelWeaponChoices = {
    "piccolo", "stubby", "hornet", "whisper", "rogue",   "magnum",  "sharpshot", "wasp",   "rapier", "pumpgun", "brawler",
    "mastiff", "sentry", "keeper", "mirage",  "raider",  "longbow", "ranger",    "lancer", "finale", "thunder", "titan"};

struct DuelRules {
    // Builds the whole record from the folder or throws: RulesetMissing for a
    // required file (or the folder) that is not there, read_json_file's and
    // the JSON library's errors unchanged, "Duel value is outside its
    // supported range", "Duplicate duel loadout weapon", "Duel sceneLimit
    // must be an integer", the errors of the weapon, ability, drill, loadout
    // and smoke parsers unchanged, and std::invalid_argument "Unknown weapon "
    // + id for a weapon the rules can hand a room (a duel loadout's, the
    // player loadout's, an ability weapon) that the weapon table or the
    // movement rules' run speeds lack. The one-argument form checks the run
    // speeds against the built-in movement ruleset.
    explicit DuelRules(const std::filesystem::path& folder);
    DuelRules(const std::filesystem::path& folder, const sim::MovementRules& movement);

    sim::WeaponRules weapons;
    sim::AbilityRules abilities;
    sim::DrillRules drills;
    PlayerLoadout loadout;
    double player_health = 0;       // a seat's full health, 1 to 500
    double heavy_armor_amount = 0;  // armor points of the "heavy" entry
    double heavy_armor_ratio = 0;   // its share of the damage
    // Armor a seat gets with a weapon when it chose no armor kind: every
    // weapon of every duel loadout, and "raider".
    std::map<std::string, double, std::less<>> loadout_armor;
    std::map<std::string, ArmorKind, std::less<>> armor_kinds;  // every "armor" entry, "heavy" included
    // "random-" + a loadout's lower-cased name -> its weapons in file order.
    std::map<std::string, std::vector<std::string>, std::less<>> random_loadouts;
    std::uint64_t result_ticks = 0;  // result phase after a round that ran out of time, 1 to 64,000
    std::uint16_t scene_limit = 0;   // default round limit; 0 = none
    SmokeRules smokes;
};

// A rule number: a JSON number (signed, unsigned or floating, else the JSON
// library's "type must be number, but is ..." error) that is finite and lies
// in [min, max], both ends included; otherwise std::runtime_error
// "Duel value is outside its supported range".
double read_duel_number(const nlohmann::json& value, double min, double max);

// The path unchanged when its status (links followed) is a folder, or a
// regular file; otherwise throws RulesetMissing for it.
std::filesystem::path require_ruleset_directory(const std::filesystem::path& path);
std::filesystem::path require_ruleset_file(const std::filesystem::path& path);

}  // namespace qz::net
