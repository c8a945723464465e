#pragma once
// The function objects through which Rooms reaches the rest of the server:
// the hooks handed in at construction, the diagnostics sink, and the send
// function every answering call takes. All run synchronously on the tick
// thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/byte_string.h"
#include "net/duel/room_simulation.h"
#include "net/duel_records.h"
#include "net/udp_endpoint.h"

namespace qz::net {

class DuelBot;

// Writes one datagram to the socket the caller chose.
using SendFunction = std::function<void(UdpEndpoint to, ByteView datagram)>;

// Builds a room's simulation for a map and mode, or none. May throw the map
// cache's signals (MapLoading, MapBusy, NoPlayableScenes) and RulesetMissing.
using MakeRoomHook = std::function<std::unique_ptr<RoomSimulation>(std::string_view map, std::string_view mode)>;

// Makes the bot of a rank for a room, or none (the rank's profile could not
// be loaded). The lobby and the arena seat what it returns.
using MakeBotHook = std::function<std::unique_ptr<DuelBot>(std::string_view rank)>;

// Told each newly collected round result with the room's duel state.
using DuelStateHook =
    std::function<void(const Bytes16& room_id, std::string_view map, std::string_view scene, const DuelState& state)>;

// Asked for a scene-list refresh of a map; true when it was accepted.
using SceneRefreshHook = std::function<bool(std::string_view map)>;

// Takes a player's scene flag; false when it could not be queued.
using DuelFlagHook = std::function<bool(const Bytes16& room_id, std::string_view map, const DuelFlag& flag)>;

// Receives one connection-diagnostics record as compact JSON.
using DiagnosticsSink = std::function<void(std::string json)>;

}  // namespace qz::net
