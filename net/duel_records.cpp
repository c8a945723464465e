/*
 * Turns the duel enumerations into fixed texts and a DuelResult into the JSON object that the
 * lobby's result reply carries. The three name functions share one pattern: a switch over the
 * listed values, then a fallback text. They return views of string literals, so a result stays
 * valid for the whole run and needs no copy. duel_result_json does not use them: it writes the end
 * reason as its number.
 */
#include "net/duel_records.h"

namespace qz::net {

std::string_view duel_phase_name(DuelPhase phase) {
    switch (phase) {
        case DuelPhase::Waiting: return "waiting";
        case DuelPhase::Loading: return "loading";
        case DuelPhase::Freeze: return "freeze";
        case DuelPhase::Fight: return "fight";
        case DuelPhase::Death: return "death";
        case DuelPhase::Result: return "result";
        case DuelPhase::Paused: return "paused";
        case DuelPhase::Complete: return "complete";
    }
    // Reached when the value is none of the listed ones, for example a DuelPhase cast from the
    // byte 8. With no default case, compilers can warn when a new enumerator is left out of the
    // switch.
    return "unknown";
}

std::string_view duel_end_reason_name(DuelEndReason reason) {
    switch (reason) {
        case DuelEndReason::Timeout: return "timeout";
        case DuelEndReason::Elimination: return "elimination";
        case DuelEndReason::Skipped: return "skipped";
        case DuelEndReason::Abandoned: return "abandoned";
    }
    return "unknown";
}

std::string_view duel_flag_reason_name(DuelFlagReason reason) {
    switch (reason) {
        case DuelFlagReason::StuckSpawn: return "stuckSpawn";
        case DuelFlagReason::SeenAtSpawn: return "seenAtSpawn";
        case DuelFlagReason::UnfairAngle: return "unfairAngle";
        case DuelFlagReason::Other: return "other";
    }
    return "unknown";
}

nlohmann::json duel_result_json(const DuelResult& result) {
    nlohmann::json shots = nlohmann::json::array();
    for (const ShotStats& stats : result.shots) {
        nlohmann::json zones = nlohmann::json::array();
        for (std::uint16_t hits : stats.zoneHits) {
            zones.push_back(static_cast<std::uint64_t>(hits));
        }
        // Four pairs that each begin with a string make the library build an object, not an array.
        // zones is made anew for each seat, so moving it out leaves nothing that is read again.
        shots.push_back({{"counterStrafe", stats.counterStrafe},
                         {"fired", stats.fired},
                         {"hit", stats.hit},
                         {"zoneHits", std::move(zones)}});
    }
    // Every number is written unsigned; a missing reaction (-1) therefore
    // appears as 4294967295, which is what the lobby backend reads.
    return nlohmann::json{
        {"damage",
         {static_cast<std::uint64_t>(result.damage[0]), static_cast<std::uint64_t>(result.damage[1])}},
        {"duration", static_cast<std::uint64_t>(result.duration)},
        {"map", result.map},
        {"mapGeneration", static_cast<std::uint64_t>(result.mapGeneration)},
        {"reaction",
         {static_cast<std::uint64_t>(static_cast<std::uint32_t>(result.reaction[0])),
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(result.reaction[1]))}},
        {"reason", static_cast<std::uint64_t>(result.reason)},
        {"round", static_cast<std::uint64_t>(result.round)},
        {"scene", result.scene},
        {"setup", static_cast<std::uint64_t>(result.setup)},
        {"shots", std::move(shots)},
        {"winner", static_cast<std::uint64_t>(result.winner)},
    };
}

}  // namespace qz::net
