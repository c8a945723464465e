#pragma once
// The arena's results line: one line on standard output per finished arena
// match, for the operator's tooling to pick up:
//
//   Quorel result {"completed":true,"players":[{...},{...}],"practice":false,"sceneId":"<room id>"}
//
// Each player object (seat 0 first) holds "deaths", "draws", "headshots",
// "hits", "kills", "losses", "session" (the seat's ticket id) and "wins",
// all integers but the session. Keys are sorted; the text is compact.

#include <iosfwd>

#include "net/byte_string.h"
#include "net/duel_records.h"

#include <nlohmann/json.hpp>

namespace qz::server {

// The object of the line. A winner of 0 is a draw for both; only an
// elimination counts a kill for the winner and a death for the loser.
nlohmann::json arena_result_json(const net::Bytes16& room_id, const net::Bytes16& ticket0,
                                 const net::Bytes16& ticket1, const net::DuelResult& result);

// "Quorel result " + the object + LF on out (standard output by default),
// flushed.
void print_arena_result(const net::Bytes16& room_id, const net::Bytes16& ticket0, const net::Bytes16& ticket1,
                        const net::DuelResult& result, std::ostream& out);
void print_arena_result(const net::Bytes16& room_id, const net::Bytes16& ticket0, const net::Bytes16& ticket1,
                        const net::DuelResult& result);

}  // namespace qz::server
