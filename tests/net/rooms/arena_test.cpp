// The arena's pods and matchmaking: joins, pairing after the wait, the
// previous-opponent rule, splits, leaving, pod commands and what happens
// when no room can be made.
#include <gtest/gtest.h>

#include <set>

#include "tests/net/rooms/arena_harness.h"
#include "tests/support/debug_capture.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::DuelEndReason;
using net::MessageKind;

TEST(ArenaJoin, APlayerGetsAPodOfItsOwnAndTheRepeatedJoinItsWelcomeAgain) {
    ArenaHarness h;
    // The fourth profile string is the player model, the one that forceDefaultModel empties in the
    // next test.
    ArenaClient* a = h.join(1, 5, net::PlayerProfile{{"skin", "", "", "tung"}});
    ASSERT_NE(a, nullptr);
    net::Room* pod = h.room_of(*a);
    ASSERT_NE(pod, nullptr);
    EXPECT_TRUE(pod->arena);
    EXPECT_TRUE(pod->pod);
    EXPECT_EQ(pod->mode, "pvp");
    EXPECT_EQ(pod->map, "atrium");
    EXPECT_FALSE(pod->join_deadline.has_value());
    EXPECT_EQ(h.seat_of(*a), 0u);
    EXPECT_EQ(pod->profiles[0].strings[3], "tung");  // custom models are allowed by default
    // The wait for a match counts from this tick, so joining sets it even though no match has been
    // played.
    EXPECT_EQ(h.player(*a)->last_match_tick, 5u);
    EXPECT_EQ(h.rooms.lobby_room_count(), 0u);

    // The same join again: the welcome again, nothing new.
    const net::RoomTicket ticket = mint_ticket(test_lobby_secret(), net::kArenaRoomId, a->ticket_id, h.unix_now + 30);
    // The ticket is minted again but has the same ticket id, and that makes it a repeat of the
    // join: the player gets a second welcome and no second room.
    h.deliver(a->at, a->protocol->join(ticket, {}), 6);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].to, a->at);
    EXPECT_EQ(datagram_kind(h.sent[0].bytes), net::kind_byte(MessageKind::Welcome));
    EXPECT_EQ(h.rooms.room_count(), 1u);

    // A second player from the same endpoint, with a new ticket: ignored.
    h.sent.clear();
    // This client has its own id and ticket but uses a's endpoint. Its hello is still answered
    // with a cookie; the join after it gets no answer and adds no player.
    SessionClient again(id16(0xEE));
    h.deliver(a->at, again.hello(), 6);
    ASSERT_TRUE(again.take_cookie(h.sent.at(0).bytes));
    h.sent.clear();
    h.deliver(a->at, again.join(mint_ticket(test_lobby_secret(), net::kArenaRoomId, id16(0xEF), h.unix_now + 30), {}),
              6);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.arena().players.size(), 1u);
    h.expect_consistent();
}

TEST(ArenaJoin, ForceDefaultModelEmptiesTheModelAndTheCapacityIsKept) {
    server::ArenaSettings settings = arena_settings(64);
    settings.forceDefaultModel = true;
    ArenaHarness h(std::move(settings));
    ArenaClient* first = h.join(1, 0, net::PlayerProfile{{"", "", "", "tung"}});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(h.room_of(*first)->profiles[0].strings[3], "");
    // Together with the first player this fills all 64 places, so the refusal of number 65 is due
    // to the capacity alone.
    for (int n = 2; n <= 64; ++n) ASSERT_NE(h.join(n, 0), nullptr) << n;
    EXPECT_EQ(h.join(65, 0), nullptr);
    EXPECT_EQ(h.arena().players.size(), 64u);
    // A place frees up when a player leaves.
    h.send_kind(*first, MessageKind::Leave, {}, 1);
    // The place is free as soon as the leave is delivered; no tick has to run before the next
    // player can join.
    EXPECT_EQ(h.arena().players.size(), 63u);
    EXPECT_NE(h.join(66, 1), nullptr);
}

