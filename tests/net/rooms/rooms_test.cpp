// The registry: construction, counters, room creation and retirement.
#include "net/rooms/rooms.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/net/rooms/rooms_harness.h"
#include "tests/support/expect_error.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::Rooms;

// A hook that is set but makes no simulation. The constructor test needs it to tell a present hook
// from an empty MakeRoomHook, which is refused.
net::MakeRoomHook no_rooms() {
    return [](std::string_view, std::string_view) { return std::unique_ptr<net::RoomSimulation>(); };
}

// The accepted ranges are 1 to 1,024 rooms and a secret of either no bytes or 32 to 1,024 bytes.
// Each refused case breaks one rule only, so it shows that this rule alone is enough to refuse.
TEST(RoomsConstruction, LimitsAndSecretLengths) {
    struct Case {
        std::uint64_t limit;
        std::size_t secret;
        bool hook;
        bool accepted;
    };
    const Case cases[] = {
        {1, 32, true, true},      {1'024, 32, true, true},  {0, 32, true, false},   {1'025, 32, true, false},
        {16, 0, true, true},      {16, 1, true, false},     {16, 31, true, false},  {16, 1'024, true, true},
        {16, 1'025, true, false}, {16, 32, false, false},
    };
    for (const Case& c : cases) {
        // Construction sits in a lambda so that both branches below can run it and catch what the
        // constructor throws.
        auto build = [&] {
            Rooms rooms(c.limit, Bytes(c.secret, 7), c.hook ? no_rooms() : net::MakeRoomHook{}, 0, nullptr, nullptr,
                        nullptr);
        };
        if (c.accepted) {
            EXPECT_EQ(error_of(build), "(no error)") << c.limit << " " << c.secret;
        } else {
            EXPECT_THROW_MESSAGE(build(), std::invalid_argument, "Invalid room limit or lobby secret length");
        }
    }
}

TEST(RoomsConstruction, StartsEmptyWithSessionIdsFromOne) {
    RoomsHarness h;
    EXPECT_EQ(h.rooms.room_count(), 0u);
    EXPECT_EQ(h.rooms.session_count(), 0u);
    EXPECT_EQ(h.impl().next_session_id, 1u);
    // The first completed handshake takes id 1, the value next_session_id held before anyone
    // connected.
    const auto made = h.make_room();
    auto client = h.connect(peer(1), *made.room, 10);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->session_id(), 1u);
    EXPECT_EQ(h.rooms.session_count(), 1u);
}

TEST(RoomsRegistry, ArenaRoomsCountOnlyAmongAllRooms) {
    RoomsHarness h;
    h.make_room();
    // The arena flag is set after creation, so lobby_room_count has to look at the room's current
    // flag: two rooms exist, one is counted.
    h.make_room(false).room->arena = true;
    EXPECT_EQ(h.rooms.room_count(), 2u);
    EXPECT_EQ(h.rooms.lobby_room_count(), 1u);
}

TEST(RoomsRegistry, CreatedRoomHasAFreshIdItsSimulationAndADeadlineWhenItIsADuel) {
    RoomsHarness h;
    const auto duel = h.make_room(true, {}, 100, "atrium", "duels");
    // The same creation tick with duel off shows that the deadline depends on the simulation being
    // a duel and not on the tick or the seat keys.
    const auto practice = h.make_room(false, {}, 100, "bonsai", "pvp");
    ASSERT_NE(duel.room, nullptr);
    EXPECT_NE(duel.room->id, practice.room->id);
    EXPECT_FALSE(net::all_zero(duel.room->id));
    EXPECT_EQ(h.impl().find_room(duel.room->id), duel.room);
    EXPECT_EQ(duel.room->created_tick, 100u);
    // A new room counts as empty from its creation, which starts the idle time that retires a room
    // nobody joins.
    EXPECT_EQ(duel.room->emptied_tick, 100u);
    EXPECT_EQ(duel.room->map, "atrium");
    EXPECT_EQ(duel.room->mode, "duels");
    EXPECT_EQ(duel.room->map_generation, 1u);
    EXPECT_EQ(duel.room->generation, 0u);
    EXPECT_EQ(duel.room->join_deadline, 100u + 7'680);
    EXPECT_FALSE(practice.room->join_deadline.has_value());
    // Without a simulation no room is made, and the caller gets null instead of a room.
    EXPECT_EQ(h.impl().create_room(nullptr, "atrium", "pvp", {}, 0), nullptr);
}

TEST(RoomsRegistry, RoomOrderComparesSignedBytes) {
    net::RoomIdLess less;
    net::Bytes16 high{};
    high[0] = 0x80;  // -128: first
    net::Bytes16 low{};
    low[0] = 0x7F;
    EXPECT_TRUE(less(high, low));
    EXPECT_FALSE(less(low, high));
    // An id is not less than itself, as standard ordered containers require of their comparison.
    EXPECT_FALSE(less(low, low));
}

TEST(RoomsRegistry, RoomBytesTakeTheLargestReportedRoom) {
    RoomsHarness h;
    h.make_room().sim->size = 1'000;
    h.make_room().sim->size = 3'000;
    h.make_room().sim->size = 0;  // reports nothing: left out
    // The result is the maximum and not the sum: 3,000 plus the Room object itself, where adding
    // the rooms up would start from 4,000.
    const auto [without_bot, with_bot] = h.rooms.room_bytes();
    EXPECT_EQ(without_bot, 3'000 + sizeof(net::Room));
    EXPECT_EQ(with_bot, 0u);
}

TEST(RoomsRetirement, EmptyPracticeRoomIsDroppedAfterItsIdleTime) {
    RoomsHarness h;
    const auto made = h.make_room(false, {}, 0);
    // The id is copied while the room exists, because made.room must not be used once a step has
    // retired the room.
    const net::Bytes16 id = made.room->id;
    // The room has been empty since tick 0, so 7,679 is the last tick that keeps it and 7,680 the
    // first that drops it.
    h.step(7'679);
    EXPECT_NE(h.impl().find_room(id), nullptr);
    h.step(7'680);
    EXPECT_EQ(h.impl().find_room(id), nullptr);
    EXPECT_EQ(h.impl().find_recent_room(id), nullptr);  // never finished: nothing kept
}

TEST(RoomsRetirement, UnjoinedDuelRoomFinishesAtItsDeadlineAndIsKeptAsRecent) {
    RoomsHarness h;
    const auto made = h.make_room(true, {}, 0);
    const net::Bytes16 id = made.room->id;
    h.step(7'679);
    EXPECT_FALSE(made.room->finished());
    h.step(7'680);  // finished, empty, and so retired at once
    EXPECT_EQ(h.impl().find_room(id), nullptr);
    const net::RecentRoom* recent = h.impl().find_recent_room(id);
    ASSERT_NE(recent, nullptr);
    // The time as a recent room counts from the retiring step: 7,680 + 7,680 = 15,360. The entry
    // is still found at 15,359 and gone at 15,360.
    EXPECT_EQ(recent->expiry_tick, 7'680u + 7'680);
    h.step(7'680 + 7'679);
    EXPECT_NE(h.impl().find_recent_room(id), nullptr);
    h.step(7'680 + 7'680);
    EXPECT_EQ(h.impl().find_recent_room(id), nullptr);
}

TEST(RoomsRetirement, FinishedRoomWithPlayersIsRetiredAfterItsTimeAndItsSessionsGo) {
    RoomsHarness h;
    const auto made = h.make_room(true, {}, 0);
    net::Room& room = *made.room;
    const net::Bytes16 id = room.id;
    auto a = h.connect(peer(1), room, 1);
    auto b = h.connect(peer(2), room, 1);
    ASSERT_TRUE(a && b);

    // A duel room stays simulated once finished, and its players keep it
    // until they leave or its time is up.
    made.sim->state->last_result.round = 1;
    // The winner is counted from one, so 2 means seat 1: below, seat 1 gets the win and seat 0 the
    // loss.
    made.sim->state->last_result.winner = 2;
    room.finish(10);
    // The last pass has t = 7,371, so the batches sent at 7,689 follow after 318 ticks and no
    // pause is longer than the loop's own 320.
    for (std::uint64_t t = 11; t < 10 + 7'680; t += 320) {
        // Keep both seats alive.
        h.deliver(peer(1), a->moves(one_frame(t)), t);
        h.deliver(peer(2), b->moves(one_frame(t)), t);
        h.step(t);
    }
    h.deliver(peer(1), a->moves(one_frame(7'689)), 7'689);
    h.deliver(peer(2), b->moves(one_frame(7'689)), 7'689);
    // Finished at tick 10, the room may stay until 10 + 7,680 = 7,690. This is the last step that
    // keeps it, with both sessions still counted.
    h.step(7'689);
    ASSERT_NE(h.impl().find_room(id), nullptr);
    EXPECT_EQ(h.rooms.session_count(), 2u);
    h.step(7'690);
    EXPECT_EQ(h.impl().find_room(id), nullptr);
    EXPECT_EQ(h.rooms.session_count(), 0u);
    const net::RecentRoom* recent = h.impl().find_recent_room(id);
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(recent->results_per_seat[1].wins, 1u);
    EXPECT_EQ(recent->results_per_seat[0].losses, 1u);
    // The retired room's single result is carried over into the recent entry, next to the tallies
    // for each seat.
    ASSERT_EQ(recent->results.size(), 1u);

    // The retired room's clients are strangers now.
    h.take_sent();
    // The batch is sealed properly, but its session went with the room, so it must cause no answer
    // and no snapshot.
    h.deliver(peer(1), a->moves(one_frame(7'691)), 7'691);
    EXPECT_EQ(h.step(7'691), 0u);
    EXPECT_TRUE(h.take_sent().empty());
}

TEST(RoomsRetirement, RecentRoomsKeepAtMostTheirLimitDroppingTheOldest) {
    RoomsHarness h;
    for (std::size_t i = 0; i < net::kMaxRecentRooms; ++i) {
        net::RecentRoom r;
        // The index is spread over two bytes so that the ids stay distinct beyond 255 entries.
        r.id = id16(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8));
        // The expiry lies far beyond the step at tick 1, so only the limit can push an entry out.
        r.expiry_tick = 1'000'000;
        h.impl().recent_rooms.push_back(r);
    }
    const net::Bytes16 oldest = h.impl().recent_rooms.front().id;
    const auto made = h.make_room(false, {}, 0);
    const net::Bytes16 id = made.room->id;
    // Finishing the room matters: an empty room that never finished leaves no recent entry and
    // would not test the limit. The step then adds the new entry at the back and drops the front
    // one.
    made.room->finish(0);
    h.step(1);
    EXPECT_EQ(h.impl().recent_rooms.size(), net::kMaxRecentRooms);
    EXPECT_EQ(h.impl().find_recent_room(oldest), nullptr);
    EXPECT_EQ(h.impl().recent_rooms.back().id, id);
}

}  // namespace
}  // namespace qz::test
