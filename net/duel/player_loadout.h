#pragma once
// The player loadout: which weapons fill a duelist's secondary and melee
// slots, which weapons count as sidearms, and how long a weapon takes to
// become ready after a slot switch. Read once from "player-loadout.json" into
// the duel rules and shared read-only by every room.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qz::net {

// Slot indexes of a weapon inventory.
inline constexpr std::int32_t kPrimarySlot = 0;
inline constexpr std::int32_t kSecondarySlot = 1;
inline constexpr std::int32_t kMeleeSlot = 2;

// Ready times are refused beyond this many seconds either way, so that every
// one of them converts to ticks without overflow.
inline constexpr double kMaxReadySeconds = 600;

struct PlayerLoadout {
    std::vector<std::string> sidearms;     // go into the secondary slot when equipped; not empty
    std::array<double, 3> ready_seconds{};  // per slot (primary, secondary, melee): 0 .. kMaxReadySeconds
    std::map<std::string, double, std::less<>> weapon_ready_seconds;  // per-weapon override
    std::string secondary_weapon;  // the secondary slot's weapon unless a sidearm is equipped
    std::string melee_weapon;
    std::string melee_viewmodel;   // kept, not used by the server
    std::string melee_skin;        // kept, not used by the server
};

// Reads the loadout file: "sidearms" (array of strings), "secondaryWeapon",
// "meleeWeapon", "meleeViewmodel", "meleeSkin" (strings), "readySeconds"
// {"primary", "secondary", "melee"} and "weaponReadySeconds" (weapon id ->
// number), every key required. A missing key or a wrong type raises the JSON
// library's error; read_json_file's errors pass through. A loadout without a
// sidearm, with an empty string, with a ready time outside
// [0, kMaxReadySeconds] (NaN included) or a per-weapon time outside
// [-kMaxReadySeconds, kMaxReadySeconds] raises std::runtime_error
// "Invalid player-loadout.json".
PlayerLoadout load_player_loadout(const std::filesystem::path& path);

// The slot a weapon goes into: melee for the loadout's melee weapon and for
// "knife", secondary for a sidearm, primary for everything else.
std::int32_t slot_for_weapon(const PlayerLoadout& loadout, std::string_view id);

}  // namespace qz::net