TEST(ArenaMatch, PlayersAreMatchedOnlyAfterWaiting128Ticks) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 10);
    ArenaClient* b = h.join(2, 10);
    ASSERT_TRUE(a && b);
    // The match must have a higher generation than either pod it came from, so it is compared with
    // the larger of the two.
    const std::uint32_t pod_generation = std::max(h.room_of(*a)->generation, h.room_of(*b)->generation);
    // Both joined at tick 10, so 10 + 128 = 138 is the first tick at which they may be matched,
    // and at 137 both still sit in their pods.
    h.run(10, 137);
    EXPECT_TRUE(h.matches().empty());
    EXPECT_EQ(h.pods(), 2u);
    h.tick(138);
    ASSERT_TRUE(h.paired(*a, *b));
    EXPECT_EQ(h.pods(), 0u);
    net::Room& match = *h.room_of(*a);
    EXPECT_EQ(match.mode, "duels");
    EXPECT_GT(match.generation, pod_generation);
    EXPECT_NE(h.seat_of(*a), h.seat_of(*b));
    // Matching changes no player record; both seats announce their profiles.
    EXPECT_EQ(h.player(*a)->last_match_tick, 10u);
    int profile_events = 0;
    for (const net::GameEvent& event : match.events) {
        profile_events += std::holds_alternative<net::ProfileEvent>(event.body) ? 1 : 0;
    }
    EXPECT_EQ(profile_events, 2);
    // The clients' next snapshot is a full one from the match.
    EXPECT_EQ(a->protocol->last_baseline(), 0u);
    EXPECT_EQ(a->protocol->latest()->players[h.seat_of(*b)].player_id, b->session());
    h.expect_consistent();
}

// `waiting` is the number of pods left once the pairing is done: 1 for an odd number of players,
// otherwise 0.
struct PairingCase {
    int players;
    std::size_t matches;
    std::size_t waiting;
};

class ArenaPairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(ArenaPairing, EveryoneButAnOddPlayerIsPaired) {
    const PairingCase c = GetParam();
    ArenaHarness h(arena_settings(16, 11));
    const std::vector<ArenaClient*> joined = h.join_many(c.players, 0);
    h.run(0, 128);
    EXPECT_EQ(h.matches().size(), c.matches);
    EXPECT_EQ(h.pods(), c.waiting);
    std::set<std::uint64_t> seated;
    // Matches are listed as pairs of session ids, where 0 would be an empty seat.
    for (const auto& [s0, s1] : h.matches()) {
        EXPECT_TRUE(s0 != 0 && s1 != 0);
        seated.insert(s0);
        seated.insert(s1);
    }
    // The set drops repeats, so its size being twice the matches shows that nobody sits in two:
    // thirteen players give 6 matches, 12 sessions and 1 pod.
    EXPECT_EQ(seated.size(), 2 * c.matches);
    h.expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Counts, ArenaPairing,
                         ::testing::Values(PairingCase{2, 1, 0}, PairingCase{3, 1, 1}, PairingCase{4, 2, 0},
                                           PairingCase{13, 6, 1}));

// Four players waiting the same time, A-B and C-D just played each other.
TEST(ArenaMatch, FourPlayersWhoJustPlayedAreNeverPairedAgain) {
    // Gathers the pairs over all the seeds. The final count of four holds only because a client
    // number gets the same session id in each new harness.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        ArenaHarness h(arena_settings(16, seed));
        const std::vector<ArenaClient*> p = h.join_many(4, 0);
        // Each player keeps its own previous opponent, so a match just played has to be written on
        // both sides.
        auto played = [&](int x, int y) {
            h.player(*p[x])->previous_opponent = p[y]->session();
            h.player(*p[y])->previous_opponent = p[x]->session();
        };
        played(0, 1);
        played(2, 3);
        h.run(0, 128);
        ASSERT_EQ(h.matches().size(), 2u) << seed;
        EXPECT_FALSE(h.paired(*p[0], *p[1])) << seed;
        EXPECT_FALSE(h.paired(*p[2], *p[3])) << seed;
        // Which of the two sits in seat 0 varies, so a pair is stored smaller id first and counts
        // once.
        for (const auto& [s0, s1] : h.matches()) seen.insert({std::min(s0, s1), std::max(s0, s1)});
    }
    // Both allowed pairings (A-C with B-D, A-D with B-C) come up.
    EXPECT_EQ(seen.size(), 4u);
}

TEST(ArenaMatch, TheLongestWaitingPlayerAvoidsItsLastOpponentUnlessNoOneElseIsLeft) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        ArenaHarness h(arena_settings(16, seed));
        ArenaClient* a = h.join(1, 0);
        ArenaClient* b = h.join(2, 0);
        ArenaClient* c = h.join(3, 0);
        // A has waited longest, so it is matched first.
        h.player(*b)->last_match_tick = 1;
        h.player(*c)->last_match_tick = 1;
        h.player(*a)->previous_opponent = b->session();
        // At tick 128 only a has waited long enough; b and c follow at 129, when a has both to
        // choose from and must take c.
        h.run(0, 129);
        EXPECT_TRUE(h.paired(*a, *c)) << seed;
        EXPECT_EQ(h.room_of(*b)->pod, true);
    }
    // Two players who just played each other meet again when no one else waits.
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    // Only b remembers the other here, and even so the pairing goes ahead, as no one else is left.
    h.player(*b)->previous_opponent = a->session();
    h.run(0, 128);
    EXPECT_TRUE(h.paired(*a, *b));
}

