// Fuzzes the duel rule documents an operator edits: "smokes.json",
// "player-loadout.json", "duels.json", the "combat" block of
// "upstream-drills.json" and the bot rank file, each read through its loader
// (the duel rules build for the middle two, over a small fixed rulesets
// folder). Every refusal must be
// an exception derived from std::exception, and whatever is accepted must be
// usable by the tick code without a fault.
//
// The first input byte picks the mode:
//   0: the rest as "smokes.json"; accepted tables are asked for active smokes.
//   1: the rest as "player-loadout.json"; accepted loadouts equip and switch.
//   2: the rest as "duels.json".
//   3: a valid "duels.json" with the rest applied as edits (pairs of
//      position byte, new byte), which explores refusals near valid input.
//   4: the rest as the "combat" object of "upstream-drills.json".
//   5: the rest as a bot rank file, loaded for the rank the next byte picks.
//   6: a valid bot rank file with the rest applied as edits, as in mode 3.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "net/bot/bot_profile.h"
#include "net/duel/duel_rules.h"
#include "net/duel/player_loadout.h"
#include "net/duel/smokes.h"
#include "net/duel/weapon_inventory.h"
#include "sim/rig/rig_pose.h"
#include "tests/support/ability_rules_sample.h"
#include "tests/support/base64_text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kLoadout = R"({"sidearms": ["piccolo", "magnum"], "secondaryWeapon": "piccolo",
  "meleeWeapon": "melee", "meleeViewmodel": "hands", "meleeSkin": "plain",
  "readySeconds": {"primary": 1, "secondary": 0.75, "melee": 0.5}, "weaponReadySeconds": {"wasp": 0.6}})";

constexpr std::string_view kDuels = R"({"resultSeconds": 3, "sceneLimit": 20, "loadouts": [
  {"name": "Early", "armor": 25, "weapons": ["piccolo", "magnum"]},
  {"name": "End", "armor": 50, "weapons": ["raider", "wasp"]}],
  "bot": {"headBelowEyeMeters": 0.05, "waypointToleranceMeters": 0.35, "defenderHoldSeconds": 1.5,
    "jiggleSeconds": 1.2, "jiggleOutSeconds": 0.45, "jiggleOutFraction": 0.35, "jiggleBackFraction": 0.1,
    "shotIntervalSeconds": 0.12, "burstRecoverySeconds": 0.35}})";

constexpr std::string_view kRanks = R"({"ranks": {"skilled": {"reactionSeconds": {"mean": 0.39, "spread": 0.09},
  "counterStrafeSeconds": {"mean": 0.31, "spread": 0.07}, "flick": {"baseSeconds": 0.21, "secondsPerRadian": 0.24,
  "overshootChance": 0.45, "overshootDegrees": {"mean": 3.8, "spread": 1.6}}, "trackingErrorDegrees": 2.4,
  "firstShotAccuracy": 0.45, "crouchChance": 0.12, "jigglePeekChance": 0.15, "preAimErrorDegrees": 15,
  "sprayControlShots": 3, "strafeChance": 0.2, "strafeSeconds": {"mean": 0.22, "spread": 0.06}}}})";

constexpr std::string_view kSmokes = R"({"agents": {"shade": {"radius": 4, "expand": 0.75, "duration": 19,
  "contract": 0.75, "telegraph": 2}, "gale": {"radius": 4.5, "expand": 0.5, "duration": 15, "contract": 1,
  "telegraph": 1}}})";

void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Weapons that never fire keep the table small; every id has a run speed in
// the built-in movement rules.
std::string weapons_document() {
    json weapons = json::array();
    for (const char* id : {"raider", "piccolo", "magnum", "wasp", "melee", "shardstorm", "sharpshot", "finale"}) {
        weapons.push_back({{"id", id},
                           {"baseRunSpeedMetersPerSecond", 5.4},
                           {"canFire", false},
                           {"penetration", {{"stopping", 1}, {"power", 1}}},
                           {"viewmodelEquip", nullptr}});
    }
    return json{{"simulation",
                 {{"penetrationBudget", 1},
                  {"surfaceResistance", {0, 0, 2, 4, 8, 16, 32, 64}},
                  {"penetrationCurve", nullptr},
                  {"surfaceMergeMeters", 0.02}}},
                {"weapons", weapons}}
        .dump();
}

