#pragma once
// LobbyServer: a real quorel_server process with a lobby, as the end-to-end
// tests and tools run it. The server runs on 127.0.0.1 (--loopback, game
// port 0, admin port 0) in a working folder of its own that holds copies of
// data/ and assets-local/, a lobby secret file and a settings file beside
// its executable copy (tests/server/process/server_process.h). The test
// talks to it as the outside world does: the lobby backend on the admin port
// (tests/support/lobby_backend.h), players on the game port (udp_seat.h),
// the status query, and what the run writes into its folder.
//
// The programs that use this also compile tests/server/process/
// server_process.cpp (CMakeLists.txt). Free of GoogleTest; start-up
// failures throw std::runtime_error with the server's output.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/byte_string.h"
#include "net/rooms/room_ticket.h"
#include "net/udp_endpoint.h"
#include "tests/server/process/server_process.h"
#include "tests/support/lobby_backend.h"
#include "tests/support/udp_seat.h"

namespace qz::test {

struct LobbyServerOptions {
    std::uint32_t max_rooms = 16;
    bool profile_room_ticks = false;
    // Replacements in the copy of data/rulesets/duels.json, so that a duel
    // can be short: "sceneLimit" (the round limit of mode "duels") and
    // "resultSeconds".
    std::optional<std::uint32_t> scene_limit;
    std::optional<double> result_seconds;
    // More keys of the settings file ("duelSceneUrl", ...).
    nlohmann::json settings = nlohmann::json::object();
    // "NAME=value" entries for the server's environment.
    std::vector<std::string> environment;
    // Runs in the working folder before the server starts (a test breaks a
    // content file there, or wraps the executable).
    std::function<void(const ServerFolder&)> prepare;
};

class LobbyServer {
public:
    // Writes the folder and starts the server; returns once both ready lines
    // are out.
    explicit LobbyServer(const LobbyServerOptions& options = {});
    ~LobbyServer();
    LobbyServer(const LobbyServer&) = delete;
    LobbyServer& operator=(const LobbyServer&) = delete;

    ServerProcess& process() { return *process_; }
    const ServerFolder& folder() const { return folder_; }
    const std::filesystem::path& path() const { return folder_.path(); }
    pid_t pid() const { return process_->pid(); }
    net::UdpEndpoint game() const { return game_; }
    net::UdpEndpoint admin() const { return admin_; }
    const net::Bytes& secret() const { return secret_; }
    TestLobbyBackend& lobby() { return *lobby_; }

    // A create request, repeated while the server answers nothing (a map
    // loads), for up to `patience`; the reply or nothing.
    std::optional<LobbyReply> create_room(const LobbyCreate& create,
                                          std::chrono::milliseconds patience = std::chrono::seconds(20));
    // The room id of a created room, or nothing (no reply, an error code or
    // a zero id).
    std::optional<net::Bytes16> create_room_id(const LobbyCreate& create,
                                               std::chrono::milliseconds patience = std::chrono::seconds(20));

    // A ticket for the room minted with the secret, as the backend hands it
    // to a player: a fresh ticket id, expiring `lifetime` from now.
    net::RoomTicket mint_ticket(const net::Bytes16& room_id,
                                std::chrono::seconds lifetime = std::chrono::seconds(30)) const;

    // The status query on the game port: the reply object, or nothing.
    std::optional<nlohmann::json> query_status(std::chrono::milliseconds wait = std::chrono::seconds(2)) const;

    // The lines of a record file of the working folder; throws when the file
    // does not end with LF or a line is not one JSON object.
    std::vector<nlohmann::json> records(const std::filesystem::path& relative) const;
    // Every line of every file of movement-logs/, checked the same way.
    std::vector<nlohmann::json> movement_log_records() const;

    // Figures of the running process, read from /proc: its resident set, its
    // main (tick) thread's CPU time, and the receive-buffer drops of its game
    // and admin sockets.
    std::uint64_t resident_kib() const;
    std::uint64_t tick_thread_cpu_ns() const;
    std::uint64_t socket_drops(std::uint16_t port) const;

    // Collects the server's output for the wait: process().out() and err()
    // hold what it wrote so far.
    void read_output(std::chrono::milliseconds wait);
    // Collects output until standard error holds `text`, or the time-out.
    bool wait_for_error(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Complete standard-output lines that begin with `prefix` and lie after
    // `offset` (an offset into process().out(), moved past them).
    std::vector<std::string> output_lines(std::string_view prefix, std::size_t& offset) const;

    // SIGTERM, then the exit code (-1 for a signal or a time-out).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    ServerFolder folder_;
    net::Bytes secret_;
    std::unique_ptr<ServerProcess> process_;
    net::UdpEndpoint game_;
    net::UdpEndpoint admin_;
    std::unique_ptr<TestLobbyBackend> lobby_;
};

// The atrium and bonsai collision as the scripts see through it, loaded from
// the repository's assets once per process (safe under concurrent calls),
// and a lookup over them (null for any other map).
CollisionLookup sample_collision();

// The rank profile from the repository's data/duels/bot-ranks.json.
net::BotProfile sample_bot_profile(std::string_view rank);

// 127.0.0.1 at the port.
net::UdpEndpoint loopback_endpoint(std::uint16_t port);

}  // namespace qz::test
