#include "server/server_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/bot/duel_bot.h"
#include "net/duel/room_simulation.h"
#include "net/rooms/rooms.h"
#include "net/udp_socket.h"
#include "server/arena_result.h"
#include "server/command_line.h"
#include "server/console_input.h"
#include "server/curl.h"
#include "server/duel_record_files.h"
#include "server/hex_id.h"
#include "server/movement_log.h"
#include "server/room_tick_profile.h"
#include "server/server_settings.h"
#include "server/socket_pass.h"
#include "server/solo_bot.h"
#include "server/status_query.h"
#include "server/stop_signal.h"
#include "server/tick_clock.h"
#include "server/tick_health.h"

namespace qz::server {
namespace {

const std::filesystem::path kRulesetsFolder = "data/rulesets";
const std::filesystem::path kDuelsFolder = "data/duels";

// One duel scene that a map load refused, as the status reply lists it.
struct RejectedScene {
    std::string map;
    std::string id;
    std::string reason;
};

// Where rooms come from. Maps are not loaded by this build yet, so no lobby
// request gets a room, no scene list is ever refreshed and no arena can be
// prepared.
class MapSource {
public:
    std::unique_ptr<net::RoomSimulation> create(std::string_view, std::string_view) { return nullptr; }
    bool request_scene_refresh(std::string_view) { return false; }
    void poll_scenes() {}
    std::vector<RejectedScene> rejected_scenes() const { return {}; }
    void prepare_arena(const ArenaSettings& arena) {
        throw std::runtime_error("Arena needs playable approved scenes and map content for " + arena.map);
    }
};

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The admin socket of the lobby protocol: QUOREL_ADMIN_BIND (unset or empty:
// 127.0.0.1) at QUOREL_ADMIN_PORT (unset: 7001, or 0 when the game port is
// 0 too, so that a server on a system-chosen game port never collides with
// another one's admin port).
net::UdpSocket open_admin_socket(bool game_port_zero) {
    const std::optional<std::string> bind = environment_value("QUOREL_ADMIN_BIND");
    const std::optional<std::string> port_text = environment_value("QUOREL_ADMIN_PORT");
    net::UdpSocket admin = net::UdpSocket::open();
    const std::uint16_t port = parse_udp_port(port_text ? *port_text : (game_port_zero ? "0" : "7001"), true);
    const std::string host = bind && !bind->empty() ? *bind : "127.0.0.1";
    admin.bind_endpoint(net::resolve_ipv4(host, port));
    return admin;
}

}  // namespace

int serve(std::uint16_t port, bool loopback, bool profileRoomTicks, bool devDuelDrafts) {
    (void)devDuelDrafts;
    install_stop_handlers();
    ServerSettings settings = load_server_settings();
    const bool lobby = !settings.lobbySecret.empty();
    curl_program();

    MapSource maps;
    DuelHistory history;
    DuelFlagFiles flag_files;
    MovementLog movement_log;
    net::Rooms rooms(
        static_cast<std::uint64_t>(settings.maxRooms), std::move(settings.lobbySecret),
        [&maps](std::string_view map, std::string_view mode) { return maps.create(map, mode); }, 0,
        [](std::string_view rank) { return make_solo_bot(rank); },
        [&history](const net::Bytes16& room_id, std::string_view map, std::string_view scene,
                   const net::DuelState& state) { append_duel_history(history, room_id, map, scene, state); },
        [&maps](std::string_view map) { return maps.request_scene_refresh(map); },
        [&flag_files](const net::Bytes16& room_id, std::string_view map, const net::DuelFlag& flag) {
            return queue_duel_flag(flag_files, room_id, map, flag);
        });
    settings.lobbySecret.clear();
    rooms.set_diagnostics_sink([&movement_log](std::string json) { movement_log.push(std::move(json)); });

    if (settings.arena) {
        if (!lobby) throw std::runtime_error("The arena needs a lobby secret");
        maps.prepare_arena(*settings.arena);
        settings.arena->onResult = [](const net::Bytes16& room_id, const net::Bytes16& ticket0,
                                      const net::Bytes16& ticket1, const net::DuelResult& result) {
            print_arena_result(room_id, ticket0, ticket1, result);
        };
        rooms.configure_arena(*settings.arena);
        std::cout << "Quorel arena ready on " << settings.arena->map << " for up to " << settings.arena->capacity
                  << " players\n"
                  << std::flush;
    }

    net::UdpSocket game = net::UdpSocket::open();
    game.bind_port(port, loopback);
    std::optional<net::UdpSocket> admin;
    if (lobby && !settings.adminOnGamePort) {
        admin.emplace(open_admin_socket(port == 0));
        std::cout << "Quorel room admin ready on UDP port " << admin->local_port() << '\n';
    }
    std::cout << "Quorel server ready on UDP port " << game.local_port() << '\n' << std::flush;

    const net::SendFunction send_game = [&game](net::UdpEndpoint to, net::ByteView bytes) { game.send(to, bytes); };
    const net::SendFunction send_admin = [&admin](net::UdpEndpoint to, net::ByteView bytes) {
        admin->send(to, bytes);
    };

    const std::int64_t loop_start = monotonic_ns();
    std::uint64_t completed = 0;  // ticks completed; the tick being run is this one
    TickHealth health;
    health.nextReport = loop_start + kTickHealthIntervalNs;
    ConsoleInput console;
    RoomTickProfile profile;
    StatusReplyCache status_cache;
    const StatusBuildFunction build_status = [&] {
        const std::vector<RejectedScene> rejected = maps.rejected_scenes();
        std::vector<StatusScene> scenes;
        scenes.reserve(rejected.size());
        for (const RejectedScene& scene : rejected) scenes.push_back({scene.id, scene.map, scene.reason});
        const auto start = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(loop_start));
        return status_text(settings,
                           StatusFigures{completed, uptime_seconds(start, std::chrono::steady_clock::now()),
                                         rooms.room_count(), scenes});
    };

