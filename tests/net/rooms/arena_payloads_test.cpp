// The arena's configuration and what only arena players are sent: the
// scoreboard pages (kind 24) and the seat state (kind 29); and the pod
// command decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "sim/abilities/agent.h"
#include "tests/net/rooms/arena_harness.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::MessageKind;

std::uint64_t u64_at(const Bytes& b, std::size_t at) { return get_u64(b.data() + at); }

// The bytes go out lowest first. Each is widened to 32 bits before its shift, so a high top byte
// cannot run into the sign of an int: ff ff ff ff reads as 4294967295, which is how the seat state
// tests see -1. The caller makes sure that four bytes are there.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One player's row on the wire: three 8-byte ids (24 bytes), eight 4-byte counts (32), a 2-byte
// ping and a 1-byte name length make 59 fixed bytes, and the name follows without a terminator.
struct DecodedEntry {
    std::uint64_t session = 0;
    std::uint64_t opponent = 0;
    std::uint64_t linked = 0;
    // Kept in wire order as one array, so that a test compares the whole row at once and two
    // swapped counts show up.
    std::array<std::uint32_t, 8> counts{};
    std::uint16_t ping = 0;
    std::string name;
};

// `first` is the index of the page's first row on the whole board and `total` the number of rows
// on the whole board, not on this page. Thirteen players give (0, 13) with twelve rows and (12,
// 13) with one. The number of rows on a page is not sent; it follows from the page's length.
struct DecodedPage {
    std::uint8_t first = 0;
    std::uint8_t total = 0;
    std::vector<DecodedEntry> entries;
};

// Reads a page as a client would; every byte must be used.
DecodedPage decode_page(const Bytes& page) {
    DecodedPage out;
    // The checks here are EXPECTs because gtest's ASSERT macros need a function that returns void.
    EXPECT_GE(page.size(), 2u);
    out.first = page[0];
    out.total = page[1];
    std::size_t at = 2;
    while (at < page.size()) {
        DecodedEntry e;
        EXPECT_LE(at + 59, page.size());
        e.session = u64_at(page, at);
        e.opponent = u64_at(page, at + 8);
        e.linked = u64_at(page, at + 16);
        // The last count starts at 24 + 28 = 52 and ends at 56, just where the ping begins.
        for (std::size_t i = 0; i < 8; ++i) e.counts[i] = u32_at(page, at + 24 + 4 * i);
        e.ping = static_cast<std::uint16_t>(page[at + 56] | page[at + 57] << 8);
        const std::size_t n = page[at + 58];
        EXPECT_LE(at + 59 + n, page.size());
        e.name.assign(page.begin() + static_cast<std::ptrdiff_t>(at + 59),
                      page.begin() + static_cast<std::ptrdiff_t>(at + 59 + n));
        // Rows differ in length by their names, so the next one is found only by stepping over
        // this one: a row named "ace" takes 59 + 3 = 62 bytes.
        at += 59 + n;
        out.entries.push_back(e);
    }
    EXPECT_EQ(at, page.size());
    return out;
}

// --- Configuration ---

