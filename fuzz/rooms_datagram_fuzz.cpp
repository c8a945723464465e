// Fuzzes Rooms' datagram intake: a room with two seated clients takes a
// stream of datagrams, raw from a seated or a strange endpoint, or properly
// sealed by a seated client (so that the session kinds' payloads, sequences
// and acknowledgements are reached, not only the tag check), interleaved
// with ticks. Nothing may crash or throw, and the session index must always
// match the seats.
//
// Input: records of {u8 op, u8 length, length bytes}. op % 6: 0 raw from
// seat 0's endpoint, 1 raw from a stranger, 2 and 3 sealed by seat 0 or 1
// (byte 0 the kind, bytes 1-2 the sequence, byte 3 the acknowledgement
// back from the newest snapshot, the rest the payload), 4 a tick, 5 the room
// switches to an arena room or back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/sealing.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/session_client.h"

using namespace qz;
using namespace qz::net;

namespace {

constexpr std::uint64_t kUnixNow = 1'700'000'000;

UdpEndpoint endpoint(std::uint16_t port) { return UdpEndpoint{0x0100007F, port}; }

struct Seated {
    std::unique_ptr<test::SessionClient> client;
    UdpEndpoint at;
    std::uint64_t latest = 0;
};

void check_index(Rooms::Impl& impl) {
    std::size_t occupied = 0;
    for (auto& [id, held] : impl.rooms) {
        const Room& room = *held;
        for (std::size_t i = 0; i < 2; ++i) {
            const Seat& seat = room.seats[i];
            if (!seat.occupied()) continue;
            ++occupied;
            const auto found = impl.sessions.find(seat.session_id);
            if (found == impl.sessions.end() || found->second.room != &room || found->second.seat != i) std::abort();
        }
        if (room.events.size() > kMaxRoomEvents) std::abort();
    }
    if (occupied != impl.sessions.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::pair<UdpEndpoint, Bytes>> sent;
    const SendFunction send = [&](UdpEndpoint to, ByteView bytes) {
        sent.emplace_back(to, Bytes(bytes.begin(), bytes.end()));
        if (bytes.size() > 1'024) std::abort();
    };
    const Bytes secret(32, 0x42);
    Rooms rooms(
        4, secret, [](std::string_view, std::string_view) { return std::unique_ptr<RoomSimulation>(); }, 0, nullptr,
        nullptr, [](const Bytes16&, std::string_view, const DuelFlag&) { return true; });
    Rooms::Impl& impl = rooms.impl();
    auto simulation = std::make_unique<test::FakeRoomSimulation>(true);
    simulation->record = false;
    const Bytes16 room_id = impl.create_room(std::move(simulation), "atrium", "duels", {}, 0)->id;

    std::uint64_t now = 10;
    Seated seated[2];
    for (std::uint16_t i = 0; i < 2; ++i) {
        Bytes16 nonce{};
        nonce[0] = static_cast<std::uint8_t>(i + 1);
        seated[i].client = std::make_unique<test::SessionClient>(nonce);
        seated[i].at = endpoint(static_cast<std::uint16_t>(5'000 + i));
        rooms.handle_datagram(seated[i].at, seated[i].client->hello(), now, kUnixNow, send);
        if (sent.empty() || !seated[i].client->take_cookie(sent.back().second)) std::abort();
        Bytes16 ticket_id{};
        ticket_id[0] = static_cast<std::uint8_t>(0x80 + i);
        const RoomTicket ticket = test::mint_ticket(secret, room_id, ticket_id, kUnixNow + 30);
        rooms.handle_datagram(seated[i].at, seated[i].client->join(ticket, {}), now, kUnixNow, send);
        if (!seated[i].client->take_welcome(sent.back().second)) std::abort();
    }

    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at] % 6;
        const std::size_t length = data[at + 1];
        at += 2;
        const std::size_t take = length < size - at ? length : size - at;
        const ByteView bytes(data + at, take);
        at += take;
        sent.clear();
        switch (op) {
            case 0:
                rooms.handle_datagram(seated[0].at, bytes, now, kUnixNow, send);
                break;
            case 1:
                rooms.handle_datagram(endpoint(7'000), bytes, now, kUnixNow, send);
                break;
            case 2:
            case 3: {
                if (bytes.size() < 4) break;
                Seated& s = seated[op - 2];
                const std::uint64_t sequence = 1 + (bytes[1] | (bytes[2] << 8));
                const std::uint64_t back = bytes[3];
                const std::uint64_t ack = s.latest > back ? s.latest - back : 0;
                const ByteView payload = bytes.subspan(4, bytes.size() - 4 < kWireMaxSealedPayload
                                                              ? bytes.size() - 4
                                                              : kWireMaxSealedPayload);
                const std::uint8_t kind = bytes[0] % 34;
                if (!wire_kind_valid(kind)) break;
                rooms.handle_datagram(s.at, s.client->seal_as(static_cast<MessageKind>(kind), sequence, ack, payload),
                                      now, kUnixNow, send);
                break;
            }
            case 4:
                now += 1 + (take > 0 ? bytes[0] : 0);
                rooms.step(now, send);
                for (Seated& s : seated) {
                    for (const auto& [to, datagram] : sent) {
                        if (to == s.at && s.client->take_snapshot(datagram)) s.latest = s.client->latest_snapshot_sequence();
                    }
                }
                break;
            case 5:
                if (Room* r = impl.find_room(room_id)) r->arena = !r->arena;
                break;
        }
        check_index(impl);
    }
    return 0;
}