// Plays two players into a match, returns the match room.
net::Room& matched(ArenaHarness& h, ArenaClient& a, ArenaClient& b, std::uint64_t& now) {
    while (!h.paired(a, b) && now < 2'000) h.tick(now++);
    // `now` is left at the first tick that has not run yet, and callers go on from there. The loop
    // gives up at tick 2,000, so a pairing that never comes fails here instead of hanging.
    EXPECT_TRUE(h.paired(a, b));
    return *h.room_of(a);
}

TEST(ArenaSplit, AMatchSplitsWhenItsFirstResultIsOverAndThePlayersRememberEachOther) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    net::Room& match = matched(h, *a, *b, now);
    // Copied because the split destroys the match room, after which the reference must not be
    // used.
    const net::Bytes16 match_id = match.id;
    const std::uint32_t match_generation = match.generation;
    const std::uint64_t match_events = match.event_sequence;
    const std::uint64_t end = now + 300;
    ArenaHarness::end_round_next_tick(match, 1, DuelEndReason::Elimination, end);
    // Runs up to the tick before the result is over: the room has to stand until then and be gone
    // at `end` itself.
    h.run(now, end - 1);
    EXPECT_NE(h.impl().find_room(match_id), nullptr);
    h.tick(end);
    EXPECT_EQ(h.impl().find_room(match_id), nullptr);
    ASSERT_TRUE(h.room_of(*a)->pod && h.room_of(*b)->pod);
    EXPECT_NE(h.room_of(*a), h.room_of(*b));
    EXPECT_EQ(h.player(*a)->previous_opponent, b->session());
    EXPECT_EQ(h.player(*b)->previous_opponent, a->session());
    // The wait starts afresh at the split, so the next match can come at end + 128 and no earlier.
    EXPECT_EQ(h.player(*a)->last_match_tick, end);
    // Generations and event sequences only grow across the moves.
    EXPECT_GT(h.room_of(*a)->generation, match_generation);
    EXPECT_GE(h.room_of(*a)->event_sequence, match_events);
    EXPECT_EQ(h.history.size(), 1u);  // the round went to the duel history once

    // No new match before the wait is over; then the two meet again, since
    // no one else is waiting.
    h.run(end + 1, end + 127);
    EXPECT_TRUE(h.matches().empty());
    h.tick(end + 128);
    EXPECT_TRUE(h.paired(*a, *b));
    h.expect_consistent();
}

TEST(ArenaSplit, GenerationsAndEventSequencesNeverGoBackForAPlayer) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint32_t generation = 0;
    std::uint64_t events = 0;
    std::uint64_t now = 0;
    for (int round = 0; round < 3; ++round) {
        net::Room& match = matched(h, *a, *b, now);
        ArenaHarness::end_round_next_tick(match, 2, DuelEndReason::Timeout, now + 5);
        // The result is over at now + 5 and the next match comes 128 ticks later, at about now +
        // 133, so 140 ticks take in the split and the rematch. The checks come before each tick,
        // so every room state on the way is compared with the one before.
        for (const std::uint64_t stop = now + 140; now < stop; h.tick(now++)) {
            const net::Room& room = *h.room_of(*a);
            EXPECT_GE(room.generation, generation);
            EXPECT_GE(room.event_sequence, events);
            generation = room.generation;
            events = room.event_sequence;
            // A client must not hold an event numbered higher than its room's count; otherwise a
            // later event could be taken for one already seen.
            for (const auto& [sequence, event] : a->protocol->events()) EXPECT_LE(event.sequence, events);
        }
    }
    EXPECT_GE(generation, 7u);  // pod, match, pod, match, pod, match, pod
}