    bool profile_printed = false;
    while (!stop_requested()) {
        const std::int64_t tick_start = wait_until(tick_deadline(loop_start, completed));

        bool stop = false;
        const std::vector<std::string> lines = console.poll();
        for (const std::string& line : lines) {
            if (line == "stop") {
                profile.print();
                profile_printed = true;
                stop = true;
                break;
            }
            if (line == "status") {
                std::cout << status_cache.text(completed, build_status) << '\n';
            } else if (line == "help") {
                std::cout << "Commands: status, stop, help\n";
            } else {
                std::cout << "Unknown command. Type help.\n";
            }
        }
        if (!lines.empty()) std::cout << std::flush;
        if (stop) break;

        const std::uint64_t tick = completed;
        const std::uint64_t now_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds(), 0));
        std::uint32_t lobby_budget = kLobbyBudget;
        GamePassContext pass{settings, lobby_budget, rooms, tick, now_seconds, send_game, status_cache, build_status};
        drain_game_socket(game, game_datagram_budget(rooms.session_count()), pass);
        if (admin) drain_admin_socket(*admin, rooms, tick, send_admin);
        maps.poll_scenes();
        if (profileRoomTicks && rooms.session_count() > 0) {
            const ProfileSample before = profile_sample();
            const std::uint64_t stepped = rooms.step(tick, send_game);
            profile.add(before, stepped);
            profile.note_room_bytes(rooms.room_bytes());
        } else {
            rooms.step(tick, send_game);
        }

        const std::int64_t now = monotonic_ns();
        ++completed;
        health.record(tick_start, now, tick_deadline(loop_start, completed));
        health.report_if_due(now, std::cout);
    }
    if (!profile_printed) profile.print();
    return 0;
}

}  // namespace qz::server
