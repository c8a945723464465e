#pragma once
// serve: the server. It builds every long-lived object in a fixed order,
// opens the sockets, prints its ready lines and runs the single tick loop at
// 128 ticks per second until SIGINT, SIGTERM or the console command "stop";
// then it takes everything down in the reverse order and returns 0.
//
// Start-up, in order: the stop handlers; the settings (before any thread
// starts: loading them removes the lobby secret from the environment); the
// map cache; the duel history; the movement log (its writer is the one
// thread the server starts itself); the room registry with its hooks and
// diagnostics sink; the arena, when the settings have one; the game socket;
// the admin socket, when there is a lobby secret and the lobby protocol is
// not carried on the game port. Ready lines on standard output:
//
//   Quorel arena ready on <map> for up to <capacity> players   (with an arena)
//   Quorel room admin ready on UDP port <port>                 (with an admin socket)
//   Quorel server ready on UDP port <port>
//
// Each tick, on its absolute deadline: console lines ("status", "stop",
// "help"), the game socket, the admin socket, the map cache's scene lists,
// then Rooms::step with the number of completed ticks. Every 60 s a
// tick-health line.
//
// All game work runs on the calling thread. Every start-up failure is an
// exception (what was built so far is taken down first); so is a broken
// socket during the loop. The lobby secret is never printed.

#include <cstdint>

namespace qz::server {

int serve(std::uint16_t port, bool loopback, bool profileRoomTicks, bool devDuelDrafts);

}  // namespace qz::server