TEST(ArenaResult, TheFirstResultOfAMatchIsReportedAndCounted) {
    // `winner` is 1 for seat 0, 2 for seat 1 and 0 for a draw. Skipped and abandoned rounds name a
    // winner too, yet they are not reported.
    struct Case {
        const char* what;
        std::uint8_t winner;
        DuelEndReason reason;
        bool reported;
    };
    const Case cases[] = {
        {"elimination by seat 0", 1, DuelEndReason::Elimination, true},
        {"timeout won by seat 1", 2, DuelEndReason::Timeout, true},
        {"draw", 0, DuelEndReason::Timeout, true},
        {"skipped", 1, DuelEndReason::Skipped, false},
        {"abandoned", 2, DuelEndReason::Abandoned, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArenaHarness h;
        ArenaClient* a = h.join(1, 0);
        ArenaClient* b = h.join(2, 0);
        std::uint64_t now = 0;
        net::Room& match = matched(h, *a, *b, now);
        const net::Bytes16 match_id = match.id;
        // Winner and hit zones go by seat, and which seat a player gets is not fixed, so the
        // clients are put in seat order first.
        ArenaClient* seat0 = h.seat_of(*a) == 0 ? a : b;
        ArenaClient* seat1 = seat0 == a ? b : a;
        // Seat 0's zones {2, 3, 4} give 9 hits, 2 of them headshots; seat 1's {0, 1, 0} give one
        // hit and no headshot. The result is reported on the next tick, long before its end at now
        // + 50.
        ArenaHarness::end_round_next_tick(match, c.winner, c.reason, now + 50, {2, 3, 4}, {0, 1, 0});
        h.tick(now++);
        ASSERT_EQ(h.results.size(), c.reported ? 1u : 0u);
        const net::ArenaPlayer& p0 = *h.player(*seat0);
        const net::ArenaPlayer& p1 = *h.player(*seat1);
        if (!c.reported) {
            // The hits are part of the sum: a round that is not reported leaves no trace in the
            // statistics, though its zones were filled.
            EXPECT_EQ(p0.wins + p0.losses + p0.draws + p0.hits, 0u);
            continue;
        }
        const ArenaResult& r = h.results[0];
        EXPECT_EQ(r.room_id, match_id);
        EXPECT_EQ(r.ticket0, seat0->ticket_id);
        EXPECT_EQ(r.ticket1, seat1->ticket_id);
        EXPECT_EQ(r.result.winner, c.winner);
        EXPECT_EQ(p0.hits, 9u);
        EXPECT_EQ(p0.headshots, 2u);
        EXPECT_EQ(p1.hits, 1u);
        EXPECT_EQ(p1.headshots, 0u);
        const bool elimination = c.reason == DuelEndReason::Elimination;
        // For a draw these two names mean nothing; they are used only in the branch with a winner.
        const net::ArenaPlayer& winner = c.winner == 2 ? p1 : p0;
        const net::ArenaPlayer& loser = c.winner == 2 ? p0 : p1;
        if (c.winner == 0) {
            EXPECT_EQ(p0.draws, 1u);
            EXPECT_EQ(p1.draws, 1u);
            EXPECT_EQ(p0.wins + p1.wins + p0.losses + p1.losses, 0u);
        } else {
            EXPECT_EQ(winner.wins, 1u);
            EXPECT_EQ(loser.losses, 1u);
            // A win on time counts as a win and a loss, but as no kill, streak or death. Only an
            // elimination changes those three.
            EXPECT_EQ(winner.kills, elimination ? 1u : 0u);
            EXPECT_EQ(winner.streak, elimination ? 1u : 0u);
            EXPECT_EQ(loser.deaths, elimination ? 1u : 0u);
        }
        // A later round of the same match is not reported again.
        ArenaHarness::fake(match).state->last_result.round = 2;
        h.tick(now++);
        EXPECT_EQ(h.results.size(), 1u);
    }
}

TEST(ArenaResult, AStreakCountsEliminationWinsInARowAndAnEliminationLossResetsIt) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    for (const bool a_wins : {true, true, false}) {
        net::Room& match = matched(h, *a, *b, now);
        // Seat 0 wins when a sits there and is to win, or when b sits there and a is to lose; both
        // make the comparison true and give 1. The seats are looked up in each round, as they can
        // change from match to match.
        const std::uint8_t winner = (h.seat_of(*a) == 0) == a_wins ? 1 : 2;
        ArenaHarness::end_round_next_tick(match, winner, DuelEndReason::Elimination, now + 2);
        // The result ends at now + 2, so this run takes in the split, and the next call of
        // matched() waits for a new pairing.
        h.run(now, now + 3);
        now += 4;
        if (a_wins) {
            // The streak has to outlive the split and the new match, as it belongs to the player's
            // arena record and not to a room.
            EXPECT_GT(h.player(*a)->streak, 0u);
        }
    }
    EXPECT_EQ(h.player(*a)->kills, 2u);
    EXPECT_EQ(h.player(*a)->streak, 0u);
    EXPECT_EQ(h.player(*a)->deaths, 1u);
    EXPECT_EQ(h.player(*b)->streak, 1u);
    EXPECT_EQ(h.results.size(), 3u);
}

