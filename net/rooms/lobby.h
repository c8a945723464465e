#pragma once
// The lobby control protocol's answers that carry JSON: the entries of the
// room list (kind 23). Rooms::handle_lobby (lobby.cpp) serves the protocol;
// the wire forms of its requests and replies are in lobby_request.h.
//
// A lobby backend that holds the lobby secret creates rooms (map, mode,
// round-time overrides, a bot rank, seat keys), looks them up, reads their
// status, finishes them, changes their map, asks for a scene-list refresh,
// fetches round results and lists the rooms. Create, change-map and refresh
// requests are idempotent for 1,024 ticks: a request repeated under the same
// request id gets the first answer from the reply cache, and a request id
// used again with another kind or body is refused (dropped), never answered
// with another request's outcome. A create request whose map is still
// loading is neither answered nor cached, so the backend's repeat of it is
// handled afresh.
//
// Replies go only to the sender; a reply that would exceed 1,024 bytes is
// not sent. The list stops before its reply would.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "net/rooms/room.h"
#include "server/arena_settings.h"

namespace qz::net {

// {"id", "map", "mode", "humans", "bots", "ageSeconds"} of a room that is not
// an arena room. A room with a bot counts seat 0 as its human and its bot
// while the bot's client exists; any other room counts its occupied seats as
// humans and no bots. The age is (now - created tick) / 128, truncated.
nlohmann::json lobby_room_entry(const Room& room, std::uint64_t now);

// The arena's entry, first in the list while an arena is configured: the
// reserved "ARENA" id in hex, the arena's map, mode "arena", "gameUdpVersion"
// "QZ20", its weapon, `players` humans, its capacity, abilities, allowed
// agents and forceDefaultModel, no bots and age 0.
nlohmann::json arena_room_entry(const server::ArenaSettings& arena, std::uint64_t players);

}  // namespace qz::net
