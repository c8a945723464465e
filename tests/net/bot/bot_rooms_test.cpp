// The bot's place in Rooms: its client is made by the step while a human
// sits in seat 0, joins seat 1 with the server's own ticket through the
// session handler, plays every tick, confirms loaded maps, and goes with its
// seat when the human leaves; the bot itself goes with the room.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/datagram_seal.h"
#include "net/rooms/rooms.h"
#include "net/wire/message_kind.h"
#include "tests/net/rooms/rooms_harness.h"

namespace qz::test {
namespace {

using net::LoopbackState;

net::BotProfile legend() {
    return net::load_bot_profile("legend", std::filesystem::path(QZ_SOURCE_DIR) / "data" / "duels" / "bot-ranks.json");
}

class BotRoom : public ::testing::Test {
protected:
    void SetUp() override {
        made = h.make_room(true, {}, 0);
        room = made.room;
        room->bot = std::make_shared<net::DuelBot>(legend(), 7);
        made.sim->state->phase = net::DuelPhase::Fight;
        made.sim->state->round = 1;
    }

    // One tick: the human's batch (if seated), then the step; the human
    // takes what was sent to it.
    void tick(std::uint64_t now) {
        if (human) h.deliver(peer(1), human->moves(one_frame(now)), now);
        h.step(now);
        const auto out = h.take_sent();
        for (const SentDatagram& d : out) {
            EXPECT_FALSE(d.to.is_loopback_client()) << "a datagram for the bot left the room";
        }
        if (human) h.feed(*human, peer(1), out);
    }

    void run(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t t = from; t < to; ++t) tick(t);
    }

