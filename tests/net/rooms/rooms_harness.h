#pragma once
// A Rooms object with a lobby secret, fake simulations and a send function
// that keeps every datagram, for the rooms' unit tests. Datagrams go in
// through Rooms::handle_datagram exactly as the server loop hands them over;
// rooms are made the way the lobby makes them (Rooms::Impl::create_room),
// since the lobby protocol sits on top of this.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/rooms/room.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/session_client.h"

namespace qz::test {

inline net::Bytes test_lobby_secret() { return net::Bytes(32, 0x5A); }

// 127.0.0.1 at port 40000 + n.
inline net::UdpEndpoint peer(int n) {
    return net::UdpEndpoint{htonl(INADDR_LOOPBACK), static_cast<std::uint16_t>(40'000 + n)};
}

inline net::Bytes16 id16(std::uint8_t a, std::uint8_t b = 0) {
    net::Bytes16 id{};
    id[0] = a;
    id[1] = b;
    id[15] = 0x77;
    return id;
}

struct SentDatagram {
    net::UdpEndpoint to;
    net::Bytes bytes;
};

struct CollectedResult {
    net::Bytes16 room_id;
    std::string map;
    std::string scene;
    net::DuelResult result;
};

class RoomsHarness {
    net::Bytes secret_;

public:
    explicit RoomsHarness(net::Bytes secret = test_lobby_secret(), std::int32_t rewind_off = 0)
        : secret_(std::move(secret)),
          rooms(
              16, secret_, [](std::string_view, std::string_view) { return nullptr; }, rewind_off,
              [this](const net::Bytes16& id, std::string_view map, std::string_view scene,
                     const net::DuelState& state) {
                  collected.push_back({id, std::string(map), std::string(scene), state.last_result});
              },
              nullptr,
              [this](const net::Bytes16&, std::string_view map, const net::DuelFlag& flag) {
                  flags.emplace_back(std::string(map), flag);
                  return accept_flags;
              }) {}

    std::vector<SentDatagram> sent;
    std::vector<CollectedResult> collected;
    std::vector<std::pair<std::string, net::DuelFlag>> flags;
    bool accept_flags = true;
    std::uint64_t unix_now = 1'700'000'000;
    net::Rooms rooms;
    net::SendFunction send = [this](net::UdpEndpoint to, net::ByteView bytes) {
        sent.push_back({to, net::Bytes(bytes.begin(), bytes.end())});
    };

    net::Rooms::Impl& impl() { return rooms.impl(); }
    const net::Bytes& secret() const { return secret_; }

    struct Made {
        net::Room* room = nullptr;
        FakeRoomSimulation* sim = nullptr;
    };

    // A room as the lobby creates it, with a fake simulation.
    Made make_room(bool duel = true, const std::array<net::Bytes16, 2>& seat_keys = {}, std::uint64_t now = 0,
                   std::string map = "atrium", std::string mode = "duels") {
        auto sim = std::make_unique<FakeRoomSimulation>(duel);
        FakeRoomSimulation* raw = sim.get();
        net::Room* room = impl().create_room(std::move(sim), std::move(map), std::move(mode), seat_keys, now);
        return {room, raw};
    }

    void deliver(net::UdpEndpoint from, net::ByteView bytes, std::uint64_t now) {
        rooms.handle_datagram(from, bytes, now, unix_now, send);
    }

    std::uint64_t step(std::uint64_t now) { return rooms.step(now, send); }

    std::vector<SentDatagram> take_sent() { return std::exchange(sent, {}); }

    net::RoomTicket ticket(const net::Room& room, const net::Bytes16& ticket_id, std::uint64_t lead_seconds = 30) {
        return mint_ticket(secret_, room.id, ticket_id, unix_now + lead_seconds);
    }

    net::Bytes16 next_ticket_id() { return id16(0xC0, static_cast<std::uint8_t>(++tickets_)); }

    // Hello and cookie for a new client at `from`; null when unanswered.
    std::unique_ptr<SessionClient> greet(net::UdpEndpoint from, std::uint64_t now) {
        net::Bytes16 nonce{};
        nonce[0] = static_cast<std::uint8_t>(++nonces_);
        nonce[1] = 0xA5;
        auto client = std::make_unique<SessionClient>(nonce);
        deliver(from, client->hello(), now);
        for (const SentDatagram& d : take_sent()) {
            if (d.to == from && client->take_cookie(d.bytes)) return client;
        }
        return nullptr;
    }

    // Sends the join and takes the welcome addressed to `from`; true when
    // one came.
    bool join(SessionClient& client, net::UdpEndpoint from, const net::RoomTicket& ticket, std::uint64_t now,
              const net::PlayerProfile& profile = {}) {
        deliver(from, client.join(ticket, profile), now);
        bool welcomed = false;
        for (const SentDatagram& d : take_sent()) {
            if (d.to == from && client.take_welcome(d.bytes)) welcomed = true;
        }
        return welcomed;
    }

    // The whole handshake with a fresh ticket; null (and a test failure)
    // when the seat is not granted.
    std::unique_ptr<SessionClient> connect(net::UdpEndpoint from, const net::Room& room, std::uint64_t now,
                                           const net::PlayerProfile& profile = {}) {
        return connect_with(from, ticket(room, next_ticket_id()), now, profile);
    }

    std::unique_ptr<SessionClient> connect_with(net::UdpEndpoint from, const net::RoomTicket& ticket,
                                                std::uint64_t now, const net::PlayerProfile& profile = {}) {
        std::unique_ptr<SessionClient> client = greet(from, now);
        if (client == nullptr) {
            ADD_FAILURE() << "hello not answered";
            return nullptr;
        }
        if (!join(*client, from, ticket, now, profile)) {
            ADD_FAILURE() << "join not welcomed";
            return nullptr;
        }
        return client;
    }

    // Hands every datagram sent to `at` to the client; returns how many
    // snapshots it took.
    int feed(SessionClient& client, net::UdpEndpoint at, const std::vector<SentDatagram>& out) {
        int taken = 0;
        for (const SentDatagram& d : out) {
            if (d.to == at && client.take_snapshot(d.bytes)) ++taken;
        }
        return taken;
    }

private:
    int tickets_ = 0;
    int nonces_ = 0;
};

}  // namespace qz::test
