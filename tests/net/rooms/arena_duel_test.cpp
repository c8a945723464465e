// The arena with real duel rooms on the sample map "atrium": pods are
// practice rooms, matches play the arena's mode on the map's scene list.
// Two players are paired, confirm the map, play the first round to its end
// (standing still, so it runs out of time) and are split back into pods;
// the result reaches the callback and the board.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "net/duel/duel_room.h"
#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene_lists.h"
#include "sim/movement/movement_rules.h"
#include "tests/net/rooms/arena_harness.h"
#include "tests/support/loaded_map.h"
#include "tests/support/sample_duel_content.h"

namespace qz::test {
namespace {

const SampleDuelContent& content() { return sample_duel_content(); }

// The map cache's choice by mode, for the one map.
std::unique_ptr<net::RoomSimulation> sample_room(std::string_view mode) {
    const SampleDuelContent& c = content();
    if (mode == net::kArenaPodMode) return net::make_practice_room(c.atrium, c.movement, c.rules);
    auto holder = std::make_shared<net::DuelSceneLists>();
    holder->current = c.scenes;
    return net::make_duel_room(net::DuelMap{c.atrium, holder}, c.movement, c.rules, 9, "raider", "atrium", {},
                               c.rules->scene_limit);
}

// Players who stand still and confirm every map load.
net::MoveBatch confirm_loads(ArenaClient& client, std::uint64_t now) {
    net::MoveBatch batch = one_frame(now);
    const auto& latest = client.protocol->latest();
    if (latest && latest->duel && latest->duel->phase == net::DuelPhase::Loading) batch.action = 1;
    return batch;
}

TEST(ArenaWithDuelRooms, AMatchPlaysItsFirstRoundAndSplits) {
    ArenaHarness h;
    h.real_rooms = sample_room;
    h.script = confirm_loads;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(h.room_of(*a)->simulation->duel_state(), nullptr);  // a practice pod

    h.run(0, 128);
    ASSERT_TRUE(h.paired(*a, *b));
    net::Room& match = *h.room_of(*a);
    const net::Bytes16 match_id = match.id;
    ASSERT_NE(match.simulation->duel_state(), nullptr);

    // Loading, freeze, fight until the time limit, the result.
    std::uint64_t now = 129;
    bool fought = false;
    while (h.impl().find_room(match_id) != nullptr && now < 20'000) {
        if (const net::DuelState* d = match.simulation->duel_state(); d->phase == net::DuelPhase::Fight) fought = true;
        h.tick(now++);
    }
    ASSERT_EQ(h.impl().find_room(match_id), nullptr) << "the match never split";
    EXPECT_TRUE(fought);
    ASSERT_EQ(h.results.size(), 1u);
    const ArenaResult& r = h.results[0];
    EXPECT_EQ(r.room_id, match_id);
    EXPECT_EQ(r.result.round, 1u);
    EXPECT_EQ(r.result.reason, net::DuelEndReason::Timeout);
    EXPECT_TRUE(r.ticket0 == a->ticket_id || r.ticket0 == b->ticket_id);
    EXPECT_NE(r.ticket0, r.ticket1);
    EXPECT_EQ(h.history.size(), 1u);

    // Back in practice pods, each remembering the other.
    ASSERT_TRUE(h.room_of(*a)->pod && h.room_of(*b)->pod);
    EXPECT_EQ(h.room_of(*a)->simulation->duel_state(), nullptr);
    EXPECT_EQ(h.player(*a)->previous_opponent, b->session());
    EXPECT_EQ(h.player(*b)->previous_opponent, a->session());
    const net::ArenaPlayer& pa = *h.player(*a);
    EXPECT_EQ(pa.wins + pa.losses + pa.draws, 1u);
    EXPECT_EQ(pa.kills + pa.deaths, 0u);  // nobody was eliminated

    // The clients follow: a full snapshot of the pod, without a duel.
    h.tick(now++);
    EXPECT_FALSE(a->protocol->latest()->duel.has_value());
    EXPECT_EQ(a->protocol->latest()->pod, 1);
    h.expect_consistent();
}

TEST(ArenaWithDuelRooms, TheSeatStateShowsTheAllowedAgentsViews) {
    server::ArenaSettings settings = arena_settings();
    settings.abilities = true;
    settings.allowedAgents = {"gale", "vesper"};
    ArenaHarness h(std::move(settings));
    h.real_rooms = sample_room;
    h.script = confirm_loads;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    h.run(0, 140);
    ASSERT_TRUE(h.paired(*a, *b));
    const net::Bytes& state = a->seat_states.back();
    ASSERT_GE(state.size(), 3u + 2 * 41);
    EXPECT_EQ(state[0], 0b10010);
    EXPECT_EQ(state[2], 1);  // gale, the first allowed agent
    // Both players' blocks show gale, as the room was told.
    ASSERT_EQ(state.size(), 3u + 2 * 41);
    EXPECT_EQ(state[3], 1);
    EXPECT_EQ(state[44], 1);
}

}  // namespace
}  // namespace qz::test
