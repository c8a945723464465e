// The exact streams of a bot room, pinned: a seeded duel between a scripted
// player and the room's bot on the sample map, through the real Rooms and
// DuelRoom, with a SHA-256 over everything the room sent the player and
// everything the bot's client made of what it was sent. Any change to the
// rooms' sealing, snapshot encoding, baselines or rewinds that moves one bit
// moves the digest.
//
// The session keys come from random nonces and cookie secrets, so the sealed
// bytes differ from run to run: each datagram is opened under the player's
// key and its kind, stamp and payload go into the digest instead (a cookie,
// which is random itself, by its kind alone).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/bot/loopback_client.h"
#include "net/byte_reader.h"
#include "net/datagram_seal.h"
#include "net/snapshot_codec.h"
#include "net/snapshot_ring.h"
#include "net/wire/message_kind.h"
#include "tests/net/bot/bot_duel.h"
#include "tests/support/stream_digest.h"

namespace qz::test {
namespace {

struct Streams {
    std::string player_digest;
    std::string bot_digest;
    std::uint64_t player_datagrams = 0;
    std::uint64_t bot_snapshots = 0;
    BotDuelOutcome outcome;
};

Streams play(std::uint64_t ticks) {
    Streams streams;
    StreamDigest player;
    StreamDigest bot;
    // Every snapshot the bot's client holds, coded whole (against nothing),
    // so that the digest sees its decoded contents bit for bit.
    const auto nothing = std::make_unique<net::SnapshotRing>();

    BotDuelSetup setup;
    setup.bot_rank = "expert";
    setup.bot_seed = 5;
    setup.player_rank = "skilled";
    setup.player_seed = 9;
    setup.room_seed = 4;
    setup.rounds = 3;
    setup.freeze_ticks = 32;
    setup.fight_ticks = 600;
    setup.on_player_datagram = [&](std::uint64_t now, net::ByteView datagram, const net::LoopbackClient& client) {
        ++streams.player_datagrams;
        player.u64(now);
        net::ByteReader reader(datagram);
        const std::optional<std::uint8_t> kind = reader.read_header();
        player.u8(kind ? *kind : 0xFF);
        if (!kind || *kind == net::kind_byte(net::MessageKind::Cookie)) return;
        net::PacketStamp stamp{};
        net::ByteView payload;
        if (!net::open_datagram(*kind, datagram, client.session_key(), stamp, payload)) {
            player.u8(0xEE);
            player.u64(datagram.size());
            return;
        }
        player.u64(stamp.session_id);
        player.u64(stamp.sequence);
        player.u64(stamp.ack);
        player.bytes(payload);
    };
    setup.after_step = [&](std::uint64_t now, const net::Room& room) {
        bot.u64(now);
        for (const net::Seat& seat : room.seats) {
            bot.u64(seat.session_id);
            bot.u64(seat.next_snapshot_sequence);
            bot.u64(seat.acknowledged_snapshot);
            bot.u64(seat.acknowledged_event);
            bot.u64(seat.highest_event_sent);
            bot.u64(static_cast<std::uint64_t>(seat.ping));
            bot.u64(seat.rewinds_missing);
            bot.u64(seat.late);
            bot.u64(seat.missing_acknowledgements);
            bot.u64(seat.wrong_round);
        }
        if (!room.bot_client) return;
        const net::LoopbackClient& client = *room.bot_client;
        bot.u64(static_cast<std::uint64_t>(client.state()));
        bot.u64(client.accepted_snapshots());
        bot.u64(client.latest_snapshot_sequence());
        bot.u64(client.event_ack());
        bot.u64(client.packet_sequence());
        bot.u64(client.next_input_tick());
        bot.u64(client.pending_inputs());
        bot.u64(client.history_size());
        streams.bot_snapshots = client.accepted_snapshots();
        for (const net::ServerSnapshot* snapshot : {&client.latest_snapshot(), &client.previous_snapshot()}) {
            std::uint64_t written = 0;
            const net::SnapshotEvents& events = client.latest_events();
            bot.bytes(net::encode_server_snapshot(*snapshot, 0, *nothing, events.base_sequence, events.events,
                                                  written));
            bot.u64(written);
        }
        net::ServerSnapshot own;
        own.players[0] = client.own_state();
        std::uint64_t written = 0;
        bot.bytes(net::encode_server_snapshot(own, 0, *nothing, 0, {}, written));
        for (const std::uint16_t fraction : {0, 21'845, 65'535}) {
            const net::OpponentView view = client.extrapolate_opponent(fraction);
            bot.u8(view.valid ? 1 : 0);
            bot.u64(view.tick);
            bot.u64(view.fraction);
            bot.u64(view.newer_sequence);
            bot.u64(view.older_sequence);
            bot.u64(view.player_id);
            bot.f64(view.position.x);
            bot.f64(view.position.y);
            bot.f64(view.position.z);
            bot.f64(view.crouch);
        }
    };
    streams.outcome = play_bot_duel(setup, ticks);
    streams.player_digest = player.hex();
    streams.bot_digest = bot.hex();
    return streams;
}

// Recorded from the rooms as they were before their sealing, snapshot rings
// and bot client were made compact; every later form must give these.
constexpr const char* kPlayerDigest = "21b9c9c765dc994ec3c62c162ab9650919d2fdc0d473732258a36920b63188f2";
constexpr const char* kBotDigest = "462ec33857ee73ab73d3dbb9b4edf50098be05a0cde514f2ae49dd9e6412e830";

TEST(BotRoomStreams, TheRoomSendsAndTheBotDecodesExactlyTheRecordedStreams) {
    const Streams streams = play(3'000);
    // The stretch covers the handshakes, rounds with shots and kills, and a
    // round change.
    EXPECT_GT(streams.player_datagrams, 1'300u);
    EXPECT_GT(streams.bot_snapshots, 1'300u);
    ASSERT_GE(streams.outcome.results.size(), 2u) << streams.outcome.ticks;
    EXPECT_EQ(streams.player_digest, kPlayerDigest);
    EXPECT_EQ(streams.bot_digest, kBotDigest);
}

}  // namespace
}  // namespace qz::test