TEST(ArenaLeave, ASilentPlayerLeavesAfter640TicksAndItsOpponentGoesBackToAPod) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    matched(h, *a, *b, now);
    // From here on b sends nothing, while a goes on sending its moves and so stays in the arena.
    b->alive = false;
    // matched() leaves `now` one past the last tick run, so b was last heard from at now - 1. The
    // 640 ticks count from there: still seated at last + 639, gone at last + 640.
    const std::uint64_t last = now - 1;  // b's last move batch
    h.run(now, last + 639);
    EXPECT_TRUE(h.paired(*a, *b));
    h.tick(last + 640);
    EXPECT_FALSE(h.session_exists(*b));
    EXPECT_EQ(h.player(*b), nullptr);
    ASSERT_NE(h.room_of(*a), nullptr);
    EXPECT_TRUE(h.room_of(*a)->pod);
    // b has left the arena, yet a keeps its session id as that of its last opponent.
    EXPECT_EQ(h.player(*a)->previous_opponent, b->session());
    EXPECT_TRUE(h.matches().empty());
    h.expect_consistent();
}

TEST(ArenaLeave, ALeaveClosesThePodOrSendsTheOpponentBack) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    ArenaClient* c = h.join(3, 0);
    std::uint64_t now = 0;
    h.run(0, 128);
    now = 129;
    // Three players make one match and one pod, and who is left over depends on the draw, so the
    // roles are looked up after the pairing.
    ArenaClient* waiting = h.room_of(*a)->pod ? a : h.room_of(*b)->pod ? b : c;
    ArenaClient* playing = waiting == a ? b : a;
    ArenaClient* opponent = nullptr;
    for (ArenaClient* x : {a, b, c}) {
        if (x != playing && h.paired(*playing, *x)) opponent = x;
    }
    ASSERT_NE(opponent, nullptr);

    const std::size_t rooms = h.rooms.room_count();
    h.send_kind(*waiting, MessageKind::Leave, Bytes{1}, now);  // a payload: not a leave
    EXPECT_TRUE(h.session_exists(*waiting));
    h.send_kind(*waiting, MessageKind::Leave, {}, now);
    EXPECT_FALSE(h.session_exists(*waiting));
    // A pod closes with its only player, whereas the leave from the match below swaps the match
    // for a pod: one room remains, the opponent's.
    EXPECT_EQ(h.rooms.room_count(), rooms - 1);

    h.send_kind(*playing, MessageKind::Leave, {}, now);
    EXPECT_FALSE(h.session_exists(*playing));
    ASSERT_TRUE(h.room_of(*opponent)->pod);
    EXPECT_EQ(h.player(*opponent)->previous_opponent, playing->session());
    EXPECT_EQ(h.rooms.room_count(), 1u);
    h.expect_consistent();
}

TEST(ArenaPods, FollowingAMatchAndCommandsThatChangeNothing) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    net::Room& match = matched(h, *a, *b, now);
    ArenaClient* watcher = h.join(3, now);
    // A pod command has to acknowledge a snapshot, so the watcher needs a tick or two before its
    // first one.
    h.run(now, now + 1);
    now += 2;

    // Command 0 in a plain pod and command 1 without a bot change nothing.
    const net::Bytes16 plain = h.room_of(*watcher)->id;
    // The commands of this test are 40 ticks apart. Closer than 32 they would be dropped for their
    // timing, and the test would not show that they change nothing in themselves.
    h.pod_command(*watcher, 0, 0, now);
    h.pod_command(*watcher, 1, 0, now + 40);
    EXPECT_EQ(h.room_of(*watcher)->id, plain);
    // Following a session that is not in a match changes nothing either.
    h.pod_command(*watcher, 2, watcher->session(), now + 80);
    h.pod_command(*watcher, 2, 999, now + 120);
    EXPECT_EQ(h.room_of(*watcher)->id, plain);
    now += 160;

    h.pod_command(*watcher, 2, a->session(), now);
    net::Room& follow = *h.room_of(*watcher);
    EXPECT_NE(follow.id, plain);
    EXPECT_EQ(h.impl().find_room(plain), nullptr);
    EXPECT_TRUE(follow.pod);
    EXPECT_EQ(follow.linked_session, a->session());
    EXPECT_FALSE(follow.arena_hold);  // from a pod: still in the queue
    // The follower starts at the match's present event number, so older events are not relayed to
    // it. The two profile events counted below tell it who is playing.
    EXPECT_EQ(follow.last_linked_event, match.event_sequence);
    int profile_events = 0;
    for (const net::GameEvent& event : follow.events) {
        profile_events += std::holds_alternative<net::ProfileEvent>(event.body) ? 1 : 0;
    }
    EXPECT_EQ(profile_events, 2);
    h.tick(now);
    EXPECT_EQ(watcher->protocol->last_snapshot_kind(), net::kind_byte(MessageKind::LinkedSnapshot));

    // The followed match splits at the end of its result: the follower gets
    // a plain pod in the same arena tick.
    ArenaHarness::end_round_next_tick(match, 1, DuelEndReason::Timeout, now + 2);
    h.tick(now + 1);
    // At now + 1 the result still shows, so the match stands and the link with it.
    EXPECT_EQ(h.room_of(*watcher)->linked_session, a->session());
    h.tick(now + 2);
    EXPECT_TRUE(h.room_of(*a)->pod);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, 0u);
    EXPECT_TRUE(h.room_of(*watcher)->pod);
    h.expect_consistent();
}

