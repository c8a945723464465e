#include "server/socket_pass.h"

#include <array>

#include "net/byte_reader.h"

namespace qz::server {

std::uint64_t drain_game_socket(net::UdpSocket& socket, std::uint64_t budget, GamePassContext& context) {
    std::array<std::uint8_t, kReceiveBufferSize> buffer;
    std::uint64_t taken = 0;
    for (; taken < budget; ++taken) {
        net::UdpEndpoint sender;
        const net::UdpReceived received = socket.receive(buffer, sender);
        if (!received.received) break;
        if (received.data == nullptr || received.length == 0) continue;
        const net::ByteView datagram(received.data, static_cast<std::size_t>(received.length));

        net::ByteReader reader(datagram);
        if (const std::optional<std::uint8_t> kind = reader.read_header(); kind && is_lobby_request_kind(*kind)) {
            if (context.settings.adminOnGamePort && context.lobbyBudget > 0) {
                --context.lobbyBudget;
                context.rooms.handle_lobby(sender, datagram, context.tick, context.send);
            }
            continue;
        }
        if (is_status_query(datagram)) {
            const std::string& reply = context.statusCache.text(context.tick, context.buildStatus);
            // Through `send` like every other reply, so that it keeps its
            // place among them.
            if (reply.size() <= kStatusReplyLimit) {
                context.send(sender, net::ByteView(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
            }
            continue;
        }
        context.rooms.handle_datagram(sender, datagram, context.tick, context.unixSeconds, context.send);
    }
    return taken;
}

std::uint64_t drain_admin_socket(net::UdpSocket& socket, net::Rooms& rooms, std::uint64_t tick,
                                 const net::SendFunction& send) {
    std::array<std::uint8_t, kReceiveBufferSize> buffer;
    std::uint64_t taken = 0;
    for (; taken < kLobbyBudget; ++taken) {
        net::UdpEndpoint sender;
        const net::UdpReceived received = socket.receive(buffer, sender);
        if (!received.received) break;
        if (received.data == nullptr || received.length == 0) continue;
        rooms.handle_lobby(sender, net::ByteView(received.data, static_cast<std::size_t>(received.length)), tick, send);
    }
    return taken;
}

}  // namespace qz::server
