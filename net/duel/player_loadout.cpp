/*
 * Reads the loadout JSON into a PlayerLoadout and maps weapon ids to inventory slots. Loading
 * copies every key first and checks the values together at the end, so a caller gets either a
 * complete, in-range loadout or an exception. The slot lookup then compares ids with the loaded
 * melee weapon and sidearm list.
 */
#include "net/duel/player_loadout.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/json_file.h"

namespace qz::net {

namespace {

// NaN fails both comparisons, so it is refused without a test of its own.
bool ready_time(double seconds) { return seconds >= 0 && seconds <= kMaxReadySeconds; }

// The per-weapon times have no range of their own; the bound only keeps the
// tick conversion of a slot switch defined.
bool weapon_ready_time(double seconds) { return seconds >= -kMaxReadySeconds && seconds <= kMaxReadySeconds; }

}  // namespace

PlayerLoadout load_player_loadout(const std::filesystem::path& path) {
    const nlohmann::json document = read_json_file(path);
    PlayerLoadout loadout;
    loadout.sidearms = document.at("sidearms").get<std::vector<std::string>>();
    loadout.secondary_weapon = document.at("secondaryWeapon").get<std::string>();
    loadout.melee_weapon = document.at("meleeWeapon").get<std::string>();
    loadout.melee_viewmodel = document.at("meleeViewmodel").get<std::string>();
    loadout.melee_skin = document.at("meleeSkin").get<std::string>();
    const nlohmann::json& ready = document.at("readySeconds");
    // The order must match the slot indexes 0, 1 and 2.
    loadout.ready_seconds = {ready.at("primary").get<double>(), ready.at("secondary").get<double>(),
                             ready.at("melee").get<double>()};
    // The conversion to object_t throws when the value is not an object; an empty object simply
    // leaves no overrides.
    for (const auto& [id, seconds] : document.at("weaponReadySeconds").get<nlohmann::json::object_t>()) {
        loadout.weapon_ready_seconds.emplace(id, seconds.get<double>());
    }

    // all_of is true for an empty map, so overrides are optional, while an empty sidearm list
    // fails.
    const bool valid =
        !loadout.sidearms.empty() && !loadout.secondary_weapon.empty() && !loadout.melee_weapon.empty() &&
        !loadout.melee_viewmodel.empty() && !loadout.melee_skin.empty() &&
        std::all_of(loadout.ready_seconds.begin(), loadout.ready_seconds.end(), ready_time) &&
        std::all_of(loadout.weapon_ready_seconds.begin(), loadout.weapon_ready_seconds.end(),
                    [](const auto& entry) { return weapon_ready_time(entry.second); });
    if (!valid) throw std::runtime_error("Invalid player-loadout.json");
    return loadout;
}

std::int32_t slot_for_weapon(const PlayerLoadout& loadout, std::string_view id) {
    // Melee is tested first, so an id that is also listed as a sidearm still goes to the melee
    // slot.
    if (id == loadout.melee_weapon || id == "knife") return kMeleeSlot;
    if (std::find(loadout.sidearms.begin(), loadout.sidearms.end(), id) != loadout.sidearms.end()) {
        return kSecondarySlot;
    }
    return kPrimarySlot;
}

}  // namespace qz::net