TEST(ArenaPods, AFollowerOfAPlayerWhoLeftGetsAPlainPodTheNextTick) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    matched(h, *a, *b, now);
    ArenaClient* watcher = h.join(3, now);
    h.tick(now);
    h.pod_command(*watcher, 2, a->session(), now + 1);
    ASSERT_EQ(h.room_of(*watcher)->linked_session, a->session());
    h.send_kind(*a, MessageKind::Leave, {}, now + 1);
    // The leave ends the match at once, but followers are moved only in the arena's tick, so until
    // then the pod still names a player who is gone.
    EXPECT_EQ(h.room_of(*watcher)->linked_session, a->session());
    h.tick(now + 2);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, 0u);
    h.expect_consistent();
}

TEST(ArenaPods, WatchingAnotherMatchFromAMatchSplitsItAndHoldsThePlayer) {
    ArenaHarness h;
    std::vector<ArenaClient*> p = h.join_many(4, 0);
    h.run(0, 130);
    ASSERT_EQ(h.matches().size(), 2u);
    ArenaClient* mover = p[0];
    ArenaClient* left = nullptr;
    ArenaClient* watched = nullptr;
    for (ArenaClient* x : p) {
        // The conditional yields the variable itself, so x goes into `left` if it plays against
        // the mover and otherwise into `watched`. The two players of the other match both land in
        // `watched`; the last one stays, and either will do.
        if (x == mover) continue;
        (h.paired(*mover, *x) ? left : watched) = x;
    }
    ASSERT_TRUE(left && watched);

    // Only command 2 is taken from a match.
    h.pod_command(*mover, 0, 0, 131);
    EXPECT_TRUE(h.paired(*mover, *left));
    // 39 ticks after the command 0 above, so past the 32-tick limit.
    h.pod_command(*mover, 2, watched->session(), 170);
    ASSERT_TRUE(h.room_of(*mover)->pod);
    EXPECT_EQ(h.room_of(*mover)->linked_session, watched->session());
    // Following from a match takes the player out of matchmaking, while following from a pod
    // leaves it there. Without the hold it would be paired and pulled away from what it chose to
    // watch.
    EXPECT_TRUE(h.room_of(*mover)->arena_hold);
    EXPECT_TRUE(h.room_of(*left)->pod);
    EXPECT_EQ(h.player(*left)->previous_opponent, mover->session());

    // Held out of matchmaking: the one waiting player stays alone.
    h.run(170, 400);
    EXPECT_EQ(h.room_of(*mover)->linked_session, watched->session());
    EXPECT_TRUE(h.room_of(*left)->pod);
    // A command 0 gives a plain pod that is matched again.
    h.pod_command(*mover, 0, 0, 401);
    EXPECT_FALSE(h.room_of(*mover)->arena_hold);
    // No new wait is needed: both have been out of a match since tick 170, so the pairing comes as
    // soon as the hold is gone.
    h.run(401, 402);
    EXPECT_TRUE(h.paired(*mover, *left));
    h.expect_consistent();
}

TEST(ArenaPods, APodPlaysABotInTheArenasModeAndGoesBackToAPlainPod) {
    ArenaHarness h;
    h.bots = true;
    ArenaClient* a = h.join(1, 0);
    h.tick(0);
    const net::Bytes16 plain = h.room_of(*a)->id;
    h.pod_command(*a, 1, 0, 1);
    ASSERT_EQ(h.bot_ranks, (std::vector<std::string>{"skilled"}));
    net::Room& bot_pod = *h.room_of(*a);
    EXPECT_NE(bot_pod.id, plain);
    EXPECT_EQ(h.impl().find_room(plain), nullptr);
    EXPECT_TRUE(bot_pod.pod);
    EXPECT_TRUE(bot_pod.has_bot());
    EXPECT_EQ(bot_pod.mode, "duels");
    EXPECT_NE(bot_pod.simulation->duel_state(), nullptr);
    // The same command again makes no new pod.
    h.pod_command(*a, 1, 0, 40);
    EXPECT_EQ(h.room_of(*a), &bot_pod);
    EXPECT_EQ(h.bot_ranks.size(), 1u);

    // The bot's client takes seat 1 and plays; the arena neither counts it
    // as a player nor times it out.
    h.run(40, 800);
    ASSERT_TRUE(bot_pod.seats[1].occupied());
    EXPECT_TRUE(bot_pod.seats[1].endpoint.is_loopback_client());
    EXPECT_EQ(h.arena().players.size(), 1u);
    h.expect_consistent();
    // Taken now, because the bot pod is destroyed by the command below.
    const std::uint64_t bot_session = bot_pod.seats[1].session_id;

    // Back to the queue: a plain pod, the bot and its session gone.
    h.pod_command(*a, 0, 0, 801);
    EXPECT_FALSE(h.room_of(*a)->has_bot());
    EXPECT_EQ(h.room_of(*a)->mode, "pvp");
    EXPECT_FALSE(h.impl().sessions.contains(bot_session));
    EXPECT_EQ(h.rooms.room_count(), 1u);
    h.expect_consistent();
}

