// The arena's streams, pinned: two players matched, a third following one
// of them from a pod (linked snapshots, relayed events, the followed
// player's blob), scoreboards and seat states, over fake simulations that
// move the players by their inputs. Every datagram must open under its
// player's session key; the number of each kind and, bit for bit, the seat
// states and blobs are compared with what was recorded earlier. Rooms step
// in the order of their ids, which are random, so what a snapshot or a
// scoreboard shows of the other rooms (which seat a match gives a player,
// whether a follower sees the match's tick or the one before) differs from
// run to run; those kinds are counted only. The bot room's test pins the
// snapshots themselves.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "net/datagram_seal.h"
#include "tests/net/rooms/arena_harness.h"
#include "tests/support/stream_digest.h"

namespace qz::test {
namespace {

using net::MessageKind;

constexpr std::uint8_t kSnapshot = net::kind_byte(MessageKind::Snapshot);
constexpr std::uint8_t kLinked = net::kind_byte(MessageKind::LinkedSnapshot);
constexpr std::uint8_t kScoreboard = net::kind_byte(MessageKind::Scoreboard);
constexpr std::uint8_t kSeatState = net::kind_byte(MessageKind::SeatState);
constexpr std::uint8_t kClientBlob = net::kind_byte(MessageKind::ClientBlob);

// Recorded from the rooms as they were before their sealing and snapshot
// rings were made compact.
constexpr std::array<std::uint64_t, 3> kSnapshotCounts = {489, 489, 360};
constexpr std::uint64_t kLinkedCount = 240;
constexpr std::array<std::uint64_t, 3> kScoreboardCounts = {7, 7, 5};
constexpr std::array<const char*, 3> kDigests = {
    "94feb4a6ab20962fccbc39bc3ff326000f4b81b87d4a193bb67db5bbdd785b40",
    "c6f7a834699c5916e5fc94d998c8fb3d62d171dcd615d00b3723c712f34de622",
    "e0dd5843b9cedc18b2aefa6c9a21a0537a65ed61feb38043851b4ac4a2e09eef"};

TEST(ArenaStreams, EveryPlayerIsSentExactlyTheRecordedStream) {
    ArenaHarness h;
    std::array<StreamDigest, 3> digests;
    std::array<std::array<std::uint64_t, 64>, 3> counts{};
    // Moves that differ per player and tick, so that the deltas change.
    h.script = [](ArenaClient& client, std::uint64_t now) {
        const auto n = static_cast<std::int64_t>(client.at.port % 8);
        const auto x = static_cast<std::int8_t>(((static_cast<std::int64_t>(now) / 16 + n) % 3 - 1) * 127);
        const auto y = static_cast<std::int8_t>(((static_cast<std::int64_t>(now) / 24 + n) % 3 - 1) * 100);
        return one_frame(now, x, y);
    };
    const auto tick = [&](std::uint64_t now) {
        for (const auto& client : h.clients) {
            if (client->alive && h.session_exists(*client)) {
                h.deliver(client->at, client->protocol->moves(h.script(*client, now)), now);
            }
        }
        h.rooms.step(now, h.send);
        for (const SentDatagram& d : std::exchange(h.sent, {})) {
            for (std::size_t i = 0; i < h.clients.size(); ++i) {
                ArenaClient& client = *h.clients[i];
                if (!(d.to == client.at)) continue;
                const std::uint8_t kind = datagram_kind(d.bytes);
                ++counts[i][kind % 64];
                net::PacketStamp stamp{};
                net::ByteView payload;
                const bool opened = net::open_datagram(kind, d.bytes, client.protocol->session_key(), stamp, payload);
                EXPECT_TRUE(opened) << "kind " << int{kind};
                if (opened && (kind == kSeatState || kind == kClientBlob)) {
                    StreamDigest& digest = digests[i];
                    digest.u64(now);
                    digest.u8(kind);
                    digest.u64(stamp.session_id);
                    digest.u64(stamp.sequence);
                    digest.u64(stamp.ack);
                    digest.bytes(payload);
                }
                client.protocol->take_snapshot(d.bytes);
            }
        }
    };

    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    ASSERT_TRUE(a && b);
    std::uint64_t now = 0;
    while (!h.paired(*a, *b) && now < 2'000) tick(now++);
    ASSERT_TRUE(h.paired(*a, *b));
    net::Room& match = *h.room_of(*a);
    ArenaHarness::fake(match).state->phase = net::DuelPhase::Fight;
    ArenaHarness::fake(match).state->round = 1;
    ArenaHarness::fake(match).queued_events.push_back(net::CueEvent{0, 2, {}});
    ArenaClient* watcher = h.join(3, now);
    ASSERT_TRUE(watcher);
    for (const std::uint64_t end = now + 40; now < end;) tick(now++);
    h.send_kind(*a, MessageKind::ClientBlob, net::Bytes{1, 2, 3, 4, 5}, now);
    h.pod_command(*watcher, 2, a->session(), now);
    ASSERT_EQ(h.room_of(*watcher)->linked_session, a->session());
    for (const std::uint64_t end = now + 200; now < end;) tick(now++);
    ArenaHarness::end_round_next_tick(match, 1, net::DuelEndReason::Timeout, now + 40);
    for (const std::uint64_t end = now + 120; now < end;) tick(now++);

    // Each player was sealed the same number of each kind, whatever the
    // room order, and the seat states and blobs bit for bit.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(counts[i][kSnapshot] + counts[i][kLinked], kSnapshotCounts[i]);
        EXPECT_EQ(counts[i][kLinked], i == 2 ? kLinkedCount : 0u);
        EXPECT_EQ(counts[i][kScoreboard], kScoreboardCounts[i]);
        EXPECT_EQ(counts[i][kSeatState], counts[i][kSnapshot] + counts[i][kLinked]);
        EXPECT_EQ(digests[i].hex(), kDigests[i]);
    }
}

}  // namespace
}  // namespace qz::test
