#pragma once
// The value records that describe a duel from the outside: the state a seat
// is shown (DuelState), the outcome of one round (DuelResult) with each seat's
// shot statistics (ShotStats), a player's report about a bad scene
// (DuelFlag), a smoke as the state carries it (SmokeView), and the three
// small enumerations with the texts that records and diagnostics print.
//
// All are plain values: copies are deep (strings and the smoke list
// included); a moved-from record keeps valid, empty strings and list.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::net {

enum class DuelPhase : std::uint8_t {
    Waiting = 0,   // no round running; the room waits for both seats
    Loading = 1,   // a map change (or the first map confirmation) is in progress
    Freeze = 2,    // round started; players may only turn and change weapons
    Fight = 3,     // the live part of the round
    Death = 4,     // a seat was eliminated; short pause before the result
    Result = 5,    // the round's result is shown
    Paused = 6,    // seat 0 paused the round
    Complete = 7,  // the duel is over
};
inline constexpr std::uint8_t kDuelPhaseCount = 8;

enum class DuelEndReason : std::uint8_t {
    Timeout = 0,
    Elimination = 1,
    Skipped = 2,
    Abandoned = 3,
};
inline constexpr std::uint8_t kDuelEndReasonCount = 4;

enum class DuelFlagReason : std::uint8_t {
    StuckSpawn = 0,
    SeenAtSpawn = 1,
    UnfairAngle = 2,
    Other = 3,
};
inline constexpr std::uint8_t kDuelFlagReasonCount = 4;

// "waiting", "loading", "freeze", "fight", "death", "result", "paused",
// "complete"; "unknown" for a value outside the enumeration.
std::string_view duel_phase_name(DuelPhase phase);
// "timeout", "elimination", "skipped", "abandoned"; "unknown" otherwise.
std::string_view duel_end_reason_name(DuelEndReason reason);
// "stuckSpawn", "seenAtSpawn", "unfairAngle", "other"; "unknown" otherwise.
std::string_view duel_flag_reason_name(DuelFlagReason reason);

// One smoke of the round: centre in millimetres (lround of metres x 1000),
// start tick cut to its low 32 bits.
struct SmokeView {
    std::uint8_t agent = 0;  // 0 shade, 1 thistle, 2 sulfur, 3 gale
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint32_t start_tick = 0;

    friend bool operator==(const SmokeView&, const SmokeView&) = default;
};

// One seat's statistics in one round.
struct ShotStats {
    bool fired = false;          // fired at least one shot in the fight phase
    bool hit = false;            // the first shot of the round did damage
    bool counterStrafe = false;  // the seat was counter-strafing at that first shot
    std::array<std::uint16_t, 3> zoneHits{};  // head, body, legs

    friend bool operator==(const ShotStats&, const ShotStats&) = default;
};

// The outcome of one finished round.
struct DuelResult {
    std::uint32_t round = 0;   // 1 for the first round
    std::uint16_t setup = 0;   // index of the round's scene in its scene list
    std::uint8_t winner = 0;   // 0 none, 1 seat 0, 2 seat 1
    std::array<std::uint16_t, 2> damage{};        // dealt by each seat, x 100, clamped
    std::array<std::int32_t, 2> reaction{-1, -1};  // ticks from first sight to first shot; -1 none
    std::uint32_t duration = 0;  // ticks from fight start to round end (low 32 bits)
    DuelEndReason reason = DuelEndReason::Timeout;
    std::string scene;
    std::array<ShotStats, 2> shots{};
    std::string map;
    std::uint32_t mapGeneration = 0;

    friend bool operator==(const DuelResult&, const DuelResult&) = default;
};

// The state of a two-seat duel room as a seat is shown it. Fields marked
// "view" are filled only in a seat's snapshot view; the room's own record
// keeps their defaults.
struct DuelState {
    DuelPhase phase = DuelPhase::Waiting;
    std::uint32_t round = 0;     // rounds started so far
    std::uint64_t deadline = 0;  // tick at which the phase timer runs out; 0 none
    std::uint8_t viewer_seat = 0;      // view
    std::uint8_t viewer_attacker = 0;  // view: 1 when the viewer attacks this round
    std::array<std::int32_t, 2> sight_point_mm{};  // view: x, z
    std::array<std::int32_t, 2> hint_point_mm{};   // view: x, z
    std::array<std::uint32_t, 2> score{};
    DuelResult last_result;
    std::uint8_t paused = 0;
    std::uint8_t skip_mask = 0;     // bit s: seat s asked to skip
    std::uint8_t flagged_mask = 0;  // bit s: seat s flagged the scene
    std::uint32_t map_generation = 0;
    std::uint32_t map_changes = 0;
    std::uint16_t round_limit = 0;  // 0 = no limit
    std::uint64_t kill_tick = 0;
    std::uint64_t result_end_tick = 0;
    std::string map;
    std::string next_map;
    std::string own_weapon;
    std::uint8_t flag_failed_mask = 0;
    std::uint8_t free_weapon_choice = 0;
    std::string opponent_weapon;       // view
    std::array<std::uint8_t, 2> kill_zone{1, 1};  // per victim seat: 0 head, 1 body, 2 legs
    std::array<std::uint8_t, 2> kill_damage{};    // whole points, clamped to 0..255
    std::array<std::int8_t, 2> kill_bearing{};    // units of pi / 127 from the victim's facing
    std::vector<SmokeView> smokes;  // at most 6 in a view

    friend bool operator==(const DuelState&, const DuelState&) = default;
};

// One player's report on the current scene.
struct DuelFlag {
    std::uint8_t seat = 0;
    DuelFlagReason reason = DuelFlagReason::StuckSpawn;
    std::uint32_t round = 0;
    std::uint32_t map_generation = 0;
    std::uint64_t tick = 0;
    std::string scene;

    friend bool operator==(const DuelFlag&, const DuelFlag&) = default;
};

// The result as the lobby's result reply carries it: keys "damage",
// "duration", "map", "mapGeneration", "reaction" (each as an unsigned 32-bit
// number, so a missing reaction is 4294967295), "reason", "round", "scene",
// "setup", "shots" (two objects with "counterStrafe", "fired", "hit",
// "zoneHits") and "winner".
nlohmann::json duel_result_json(const DuelResult& result);

}  // namespace qz::net