// {"t", "q"} of `joints` identity joints `z` centimetres above their parents.
json joint_pair(int joints, std::int16_t z) {
    std::string t;
    std::string q;
    const auto put = [](std::string& out, std::int16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    for (int j = 0; j < joints; ++j) {
        for (const std::int16_t v : {std::int16_t{0}, std::int16_t{0}, z}) put(t, v);
        for (const std::int16_t v : {std::int16_t{0}, std::int16_t{0}, std::int16_t{0}, std::int16_t{32767}}) put(q, v);
    }
    return {{"t", qz::test::base64_text(t)}, {"q", qz::test::base64_text(q)}};
}

// A small valid rig (three joints, 22 spheres, every clip a shot may need)
// with the sample's combat values.
json drills_document() {
    json shapes = json::array();
    json attachments = json::array();
    for (int i = 0; i < 22; ++i) {
        shapes.push_back({{"kind", "sphere"}, {"zone", i == 0 ? "head" : "body"}, {"radius", 0.1}});
        attachments.push_back({{"bone", "c"}, {"centerCm", {0, 0, i}}, {"quaternion", {0, 0, 0, 1}}, {"kind", "sphere"}});
    }
    json clips = json::object();
    for (const std::string_view name : qz::sim::required_shot_clips()) {
        clips[std::string(name)] = {{"frames", 1}, {"duration", 1}, {"ground", 0}, {"base", "idle"}};
    }
    json rig = {{"names", {"a", "b", "c"}}, {"parents", {-1, 0, 1}}, {"animated", {1}},
                {"bind", joint_pair(3, 50)},   {"bases", {{"idle", joint_pair(1, 40)}}},
                {"tracks", json::object()},     {"clips", clips},
                {"pitchBones", json::array()}};
    return {{"combat",
             {{"playerHealth", 100},
              {"armor", {{"light", {25, 0.5, 0}}, {"heavy", {50, 0.66, 0}}, {"regen", {50, 0.66, 25}}}}}},
            {"hitboxes", {{"sphereRadius", 0.45}, {"shapes", shapes}, {"rig", rig}, {"attachments", attachments}}}};
}

struct Folder {
    fs::path root;
    fs::path rules;
    json drills = drills_document();
    std::string drills_text = drills.dump();

    Folder() {
        root = fs::temp_directory_path() / ("duel_rules_fuzz_" + std::to_string(getpid()));
        rules = root / "rulesets";
        fs::create_directories(rules);
        fs::create_directories(root / "duels");
        write(rules / "upstream.json", qz::test::kSampleAbilityRules);
        write(rules / "upstream-weapons.json", weapons_document());
        write(rules / "upstream-drills.json", drills_text);
        write(rules / "player-loadout.json", kLoadout);
        write(rules / "duels.json", kDuels);
        write(rules / "smokes.json", kSmokes);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

const Folder& folder() {
    static const Folder f;
    return f;
}

const qz::sim::WeaponRules& weapon_table() {
    static const qz::sim::WeaponRules table =
        qz::sim::parse_weapon_rules(folder().rules / "upstream-weapons.json", folder().rules / "upstream.json");
    return table;
}

void check_smokes(const fs::path& path) {
    qz::net::SmokeRules rules;
    try {
        rules = qz::net::load_smoke_rules(path);
    } catch (const std::exception&) {
        return;
    }
    for (std::size_t i = 0; i < qz::net::kSmokeAgentCount; ++i) {
        if (rules.enabled[i] && !(rules.agents[i].radius > 0 && rules.agents[i].radius < 50)) __builtin_trap();
    }
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const qz::net::ScheduledSmoke smokes[] = {{0, 1, 2, 3, 0}, {3, 0, 0, 0, 1000}, {1, 0, 0, 0, top - 10}};
    for (const std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1200}, std::uint64_t{80000}, top}) {
        const auto spheres = qz::net::active_smokes(smokes, rules, now);
        qz::net::smoke_blocks_segment(spheres, {0, 0, 0}, {10, 0, 0});
    }
}

void check_loadout(const fs::path& path) {
    qz::net::PlayerLoadout loadout;
    try {
        loadout = qz::net::load_player_loadout(path);
    } catch (const std::exception&) {
        return;
    }
    qz::net::WeaponInventory inventory(weapon_table(), loadout);
    for (const char* id : {"raider", "magnum", "melee"}) {
        try {
            inventory.equip(id);
        } catch (const std::exception&) {
            continue;  // the loadout names a weapon the table lacks
        }
        for (std::int32_t slot = 0; slot < 3; ++slot) inventory.select_slot(slot);
        inventory.wire_state();
    }
}

// True when the rules were built.
bool check_rules() {
    try {
        const qz::net::DuelRules rules(folder().rules);
        if (rules.result_ticks < 1 || rules.result_ticks > 64000 || rules.scene_limit > 10000 ||
            !(rules.player_health >= 1 && rules.player_health <= 500) || !rules.loadout_armor.contains("raider")) {
            __builtin_trap();
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// True when the profile was loaded.
bool check_bot(const fs::path& path, std::string_view rank) {
    try {
        const qz::net::BotProfile profile = qz::net::load_bot_profile(rank, path);
        if (profile.spray_control_shots < 1 || profile.spray_control_shots > 100 ||
            !(profile.reaction_seconds.mean >= 0 && profile.reaction_seconds.mean <= 60)) {
            __builtin_trap();
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Folder& f = folder();
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
        case 0:
            write(f.root / "smokes.json", rest);
            check_smokes(f.root / "smokes.json");
            break;
        case 1:
            write(f.root / "player-loadout.json", rest);
            check_loadout(f.root / "player-loadout.json");
            break;
        case 2:
            write(f.rules / "duels.json", rest);
            check_rules();
            write(f.rules / "duels.json", kDuels);
            break;
        case 3: {
            std::string doc(kDuels);
            for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
                const std::size_t at = (static_cast<std::uint8_t>(rest[i]) * 131u + i * 17u) % doc.size();
                doc[at] = rest[i + 1];
            }
            write(f.rules / "duels.json", doc);
            // The unedited document must be accepted, or this mode tests nothing.
            if (!check_rules() && rest.size() < 2) __builtin_trap();
            write(f.rules / "duels.json", kDuels);
            break;
        }
        case 5: {
            if (rest.empty()) break;
            const auto rank = qz::net::kBotRanks[static_cast<std::uint8_t>(rest[0]) % qz::net::kBotRanks.size()];
            write(f.root / "duels" / "bot-ranks.json", rest.substr(1));
            check_bot(f.root / "duels" / "bot-ranks.json", rank);
            break;
        }
        case 6: {
            std::string doc(kRanks);
            for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
                const std::size_t at = (static_cast<std::uint8_t>(rest[i]) * 131u + i * 17u) % doc.size();
                doc[at] = rest[i + 1];
            }
            write(f.root / "duels" / "bot-ranks.json", doc);
            if (!check_bot(f.root / "duels" / "bot-ranks.json", "skilled") && rest.size() < 2) __builtin_trap();
            break;
        }
        default: {  // 4
            json combat;
            try {
                combat = json::parse(rest);
            } catch (const std::exception&) {
                return 0;
            }
            json drills = f.drills;
            drills["combat"] = combat;
            write(f.rules / "upstream-drills.json", drills.dump());
            check_rules();
            write(f.rules / "upstream-drills.json", f.drills_text);
            break;
        }
    }
    return 0;
}
