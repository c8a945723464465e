#pragma once
// ArenaSettings: the arena block of the settings, as the map cache checks it
// and the room registry runs it.
//
// Header-only and built from plain values on purpose: the room registry,
// which lies below the server host, takes a copy of it without linking the
// host's library. parse_arena_settings (server/server_settings.h) builds it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/byte_string.h"
#include "net/duel_records.h"

namespace qz::server {

// Told the first result of every arena match: the match room's id, the two
// seats' ticket ids (seat 0 first) and the result.
using ArenaResultCallback = std::function<void(const net::Bytes16& room_id, const net::Bytes16& ticket0,
                                               const net::Bytes16& ticket1, const net::DuelResult& result)>;

struct ArenaSettings {
    std::string map;                // map of every arena room: 1 to 32 characters of [a-z0-9-]
    std::string mode = "duels";     // "duels" for the raider, else "duels-" + weapon
    std::string weapon = "raider";  // "random-early", "random-mid", "random-end" or 1 to 24 of [a-z0-9]
    std::uint64_t capacity = 8;     // most arena players at once: 2 to 64
    std::uint32_t seed = 0;         // 0 = draw one at configuration; the settings file never sets it
    bool forceDefaultModel = false; // arena players may not keep a custom player model
    bool abilities = false;         // agents' abilities are in play
    std::vector<std::string> allowedAgents;  // agent names, each at most once
    ArenaResultCallback onResult;   // empty until the server loop sets it
};

}  // namespace qz::server
