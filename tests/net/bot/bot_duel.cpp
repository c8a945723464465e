/*
 * Plays a whole duel between two bots in one process, on a tick counter instead of real time. One
 * bot sits in the server's room; the other drives a protocol client and reaches the room through
 * datagrams, passed as direct calls or over loopback sockets. The room is made through the lobby
 * or built by hand, and from then on both ways share one loop: player input, room step, replies,
 * then a look at the server bot's state. Sightings and the room's final counters go into the
 * outcome.
 */
#include "tests/net/bot/bot_duel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/duel/duel_room.h"
#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene_lists.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/udp_socket.h"
#include "sim/movement/movement_rules.h"
#include "tests/support/loaded_map.h"
#include "tests/support/sample_duel_content.h"
#include "tests/support/lobby_backend.h"

namespace qz::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QZ_SOURCE_DIR;
// Passed as the current time with each player datagram, so the ticket, good for 30 seconds more,
// cannot expire however long the duel runs.
constexpr std::uint64_t kUnixNow = 1'700'000'000;

const SampleDuelContent& content() { return sample_duel_content(); }

net::BotProfile profile_of(const std::string& rank) {
    return net::load_bot_profile(rank, kSource / "data" / "duels" / "bot-ranks.json");
}

// The player's side: a protocol client driven by a fixed-rank bot, as the
// room step drives its own bot.
struct ScriptedPlayer {
    ScriptedPlayer(const net::RoomTicket& ticket, const std::string& rank, std::uint32_t seed)
        : client(net::make_loopback_client(ticket)), script(profile_of(rank), seed) {}

    // One tick of the player. duel_state() can be null, hence the check. The acknowledgement is
    // set before the datagram is built, so it is in place for this turn. An empty result means
    // there is nothing to send.
    net::Bytes turn(std::uint64_t now) {
        if (const net::DuelState* duel = client->duel_state(); duel && duel->phase == net::DuelPhase::Loading) {
            client->set_map_change_ack(duel->map_changes, 1);
        }
        net::InputFrame frame = script.think(*client, now, &content().atrium->projectile_bvh);
        return client->next_datagram(now, frame);
    }

    std::unique_ptr<net::LoopbackClient> client;
    net::DuelBot script;
};

// Real sockets: the server's and the player's, both on 127.0.0.1.
struct UdpPair {
    // Port 0 lets the system pick free ports, so tests running side by side do not collide. The
    // endpoints below depend on these binds.
    UdpPair() {
        server.bind_port(0, true);
        player.bind_port(0, true);
    }
    net::UdpEndpoint server_at() const { return {htonl(INADDR_LOOPBACK), server.local_port()}; }
    net::UdpEndpoint player_at() const { return {htonl(INADDR_LOOPBACK), player.local_port()}; }

    // Waits until `count` datagrams have arrived at `socket` (or a few
    // hundred milliseconds have passed) and hands each to `take`.
    template <typename Take>
    static std::size_t drain(net::UdpSocket& socket, std::size_t count, Take&& take) {
        std::array<std::uint8_t, 1'024> buffer{};
        std::size_t got = 0;
        // idle grows when nothing usable arrived, so steady traffic does not use up the 200 waits
        // of about 1 ms. The buffer is reused, so take must be finished with the bytes when it
        // returns.
        for (int idle = 0; got < count && idle < 200;) {
            net::UdpEndpoint from;
            const net::UdpReceived r = socket.receive(buffer, from);
            if (r.received && r.data != nullptr) {
                take(from, net::ByteView(r.data, r.length));
                ++got;
                continue;
            }
            ::poll(nullptr, 0, 1);  // loopback hands datagrams over at once; this is rare
            ++idle;
        }
        return got;
    }

    net::UdpSocket server = net::UdpSocket::open();
    net::UdpSocket player = net::UdpSocket::open();
};

}  // namespace