TEST(ArenaConfiguration, RefusalsAndTheirAcceptedTwins) {
    // Each case changes the harness's default settings, which the first case shows to be accepted,
    // so a refusal can only come from that change. The error is compared as exact text: rewording
    // a message in the server fails here.
    struct Case {
        const char* what;
        std::function<void(server::ArenaSettings&)> change;
        const char* error;  // null: accepted
    };
    // 32 bytes is the longest map or mode name accepted. The lambdas below capture this string by
    // reference, so it has to outlive the table.
    const std::string map32(32, 'm');
    const Case cases[] = {
        {"defaults", [](server::ArenaSettings&) {}, nullptr},
        {"capacity 1", [](server::ArenaSettings& s) { s.capacity = 1; }, "Invalid or repeated arena configuration"},
        {"capacity 2", [](server::ArenaSettings& s) { s.capacity = 2; }, nullptr},
        {"capacity 64", [](server::ArenaSettings& s) { s.capacity = 64; }, nullptr},
        {"capacity 65", [](server::ArenaSettings& s) { s.capacity = 65; }, "Invalid or repeated arena configuration"},
        {"empty map", [](server::ArenaSettings& s) { s.map.clear(); }, "Invalid or repeated arena configuration"},
        {"32-byte map", [&](server::ArenaSettings& s) { s.map = map32; }, nullptr},
        {"33-byte map", [&](server::ArenaSettings& s) { s.map = map32 + "m"; },
         "Invalid or repeated arena configuration"},
        {"32-byte mode", [&](server::ArenaSettings& s) { s.mode = map32; }, nullptr},
        {"33-byte mode", [&](server::ArenaSettings& s) { s.mode = map32 + "m"; },
         "Invalid or repeated arena configuration"},
        {"agents", [](server::ArenaSettings& s) { s.allowedAgents = {"gale", "torch"}; }, nullptr},
        {"an agent twice", [](server::ArenaSettings& s) { s.allowedAgents = {"gale", "volt", "gale"}; },
         "Invalid or duplicate arena agent"},
        {"a capitalised agent", [](server::ArenaSettings& s) { s.allowedAgents = {"Gale"}; },
         "Invalid or duplicate arena agent"},
        {"no agent at all", [](server::ArenaSettings& s) { s.allowedAgents = {"none"}; },
         "Invalid or duplicate arena agent"},
        {"abilities without agents", [](server::ArenaSettings& s) { s.abilities = true; },
         "Arena abilities require allowedAgents"},
        {"abilities with an agent",
         [](server::ArenaSettings& s) {
             s.abilities = true;
             s.allowedAgents = {"prism"};
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The false leaves the arena unconfigured. A configured one would refuse even good
        // settings, as the next test shows, and the check for an empty arena after a refusal would
        // mean nothing.
        ArenaHarness h(arena_settings(), false);
        server::ArenaSettings settings = arena_settings();
        c.change(settings);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(h.rooms.configure_arena(settings));
            EXPECT_TRUE(h.impl().arena.has_value());
            continue;
        }
        try {
            h.rooms.configure_arena(settings);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test through gtest.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        // A refusal must leave no half-made arena behind: the settings are checked before any of
        // them count.
        EXPECT_FALSE(h.impl().arena.has_value());
    }
}

// The second settings keep to the limits of the table above, so the repetition is what gets them
// refused. Map and capacity both differ from the first ones, which would make a partial overwrite
// visible.
TEST(ArenaConfiguration, ASecondConfigurationIsRefusedAndChangesNothing) {
    ArenaHarness h(arena_settings(16));
    server::ArenaSettings other = arena_settings(8);
    other.map = "bonsai";
    EXPECT_THROW(h.rooms.configure_arena(other), std::invalid_argument);
    EXPECT_EQ(h.arena().settings.map, "atrium");
    EXPECT_EQ(h.arena().settings.capacity, 16u);
}

// Bit n of the mask stands for agent number n. The mask stays 0 while abilities are off, even with
// agents allowed, and a joiner then has agent 0.
TEST(ArenaConfiguration, TheAgentMaskFollowsAbilitiesAndAJoinerGetsTheFirstAgent) {
    {
        server::ArenaSettings settings = arena_settings();
        settings.allowedAgents = {"gale"};
        ArenaHarness h(std::move(settings));
        EXPECT_EQ(h.arena().ability_agent_mask, 0);
        ArenaClient* a = h.join(1, 0);
        EXPECT_EQ(h.room_of(*a)->seats[0].agent, 0);
        h.tick(1);
        // Kind 28 is refused while abilities are off, and the seat state
        // carries no player blocks.
        h.send_kind(*a, MessageKind::AgentChoice, Bytes{1}, 2);
        EXPECT_EQ(h.room_of(*a)->seats[0].agent, 0);
        ASSERT_FALSE(a->seat_states.empty());
        EXPECT_EQ(a->seat_states.back(), (Bytes{0, 0, 0}));
    }
    server::ArenaSettings settings = arena_settings();
    settings.abilities = true;
    settings.forceDefaultModel = true;
    // The order counts: a joiner gets the first name in the list, vesper (4), and not the lowest
    // number, gale (1).
    settings.allowedAgents = {"vesper", "gale"};
    ArenaHarness h(std::move(settings));
    // 1 << 4 for vesper plus 1 << 1 for gale.
    EXPECT_EQ(h.arena().ability_agent_mask, 0b10010);
    ArenaClient* a = h.join(1, 0);
    net::Room& pod = *h.room_of(*a);
    EXPECT_EQ(pod.seats[0].agent, 4);  // vesper, the first allowed
    // The seat and the simulation each hold the agent, so both are checked after the join and
    // again after the choice.
    EXPECT_EQ(ArenaHarness::fake(pod).agents[0], 4);
    h.tick(1);
    h.send_kind(*a, MessageKind::AgentChoice, Bytes{1}, 2);
    EXPECT_EQ(h.room_of(*a)->seats[0].agent, 1);
    EXPECT_EQ(ArenaHarness::fake(*h.room_of(*a)).agents[0], 1);
    h.send_kind(*a, MessageKind::AgentChoice, Bytes{2}, 2);  // volt is not allowed
    EXPECT_EQ(h.room_of(*a)->seats[0].agent, 1);
    h.tick(2);
    const Bytes& state = a->seat_states.back();
    // 3 + 2 * 41 = 85 bytes: with a mask set, both seats get a block, though seat 1 is empty here.
    ASSERT_EQ(state.size(), 3u + 2 * 41);
    EXPECT_EQ(state[0], 0b10010);
    EXPECT_EQ(state[1], 1);  // forceDefaultModel
    EXPECT_EQ(state[2], 1);  // the seat's agent
}

// Comparing generators compares their whole state, so the equality with std::mt19937(99) also
// shows that configuring the arena draws no number from it.
TEST(ArenaConfiguration, AFixedSeedSeedsTheGeneratorAlikeAndSeedZeroDrawsAFreshOne) {
    ArenaHarness first(arena_settings(16, 99));
    ArenaHarness second(arena_settings(16, 99));
    EXPECT_TRUE(first.arena().generator == second.arena().generator);
    EXPECT_TRUE(first.arena().generator == std::mt19937(99));
    std::vector<std::uint32_t> draws;
    for (int run = 0; run < 5; ++run) {
        ArenaHarness h(arena_settings(16, 0));
        draws.push_back(static_cast<std::uint32_t>(h.arena().generator()));
    }
    std::sort(draws.begin(), draws.end());
    // After sorting, std::unique leaves the distinct draws in front; an end at begin() + 1 would
    // mean that all five runs drew the same number. Two different values are enough to pass.
    EXPECT_NE(std::unique(draws.begin(), draws.end()), draws.begin() + 1);
}

// 30,000 draws over three values should give 10,000 each. The standard deviation is about 82, so
// the margin of 400 is nearly five of them, and the fixed seed makes each run count the same
// draws.
TEST(ArenaGenerator, UniformDrawsCoverTheirRangeEvenly) {
    std::mt19937 generator(5);
    std::array<int, 3> counts{};
    for (int i = 0; i < 30'000; ++i) ++counts[net::uniform_below(generator, 3)];
    for (const int count : counts) EXPECT_NEAR(count, 10'000, 400);
    EXPECT_EQ(net::uniform_below(generator, 1), 0u);
}

// --- Scoreboard ---

TEST(ArenaScoreboard, ThirteenPlayersGetTwoPagesEachWithTheSameSequence) {
    // The run passes tick 128, when the players are matched, and stops one tick short of the
    // broadcast at 192, so that the following can be set up before that board is built.
    ArenaHarness h(arena_settings(16));
    std::vector<ArenaClient*> p = h.join_many(13, 0);
    h.send_kind(*p[0], MessageKind::PlayerName, Bytes{'a', 'c', 'e'}, 0);
    h.run(0, 191);
    // Six matches and one waiting player; one of the matches is followed.
    ArenaClient* waiting = nullptr;
    for (ArenaClient* x : p) {
        if (h.room_of(*x)->pod) waiting = x;
    }
    ASSERT_NE(waiting, nullptr);
    // The one followed has to be in a match. With a single player waiting, either p[0] or p[1]
    // will do.
    ArenaClient* followed = waiting == p[0] ? p[1] : p[0];
    h.pod_command(*waiting, 2, followed->session(), 191);
    // Drops the boards of the earlier broadcasts, so that the two pages counted below are those of
    // tick 192.
    for (ArenaClient* x : p) {
        x->scoreboards.clear();
        x->scoreboard_stamps.clear();
    }
    h.tick(192);

    for (ArenaClient* x : p) {
        ASSERT_EQ(x->scoreboards.size(), 2u);
        // Both pages carry the tick as their sequence, so a client cannot tell them apart by the
        // stamp; the `first` field of the page does that.
        for (const net::PacketStamp& stamp : x->scoreboard_stamps) {
            EXPECT_EQ(stamp.session_id, x->session());
            EXPECT_EQ(stamp.sequence, 192u);
            EXPECT_EQ(stamp.ack, 0u);
        }
    }
    const DecodedPage first = decode_page(p[5]->scoreboards[0]);
    const DecodedPage second = decode_page(p[5]->scoreboards[1]);
    EXPECT_EQ(first.first, 0);
    EXPECT_EQ(first.total, 13);
    ASSERT_EQ(first.entries.size(), 12u);
    EXPECT_EQ(second.first, 12);
    EXPECT_EQ(second.total, 13);
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(p[5]->scoreboards[0], p[7]->scoreboards[0]);  // every player gets the same pages

    std::vector<DecodedEntry> all = first.entries;
    all.push_back(second.entries[0]);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const DecodedEntry& e = all[i];
        ArenaClient* who = nullptr;
        for (ArenaClient* x : p) {
            if (x->session() == e.session) who = x;
        }
        ASSERT_NE(who, nullptr);
        // Rows ascend by session id across the page break. Being strict, the order also rules out
        // a player listed twice, so thirteen rows with known sessions cover all thirteen players.
        if (i > 0) {
            EXPECT_LT(all[i - 1].session, e.session);
        }
        if (who == waiting) {
            EXPECT_EQ(e.opponent, 0u);
            EXPECT_EQ(e.linked, followed->session());
        } else {
            // A match has seats 0 and 1, so 1 - seat is the other one.
            const net::Room& room = *h.room_of(*who);
            EXPECT_EQ(e.opponent, room.seats[1 - h.seat_of(*who)].session_id);
            EXPECT_EQ(e.linked, 0u);
        }
        EXPECT_EQ(e.ping, h.player(*who)->ping);
        EXPECT_EQ(e.name, who == p[0] ? "ace" : "");
    }
    // The clients acknowledge every snapshot at once, so the ping is that of
    // one tick: 7 ms.
    EXPECT_EQ(all[3].ping, 7);
}

// Boards fall on multiples of 64, not 64 ticks after a join: a player who joins at 65 gets those
// of 128 and 192.
TEST(ArenaScoreboard, BroadcastsComeEvery64TicksFromTheFirstTickAPlayerIsThere) {
    ArenaHarness h;
    h.run(0, 64);
    ArenaClient* a = h.join(1, 65);
    h.run(65, 200);
    ASSERT_EQ(a->scoreboard_stamps.size(), 2u);
    EXPECT_EQ(a->scoreboard_stamps[0].sequence, 128u);
    EXPECT_EQ(a->scoreboard_stamps[1].sequence, 192u);
    const DecodedPage page = decode_page(a->scoreboards[0]);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].session, a->session());
}

// Tick 0 is a multiple of 64 too, and a player is there, yet nothing is sent; the first board is
// that of tick 64.
TEST(ArenaScoreboard, TheTickZeroBroadcastIsSkippedSinceSequenceZeroCannotBeOpened) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    h.tick(0);
    EXPECT_TRUE(a->scoreboards.empty());
    h.run(1, 64);
    EXPECT_EQ(a->scoreboards.size(), 1u);
}

