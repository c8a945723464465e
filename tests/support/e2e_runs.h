#pragma once
// The end-to-end runs against a real server, shared by the CI tests (short
// versions, a few seconds each) and the quorel_e2e tool (the long ones):
//
// - run_load: N bot rooms, each with a scripted UDP player on seat 0 (all
//   played from this process by a SeatFleet) and the server's bot on seat 1,
//   for a while; the server's tick-health lines and room-tick profile, the
//   players' snapshot lateness, memory per room and the socket drops.
// - run_hostile: the same with hostile traffic at both ports meanwhile
//   (hostile_traffic.h); whether every legitimate session lived through it.
//
// Free of GoogleTest: the runs report figures and the caller judges them.
// Set-up failures throw std::runtime_error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hostile_traffic.h"
#include "tests/support/lobby_server.h"
#include "tests/support/seat_fleet.h"
#include "tests/support/udp_seat.h"

namespace qz::test {

struct RoomLoadOptions {
    std::uint32_t rooms = 8;
    double seconds = 2.0;            // of play once every player is in
    std::string bot_rank = "skilled";
    std::string player_rank = "skilled";
    std::string map = "atrium";
    // Round timing overrides of the create requests; none = the scenes' own.
    std::optional<std::uint32_t> freeze_ticks;
    std::optional<std::uint32_t> time_limit_ticks;
    std::size_t seats_per_group = 64;  // players per fleet thread
    std::size_t lobby_backends = 4;    // creates in parallel
    // Play on until the server has printed a tick-health line whose whole
    // 60 s window lay after every player was in (adds up to two minutes).
    bool full_health_window = false;
    bool profile_room_ticks = true;
    bool capture = false;  // keep the players' datagrams for replays
    // Keep the players off the server's core, as remote players would be:
    // the server's threads on the last CPU this process may use, the
    // players' threads on the others (when at least two are allowed).
    bool server_core_apart = false;
    // Progress lines while the run goes (the tool prints them); may be empty.
    std::function<void(const std::string&)> progress;
};

struct TickHealthLine {
    std::string text;
    double average_ms = 0;
    double max_ms = 0;
    std::uint64_t late = 0;
    std::uint64_t ticks = 0;
    double seconds_after_load = 0;  // when it appeared, after every player was in
    bool fully_loaded = false;      // its whole window lay after that
};

struct RoomLoadFigures {
    std::uint32_t rooms = 0;
    std::uint32_t connected = 0;      // players welcomed and still connected at the end
    std::uint32_t closed = 0;         // players whose client gave up (no snapshot for 5 s)
    std::uint32_t joined = 0;         // players in when the play began
    std::uint64_t handshake_retries = 0;  // handshakes that gave up and began again
    double join_seconds = 0;          // from the fleet's start until every player was in
    double played_seconds = 0;        // from then until the end
    std::uint64_t snapshots = 0;      // accepted by the players
    std::uint64_t rounds = 0;         // round results the players saw
    std::uint64_t server_ticks = 0;   // ticks the server ran while loaded (status query)
    LatenessFigures lateness;         // of the players' snapshots, over the loaded time
    std::int64_t max_gap_ns = 0;      // the longest silence any player saw
    FleetTiming fleet;                // whether this process kept its own schedule
    std::vector<TickHealthLine> health;
    std::optional<std::string> profile_line;  // "Room tick profile: ..."
    std::optional<std::string> bytes_line;    // "Duel room object bytes: ..."
    double step_wall_us_per_room_tick = 0;    // from the profile line
    double step_cpu_ns_per_room_tick = 0;
    std::uint64_t peak_rss_kib = 0;
    std::uint64_t rss_first_room_kib = 0;     // after the first room was made
    std::uint64_t rss_loaded_kib = 0;         // at the end of the loaded time
    double kib_per_room = 0;                  // (loaded - first room) / (rooms - 1)
    double tick_cpu_ns_per_room_tick = 0;     // the tick thread's whole CPU time, idle spin included
    std::uint32_t rooms_waiting = 0;          // rooms the lobby shows waiting for a player to come back
    std::uint32_t rooms_unanswered = 0;       // rooms the lobby could not read back, or not live
    std::uint64_t game_socket_drops = 0;      // the kernel's receive-buffer drops
    std::uint64_t admin_socket_drops = 0;
    int exit_code = -1;
    std::string server_err;                   // the server's standard error
};

// Runs a load; `hostile`, when given, runs on this thread once every player
// is in, and the loaded time is then the hostile run plus `seconds`.
RoomLoadFigures run_room_load(const RoomLoadOptions& options,
                              const std::function<void(LobbyServer&, const CaptureLog&)>& hostile = {});

struct HostileRunOptions {
    RoomLoadOptions load;
    std::uint64_t datagrams = 20'000;
    double rate = 10'000;  // per second
    std::uint64_t seed = 23;
};

struct HostileRunFigures {
    RoomLoadFigures load;
    HostileCounts counts;
    double hostile_seconds = 0;
    bool status_answered = false;       // the status query, right after the flood
};

HostileRunFigures run_hostile(const HostileRunOptions& options);

// The figures as lines for people.
std::vector<std::string> describe(const RoomLoadFigures& figures);
std::vector<std::string> describe(const HostileRunFigures& figures);

}  // namespace qz::test
