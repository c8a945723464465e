// A steady Rooms::step allocates nothing: two seated clients per room send a
// move batch every tick (now and then a shot with a rewind reference, now
// and then an event to carry), and the step encodes, stores and seals one
// snapshot per seat into the rooms' reused buffers. The clients' own work
// and the send function's copies happen outside the counted calls.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/rooms/rooms.h"
#include "tests/net/rooms/rooms_harness.h"
#include "tests/support/allocation_counter.h"

namespace qz::test {
namespace {

struct Captured {
    net::UdpEndpoint to;
    std::array<std::uint8_t, 1'024> bytes{};
    std::size_t size = 0;
    net::ByteView view() const { return net::ByteView(bytes.data(), size); }
};

// The step's datagrams land in fixed storage, so that sending allocates
// nothing either: `slots` datagrams a tick, the rest dropped.
struct FixedCapture {
    explicit FixedCapture(std::size_t slots) : out(slots) {}
    void take(net::UdpEndpoint to, net::ByteView bytes) {
        if (sent == out.size()) return;
        out[sent].to = to;
        std::memcpy(out[sent].bytes.data(), bytes.data(), bytes.size());
        out[sent].size = bytes.size();
        ++sent;
    }
    std::vector<Captured> out;
    std::size_t sent = 0;
};

TEST(RoomsStepAllocations, ASteadyTickAllocatesNothing) {
    RoomsHarness h;
    struct Seated {
        std::unique_ptr<SessionClient> client;
        net::UdpEndpoint at;
    };
    std::vector<Seated> seated;
    std::vector<FakeRoomSimulation*> sims;
    for (int r = 0; r < 4; ++r) {
        RoomsHarness::Made made = h.make_room(true, {}, 0);
        made.sim->record = false;
        made.sim->state->phase = net::DuelPhase::Fight;
        made.sim->state->round = 1;
        made.sim->state->map = "atrium";
        sims.push_back(made.sim);
        for (int s = 0; s < 2; ++s) {
            const net::UdpEndpoint at = peer(2 * r + s);
            seated.push_back({h.connect(at, *made.room, 10), at});
            ASSERT_TRUE(seated.back().client);
        }
    }

    FixedCapture captured(64);
    h.send = [&](net::UdpEndpoint to, net::ByteView bytes) { captured.take(to, bytes); };

    std::uint64_t counted = 0;
    std::uint64_t snapshots = 0;
    for (std::uint64_t now = 11; now < 700; ++now) {
        for (std::size_t i = 0; i < seated.size(); ++i) {
            net::MoveBatch batch = one_frame(now, static_cast<std::int8_t>(now % 7 * 10),
                                             static_cast<std::int8_t>(i % 3 * 20), static_cast<std::uint16_t>(now * 31));
            const std::uint64_t latest = seated[i].client->latest_snapshot_sequence();
            if (now % 9 == i % 9 && latest > 3) {
                batch.frames[0].shot_count = 1;
                batch.rewinds[0] = net::ShotRewind{now - 2, 30'000, latest, latest - 1};
            }
            h.deliver(seated[i].at, seated[i].client->moves(batch), now);
        }
        if (now % 5 == 0) {
            for (FakeRoomSimulation* sim : sims) sim->queued_events.push_back(net::CueEvent{0, 4, {}});
        }
        captured.sent = 0;
        const std::size_t before = allocations();
        h.step(now);
        const std::size_t made = allocations() - before;
        // The first ticks grow the queues and records to their steady sizes.
        if (now >= 300) counted += made;
        for (std::size_t k = 0; k < captured.sent; ++k) {
            for (Seated& s : seated) {
                if (captured.out[k].to == s.at && s.client->take_snapshot(captured.out[k].view())) {
                    ++snapshots;
                }
            }
        }
    }
    EXPECT_EQ(counted, 0u);
    EXPECT_GT(snapshots, 8u * 680u);
}

// A bot room too: the bot decides, its client seals its batch into its own
// buffers and the session handler takes it, and the snapshot the room seals
// for the bot is decoded by the client, all without the heap.
TEST(RoomsStepAllocations, ASteadyBotRoomTickAllocatesNothing) {
    RoomsHarness h;
    RoomsHarness::Made made = h.make_room(true, {}, 0);
    made.sim->record = false;
    made.sim->state->phase = net::DuelPhase::Fight;
    made.sim->state->round = 1;
    made.sim->state->map = "atrium";
    made.room->bot = std::make_shared<net::DuelBot>(
        net::load_bot_profile("skilled", std::filesystem::path(QZ_SOURCE_DIR) / "data" / "duels" / "bot-ranks.json"),
        3);
    const net::UdpEndpoint at = peer(1);
    const std::unique_ptr<SessionClient> human = h.connect(at, *made.room, 10);
    ASSERT_TRUE(human);

    FixedCapture captured(8);
    h.send = [&](net::UdpEndpoint to, net::ByteView bytes) { captured.take(to, bytes); };

    std::uint64_t counted = 0;
    for (std::uint64_t now = 10; now < 700; ++now) {
        h.deliver(at, human->moves(one_frame(now, static_cast<std::int8_t>(now % 5 * 20), 0,
                                             static_cast<std::uint16_t>(now * 17))),
                  now);
        captured.sent = 0;
        const std::size_t before = allocations();
        h.step(now);
        if (now >= 300) counted += allocations() - before;
        for (std::size_t k = 0; k < captured.sent; ++k) {
            human->take_snapshot(captured.out[k].view());
        }
    }
    ASSERT_NE(made.room->bot_client, nullptr);
    EXPECT_EQ(made.room->bot_client->state(), net::LoopbackState::Connected);
    EXPECT_GT(made.room->bot_client->accepted_snapshots(), 600u);
    EXPECT_EQ(counted, 0u);
}

}  // namespace
}  // namespace qz::test
