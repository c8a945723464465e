#pragma once
// Whole duels between a scripted player and a room's bot, on the sample map
// "atrium" with its scene list and the sample rules, through the real
// Rooms and DuelRoom. The player is a protocol client of its own (a
// LoopbackClient, which makes only bytes) whose script is a DuelBot of a
// fixed rank; it reaches the room from a real endpoint, either handed
// straight to Rooms or over real UDP sockets on 127.0.0.1, exactly as the
// server loop hands datagrams over. The room's bot plays through its own
// client as the room step runs it.
//
// Everything but the client nonces and the ids is seeded, so a duel with
// the same seeds plays the same every time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/byte_string.h"
#include "net/duel_records.h"
#include "net/rooms/room.h"

namespace qz::net {
class LoopbackClient;
}

namespace qz::test {

enum class DuelTransport {
    InProcess,  // the player's datagrams go straight to Rooms::handle_datagram
    Udp,        // through a server socket and a client socket on 127.0.0.1
};

struct BotDuelSetup {
    std::string bot_rank = "skilled";
    std::uint32_t bot_seed = 1;
    std::string player_rank = "skilled";
    std::uint32_t player_seed = 2;
    std::uint32_t room_seed = 3;
    std::uint16_t rounds = 3;
    std::uint64_t freeze_ticks = 64;    // the scenes' 3 s freeze, shortened
    std::uint64_t fight_ticks = 1'536;  // and their 40 s time limit
    DuelTransport transport = DuelTransport::InProcess;
    // The room made by a lobby create request with the bot rank, sent by a
    // test lobby backend over UDP to the server's admin socket, the way the
    // lobby makes every bot room (the hooks build the duel room and the
    // bot); otherwise made directly, as the lobby would.
    bool via_lobby = false;
    // Observers, for tests that pin the streams: every datagram the room
    // sent the player, once the player's client has taken it, and the room
    // after each step while it stands.
    std::function<void(std::uint64_t now, net::ByteView datagram, const net::LoopbackClient& player)>
        on_player_datagram;
    std::function<void(std::uint64_t now, const net::Room& room)> after_step;
};

// One acquisition of the room's bot: when it first saw the player, the
// reaction and flick it drew, and its first shot at it (0 when it fired
// none before losing sight or the round ending).
struct BotSighting {
    std::uint32_t round = 0;
    std::uint64_t reaction_start = 0;
    std::uint64_t reaction_ticks = 0;
    std::uint64_t flick_end = 0;
    std::uint64_t first_shot = 0;
    bool first_of_round = false;
};

struct BotDuelOutcome {
    bool complete = false;     // the duel reached its complete phase
    std::uint64_t ticks = 0;   // room ticks it took
    std::vector<net::DuelResult> results;
    std::array<net::SeatTally, 2> tallies{};  // seat 0 the player, seat 1 the bot
    std::vector<BotSighting> sightings;
    std::uint64_t player_late_inputs = 0;     // the room's counters of both seats
    std::uint64_t bot_late_inputs = 0;
    std::uint64_t player_missing_acks = 0;
    std::uint64_t bot_missing_acks = 0;
};

// Plays the duel to its end (or gives up after `tick_limit` room ticks).
BotDuelOutcome play_bot_duel(const BotDuelSetup& setup, std::uint64_t tick_limit = 60'000);

}  // namespace qz::test