BotDuelOutcome play_bot_duel(const BotDuelSetup& setup, std::uint64_t tick_limit) {
    const SampleDuelContent& shared = content();
    // The rooms, the lobby backend and the player's ticket must share this secret, or the tokens
    // would not match.
    const net::Bytes secret(32, 0x3C);
    // The server's hooks: a duel room on atrium's scene list, the bot of a rank.
    const auto make_duel = [&]() {
        auto holder = std::make_shared<net::DuelSceneLists>();
        holder->current = shared.scenes;
        return net::make_duel_room(net::DuelMap{shared.atrium, holder}, shared.movement, shared.rules,
                                   setup.room_seed, "raider", "atrium", {}, setup.rounds);
    };
    // The room factory ignores the names it is given, so each room it makes is an atrium duel. The
    // bot factory loads the requested rank but takes its seed from the setup.
    net::Rooms rooms(
        4, secret, [&](std::string_view, std::string_view) { return make_duel(); }, 0,
        [&](std::string_view rank) { return std::make_unique<net::DuelBot>(profile_of(std::string(rank)), setup.bot_seed); },
        nullptr, nullptr, nullptr);
    net::Rooms::Impl& impl = rooms.impl();

    net::Room* room = nullptr;
    if (setup.via_lobby) {
        net::UdpSocket admin = net::UdpSocket::open();
        admin.bind_port(0, true);
        const net::SendFunction answer = [&](net::UdpEndpoint to, net::ByteView bytes) { admin.send(to, bytes); };
        // While the backend waits, whatever reached the admin socket goes to
        // the lobby handler, as the server loop's admin pass does.
        TestLobbyBackend lobby(secret, {htonl(INADDR_LOOPBACK), admin.local_port()}, [&] {
            std::array<std::uint8_t, 1'024> buffer{};
            // Takes what has arrived and returns, because the backend is still waiting for its
            // answer. Nothing else here serves the admin socket, so without this the request would
            // stay unanswered.
            for (;;) {
                net::UdpEndpoint from;
                const net::UdpReceived r = admin.receive(buffer, from);
                if (!r.received) return;
                if (r.data != nullptr) rooms.handle_lobby(from, net::ByteView(r.data, r.length), 0, answer);
            }
        });
        LobbyCreate create;
        create.map = "atrium";
        create.mode = "duels";
        create.freeze = static_cast<std::uint32_t>(setup.freeze_ticks);
        create.time_limit = static_cast<std::uint32_t>(setup.fight_ticks);
        create.bot_rank = setup.bot_rank;
        const std::optional<LobbyReply> reply = lobby.create_room(create);
        // ASSERT macros need a function returning void, so the failure is added by hand and an
        // empty outcome returned.
        if (!reply || reply->kind != net::kind_byte(net::MessageKind::RoomCreated)) {
            ADD_FAILURE() << "the lobby's create request was not answered with a room";
            return {};
        }
        room = impl.find_room(reply->id());
        if (room == nullptr || !room->has_bot()) {
            ADD_FAILURE() << "the lobby made no bot room";
            return {};
        }
    } else {
        // The room as the lobby makes it for a bot: the timing, the bot, solo.
        std::unique_ptr<net::RoomSimulation> simulation = make_duel();
        net::RoundTiming timing;
        timing.freeze = setup.freeze_ticks;
        timing.fight = setup.fight_ticks;
        simulation->set_round_timing(timing);
        simulation->set_solo(true);
        // Timing and solo mode are set first, since the move hands the simulation to the room.
        room = impl.create_room(std::move(simulation), "atrium", "duels", {}, 0);
        room->bot = impl.make_bot(setup.bot_rank);
    }
    // Copied, because the room may be gone after a step; the loop looks it up again by this id.
    const net::Bytes16 room_id = room->id;

    net::Bytes16 ticket_id{};
    ticket_id[0] = 0x51;
    net::RoomTicket ticket{room_id, ticket_id, kUnixNow + 30, {}};
    // The token is computed from the ticket and then stored in it, so the other fields must be
    // final by now.
    ticket.room_token = net::room_token(secret, ticket);
    ScriptedPlayer player(ticket, setup.player_rank, setup.player_seed);

    std::unique_ptr<UdpPair> udp;
    if (setup.transport == DuelTransport::Udp) udp = std::make_unique<UdpPair>();
    // Without sockets the player still needs one steady address: the rooms receive it with each
    // datagram and send compares against it.
    const net::UdpEndpoint player_at = udp ? udp->player_at() : net::UdpEndpoint{htonl(INADDR_LOOPBACK), 45'000};

    // What the room sends the player: straight to its client, or onto the
    // server socket (counted, so that the player waits for all of it).
    std::uint64_t now = 1;
    std::size_t in_flight = 0;
    // now is captured by reference, so direct deliveries carry the current tick. Datagrams for
    // other addresses are dropped.
    const net::SendFunction send = [&](net::UdpEndpoint to, net::ByteView bytes) {
        if (!(to == player_at)) return;
        if (udp) {
            udp->server.send(to, bytes);
            ++in_flight;
        } else {
            player.client->receive(bytes, now);
            if (setup.on_player_datagram) setup.on_player_datagram(now, bytes, *player.client);
        }
    };
    const auto player_takes = [&] {
        if (!udp) return;
        const std::size_t got = UdpPair::drain(udp->player, in_flight, [&](net::UdpEndpoint, net::ByteView bytes) {
            player.client->receive(bytes, now);
            if (setup.on_player_datagram) setup.on_player_datagram(now, bytes, *player.client);
        });
        EXPECT_EQ(got, in_flight) << "datagrams for the player were lost on loopback";
        // Reset even after a loss, or later ticks would keep waiting for the missing datagram.
        in_flight = 0;
    };

    BotDuelOutcome outcome;
    std::optional<BotSighting> sighting;
    std::uint64_t next_shot_at_sighting = 0;
    std::uint32_t last_round_seen = 0;
    // The player's input is handled before the room steps, and replies are drained after both, so
    // UDP keeps the tick order of direct calls. Running out leaves now one past the limit: 101 for
    // a limit of 100, which becomes outcome.ticks.
    for (; now <= tick_limit; ++now) {
        const net::Bytes datagram = player.turn(now);
        if (!datagram.empty()) {
            if (udp) {
                EXPECT_TRUE(udp->player.send(udp->server_at(), datagram));
                const std::size_t got = UdpPair::drain(udp->server, 1, [&](net::UdpEndpoint from, net::ByteView bytes) {
                    rooms.handle_datagram(from, bytes, now, kUnixNow, send);
                });
                EXPECT_EQ(got, 1u) << "the player's datagram was lost on loopback";
            } else {
                rooms.handle_datagram(player_at, datagram, now, kUnixNow, send);
            }
            player_takes();
        }
        rooms.step(now, send);
        player_takes();

        room = impl.find_room(room_id);
        if (room == nullptr || room->bot == nullptr) break;
        if (setup.after_step) setup.after_step(now, *room);
        // The bot's acquisitions and first shots, read from its state.
        const net::DuelBot& bot = *room->bot;
        // A changed reaction start marks a new sighting: the old record is stored and another
        // opened. The last field tells whether it is the first of its round: rounds 1, 1, 2 give
        // true, false, true.
        if (bot.acquired() && (!sighting || sighting->reaction_start != bot.reaction_start())) {
            if (sighting) outcome.sightings.push_back(*sighting);
            sighting = BotSighting{bot.round(), bot.reaction_start(), bot.reaction_ticks(), bot.flick_end(), 0,
                                   bot.round() != last_round_seen};
            next_shot_at_sighting = bot.next_shot();
            last_round_seen = bot.round();
        }
        // A shot moves the bot's next-shot tick past now.
        if (sighting && sighting->first_shot == 0 && bot.acquired() &&
            bot.reaction_start() == sighting->reaction_start && bot.next_shot() != next_shot_at_sighting) {
            sighting->first_shot = now;
        }
        const net::DuelState* duel = room->simulation->duel_state();
        if (duel != nullptr && duel->phase == net::DuelPhase::Complete) {
            outcome.complete = true;
            break;
        }
    }
    // The last sighting has no successor to store it, so that happens here, with or without a
    // shot.
    if (sighting) outcome.sightings.push_back(*sighting);
    outcome.ticks = now;
    // A null room means it vanished during the duel; the outcome then keeps its default counters.
    if (room != nullptr) {
        outcome.results = room->results;
        outcome.tallies = room->results_per_seat;
        outcome.player_late_inputs = room->seats[0].late;
        outcome.bot_late_inputs = room->seats[1].late;
        outcome.player_missing_acks = room->seats[0].missing_acknowledgements;
        outcome.bot_missing_acks = room->seats[1].missing_acknowledgements;
    }
    return outcome;
}

}  // namespace qz::test