// Playing a bot does not take a player out of the queue: both joined at tick 0, so the match comes
// at 128 as usual.
TEST(ArenaPods, APlayerWhoPlaysABotIsStillMatched) {
    ArenaHarness h;
    h.bots = true;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    h.tick(0);
    h.pod_command(*a, 1, 0, 1);
    ASSERT_TRUE(h.room_of(*a)->has_bot());
    h.run(1, 128);
    EXPECT_TRUE(h.paired(*a, *b));
    EXPECT_EQ(h.rooms.room_count(), 1u);  // the bot pod went with its bot
    h.expect_consistent();
}

TEST(ArenaPods, PodCommandsAreTakenOncePer32TicksPerPlayer) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    matched(h, *a, *b, now);
    ArenaClient* watcher = h.join(3, now);
    h.tick(now);
    // Counts against the limit although it changes nothing: the next command is due 32 ticks
    // later, at now + 33.
    h.pod_command(*watcher, 1, 0, now + 1);  // taken (nothing to do: no bot)
    // 31 ticks after the first, so it is dropped. A dropped command does not start the 32 ticks
    // again, or the one sent a tick later would fail too.
    h.pod_command(*watcher, 2, a->session(), now + 32);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, 0u);
    h.pod_command(*watcher, 2, a->session(), now + 33);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, a->session());
}

TEST(ArenaPods, PodCommandsNeedAnAcknowledgedSnapshotAndANewerSequence) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    matched(h, *a, *b, now);
    ArenaClient* watcher = h.join(3, now);
    Bytes payload{2};
    // The session id goes in lowest byte first, as the decoder reads it; with the command byte
    // that makes nine bytes.
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(a->session() >> (8 * i)));
    // Before any snapshot there is nothing to acknowledge.
    h.send_kind(*watcher, MessageKind::PodCommand, payload, now);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, 0u);
    h.tick(now);
    Bytes short_payload(payload.begin(), payload.end() - 1);
    // This command, the next one and the good one at the end all arrive at now + 1. The good one
    // is taken, so malformed and stale commands do not use up the 32 ticks.
    h.send_kind(*watcher, MessageKind::PodCommand, short_payload, now + 1);
    Bytes bad_command = payload;
    bad_command[0] = 3;
    h.send_kind(*watcher, MessageKind::PodCommand, bad_command, now + 1);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, 0u);
    const std::uint64_t ack = watcher->protocol->latest_snapshot_sequence();
    // The highest sequence that the seat has received. Sent again it counts as a replay; one more
    // is the smallest that is accepted.
    const std::uint64_t sequence = h.room_of(*watcher)->seats[0].replay_window.highest;
    h.deliver(watcher->at, watcher->protocol->seal_as(MessageKind::PodCommand, sequence, ack, payload), now + 1);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, 0u);  // not newer
    h.deliver(watcher->at, watcher->protocol->seal_as(MessageKind::PodCommand, sequence + 1, ack, payload), now + 1);
    EXPECT_EQ(h.room_of(*watcher)->linked_session, a->session());
}

TEST(ArenaNames, ANameIsSetOnceAndMustPassTheNameRule) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    auto name = [&](std::string_view text) {
        h.send_kind(*a, MessageKind::PlayerName, Bytes(text.begin(), text.end()), 1);
    };
    // Refused names do not use up the single chance: after three of them a good one is still
    // taken, and only that one locks the name.
    name("way too long for a name");  // 23 bytes
    name("   ");
    name("bad*char");
    EXPECT_EQ(h.player(*a)->name, "");
    name("first.one-2");
    name("second");
    EXPECT_EQ(h.player(*a)->name, "first.one-2");
}

