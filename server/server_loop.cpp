#include "server/server_loop.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "net/bot/duel_bot.h"
#include "net/rooms/rooms.h"
#include "net/udp_socket.h"
#include "server/arena_result.h"
#include "server/command_line.h"
#include "server/curl.h"
#include "server/duel_record_files.h"
#include "server/map_cache.h"
#include "server/movement_log.h"
#include "server/server_settings.h"
#include "server/solo_bot.h"
#include "server/stop_signal.h"
#include "server/tick_loop.h"

namespace qz::server {
namespace {

const std::filesystem::path kRulesetsFolder = "data/rulesets";
const std::filesystem::path kDuelsFolder = "data/duels";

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
    install_stop_handlers();
    // Before any thread starts: this takes the lobby secret out of the
    // environment, which no other thread may read meanwhile.
    ServerSettings settings = load_server_settings();
    const bool lobby = !settings.lobbySecret.empty();
    curl_program();

    // Built in this order and destroyed in the reverse one: the sockets close
    // before the rooms go, the rooms (which push diagnostics and hold maps)
    // before the movement log, the history and the map cache.
    MapCache maps(settings.collisionRoot, settings.downloadContent, settings.maxLoadedMaps, devDuelDrafts,
                  std::move(settings.duelSceneUrl), kDuelsFolder, kRulesetsFolder);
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
        std::cout << "Quorel arena ready on " + settings.arena->map + " for up to " +
                         std::to_string(settings.arena->capacity) + " players\n"
                  << std::flush;
    }

    net::UdpSocket game = net::UdpSocket::open();
    game.bind_port(port, loopback);
    std::optional<net::UdpSocket> admin;
    if (lobby && !settings.adminOnGamePort) {
        admin.emplace(open_admin_socket(port == 0));
        std::cout << "Quorel room admin ready on UDP port " + std::to_string(admin->local_port()) + '\n';
    }
    std::cout << "Quorel server ready on UDP port " + std::to_string(game.local_port()) + '\n' << std::flush;

    TickLoop loop({settings, maps, rooms, game, admin ? &*admin : nullptr, profileRoomTicks});
    loop.run();
    return 0;
}

}  // namespace qz::server
