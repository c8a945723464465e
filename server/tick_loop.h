#pragma once
// TickLoop: the server's single loop at 128 ticks per second, over the
// objects that serve builds and owns. Tick n is due at the loop's start + n x
// 7,812,500 ns; the loop sleeps to 150 us before it and spins the rest.
// Each tick, in this order:
//   1. console lines: "stop" (prints the room-tick profile and ends the loop
//      at once), "status", "help", anything else "Unknown command. Type help.";
//   2. the game socket, max(2 x sessions + 64, 256) datagrams, with 16 lobby
//      requests when the lobby is carried on the game port;
//   3. the admin socket, when open, 16 datagrams;
//   4. MapCache::poll_scenes;
//   5. Rooms::step with the ticks completed before this one (the first tick
//      is 0), profiled when asked for and at least one session exists;
//   6. the tick's health, reported every 60 s.
// The status text (queries and the console's "status") is built at most once
// per tick.
//
// Tick thread only. A broken socket raises out of run_tick (and run); nothing
// a peer sends does.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "net/rooms/rooms.h"
#include "net/rooms/rooms_hooks.h"
#include "net/udp_receive_batch.h"
#include "net/udp_send_batch.h"
#include "net/udp_socket.h"
#include "server/console_input.h"
#include "server/map_cache.h"
#include "server/room_tick_profile.h"
#include "server/server_settings.h"
#include "server/socket_pass.h"
#include "server/status_query.h"
#include "server/tick_health.h"

namespace qz::server {

class TickLoop {
public:
    // What the loop borrows; all of it outlives the loop.
    struct Parts {
        const ServerSettings& settings;
        MapCache& maps;
        net::Rooms& rooms;
        net::UdpSocket& game;
        net::UdpSocket* admin = nullptr;  // null when no admin socket is open
        bool profileRoomTicks = false;
    };

    // When the last tick was due, began and ended (monotonic ns).
    struct TickTimes {
        std::int64_t deadline = 0;
        std::int64_t start = 0;
        std::int64_t end = 0;
    };

    // Starts the schedule: tick 0 is due now. Console lines are read from
    // `console`; operator lines go to `out`.
    TickLoop(Parts parts, ConsoleInput console, std::ostream& out);
    explicit TickLoop(Parts parts);
    TickLoop(const TickLoop&) = delete;
    TickLoop& operator=(const TickLoop&) = delete;

    // Ticks until the stop flag is seen at the top of a tick or "stop" is
    // typed, then prints the room-tick profile (unless "stop" did).
    void run();

    // Waits for the next tick's deadline and runs it. False when "stop" ended
    // it (the rest of that tick is skipped and the profile printed).
    bool run_tick();

    std::uint64_t completed() const { return completed_; }
    std::int64_t loop_start() const { return loop_start_; }
    const TickTimes& last_tick() const { return last_; }
    const RoomTickProfile& profile() const { return profile_; }

    // The status text of the current tick, as the status reply sends it.
    const std::string& status();

private:
    std::string build_status() const;
    // False for "stop".
    bool run_console();

    Parts parts_;
    ConsoleInput console_;
    std::ostream& out_;
    std::int64_t loop_start_ = 0;
    std::uint64_t completed_ = 0;  // ticks completed; the next tick to run has this number
    TickHealth health_;
    RoomTickProfile profile_;
    bool profile_printed_ = false;
    StatusReplyCache status_cache_;
    StatusBuildFunction status_builder_;
    // The game socket's datagrams go out together at the end of each pass
    // that sends them, so each still leaves in its own tick and in order.
    net::UdpSendBatch game_batch_;
    // Both sockets' datagrams come in through this one batch, in turn; it
    // is allocated once, with the loop.
    net::UdpReceiveBatch receive_batch_;
    net::SendFunction send_game_;
    net::SendFunction send_admin_;
    TickTimes last_;
};

}  // namespace qz::server
