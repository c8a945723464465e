#pragma once
// The skill of a server-side duel bot: reaction times, flick timings, aim
// errors, movement habits and firing rhythm. Each of the nine ranks has its
// own block in the bot rank file ("data/duels/bot-ranks.json"); all ranks
// share the tactical "bot" block of the duel rules file and the smoke table,
// both found two folders above the rank file under "rulesets/".
//
// load_bot_profile reads the files every time a bot is made and throws on the
// first problem; the profile it returns is a plain value that a bot copies
// and never changes. Seconds stay seconds: the bot converts them to ticks.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/duel/smokes.h"

namespace qz::net {

// The rank names, from the weakest to the strongest.
inline constexpr std::array<std::string_view, 9> kBotRanks = {
    "rookie", "apprentice", "adept", "skilled", "veteran", "expert", "champion", "elite", "legend"};

// A drawn value: mean + (2u - 1) x spread for a uniform u in [0, 1).
struct BotSpread {
    double mean = 0;
    double spread = 0;
};

struct BotProfile {
    // The rank's block.
    BotSpread reaction_seconds;        // first sight to the start of the flick
    BotSpread overshoot_degrees;       // amplitude of a flick's overshoot
    BotSpread counter_strafe_seconds;  // earliest end of the flick, from first sight
    double flick_base_seconds = 0;
    double flick_seconds_per_radian = 0;
    double overshoot_chance = 0;
    double tracking_error_degrees = 0;  // per-shot aim jitter and first-shot yaw error
    double first_shot_accuracy = 0;     // chance that a burst's first shot carries no extra error
    double crouch_chance = 0;           // chance to crouch on the first shot of a burst
    double jiggle_peek_chance = 0;      // drawn once per round
    double pre_aim_error_degrees = 0;   // per-round aim offset and unseen turn-rate limit
    double strafe_chance = 0;           // chance to strafe after a burst
    BotSpread strafe_seconds{0.2, 0.06};
    BotSpread crouch_hold_seconds{0.5, 0.2};
    std::int32_t spray_control_shots = 0;  // shots per burst, 1 to 100
    // The shared tactical block.
    double head_below_eye_m = 0;  // the aim point lies this far below the target's eye
    double waypoint_tolerance_m = 0;
    double defender_hold_seconds = 0;
    double jiggle_seconds = 0;
    double jiggle_out_seconds = 0;
    double jiggle_out_fraction = 0;
    double jiggle_back_fraction = 0;
    double shot_interval_seconds = 0;
    double burst_recovery_seconds = 0;
    SmokeRules smokes;  // which smokes block the bot's sight
};

// Exact, case-sensitive.
bool is_bot_rank(std::string_view name);

// The profile of `rank` from the rank file at `path`, the "bot" block of
// path/../../rulesets/duels.json and the optional path/../../rulesets/smokes.json.
// Throws std::runtime_error "Unknown duel bot rank", "Invalid spray length"
// (a shot count below 1 or with a fraction) and "Invalid bot rank setting: " +
// key (a value outside [0, its maximum] or not finite), the JSON library's
// errors for missing keys and wrong types, and read_json_file's error for a
// rank or rules file that cannot be opened. Nothing is returned partly read.
BotProfile load_bot_profile(std::string_view rank, const std::filesystem::path& path);

// object.at(key) (the library's errors for a missing key or a non-object) as
// a number in [0, maximum]: the library's type error for a non-number,
// "Invalid bot rank setting: " + key for a value outside or not finite.
double read_bot_setting(const nlohmann::json& object, std::string_view key, double maximum);

// The {"mean", "spread"} pair at key, each in [0, 60]; `fallback` when the
// object is not an object or lacks the key.
BotSpread read_bot_spread(const nlohmann::json& object, std::string_view key, BotSpread fallback);

}  // namespace qz::net