TEST(ArenaFailures, SignalsAreSilentOtherErrorsLoggedRarelyAndMatchmakingPauses) {
    ArenaHarness h;
    DebugCapture capture;
    h.factory = Factory::Signals;
    // A join that gets no pod must leave its ticket unused, so that the same player can try again
    // with it. Neither of these two kinds of failure is logged.
    EXPECT_EQ(h.join(1, 0), nullptr);  // no pod: no answer, no ticket used
    h.factory = Factory::Refuses;
    EXPECT_EQ(h.join(1, 0), nullptr);
    EXPECT_TRUE(h.impl().used_tickets.empty());
    EXPECT_TRUE(capture.lines().empty());

    h.factory = Factory::Works;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    ASSERT_TRUE(a && b);
    h.factory = Factory::Fails;
    // Both players are due at tick 128. The match cannot be made, and the next attempt is put off
    // by 128 ticks, to 256.
    h.run(0, 128);
    EXPECT_TRUE(h.matches().empty());
    EXPECT_EQ(h.arena().next_match_tick, 256u);
    // Forgets the rooms asked for so far, so that the list shows attempts from tick 129 on: none
    // up to 255 and one at 256.
    h.modes_made.clear();
    h.run(129, 255);
    EXPECT_TRUE(h.modes_made.empty());  // not retried every tick
    h.tick(256);
    EXPECT_EQ(h.modes_made.size(), 1u);
    ASSERT_EQ(capture.lines().size(), 1u);  // the second failure is within 7,680 ticks
    EXPECT_NE(capture.lines()[0].find("Arena pod unavailable: Missing ruleset file"), std::string::npos);

    h.factory = Factory::Works;
    // The second failure, at 256, put matchmaking off again, so the first tick that can pair them
    // is 256 + 128 = 384, although rooms can be made from 257 on.
    h.run(257, 384);
    EXPECT_TRUE(h.paired(*a, *b));
}

TEST(ArenaFailures, AMatchThatCannotSplitWaitsOnceInTheRequeueAndKeepsItsPlayers) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    net::Room& match = matched(h, *a, *b, now);
    const net::Bytes16 match_id = match.id;
    ArenaHarness::end_round_next_tick(match, 1, DuelEndReason::Timeout, now + 1);
    // The result is taken in while rooms can still be made; they stop just before now + 1, when
    // the split needs two pods.
    h.tick(now);
    h.factory = Factory::Signals;
    h.run(now + 1, now + 200);
    // The split fails again on each of these 200 ticks, yet the match is listed once; the list
    // must not grow with the attempts.
    EXPECT_EQ(h.arena().requeue.size(), 1u);
    EXPECT_TRUE(h.paired(*a, *b));
    h.factory = Factory::Works;
    h.tick(now + 201);
    // One tick with a working factory is enough: the match leaves the list, its room is closed and
    // both players have pods.
    EXPECT_TRUE(h.arena().requeue.empty());
    EXPECT_EQ(h.impl().find_room(match_id), nullptr);
    EXPECT_TRUE(h.room_of(*a)->pod && h.room_of(*b)->pod);
    h.expect_consistent();
}

TEST(ArenaFailures, AWaitingMatchThatFailsLeavesTheRequeue) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    std::uint64_t now = 0;
    net::Room& match = matched(h, *a, *b, now);
    ArenaHarness::end_round_next_tick(match, 1, DuelEndReason::Timeout, now + 1);
    h.tick(now);
    h.factory = Factory::Signals;
    h.tick(now + 1);
    ASSERT_EQ(h.arena().requeue.size(), 1u);
    ArenaHarness::fake(match).throw_on_tick = true;
    DebugCapture capture;
    h.tick(now + 2);
    // The room is closed while it waits for its split, so its entry has to go too, or the next
    // tick would try to split a room that no longer exists. Both players leave with it.
    EXPECT_TRUE(h.arena().requeue.empty());
    EXPECT_TRUE(h.arena().players.empty());
    EXPECT_EQ(h.rooms.room_count(), 0u);
    h.expect_consistent();
}

TEST(ArenaFailures, AnArenaRoomWhoseSimulationFailsIsClosedWithItsPlayers) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    ArenaClient* c = h.join(3, 0);
    h.run(0, 128);
    ASSERT_EQ(h.matches().size(), 1u);
    // If a is the one left over, b must be in the match; otherwise a is.
    ArenaClient* playing = h.room_of(*a)->pod ? b : a;
    net::Room& match = *h.room_of(*playing);
    const net::Bytes16 match_id = match.id;
    ArenaHarness::fake(match).throw_on_tick = true;
    DebugCapture capture;
    h.tick(129);
    EXPECT_EQ(h.impl().find_room(match_id), nullptr);
    // Only the third player, whose pod has a simulation of its own, is left: a failure closes the
    // room it happens in and no other.
    EXPECT_EQ(h.arena().players.size(), 1u);
    ASSERT_EQ(capture.lines().size(), 1u);
    h.expect_consistent();
    (void)c;
}

}  // namespace
}  // namespace qz::test