TEST(ArenaScoreboard, TheStatisticsOfAResultShowOnTheBoard) {
    ArenaHarness h;
    ArenaClient* a = h.join(1, 0);
    ArenaClient* b = h.join(2, 0);
    h.run(0, 128);
    ASSERT_TRUE(h.paired(*a, *b));
    net::Room& match = *h.room_of(*a);
    // A winner is given as seat number plus one. Which seat a player gets in the match is not
    // fixed, so it is worked out from a's seat.
    const std::uint8_t winner = h.seat_of(*a) == 0 ? 1 : 2;
    // The first zone counts the headshots and the hits are the sum of the zones: 3 headshots and 3
    // + 1 + 0 = 4 hits.
    const std::array<std::uint16_t, 3> a_zones{3, 1, 0};
    // The result lasts until tick 500, so the match still stands when the board of tick 192 is
    // built and b still shows as a's opponent. The two zone arrays go by seat, hence the choice
    // for each.
    ArenaHarness::end_round_next_tick(match, winner, net::DuelEndReason::Elimination, 500,
                                      h.seat_of(*a) == 0 ? a_zones : std::array<std::uint16_t, 3>{},
                                      h.seat_of(*a) == 1 ? a_zones : std::array<std::uint16_t, 3>{});
    h.run(129, 192);
    const DecodedPage page = decode_page(a->scoreboards.back());
    ASSERT_EQ(page.entries.size(), 2u);
    // Rows are sorted by session, so either player may come first.
    const DecodedEntry& ea = page.entries[0].session == a->session() ? page.entries[0] : page.entries[1];
    const DecodedEntry& eb = page.entries[0].session == a->session() ? page.entries[1] : page.entries[0];
    // kills, deaths, streak, headshots, hits, wins, losses, draws
    EXPECT_EQ(ea.counts, (std::array<std::uint32_t, 8>{1, 0, 1, 3, 4, 1, 0, 0}));
    EXPECT_EQ(eb.counts, (std::array<std::uint32_t, 8>{0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(ea.opponent, b->session());
}

// A full row is 59 + 18 = 77 bytes, which makes a full page 2 + 12 * 77 = 926. The total of 64 is
// the largest capacity an arena accepts.
TEST(ArenaScoreboard, APageOfTwelveLongestNamesStaysWithinTheSealingLimit) {
    std::vector<net::ScoreboardEntry> entries(12);
    const std::string name(18, 'n');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].session = i + 1;
        entries[i].name = name;
    }
    Bytes page;
    net::encode_scoreboard_page(0, 64, entries, page);
    EXPECT_EQ(page.size(), 2u + 12 * 77);
    EXPECT_LE(page.size(), net::kWireMaxSealedPayload);
    // A longer name than the rule allows is cut, never a longer page.
    entries[0].name = "this name is longer than eighteen bytes";
    // The buffer still holds the first page. The unchanged size shows both that the 39-byte name
    // is cut to 18 and that the encoder replaces what is in the buffer instead of appending to it.
    net::encode_scoreboard_page(0, 64, entries, page);
    EXPECT_EQ(page.size(), 2u + 12 * 77);
}

// --- Seat state ---

sim::AbilityView vesper_view() {
    // The values sit on the edges of the conversions: times that tell truncation from rounding,
    // coordinates half a thousandth from a whole one, and a count wider than its byte.
    sim::AbilityView v;
    v.agent = sim::Agent::vesper;
    v.active = true;
    v.siphon_charges = 0x1'02;  // only the low byte goes out
    v.vanishing = true;
    v.vanish_remaining = 0.0019;
    v.overheal = 12.5;
    v.vesper_busy = true;
    v.reequip_remaining = -0.0015;
    v.essence_orbs.push_back({2, 0.0005, -0.0005, 1.2345, 900});
    // A second orb, with a lower number and a later expiry. Only the first in the list goes out,
    // whatever their numbers.
    v.essence_orbs.push_back({1, 9.0, 9.0, 9.0, 950});
    return v;
}

// The view is filled on purpose: the mask alone decides whether player blocks follow.
TEST(SeatState, WithoutAnAgentMaskOnlyTheThreeLeadingBytes) {
    net::SeatStateInput input;
    input.force_default_model = 7;  // any non-zero value is sent as 1
    input.agent = 3;
    input.views[0] = vesper_view();
    EXPECT_EQ(net::encode_seat_state(input), (Bytes{0, 1, 3}));
}

// A block without an orb is 41 bytes: agent, keys, 4 of flags, 9 counts, six 4-byte amounts, the
// orb marker and the weapon code. An orb adds 24 between marker and weapon code: number (4),
// expiry (8) and three coordinates (12). So seat 0 takes 65 bytes and seat 1, at offset 68, takes
// 41.
TEST(SeatState, APlayerBlockCarriesCountsTimesAndTheFirstOrb) {
    net::SeatStateInput input;
    input.ability_agent_mask = 0b10000;
    input.agent = 4;
    input.views[0] = vesper_view();
    input.ability_keys = {0x15, 0};
    const Bytes out = net::encode_seat_state(input);
    ASSERT_EQ(out.size(), 3u + 65 + 41);
    EXPECT_EQ(out[3], 4);     // the view's agent
    EXPECT_EQ(out[4], 0x15);  // key bits
    // active (0), vanish running (12), vesper timer B running (13)
    EXPECT_EQ(u32_at(out, 5), (1u << 0) | (1u << 12) | (1u << 13));
    EXPECT_EQ(out[9 + 6], 0x02);  // siphon charges, the seventh count
    // Amounts are sent in thousandths. Times are cut toward zero (1.9 becomes 1, -1.5 becomes -1),
    // while the orb's coordinates below are rounded (0.5 becomes 1, 1234.5 becomes 1235).
    EXPECT_EQ(u32_at(out, 18), 1u);                                  // 0.0019 s truncated
    EXPECT_EQ(u32_at(out, 22), 12'500u);                             // overheal
    EXPECT_EQ(u32_at(out, 26), static_cast<std::uint32_t>(-1));      // -0.0015 s toward zero
    EXPECT_EQ(out[42], 1);                                           // an orb follows
    EXPECT_EQ(u32_at(out, 43), 2u);                                  // its number
    EXPECT_EQ(u64_at(out, 47), 900u);                                // its expiry
    EXPECT_EQ(u32_at(out, 55), 1u);                                  // 0.0005 m
    EXPECT_EQ(u32_at(out, 59), static_cast<std::uint32_t>(-1));      // -0.0005 m
    EXPECT_EQ(u32_at(out, 63), 1'235u);                              // 1.2345 m, half away from zero
    EXPECT_EQ(out[67], 0);                                           // no Baron weapon
    // Seat 1's empty view: a block of zeros but its agent and keys.
    EXPECT_EQ(Bytes(out.begin() + 68, out.end()), Bytes(41, 0));
}

TEST(SeatState, TheWeaponCodeAndTheShardstormFlag) {
    // The weapon code is 1 for sharpshot, 2 for a Baron weapon such as the Finale and 0 otherwise.
    // Sharpshot wins over the Baron flag, and Shardstorm shows in its flag bit alone.
    struct Case {
        const char* what;
        std::string_view ability_weapon;
        bool baron_out;
        bool shardstorm_out;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"sharpshot by its id, though a Baron weapon is out", "sharpshot", true, false, 1},
        {"sharpshot alone", "sharpshot", false, false, 1},
        {"a Finale in hand", "finale", true, false, 2},
        {"Shardstorm knives in hand", "shardstorm", false, true, 0},
        {"nothing", "", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net::SeatStateInput input;
        input.ability_agent_mask = 0b1010;
        // Seat 1 is used because its block comes last, so its weapon code is the last byte of the
        // message.
        input.views[1].ability_weapon = c.ability_weapon;
        input.views[1].baron_weapon_out = c.baron_out;
        input.views[1].shardstorm_out = c.shardstorm_out;
        const Bytes out = net::encode_seat_state(input);
        ASSERT_EQ(out.size(), 3u + 2 * 41);
        EXPECT_EQ(out.back(), c.code);
        // Seat 1's block starts at 3 + 41 = 44, and its flags follow the agent and key bytes.
        const std::uint32_t flags = u32_at(out, 44 + 2);
        EXPECT_EQ((flags >> 5) & 1u, c.shardstorm_out ? 1u : 0u);
        EXPECT_EQ((flags >> 10) & 1u, c.baron_out ? 1u : 0u);
    }
}

TEST(SeatState, EveryFlagHasItsBitAndNonFiniteValuesGoOutAsZero) {
    using Flag = bool sim::AbilityView::*;
    // The position in this list is the bit on the wire, from active at 0 to ult_used at 21. A
    // member put in the middle moves the bits after it, which breaks the client's reading of them.
    const Flag flags[] = {&sim::AbilityView::active,       &sim::AbilityView::slipstream_primed,
                          &sim::AbilityView::dashing,      &sim::AbilityView::liftoff_recovering,
                          &sim::AbilityView::gliding,      &sim::AbilityView::shardstorm_out,
                          &sim::AbilityView::sprinting,    &sim::AbilityView::sprint_ready,
                          &sim::AbilityView::sliding,      &sim::AbilityView::volt_busy,
                          &sim::AbilityView::baron_weapon_out, &sim::AbilityView::busy,
                          &sim::AbilityView::vanishing,    &sim::AbilityView::vesper_busy,
                          &sim::AbilityView::focusing,     &sim::AbilityView::shielded,
                          &sim::AbilityView::prism_busy,   &sim::AbilityView::launcher_out,
                          &sim::AbilityView::torch_busy,   &sim::AbilityView::satchel_live,
                          &sim::AbilityView::satchel_armed, &sim::AbilityView::ult_used};
    for (std::size_t bit = 0; bit < std::size(flags); ++bit) {
        net::SeatStateInput input;
        input.ability_agent_mask = 1;
        // One flag is set at a time on a new input, so comparing the whole word also shows that no
        // other bit comes along.
        input.views[0].*flags[bit] = true;
        EXPECT_EQ(u32_at(net::encode_seat_state(input), 5), 1u << bit) << bit;
    }
    net::SeatStateInput input;
    input.ability_agent_mask = 1;
    input.views[0].ult_remaining = std::numeric_limits<double>::infinity();
    input.views[0].overheal = std::numeric_limits<double>::quiet_NaN();
    // 1e300 is finite, but its thousandths fit no 32-bit integer, and converting such a value is
    // undefined in C++. It is sent as 0 as well, not clamped to a limit.
    input.views[0].essence_orbs.push_back({1, 1e300, std::nan(""), 0.0, 5});
    const Bytes out = net::encode_seat_state(input);
    EXPECT_EQ(u32_at(out, 22), 0u);
    EXPECT_EQ(u32_at(out, 38), 0u);
    EXPECT_EQ(u32_at(out, 55), 0u);
    EXPECT_EQ(u32_at(out, 59), 0u);
}

TEST(SeatState, EveryArenaSeatGetsItWithItsSnapshotsStamp) {
    server::ArenaSettings settings = arena_settings();
    settings.abilities = true;
    settings.allowedAgents = {"gale"};
    ArenaHarness h(std::move(settings));
    ArenaClient* a = h.join(1, 0);
    h.run(0, 3);
    // Ticks 0 to 3 give one state each, so unlike the scoreboard the seat state is sent from tick
    // 0 on.
    ASSERT_EQ(a->seat_states.size(), 4u);
    EXPECT_EQ(a->seat_state_stamps.back().sequence, a->protocol->latest_snapshot_sequence());
    EXPECT_EQ(a->seat_state_stamps.back().session_id, a->session());
    EXPECT_EQ(a->seat_states.back()[2], 1);  // gale
}

// --- Pod commands ---

TEST(PodCommandDecoder, ExactlyNineBytesWithACommandUpToTwo) {
    // A command byte, then the 8-byte argument with its lowest byte first: 01 to 08 reads as
    // 0x0807060504030201.
    Bytes payload{2, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto decoded = net::decode_pod_command(payload);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->command, net::PodCommand::Follow);
    EXPECT_EQ(decoded->argument, 0x0807'0605'0403'0201u);
    payload[0] = 3;
    EXPECT_FALSE(net::decode_pod_command(payload).has_value());
    payload[0] = 0;
    EXPECT_TRUE(net::decode_pod_command(payload).has_value());
    // The command byte is 0 by now, which is valid, so the prefixes of 0 to 8 bytes and the ten
    // bytes below are refused for their length alone.
    for (std::size_t size = 0; size < payload.size(); ++size) {
        const Bytes prefix(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(net::decode_pod_command(prefix).has_value()) << size;
    }
    payload.push_back(0);
    EXPECT_FALSE(net::decode_pod_command(payload).has_value());
}

}  // namespace
}  // namespace qz::test
