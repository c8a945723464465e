#include "server/socket_pass.h"

#include "net/byte_reader.h"

namespace qz::server {
namespace {

void take_game_datagram(net::UdpEndpoint sender, net::ByteView datagram, GamePassContext& context) {
    net::ByteReader reader(datagram);
    if (const std::optional<std::uint8_t> kind = reader.read_header(); kind && is_lobby_request_kind(*kind)) {
        if (context.settings.adminOnGamePort && context.lobbyBudget > 0) {
            --context.lobbyBudget;
            context.rooms.handle_lobby(sender, datagram, context.tick, context.send);
        }
        return;
    }
    if (is_status_query(datagram)) {
        const std::string& reply = context.statusCache.text(context.tick, context.buildStatus);
        // Through `send` like every other reply, so that it keeps its place
        // among them.
        if (reply.size() <= kStatusReplyLimit) {
            context.send(sender, net::ByteView(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
        }
        return;
    }
    context.rooms.handle_datagram(sender, datagram, context.tick, context.unixSeconds, context.send);
}

// Up to `budget` receives of the socket through the batch, each datagram
// handed on to `take` (the empty and the dropped ones skipped); the count of
// receives that yielded a datagram. Filling again after a short batch is
// what a single receive per datagram did as well: that call is where a
// pending socket error or an empty queue ends the pass.
template <typename Take>
std::uint64_t drain(net::UdpSocket& socket, net::UdpReceiveBatch& batch, std::uint64_t budget, Take&& take) {
    std::uint64_t taken = 0;
    while (taken < budget) {
        const std::size_t count = batch.fill(socket, budget - taken);
        if (count == 0) break;
        for (std::size_t i = 0; i < count; ++i) {
            const net::UdpReceived& received = batch.received(i);
            if (received.data == nullptr || received.length == 0) continue;
            take(batch.sender(i), net::ByteView(received.data, static_cast<std::size_t>(received.length)));
        }
        taken += count;
    }
    return taken;
}

}  // namespace

std::uint64_t drain_game_socket(net::UdpSocket& socket, net::UdpReceiveBatch& batch, std::uint64_t budget,
                                GamePassContext& context) {
    return drain(socket, batch, budget, [&context](net::UdpEndpoint sender, net::ByteView datagram) {
        take_game_datagram(sender, datagram, context);
    });
}

std::uint64_t drain_admin_socket(net::UdpSocket& socket, net::UdpReceiveBatch& batch, net::Rooms& rooms,
                                 std::uint64_t tick, const net::SendFunction& send) {
    return drain(socket, batch, kLobbyBudget, [&](net::UdpEndpoint sender, net::ByteView datagram) {
        rooms.handle_lobby(sender, datagram, tick, send);
    });
}

}  // namespace qz::server
