/*
 * Builds a bot's profile by checking the rank name, then picking fields out of two JSON documents
 * and loading the smoke table. Numbers pass through one range check, which the pair readers call
 * for the mean and again for the spread, so a bad value ends the load with an exception. The
 * profile stays a local until the final return, so a caller cannot see a half-filled one. Of the
 * keys read here, the strafe chance, strafe time and crouch hold time may be missing; they then
 * take defaults.
 */
#include "net/bot/bot_profile.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_file.h"

namespace qz::net {

namespace {

using nlohmann::json;

constexpr double kMaxPairValue = 60;

// A pair the rank must hold (the library's key error otherwise).
BotSpread required_spread(const json& object, std::string_view key) {
    const json& pair = object.at(key);
    return {read_bot_setting(pair, "mean", kMaxPairValue), read_bot_setting(pair, "spread", kMaxPairValue)};
}

}  // namespace

bool is_bot_rank(std::string_view name) {
    return std::find(kBotRanks.begin(), kBotRanks.end(), name) != kBotRanks.end();
}

double read_bot_setting(const json& object, std::string_view key, double maximum) {
    const double value = object.at(key).get<double>();
    // Both bounds are inclusive, so a chance of exactly 0 or 1 passes. NaN compares false with
    // either bound and is caught by isfinite alone.
    if (!std::isfinite(value) || value < 0 || value > maximum) {
        throw std::runtime_error("Invalid bot rank setting: " + std::string(key));
    }
    return value;
}

BotSpread read_bot_spread(const json& object, std::string_view key, BotSpread fallback) {
    // A pair that is present but incomplete or out of range still throws; the fallback does not
    // replace it.
    if (!object.is_object() || !object.contains(key)) return fallback;
    return required_spread(object, key);
}

BotProfile load_bot_profile(std::string_view rank, const std::filesystem::path& path) {
    // Tested before any file is opened, so a name outside kBotRanks is refused even if the rank
    // file has a block for it.
    if (!is_bot_rank(rank)) throw std::runtime_error("Unknown duel bot rank");

    const json ranks_document = read_json_file(path);
    // ranked and flick refer into ranks_document, as bot does into duels, so both documents must
    // outlive the reads below.
    const json& ranked = ranks_document.at("ranks").at(rank);
    const json& flick = ranked.at("flick");
    const std::filesystem::path rulesets = path.parent_path().parent_path() / "rulesets";
    const json duels = read_json_file(rulesets / "duels.json");
    const json& bot = duels.at("bot");

    BotProfile p;
    const double shots = read_bot_setting(ranked, "sprayControlShots", 100);
    // The read above admits 0 to 100, so 0 and 2.5 get this far and are refused here; what is left
    // is a whole number that the cast keeps exactly.
    if (shots < 1 || shots != std::floor(shots)) throw std::runtime_error("Invalid spray length");
    p.spray_control_shots = static_cast<std::int32_t>(shots);

    p.reaction_seconds = required_spread(ranked, "reactionSeconds");
    p.overshoot_degrees = required_spread(flick, "overshootDegrees");
    p.counter_strafe_seconds = required_spread(ranked, "counterStrafeSeconds");

    p.flick_base_seconds = read_bot_setting(flick, "baseSeconds", 10);
    p.flick_seconds_per_radian = read_bot_setting(flick, "secondsPerRadian", 10);
    p.overshoot_chance = read_bot_setting(flick, "overshootChance", 1);

    p.tracking_error_degrees = read_bot_setting(ranked, "trackingErrorDegrees", 90);
    p.first_shot_accuracy = read_bot_setting(ranked, "firstShotAccuracy", 1);
    p.crouch_chance = read_bot_setting(ranked, "crouchChance", 1);
    p.jiggle_peek_chance = read_bot_setting(ranked, "jigglePeekChance", 1);
    p.pre_aim_error_degrees = read_bot_setting(ranked, "preAimErrorDegrees", 90);

    p.strafe_chance = ranked.contains("strafeChance") ? read_bot_setting(ranked, "strafeChance", 1) : 0.0;
    // The members' own initial values are the fallbacks: 0.2 with spread 0.06 here, 0.5 with
    // spread 0.2 below.
    p.strafe_seconds = read_bot_spread(ranked, "strafeSeconds", p.strafe_seconds);
    p.crouch_hold_seconds = read_bot_spread(ranked, "crouchHoldSeconds", p.crouch_hold_seconds);

    p.head_below_eye_m = read_bot_setting(bot, "headBelowEyeMeters", 1);
    p.waypoint_tolerance_m = read_bot_setting(bot, "waypointToleranceMeters", 5);
    p.defender_hold_seconds = read_bot_setting(bot, "defenderHoldSeconds", 10);
    p.jiggle_seconds = read_bot_setting(bot, "jiggleSeconds", 10);
    p.jiggle_out_seconds = read_bot_setting(bot, "jiggleOutSeconds", 10);
    p.jiggle_out_fraction = read_bot_setting(bot, "jiggleOutFraction", 1);
    p.jiggle_back_fraction = read_bot_setting(bot, "jiggleBackFraction", 1);
    p.shot_interval_seconds = read_bot_setting(bot, "shotIntervalSeconds", 10);
    p.burst_recovery_seconds = read_bot_setting(bot, "burstRecoverySeconds", 10);

    p.smokes = load_smoke_rules(rulesets / "smokes.json");
    return p;
}

}  // namespace qz::net
