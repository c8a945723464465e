/*
 * Loads a ruleset folder into one DuelRules object and throws if a file is missing, a checked
 * number is out of range or a weapon that rooms rely on is unknown. The constructor does all the
 * work: it reads weapons, abilities, drills and the player loadout, then armor and health from the
 * drills file, then the duel settings and smokes. The weapon check runs last because it needs all
 * these tables filled. A failure at any step leaves no half-filled rules behind.
 */
#include "net/duel/duel_rules.h"

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_file.h"

namespace qz::net {

namespace {

using nlohmann::json;

// Built on first use and kept for the rest of the program, so the returned reference stays valid.
const sim::MovementRules& builtin_movement_rules() {
    static const sim::MovementRules rules = sim::embedded_movement_rules();
    return rules;
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 names pass through unharmed.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The entry is read by position as amount, ratio and regeneration pool; a shorter array throws.
ArmorKind read_armor_kind(const json& entry) {
    ArmorKind kind;
    kind.amount = read_duel_number(entry.at(0), 0, 500);
    kind.ratio = read_duel_number(entry.at(1), 0, 1);
    kind.regen_pool = read_duel_number(entry.at(2), 0, 500);
    return kind;
}

// A room equips these weapons and steps its players with their run speeds
// inside a tick; finding one missing there would throw mid-round, so the
// rules are refused instead.
void require_weapon(const DuelRules& rules, const sim::MovementRules& movement, std::string_view id) {
    rules.weapons.find_weapon(id);  // "Unknown weapon " + id
    // Run speeds live in a table apart from the weapons, so an id can be known to one and absent
    // from the other.
    if (movement.weapon_run_speeds.find(id) == movement.weapon_run_speeds.end()) {
        throw std::invalid_argument("Unknown weapon " + std::string(id));
    }
}

void require_reachable_weapons(const DuelRules& rules, const sim::MovementRules& movement) {
    for (const auto& [id, armor] : rules.loadout_armor) require_weapon(rules, movement, id);
    for (const auto& [name, weapons] : rules.random_loadouts) {
        for (const std::string& id : weapons) require_weapon(rules, movement, id);
    }
    for (const std::string& id : rules.loadout.sidearms) require_weapon(rules, movement, id);
    require_weapon(rules, movement, rules.loadout.secondary_weapon);
    require_weapon(rules, movement, rules.loadout.melee_weapon);
    // An agent takes the magazines of both baron weapons whether or not they
    // are enabled; an ability weapon is only taken out when it is.
    const sim::AbilityRules& abilities = rules.abilities;
    // Only the weapon entry is needed for a magazine; the run speed matters once the weapon can be
    // held, which the enabled checks below cover.
    rules.weapons.find_weapon(abilities.baron.sharpshotWeapon);
    rules.weapons.find_weapon(abilities.baron.finaleWeapon);
    if (abilities.gale.shardstorm) require_weapon(rules, movement, abilities.gale.shardstormWeapon);
    if (abilities.baron.sharpshot) require_weapon(rules, movement, abilities.baron.sharpshotWeapon);
    if (abilities.baron.finale) require_weapon(rules, movement, abilities.baron.finaleWeapon);
}

}  // namespace

// The path sits behind a shared pointer so that copying the exception while it is thrown can't
// itself throw.
RulesetMissing::RulesetMissing(const std::filesystem::path& path)
    : std::runtime_error("Missing ruleset file: " + path.string()),
      path_(std::make_shared<const std::filesystem::path>(path)) {}

double read_duel_number(const json& value, double min, double max) {
    const double number = value.get<double>();  // the library's type error for a non-number
    // NaN compares false with both bounds and would slip through without the isfinite test. The
    // bounds themselves are accepted.
    if (!std::isfinite(number) || number < min || number > max) {
        throw std::runtime_error("Duel value is outside its supported range");
    }
    return number;
}

std::filesystem::path require_ruleset_directory(const std::filesystem::path& path) {
    std::error_code error;
    // With the error_code form a path that doesn't exist or can't be read yields another file type
    // instead of a filesystem exception, so all such cases end as RulesetMissing.
    if (std::filesystem::status(path, error).type() != std::filesystem::file_type::directory) {
        throw RulesetMissing(path);
    }
    return path;
}

std::filesystem::path require_ruleset_file(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::status(path, error).type() != std::filesystem::file_type::regular) {
        throw RulesetMissing(path);
    }
    return path;
}

DuelRules::DuelRules(const std::filesystem::path& folder) : DuelRules(folder, builtin_movement_rules()) {}

DuelRules::DuelRules(const std::filesystem::path& folder, const sim::MovementRules& movement) {
    // The checks run in this order so that a missing folder reports "upstream.json".
    const std::filesystem::path upstream = require_ruleset_file(folder / "upstream.json");
    require_ruleset_directory(folder);
    weapons = sim::parse_weapon_rules(require_ruleset_file(folder / "upstream-weapons.json"), upstream);
    abilities = sim::parse_ability_rules(read_json_file(upstream));
    const std::filesystem::path drills_path = require_ruleset_file(folder / "upstream-drills.json");
    drills = sim::parse_drill_rules(drills_path);
    loadout = load_player_loadout(require_ruleset_file(folder / "player-loadout.json"));

    const json drills_document = read_json_file(drills_path);
    const json& combat = drills_document.at("combat");
    // "heavy" first, so a missing "armor" or "heavy" is the first fault reported.
    const json& heavy = combat.at("armor").at("heavy");
    player_health = read_duel_number(combat.at("playerHealth"), 1, 500);
    // "heavy" is stored here like the other kinds and also read into its own two fields below.
    for (const auto& [name, entry] : combat.at("armor").items()) armor_kinds.insert_or_assign(name, read_armor_kind(entry));
    heavy_armor_amount = read_duel_number(heavy.at(0), 0, 500);
    heavy_armor_ratio = read_duel_number(heavy.at(1), 0, 1);

    const json duels = read_json_file(require_ruleset_file(folder / "duels.json"));
    // The loadouts are optional, unlike resultSeconds further down, which throws when absent.
    if (duels.is_object() && duels.contains("loadouts")) {
        for (const json& entry : duels.at("loadouts")) {
            const double armor = read_duel_number(entry.at("armor"), 0, 500);
            std::vector<std::string>& list =
                random_loadouts["random-" + lower_ascii(entry.at("name").get<std::string>())];
            for (const json& weapon : entry.at("weapons")) {
                std::string id = weapon.get<std::string>();
                list.push_back(id);
                // Armor is keyed by weapon, so a weapon listed twice would have two armor values
                // and is refused. The id is copied into the list first because this call moves it
                // away.
                if (!loadout_armor.emplace(std::move(id), armor).second) {
                    throw std::runtime_error("Duplicate duel loadout weapon");
                }
            }
        }
    }
    // The weapon of the plain duel and practice modes always has an armor.
    loadout_armor.emplace("raider", heavy_armor_amount);
    // Rounded up to whole ticks at 128 a second: 2.5 s gives 320 and 1.01 s gives 130. The lower
    // bound of 1/128 s makes at least one tick.
    result_ticks = static_cast<std::uint64_t>(std::ceil(read_duel_number(duels.at("resultSeconds"), 1.0 / 128, 500) * 128));
    smokes = load_smoke_rules(folder / "smokes.json");
    if (duels.is_object() && duels.contains("sceneLimit")) {
        const json& limit = duels.at("sceneLimit");
        // A value such as 5.5 would be cut to 5 by the cast, so only integers pass; the bound of
        // 10000 fits the 16 bits.
        if (!limit.is_number_integer()) throw std::runtime_error("Duel sceneLimit must be an integer");
        scene_limit = static_cast<std::uint16_t>(read_duel_number(limit, 0, 10000));
    }

    require_reachable_weapons(*this, movement);
}

}  // namespace qz::net
