/*
 * Turns a finished duel into a JSON object and prints it as one line of text. The object is built
 * from the arguments alone, and both print functions go through it, the shorter one by handing
 * standard output to the longer. Nothing is kept between calls.
 */
#include "server/arena_result.h"

#include <iostream>

#include "server/duel_record_files.h"
#include "server/hex_id.h"

namespace qz::server {

nlohmann::json arena_result_json(const net::Bytes16& room_id, const net::Bytes16& ticket0,
                                 const net::Bytes16& ticket1, const net::DuelResult& result) {
    const bool elimination = result.reason == net::DuelEndReason::Elimination;
    nlohmann::json players = nlohmann::json::array();
    const net::Bytes16* tickets[2] = {&ticket0, &ticket1};
    for (unsigned seat = 0; seat < 2; ++seat) {
        // winner counts seats from 1 and keeps 0 for a draw. With winner 2 by elimination, seat 0
        // gets a loss and a death and seat 1 a win and a kill; for another reason the win and loss
        // stay, but kills and deaths are 0.
        const unsigned own = seat + 1;
        const bool won = result.winner == own;
        // Without the test for 0 a draw would count as a loss for both seats, since neither number
        // equals the winner.
        const bool lost = result.winner != 0 && !won;
        const auto& zones = result.shots[seat].zoneHits;
        players.push_back({
            {"deaths", lost && elimination ? 1 : 0},
            {"draws", result.winner == 0 ? 1 : 0},
            {"headshots", zones[0]},
            {"hits", static_cast<unsigned>(zones[0]) + zones[1] + zones[2]},
            {"kills", won && elimination ? 1 : 0},
            {"losses", lost ? 1 : 0},
            {"session", hex_id(*tickets[seat])},
            {"wins", won ? 1 : 0},
        });
    }
    return {{"completed", true}, {"players", std::move(players)}, {"practice", false}, {"sceneId", hex_id(room_id)}};
}

void print_arena_result(const net::Bytes16& room_id, const net::Bytes16& ticket0, const net::Bytes16& ticket1,
                        const net::DuelResult& result, std::ostream& out) {
    // One write, so that no other thread's line lands inside it.
    out << "Quorel result " + record_text(arena_result_json(room_id, ticket0, ticket1, result)) + '\n' << std::flush;
}

void print_arena_result(const net::Bytes16& room_id, const net::Bytes16& ticket0, const net::Bytes16& ticket1,
                        const net::DuelResult& result) {
    print_arena_result(room_id, ticket0, ticket1, result, std::cout);
}

}  // namespace qz::server
