#pragma once
// The tick loop's receive passes: everything that waits on the game socket
// and the admin socket, within a budget per tick, handed to the room
// registry or answered as a status query.
//
// Road of a game datagram: received into a 1,024-byte buffer (a longer one
// arrives empty), many at a time through a UdpReceiveBatch; a lobby request
// kind (8, 10, 12, 14, 16, 17, 18, 20, 22) goes to the lobby when the lobby
// protocol is carried on the game port and the tick's lobby budget allows
// it, and is dropped otherwise; the 1,024-byte status query is answered at
// once (through `send`) with the tick's status text; everything else goes to
// Rooms::handle_datagram. Nothing a peer sends makes these passes throw; only
// a broken socket does ("UDP receive failed: N"), which ends the server.

#include <cstdint>
#include <functional>
#include <string>

#include "net/rooms/rooms.h"
#include "net/rooms/rooms_hooks.h"
#include "net/udp_receive_batch.h"
#include "net/udp_socket.h"
#include "server/server_settings.h"
#include "server/status_query.h"

namespace qz::server {

inline constexpr std::size_t kReceiveBufferSize = 1024;
// Datagrams one receive call of the passes takes at most.
inline constexpr std::size_t kReceiveBatchSlots = 64;
inline constexpr std::uint64_t kMinGameBudget = 256;
inline constexpr std::uint32_t kLobbyBudget = 16;  // lobby requests per tick, on either socket

// Receives of the game socket one tick may take: max(2 x sessions + 64, 256).
constexpr std::uint64_t game_datagram_budget(std::uint64_t sessions) {
    return 2 * sessions + 64 > kMinGameBudget ? 2 * sessions + 64 : kMinGameBudget;
}

// The lobby request kinds: what a lobby backend sends the server.
constexpr bool is_lobby_request_kind(std::uint8_t kind) {
    switch (kind) {
        case 8: case 10: case 12: case 14: case 16: case 17: case 18: case 20: case 22:
            return true;
        default:
            return false;
    }
}

// Builds the status text from what the server holds now (the room count,
// the rejected scenes, the uptime).
using StatusBuildFunction = std::function<std::string()>;

struct GamePassContext {
    const ServerSettings& settings;
    std::uint32_t& lobbyBudget;   // lobby requests still allowed this tick; counts down
    net::Rooms& rooms;
    std::uint64_t tick;           // ticks completed before this one
    std::uint64_t unixSeconds;    // the wall clock of this tick
    const net::SendFunction& send;  // writes on the game socket
    // The status text of this tick: built by the first query (or console
    // command) of the tick and reused by every later one, so that a flood of
    // queries costs one build per tick.
    StatusReplyCache& statusCache;
    const StatusBuildFunction& buildStatus;
};

// At most `budget` receives of the game socket; ends early when nothing
// waits. An empty datagram is skipped but counts. Returns the receives that
// yielded a datagram (empty ones included). The datagrams come through
// `batch`, whose buffers must be kReceiveBufferSize bytes each; a datagram
// the budget leaves stays queued on the socket for the next pass.
std::uint64_t drain_game_socket(net::UdpSocket& socket, net::UdpReceiveBatch& batch, std::uint64_t budget,
                                GamePassContext& context);

// At most 16 receives of the admin socket; ends early when nothing waits. An
// empty datagram is skipped but counts; every other one goes to the lobby
// with replies sent through `send` (on the admin socket). Returns the
// receives that yielded a datagram. `batch` as for drain_game_socket.
std::uint64_t drain_admin_socket(net::UdpSocket& socket, net::UdpReceiveBatch& batch, net::Rooms& rooms,
                                 std::uint64_t tick, const net::SendFunction& send);

}  // namespace qz::server
