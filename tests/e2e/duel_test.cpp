// A whole duel on the datagram road: a real quorel_server started on
// 127.0.0.1 with a lobby secret file, a lobby backend that creates a bot room
// and mints a ticket over the signed admin protocol, and a scripted player
// that joins over UDP and plays the duel against the server's bot to its
// end. What the player saw, what the lobby reads back (status and every
// round's result) and what the duel history file holds must agree.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "net/duel_records.h"
#include "server/hex_id.h"
#include "tests/support/lobby_server.h"
#include "tests/support/seat_fleet.h"

namespace qz::test {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds for the seat, or the time-out; true when it held.
bool wait_for_seat(SeatFleet& fleet, std::size_t seat, std::chrono::milliseconds timeout,
                   const std::function<bool(const UdpSeat&)>& done) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool held = false;
        fleet.with_seat(seat, [&](UdpSeat& s) { held = done(s); });
        if (held) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The duel's rules in the server's copy: two rounds, a short result phase.
LobbyServerOptions short_duels() {
    LobbyServerOptions options;
    options.scene_limit = 2;
    options.result_seconds = 0.25;
    return options;
}

LobbyCreate bot_room(std::string rank) {
    LobbyCreate create;
    create.map = "atrium";
    create.mode = "duels";
    create.bot_rank = std::move(rank);
    create.freeze = 0;
    create.time_limit = 256;  // 2 s a round
    return create;
}

TEST(EndToEndDuel, AScriptedPlayerPlaysAWholeDuelAgainstTheServerBot) {
    LobbyServer server(short_duels());
    const std::optional<net::Bytes16> room = server.create_room_id(bot_room("skilled"));
    ASSERT_TRUE(room.has_value()) << server.process().err();
    EXPECT_EQ(server.lobby().find_room(*room), room);

    SeatFleet fleet(sample_collision(), 1);
    fleet.add(std::make_unique<UdpSeat>(server.game(), server.mint_ticket(*room), sample_bot_profile("skilled"), 7));
    fleet.start();
    ASSERT_TRUE(wait_for_seat(fleet, 0, 30s, [](const UdpSeat& s) { return s.record().complete; }))
        << server.process().out() << server.process().err();

    SeatRecord seen;
    fleet.with_seat(0, [&](UdpSeat& s) {
        seen = s.record();
        EXPECT_TRUE(s.connected());
        EXPECT_EQ(s.client().own_seat(), 0) << "a human takes seat 0 of a bot room";
    });
    ASSERT_EQ(seen.results.size(), 2u);
    ASSERT_TRUE(seen.duel.has_value());
    EXPECT_EQ(seen.duel->phase, net::DuelPhase::Complete);
    EXPECT_EQ(seen.duel->round, 2u);
    EXPECT_EQ(seen.duel->map, "atrium");

    // The lobby reads the duel back: the room is live until finished, with
    // both rounds kept and tallied from seat 0's side and seat 1's.
    const std::optional<LobbyRoomStatus> status = server.lobby().room_status(*room);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->live);
    EXPECT_EQ(status->results, 2u);
    std::array<net::SeatTally, 2> tallies{};
    for (std::uint32_t i = 0; i < 2; ++i) {
        const std::optional<nlohmann::json> result = server.lobby().result(*room, i);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(result->is_object()) << *result;
        const net::DuelResult& round = seen.results[i];
        EXPECT_EQ((*result)["round"], round.round);
        EXPECT_EQ((*result)["winner"], round.winner);
        EXPECT_EQ((*result)["reason"], static_cast<int>(round.reason));
        EXPECT_EQ((*result)["scene"], round.scene);
        EXPECT_EQ((*result)["duration"], round.duration);
        EXPECT_EQ((*result)["map"], "atrium");
        EXPECT_NE(round.reason, net::DuelEndReason::Abandoned);
        if (round.winner == 0) {
            ++tallies[0].draws;
            ++tallies[1].draws;
        } else {
            ++tallies[round.winner - 1].wins;
            ++tallies[2 - round.winner].losses;
        }
    }
    EXPECT_EQ(server.lobby().result(*room, 2), nlohmann::json(nullptr));
    for (std::size_t seat = 0; seat < 2; ++seat) {
        EXPECT_EQ(status->tallies[seat].wins, tallies[seat].wins) << seat;
        EXPECT_EQ(status->tallies[seat].losses, tallies[seat].losses) << seat;
        EXPECT_EQ(status->tallies[seat].draws, tallies[seat].draws) << seat;
    }
    EXPECT_EQ(seen.duel->score[0], tallies[0].wins);
    EXPECT_EQ(seen.duel->score[1], tallies[1].wins);

    const std::optional<LobbyRoomStatus> finished = server.lobby().finish_room(*room);
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(finished->live);
    EXPECT_EQ(finished->results, 2u);
    EXPECT_EQ(server.lobby().find_room(*room), net::Bytes16{}) << "a finished room is not found";

    fleet.stop();
    EXPECT_EQ(server.stop(), 0) << server.process().err();

    // The history holds exactly the two rounds, as the lobby gave them.
    const std::vector<nlohmann::json> history = server.records("duel-history.jsonl");
    ASSERT_EQ(history.size(), 2u);
    for (std::size_t i = 0; i < history.size(); ++i) {
        const net::DuelResult& round = seen.results[i];
        EXPECT_EQ(history[i]["room"], server::hex_id(*room));
        EXPECT_EQ(history[i]["map"], "atrium");
        EXPECT_EQ(history[i]["round"], round.round);
        EXPECT_EQ(history[i]["winner"], round.winner);
        EXPECT_EQ(history[i]["reason"], net::duel_end_reason_name(round.reason));
        EXPECT_EQ(history[i]["setup"], round.scene);
        EXPECT_EQ(history[i]["durationTicks"], round.duration);
    }
    EXPECT_EQ(history.back()["score"], nlohmann::json::array({tallies[0].wins, tallies[1].wins}));
    // The secret never shows.
    const std::string secret(server.secret().begin(), server.secret().end());
    EXPECT_EQ(server.process().out().find(secret), std::string::npos);
    EXPECT_EQ(server.process().err().find(secret), std::string::npos);
}

}  // namespace
}  // namespace qz::test