    RoomsHarness h;
    RoomsHarness::Made made;
    net::Room* room = nullptr;
    std::unique_ptr<SessionClient> human;
};

TEST_F(BotRoom, WithoutAHumanNoClientIsMade) {
    run(1, 50);
    EXPECT_EQ(room->bot_client, nullptr);
    EXPECT_FALSE(room->seats[1].occupied());
    EXPECT_TRUE(room->has_bot());
}

TEST_F(BotRoom, TheBotsClientJoinsSeatOneAndPlays) {
    human = h.connect(peer(1), *room, 10);
    ASSERT_TRUE(human);
    EXPECT_EQ(human->seat(), 0u);
    tick(10);  // the client is made, says hello and takes the cookie
    ASSERT_NE(room->bot_client, nullptr);
    EXPECT_EQ(room->bot_client->state(), LoopbackState::Connecting);
    tick(11);  // join and welcome
    ASSERT_EQ(room->bot_client->state(), LoopbackState::Connected);
    const net::Seat& bot_seat = room->seats[1];
    ASSERT_TRUE(bot_seat.occupied());
    EXPECT_TRUE(bot_seat.endpoint.is_loopback_client());
    EXPECT_EQ(bot_seat.join_tick, 11u);
    EXPECT_EQ(room->bot_client->session_id(), bot_seat.session_id);
    // The join took the room's deadlines away: a human and its bot fill it.
    EXPECT_FALSE(room->join_deadline);

    run(12, 200);
    EXPECT_EQ(room->bot_client->state(), LoopbackState::Connected);
    EXPECT_GT(room->bot_client->accepted_snapshots(), 150u);
    EXPECT_EQ(bot_seat.late, 0u);
    EXPECT_EQ(bot_seat.missing_acknowledgements, 0u);
    EXPECT_EQ(bot_seat.last_fresh_input_tick, 199u);
    EXPECT_GT(bot_seat.acknowledged_snapshot, 0u);
    EXPECT_EQ(room->bot->round(), 1u);
    EXPECT_TRUE(room->bot->fight_started());
    // The bot's frames reach the simulation: seat 1's input carries its aim.
    EXPECT_EQ(made.sim->inputs.back()[1].player_id, bot_seat.session_id);
    EXPECT_EQ(made.sim->inputs.back()[1].frame.input.tick, 199u);
}

TEST_F(BotRoom, TheBotsTicketIsTheServersOwn) {
    human = h.connect(peer(1), *room, 10);
    ASSERT_TRUE(human);
    tick(10);
    const net::RoomTicket& ticket = room->bot_client->ticket();
    EXPECT_EQ(ticket.room_id, room->id);
    EXPECT_EQ(ticket.expiry, h.unix_now + 60);
    EXPECT_EQ(ticket.room_token, net::room_token(h.secret(), ticket));
    tick(11);
    EXPECT_EQ(room->seats[1].ticket_id, ticket.ticket_id);
    EXPECT_TRUE(h.impl().used_tickets.contains(ticket.ticket_id));
}

TEST_F(BotRoom, TheBotConfirmsALoadingMap) {
    made.sim->state->phase = net::DuelPhase::Loading;
    made.sim->state->round = 0;
    made.sim->state->map_changes = 1;
    human = h.connect(peer(1), *room, 10);
    ASSERT_TRUE(human);
    run(10, 20);
    bool ready = false;
    for (const auto& action : made.sim->actions) {
        if (action.seat == 1 && action.action == 1) ready = true;
    }
    EXPECT_TRUE(ready);
}

TEST_F(BotRoom, AHumanTimeOutTakesTheBotsSeatAndClientButKeepsTheBot) {
    human = h.connect(peer(1), *room, 10);
    ASSERT_TRUE(human);
    run(10, 20);
    ASSERT_TRUE(room->seats[1].occupied());
    const std::uint64_t bot_session = room->seats[1].session_id;
    std::unique_ptr<SessionClient> silent = std::move(human);  // stops sending at 19
    h.step(19 + 640);
    EXPECT_FALSE(room->seats[0].occupied());
    EXPECT_FALSE(room->seats[1].occupied());
    EXPECT_EQ(room->bot_client, nullptr);
    EXPECT_TRUE(room->has_bot());
    EXPECT_EQ(room->reconnect_deadline, 19u + 640 + 1'280);
    EXPECT_FALSE(h.impl().sessions.contains(bot_session));

    // The human comes back: a new client with a new ticket takes seat 1.
    human = h.connect(peer(1), *room, 700);
    ASSERT_TRUE(human);
    run(700, 710);
    ASSERT_NE(room->bot_client, nullptr);
    EXPECT_EQ(room->bot_client->state(), LoopbackState::Connected);
    EXPECT_NE(room->seats[1].session_id, bot_session);
    EXPECT_FALSE(room->reconnect_deadline);
}

TEST_F(BotRoom, AHumansLeaveFinishesTheRoomAndTheBotGoesWithIt) {
    human = h.connect(peer(1), *room, 10);
    ASSERT_TRUE(human);
    run(10, 20);
    const net::Bytes16 id = room->id;
    const std::uint64_t bot_session = room->seats[1].session_id;
    h.deliver(peer(1), human->seal(net::MessageKind::Leave, {}), 20);
    human.reset();
    EXPECT_TRUE(room->finished());
    // The step frees the bot's seat, and the room, finished and empty, retires.
    h.step(20);
    EXPECT_FALSE(h.impl().sessions.contains(bot_session));
    EXPECT_EQ(h.impl().find_room(id), nullptr);
    EXPECT_NE(h.impl().find_recent_room(id), nullptr);
}

TEST_F(BotRoom, AFinishedRoomLetsItsBotGoWhileTheHumanStays) {
    human = h.connect(peer(1), *room, 10);
    ASSERT_TRUE(human);
    run(10, 20);
    room->finish(20);
    tick(20);
    EXPECT_FALSE(room->has_bot());
    EXPECT_EQ(room->bot_client, nullptr);
    EXPECT_FALSE(room->seats[1].occupied());
    EXPECT_TRUE(room->seats[0].occupied());
}

TEST_F(BotRoom, RoomBytesCountTheBotAndItsClient) {
    RoomsHarness::Made plain = h.make_room(true, {}, 0);
    const auto [without, with] = h.rooms.room_bytes();
    EXPECT_EQ(without, plain.sim->size + sizeof(net::Room));
    EXPECT_EQ(with, made.sim->size + sizeof(net::Room) + sizeof(net::LoopbackClient) + sizeof(net::DuelBot));
}

TEST(BotRoomsHook, TheBotFactoryIsKept) {
    int made = 0;
    net::Rooms rooms(
        1, net::Bytes(32, 1), [](std::string_view, std::string_view) { return nullptr; }, 0,
        [&](std::string_view rank) -> std::unique_ptr<net::DuelBot> {
            ++made;
            if (!net::is_bot_rank(rank)) return nullptr;
            return std::make_unique<net::DuelBot>(legend(), 1);
        },
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(rooms.impl().make_bot);
    EXPECT_NE(rooms.impl().make_bot("legend"), nullptr);
    EXPECT_EQ(rooms.impl().make_bot("Legend"), nullptr);
    EXPECT_EQ(made, 2);
    // Without one, no room can seat a bot.
    net::Rooms plain(1, {}, [](std::string_view, std::string_view) { return nullptr; }, 0, nullptr, nullptr, nullptr);
    EXPECT_FALSE(plain.impl().make_bot);
}

}  // namespace
}  // namespace qz::test
