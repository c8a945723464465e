// The lobby control protocol over real sockets on 127.0.0.1: a test lobby
// backend signs its requests with the shared secret and sends them to a
// server socket whose datagrams go to Rooms::handle_lobby as the server loop
// hands them over; every answer goes back through that socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/duel/duel_rules.h"
#include "net/duel/map_signals.h"
#include "net/handshake_cookie.h"
#include "net/rooms/lobby.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/udp_socket.h"
#include "server/hex_id.h"
#include "tests/support/debug_capture.h"
#include "tests/support/fake_room_simulation.h"
#include "tests/support/lobby_backend.h"
#include "tests/support/session_client.h"

namespace qz::test {
namespace {

using net::Bytes;
using net::Bytes16;
using net::MessageKind;
using net::UdpEndpoint;

// The fixture's server and backend share this value. Tests that need a wrong signature use 48
// bytes of 0x3D instead, so that only the content of the secret differs and not its length.
const Bytes kSecret(48, 0x3C);
// Ticks in these tests are plain numbers that a test moves by hand. Expected deadlines and
// expiries are written relative to this start, for example a join deadline at 10,000 + 7,680 =
// 17,680.
constexpr std::uint64_t kStart = 10'000;

// A fake simulation that also records what the lobby sets on it.
class LobbySimulation : public FakeRoomSimulation {
public:
    using FakeRoomSimulation::FakeRoomSimulation;

    // The three lists record calls in order, refused ones included, so a test can tell "asked and
    // refused" from "never asked".
    std::vector<net::RoundTiming> timings;
    std::vector<bool> solo_calls;
    std::vector<std::string> map_requests;
    // A test sets this to false to make the simulation turn down the next map change.
    bool accept_map = true;

    // A practice room takes no overrides, as a duel room's counterpart does.
    bool set_round_timing(const net::RoundTiming& timing) override {
        // The call is stored before it is judged, so a refused timing is recorded too.
        timings.push_back(timing);
        // With a duel state any timing is accepted. Without one only an empty timing passes: a
        // practice room created plainly gets true, while one with freeze = 128 gets false.
        return duel_state() != nullptr || (!timing.freeze && !timing.fight);
    }
    void set_solo(bool solo) override { solo_calls.push_back(solo); }
    bool request_map(std::string_view map) override {
        // The name is copied into a string because the view may not outlive the call.
        map_requests.emplace_back(map);
        return accept_map;
    }
};

// Fills all 16 bytes with one value. Any non-zero byte gives a value that differs from the
// all-zero id with which refusals are answered.
Bytes16 key(std::uint8_t b) {
    Bytes16 k{};
    k.fill(b);
    return k;
}

// Everything runs on the test's own thread: the backend is given pump() as its callback, and no
// other code reads the server socket. That is why a test can change the tick or look into the
// rooms between two requests without locking. Member order matters, because later members are
// built from earlier ones: the address needs the bound socket, and the backend needs the address.
class LobbyOverUdp : public ::testing::Test {
protected:
    // Binding to port 0 lets the system pick a free port, so parallel test runs do not collide.
    // The port chosen is read back through local_port() for the address below.
    net::UdpSocket server = [] {
        net::UdpSocket socket = net::UdpSocket::open();
        socket.bind_port(0, true);
        return socket;
    }();
    UdpEndpoint server_at{htonl(INADDR_LOOPBACK), server.local_port()};
    // The tick handed to the lobby with each datagram. It stands still unless a test changes it,
    // so expiry limits can be tested to the exact tick.
    std::uint64_t now = kStart;

    // The map cache's stand-in, by map name.
    int loads_left = 0;
    // Counts every call of the factory, including those that end in an exception or a null result,
    // since it goes up before the map name is looked at.
    int make_calls = 0;
    // Plain pointers that own nothing. Each is valid only as long as the simulation handed out by
    // make_room() lives, so do not follow one after its room has been retired or its simulation
    // dropped.
    std::vector<LobbySimulation*> made;
    std::vector<std::string> refreshes;
    bool accept_refresh = true;
    // Filled by the history hook, one entry for each result the rooms collect.
    std::vector<net::DuelResult> collected;

    // The map name scripts the outcome: some names throw the signals a map cache can raise,
    // "nowhere" gives null, and any other name builds a simulation if the mode is known.
    std::unique_ptr<net::RoomSimulation> make_room(std::string_view map, std::string_view mode) {
        ++make_calls;
        // Each failed attempt uses up one of loads_left, so with a value of 2 the first two calls
        // throw and the third goes on to build the simulation.
        if (map == "loading" && loads_left > 0) {
            --loads_left;
            throw net::MapLoading{};
        }
        if (map == "busy") throw net::MapBusy{};
        if (map == "barren") throw net::NoPlayableScenes{};
        if (map == "norules") throw net::RulesetMissing("data/rulesets/duels.json");
        if (map == "broken") throw std::runtime_error("scripted failure");
        if (map == "nowhere") return nullptr;
        // Accepts "duels" itself and variants with a dash, such as "duels-raider-100". A name like
        // "duelsx" would match neither and give no room.
        const bool duel = mode == "duels" || mode.starts_with("duels-");
        if (!duel && mode != "pvp") return nullptr;
        auto sim = std::make_unique<LobbySimulation>(duel);
        // The pointer must be noted before the return, which gives the ownership away.
        made.push_back(sim.get());
        return sim;
    }

    // The limit of 4 rooms is what TheRoomLimitCountsLobbyRoomsOnly fills up. The hooks write to
    // members declared above, which are therefore built earlier and destroyed later than the rooms
    // that call them.
    net::Rooms rooms{
        4,
        kSecret,
        [this](std::string_view map, std::string_view mode) { return make_room(map, mode); },
        0,
        [this](const Bytes16&, std::string_view, std::string_view, const net::DuelState& state) {
            collected.push_back(state.last_result);
        },
        [this](std::string_view map) {
            refreshes.emplace_back(map);
            return accept_refresh;
        },
        nullptr};

    net::SendFunction send_udp = [this](UdpEndpoint to, net::ByteView bytes) { server.send(to, bytes); };

    // What reached the server socket, handed to the lobby at the current tick.
    void pump() {
        // As large as the 1,024-byte limit that the list test checks for replies.
        std::array<std::uint8_t, 1'024> buffer{};
        for (;;) {
            UdpEndpoint from;
            const net::UdpReceived got = server.receive(buffer, from);
            // The loop ends only when the socket has nothing left, so several datagrams sent in a
            // row are all handled in one call.
            if (!got.received) return;
            // A datagram can be reported as received without data. It is passed over, and the loop
            // goes on to the next one instead of stopping.
            if (got.data != nullptr) rooms.handle_lobby(from, net::ByteView(got.data, got.length), now, send_udp);
        }
    }

    // The callback is what lets a request be handled at all: without it the backend would wait for
    // a server that never reads its socket.
    TestLobbyBackend backend{kSecret, server_at, [this] { pump(); }};

    net::Rooms::Impl& impl() { return rooms.impl(); }

    // A room made through the lobby; its id.
    Bytes16 create(const LobbyCreate& create = {}) {
        // Only a missing reply or a reply of another kind is recorded as a failure here. A refused
        // create comes back as RoomCreated with an all-zero id and passes through silently, so a
        // caller that depends on the room should check the id.
        const std::optional<LobbyReply> reply = backend.create_room(create);
        if (!reply || reply->kind != net::kind_byte(MessageKind::RoomCreated)) {
            ADD_FAILURE() << "no room made";
            return {};
        }
        return reply->id();
    }

    // A request under a chosen id, with a fresh hello.
    std::optional<LobbyReply> call_as(const Bytes16& request_id, MessageKind kind, const Bytes& body,
                                      std::chrono::milliseconds wait = TestLobbyBackend::kReplyWait) {
        return backend.call(net::kind_byte(kind), body, request_id, wait);
    }

    // A signed request that is expected to go unanswered.
    void expect_silence(const Bytes& datagram) {
        // The reply is awaited under the datagram's own request id, and the whole silence time
        // must pass. Each call therefore adds that wait to the test's run time.
        backend.send_raw(datagram);
        EXPECT_FALSE(backend.await_reply(request_id_of(datagram), TestLobbyBackend::kSilenceWait).has_value());
    }

    // The id sits in bytes 4 to 19, right after the four-byte header. A datagram shorter than 20
    // bytes gives the all-zero id instead of a read past its end.
    static Bytes16 request_id_of(const Bytes& datagram) {
        Bytes16 id{};
        if (datagram.size() >= 20) std::copy(datagram.begin() + 4, datagram.begin() + 20, id.begin());
        return id;
    }
};

// Follows one duel room from creation to its finish, checking each answer against the room object
// itself.
TEST_F(LobbyOverUdp, CreateFindStatusAndFinish) {
    LobbyCreate c;
    c.map = "bonsai";
    c.mode = "duels-raider-100";
    const Bytes16 id = create(c);
    ASSERT_FALSE(net::all_zero(id));
    ASSERT_EQ(made.size(), 1u);
    const net::Room* room = impl().find_room(id);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->map, "bonsai");
    EXPECT_EQ(room->mode, "duels-raider-100");
    EXPECT_EQ(room->created_tick, kStart);
    // A new room has nobody in it, so it counts as empty from the tick of its creation.
    EXPECT_EQ(room->emptied_tick, kStart);
    EXPECT_EQ(room->join_deadline, kStart + 7'680);
    EXPECT_FALSE(room->has_seat_keys());
    // No overrides: neither timing is set, but the call is made.
    ASSERT_EQ(made[0]->timings.size(), 1u);
    EXPECT_FALSE(made[0]->timings[0].freeze.has_value());
    EXPECT_FALSE(made[0]->timings[0].fight.has_value());
    // Solo play is set only for a room with a bot, and this create names no bot rank.
    EXPECT_TRUE(made[0]->solo_calls.empty());

    EXPECT_EQ(backend.find_room(id), id);
    now += 100;
    std::optional<LobbyRoomStatus> status = backend.room_status(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->live);
    EXPECT_EQ(status->map_generation, 1u);
    EXPECT_EQ(status->results, 0u);
    // The status gives the time left, not the deadline itself: 17,680 - 10,100 = 7,580 ticks.
    EXPECT_EQ(status->ticks_to_deadline, 7'680u - 100);
    EXPECT_EQ(status->tallies[0], net::SeatTally{});

    status = backend.finish_room(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->live);
    // All bits set means that no deadline applies, as for this finished room or for a practice
    // room.
    EXPECT_EQ(status->ticks_to_deadline, 0xFFFF'FFFFu);
    EXPECT_EQ(made[0]->closes, 1);
    EXPECT_TRUE(impl().find_room(id)->finished());
    // A finished room is no longer found, but still answers its status;
    // finishing it again changes nothing.
    EXPECT_EQ(backend.find_room(id), Bytes16{});
    status = backend.finish_room(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->live);
    // Still one close after two finish requests: the second must not close the simulation again.
    EXPECT_EQ(made[0]->closes, 1);
}

TEST_F(LobbyOverUdp, OverridesSeatKeysAndPracticeRooms) {
    LobbyCreate c;
    // Zero is a real override, not the same as leaving the field unset. It must reach the
    // simulation as 0 and not as an empty value.
    c.freeze = 0;
    c.time_limit = 76'800;
    c.seat_keys = std::array<Bytes16, 2>{key(1), key(2)};
    const Bytes16 id = create(c);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0]->timings.size(), 1u);
    EXPECT_EQ(made[0]->timings[0].freeze, 0u);
    EXPECT_EQ(made[0]->timings[0].fight, 76'800u);
    EXPECT_EQ(impl().find_room(id)->seat_keys, (std::array<Bytes16, 2>{key(1), key(2)}));

    // A practice room has no join deadline; one with an override is refused
    // by its simulation and so not made.
    LobbyCreate practice;
    practice.mode = "pvp";
    const Bytes16 practice_id = create(practice);
    ASSERT_NE(impl().find_room(practice_id), nullptr);
    EXPECT_FALSE(impl().find_room(practice_id)->join_deadline.has_value());
    const std::optional<LobbyRoomStatus> status = backend.room_status(practice_id);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->live);
    EXPECT_EQ(status->ticks_to_deadline, 0xFFFF'FFFFu);

    practice.freeze = 128;
    const std::optional<LobbyReply> refused = backend.create_room(practice);
    ASSERT_TRUE(refused.has_value());
    // The refusal keeps the kind RoomCreated and is told only by the all-zero id. CreateFailed is
    // kept for the map cache's signals.
    EXPECT_EQ(refused->kind, net::kind_byte(MessageKind::RoomCreated));
    EXPECT_EQ(refused->id(), Bytes16{});
    // The duel room and the first practice room. The refused one must leave nothing behind.
    EXPECT_EQ(rooms.room_count(), 2u);
}

TEST_F(LobbyOverUdp, ACreateWhileTheMapLoadsIsAnsweredOnceItHasLoaded) {
    // Two attempts will meet a loading map, so the third is the first that can be answered.
    loads_left = 2;
    LobbyCreate c;
    c.map = "loading";
    int repeats = 0;
    // The callback runs before each repeat and moves the tick on by 64, so the answered attempt is
    // handled at 10,128.
    const std::optional<LobbyReply> reply = backend.create_room(c, 5, [&] {
        ++repeats;
        now += 64;
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, net::kind_byte(MessageKind::RoomCreated));
    EXPECT_FALSE(net::all_zero(reply->id()));
    EXPECT_EQ(repeats, 2);
    EXPECT_EQ(make_calls, 3);
    EXPECT_EQ(rooms.room_count(), 1u);
    // Only the answered attempt is cached.
    ASSERT_EQ(impl().lobby_replies.size(), 1u);
    EXPECT_EQ(impl().lobby_replies.begin()->second.answer, reply->id());
    // The lifetime counts from the attempt that was answered, not from the first one sent: 10,128
    // + 1,024 = 11,152.
    EXPECT_EQ(impl().lobby_replies.begin()->second.expiry_tick, now + 1'024);
}

// Each scripted map name is paired with the answer it must give. Three signals have a failure code
// of their own, while a null result and any other exception both end as RoomCreated with no id.
TEST_F(LobbyOverUdp, MapCacheSignalsBecomeErrorCodes) {
    struct Case {
        const char* map;
        MessageKind kind;
        std::uint8_t code;
    };
    const std::vector<Case> cases{
        {"barren", MessageKind::CreateFailed, 1},  {"busy", MessageKind::CreateFailed, 2},
        {"norules", MessageKind::CreateFailed, 3}, {"nowhere", MessageKind::RoomCreated, 0},
        {"broken", MessageKind::RoomCreated, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        // Made anew for each case, so the lines counted below belong to that case alone.
        DebugCapture capture;
        LobbyCreate create;
        create.map = c.map;
        const std::optional<LobbyReply> reply = backend.create_room(create);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->kind, net::kind_byte(c.kind));
        if (c.kind == MessageKind::CreateFailed) {
            // The braces build a body of exactly one byte that holds the code. Parentheses would
            // build a body of that many zero bytes.
            EXPECT_EQ(reply->body, Bytes{c.code});
        } else {
            EXPECT_EQ(reply->id(), Bytes16{});
        }
        const std::vector<std::string> lines = capture.lines();
        if (std::string(c.map) == "norules") {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("[error] Missing ruleset file: data/rulesets/duels.json"), std::string::npos);
        } else if (std::string(c.map) == "broken") {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("scripted failure"), std::string::npos);
        } else {
            // A busy map, one without playable scenes and an unknown map are ordinary outcomes and
            // log nothing. Only a missing ruleset and an unexpected exception leave a line.
            EXPECT_TRUE(lines.empty());
        }
    }
    // An unknown mode gives no room either; none of these is retried.
    LobbyCreate odd;
    odd.mode = "drill";
    const std::optional<LobbyReply> reply = backend.create_room(odd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id(), Bytes16{});
    EXPECT_EQ(rooms.room_count(), 0u);
    // Refusals are cached as well, five cases and the unknown mode making six. Only a map that is
    // still loading leaves no entry, so that its repeat can be tried afresh.
    EXPECT_EQ(impl().lobby_replies.size(), cases.size() + 1);
}

TEST_F(LobbyOverUdp, TheRoomLimitCountsLobbyRoomsOnly) {
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(net::all_zero(create()));
    const std::optional<LobbyReply> full = backend.create_room(LobbyCreate{});
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->kind, net::kind_byte(MessageKind::RoomCreated));
    EXPECT_EQ(full->id(), Bytes16{});
    // The limit is checked before the factory runs, so the fifth request costs no simulation.
    EXPECT_EQ(make_calls, 4);
    // An arena room leaves room for one more.
    impl().rooms.begin()->second->arena = true;
    EXPECT_FALSE(net::all_zero(create()));
}

TEST_F(LobbyOverUdp, ABotRankWithoutABotIsNoRoom) {
    LobbyCreate c;
    c.bot_rank = "rookie";
    // No bot factory: nothing is even built.
    std::optional<LobbyReply> reply = backend.create_room(c);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id(), Bytes16{});
    // The missing factory is noticed before make_room() is called, so no simulation is built in
    // vain.
    EXPECT_EQ(make_calls, 0);

    // A factory that makes none: the simulation is dropped.
    std::vector<std::string> ranks;
    // The lambda holds a reference to a local of this test, so it may only be called while the
    // test body runs.
    impl().make_bot = [&](std::string_view rank) {
        ranks.emplace_back(rank);
        return std::unique_ptr<net::DuelBot>();
    };
    c.bot_rank = "legend";
    reply = backend.create_room(c);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id(), Bytes16{});
    EXPECT_EQ(ranks, std::vector<std::string>{"legend"});
    EXPECT_EQ(make_calls, 1);  // its simulation was built, then dropped
    EXPECT_EQ(rooms.room_count(), 0u);
}

// A room with a bot is made first, and the bot gets its seat only after a human has joined. The
// test drives that join by hand through the game's own handshake.
TEST_F(LobbyOverUdp, ABotRankSeatsTheFactorysBot) {
    std::vector<std::string> ranks;
    impl().make_bot = [&](std::string_view rank) {
        ranks.emplace_back(rank);
        const std::filesystem::path file = std::filesystem::path(QZ_SOURCE_DIR) / "data" / "duels" / "bot-ranks.json";
        return std::make_unique<net::DuelBot>(net::load_bot_profile(rank, file), 7u);
    };
    LobbyCreate c;
    c.bot_rank = "rookie";
    // Only seat 0 gets a key, which the human's ticket must match. The all-zero second key belongs
    // to the seat that the bot will take.
    c.seat_keys = std::array<Bytes16, 2>{key(5), Bytes16{}};
    const Bytes16 id = create(c);
    ASSERT_FALSE(net::all_zero(id));
    net::Room* room = impl().find_room(id);
    ASSERT_NE(room, nullptr);
    EXPECT_TRUE(room->has_bot());
    EXPECT_EQ(ranks, std::vector<std::string>{"rookie"});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->solo_calls, std::vector<bool>{true});
    std::optional<nlohmann::json> list = backend.list_rooms();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0]["humans"], 0);
    // The bot exists but holds no seat yet, so the list counts none.
    EXPECT_EQ((*list)[0]["bots"], 0);

    // A human takes seat 0 with a ticket for its seat key; the steps then
    // seat the bot's client in seat 1, and the list counts both.
    constexpr std::uint64_t kUnix = 1'700'000'000;
    const UdpEndpoint human_at{htonl(INADDR_LOOPBACK), 41'100};
    std::vector<Bytes> to_human;
    // Keeps only what is sent to the human's address, so the counts checked below cannot be
    // disturbed by datagrams for anyone else.
    const net::SendFunction keep = [&](UdpEndpoint to, net::ByteView bytes) {
        if (to == human_at) to_human.emplace_back(bytes.begin(), bytes.end());
    };
    SessionClient human(key(0x61));
    // The join needs the cookie from this answer, so hello, cookie, join and welcome have to come
    // in this order.
    rooms.handle_datagram(human_at, human.hello(), now, kUnix, keep);
    ASSERT_EQ(to_human.size(), 1u);
    ASSERT_TRUE(human.take_cookie(to_human[0]));
    // The ticket id is derived from the seat key given at creation. This is how the join finds
    // seat 0, and a ticket made for another key would not fit it.
    const Bytes16 ticket_id = net::ticket_id_for_seat_key(key(5), {9, 9, 9, 9, 9, 9, 9, 9});
    rooms.handle_datagram(human_at, human.join(mint_ticket(kSecret, id, ticket_id, kUnix + 30), {}), now, kUnix, keep);
    ASSERT_EQ(to_human.size(), 2u);
    ASSERT_TRUE(human.take_welcome(to_human[1]));
    EXPECT_EQ(human.seat(), 0u);
    // Two steps give the bot's client time to take its seat. The tick goes up before each step, so
    // no tick is stepped twice.
    for (int i = 0; i < 2; ++i) rooms.step(++now, keep);
    EXPECT_NE(room->bot_client, nullptr);
    EXPECT_TRUE(room->seats[1].occupied());
    list = backend.list_rooms();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0]["humans"], 1);
    EXPECT_EQ((*list)[0]["bots"], 1);
}

TEST_F(LobbyOverUdp, RepeatedRequestsGetTheirFirstAnswer) {
    const Bytes16 request_id = backend.fresh_request_id();
    const Bytes body = create_room_body(LobbyCreate{});
    const std::optional<LobbyReply> first = call_as(request_id, MessageKind::CreateRoom, body);
    ASSERT_TRUE(first.has_value());
    // The last tick at which the cached answer still holds, as the entry expires at 10,000 +
    // 1,024.
    now += 1'023;
    const std::optional<LobbyReply> again = call_as(request_id, MessageKind::CreateRoom, body);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->id(), first->id());
    EXPECT_EQ(make_calls, 1);

    // The answer holds even after the room is gone.
    impl().rooms.clear();
    EXPECT_EQ(call_as(request_id, MessageKind::CreateRoom, body)->id(), first->id());
    EXPECT_EQ(make_calls, 1);

    // 1,024 ticks after the request the entry has expired.
    now += 1;
    const std::optional<LobbyReply> fresh = call_as(request_id, MessageKind::CreateRoom, body);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh->id(), first->id());
    EXPECT_EQ(make_calls, 2);
}

// A cached entry is tied to the whole request and not just to its id. A different request under
// the same id gets no answer at all, rather than a refusal.
TEST_F(LobbyOverUdp, ARequestIdUsedAgainForAnotherRequestIsRefused) {
    const Bytes16 request_id = backend.fresh_request_id();
    const std::optional<LobbyReply> first = call_as(request_id, MessageKind::CreateRoom, create_room_body({}));
    ASSERT_TRUE(first.has_value());
    const Bytes16 room_id = first->id();

    // Another map under the same id, then another kind: neither is answered
    // with the first outcome, nor acted on.
    LobbyCreate other;
    other.map = "bonsai";
    EXPECT_FALSE(call_as(request_id, MessageKind::CreateRoom, create_room_body(other), TestLobbyBackend::kSilenceWait)
                     .has_value());
    EXPECT_FALSE(call_as(request_id, MessageKind::ChangeMap, change_map_body(room_id, "bonsai"),
                         TestLobbyBackend::kSilenceWait)
                     .has_value());
    EXPECT_EQ(make_calls, 1);
    EXPECT_TRUE(made[0]->map_requests.empty());
    // The first request itself still gets its answer.
    EXPECT_EQ(call_as(request_id, MessageKind::CreateRoom, create_room_body({}))->id(), room_id);

    // The same for a change-map id reused for a refresh.
    const Bytes16 change_id = backend.fresh_request_id();
    EXPECT_EQ(call_as(change_id, MessageKind::ChangeMap, change_map_body(room_id, "bonsai"))->id(), room_id);
    EXPECT_FALSE(
        call_as(change_id, MessageKind::RefreshScenes, refresh_body("bonsai"), TestLobbyBackend::kSilenceWait)
            .has_value());
    EXPECT_TRUE(refreshes.empty());
    // Only the one accepted change reached the simulation. The earlier attempt under the create's
    // id did not.
    EXPECT_EQ(made[0]->map_requests.size(), 1u);
}

TEST_F(LobbyOverUdp, AFullReplyCacheMakesNothing) {
    // The size is the loop's condition, so the cache ends up exactly full whatever it held before.
    for (std::uint32_t i = 0; impl().lobby_replies.size() < net::kMaxLobbyReplies; ++i) {
        Bytes16 id{};
        // Spreads the counter over the first four bytes, lowest byte first, so that no two ids are
        // equal. For example, i = 258 gives 2, 1, 0, 0.
        for (int b = 0; b < 4; ++b) id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
        id[15] = 0xEE;
        // All entries expire 500 ticks from now, which lets the end of the test free the cache in
        // a single move.
        impl().lobby_replies[id] = net::CachedLobbyReply{now + 500, {}, 0, 10, {}};
    }
    const std::optional<LobbyReply> create_reply = backend.create_room(LobbyCreate{});
    ASSERT_TRUE(create_reply.has_value());
    EXPECT_EQ(create_reply->id(), Bytes16{});
    EXPECT_EQ(make_calls, 0);
    EXPECT_EQ(backend.refresh_scenes("atrium"), Bytes16{});
    EXPECT_TRUE(refreshes.empty());
    // The refusals themselves are not cached: there is no room for them, and no living entry is
    // pushed out.
    EXPECT_EQ(impl().lobby_replies.size(), net::kMaxLobbyReplies);

    // Once they expire there is room again.
    now += 500;
    EXPECT_FALSE(net::all_zero(create()));
    // Entries whose expiry tick has been reached are all cleared, and only the new create is left.
    EXPECT_EQ(impl().lobby_replies.size(), 1u);
}

TEST_F(LobbyOverUdp, ChangeMapAndSceneRefresh) {
    const Bytes16 id = create();
    EXPECT_EQ(backend.change_map(id, "bonsai"), id);
    EXPECT_EQ(made[0]->map_requests, std::vector<std::string>{"bonsai"});
    made[0]->accept_map = false;
    EXPECT_EQ(backend.change_map(id, "atrium"), Bytes16{});
    // No room has this id, so the request is refused without asking a simulation.
    EXPECT_EQ(backend.change_map(key(9), "atrium"), Bytes16{});
    impl().find_room(id)->finish(now);
    made[0]->accept_map = true;
    EXPECT_EQ(backend.change_map(id, "atrium"), Bytes16{});
    // "bonsai" and the refused "atrium" were asked for. The change for the finished room was
    // turned down before it reached the simulation, which would have accepted it.
    EXPECT_EQ(made[0]->map_requests.size(), 2u);

    // A refresh is answered with its own request id when accepted.
    const Bytes16 request_id = backend.fresh_request_id();
    const std::optional<LobbyReply> accepted = call_as(request_id, MessageKind::RefreshScenes, refresh_body("bonsai"));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->kind, net::kind_byte(MessageKind::RoomAnswer));
    EXPECT_EQ(accepted->id(), request_id);
    // ... and a repeat is answered from the cache.
    EXPECT_EQ(call_as(request_id, MessageKind::RefreshScenes, refresh_body("bonsai"))->id(), request_id);
    EXPECT_EQ(refreshes, std::vector<std::string>{"bonsai"});
    accept_refresh = false;
    EXPECT_EQ(backend.refresh_scenes("atrium"), Bytes16{});
    // The hook ran for the first "bonsai" and for "atrium", but not for the repeat.
    EXPECT_EQ(refreshes.size(), 2u);
}

TEST_F(LobbyOverUdp, SceneRefreshWithoutAHookIsRefused) {
    // Built apart from the fixture because the refresh hook is fixed at construction. It is driven
    // by direct calls without a socket, so the handshake is done by hand.
    net::Rooms bare(
        1, kSecret, [](std::string_view, std::string_view) { return nullptr; }, 0, nullptr, nullptr, nullptr);
    std::vector<Bytes> sent;
    const net::SendFunction keep = [&](UdpEndpoint, net::ByteView bytes) { sent.emplace_back(bytes.begin(), bytes.end()); };
    const UdpEndpoint from{htonl(INADDR_LOOPBACK), 41'000};
    const Bytes16 request_id = key(0x21);
    bare.handle_lobby(from, net::make_hello(MessageKind::LobbyHello, request_id), now, keep);
    ASSERT_EQ(sent.size(), 1u);
    Bytes16 cookie{};
    // The answer to a hello is a 4-byte header, the 16-byte nonce and the 16-byte cookie, so what
    // follows byte 20 fills the array exactly.
    std::copy(sent[0].begin() + 20, sent[0].end(), cookie.begin());
    bare.handle_lobby(from, signed_lobby_request(kSecret, MessageKind::RefreshScenes, request_id, cookie,
                                                 refresh_body("atrium")),
                      now, keep);
    ASSERT_EQ(sent.size(), 2u);
    const std::optional<LobbyReply> reply = open_lobby_reply(kSecret, sent[1]);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id(), Bytes16{});
}

// Results are planted straight into the simulation's state, and the requests are then checked for
// collecting each one once, in order.
TEST_F(LobbyOverUdp, ResultsStatusAndTheRetiredRoom) {
    const Bytes16 id = create();
    // Valid only until the step below retires the room, so later checks go through the backend.
    LobbySimulation& sim = *made[0];
    EXPECT_EQ(backend.result(id, 0), nlohmann::json(nullptr));

    net::DuelResult first;
    first.round = 1;
    first.winner = 1;
    first.scene = "mid-1";
    first.map = "atrium";
    sim.state->last_result = first;
    // The status collects the new result (and tells the history hook).
    std::optional<LobbyRoomStatus> status = backend.room_status(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->results, 1u);
    // Winner 1 stands for seat 0: the first count goes up for that seat and the second for the
    // other. Winner 0 names no seat and adds to the third count, which gives seat 0 {1, 0, 1}
    // after the second result.
    EXPECT_EQ(status->tallies[0], (net::SeatTally{1, 0, 0}));
    EXPECT_EQ(status->tallies[1], (net::SeatTally{0, 1, 0}));
    ASSERT_EQ(collected.size(), 1u);

    net::DuelResult second = first;
    second.round = 2;
    second.winner = 0;
    sim.state->last_result = second;
    // Asking for a result collects a new one as well, since index 1 is answered here without a
    // status request in between. Indexes follow the order of collection, from 0.
    EXPECT_EQ(backend.result(id, 1), net::duel_result_json(second));
    EXPECT_EQ(backend.result(id, 0), net::duel_result_json(first));
    EXPECT_EQ(backend.result(id, 2), nlohmann::json(nullptr));
    EXPECT_EQ(backend.result(key(7), 0), nlohmann::json(nullptr));
    // Reading results again must not collect them again, so the hook has run once for each of the
    // two.
    EXPECT_EQ(collected.size(), 2u);

    // Finished and empty, the room retires at the next step; its record
    // answers for 7,680 ticks.
    backend.finish_room(id);
    rooms.step(now, send_udp);
    ASSERT_EQ(impl().find_room(id), nullptr);
    // The last tick at which the record still answers, one short of 7,680.
    now += 7'679;
    status = backend.room_status(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->live);
    EXPECT_EQ(status->results, 2u);
    EXPECT_EQ(status->tallies[0], (net::SeatTally{1, 0, 1}));
    EXPECT_EQ(status->ticks_to_deadline, 0xFFFF'FFFFu);
    EXPECT_EQ(backend.result(id, 1), net::duel_result_json(second));
    // The step at 7,680 ticks removes the record. The fixture's own tick follows on the next line,
    // so that the request is handled at the same tick.
    rooms.step(now + 1, send_udp);
    now += 1;
    status = backend.room_status(id);
    ASSERT_TRUE(status.has_value());
    // An unknown room is still answered, with zeros and no deadline, instead of being met with
    // silence.
    EXPECT_EQ(status->results, 0u);
    EXPECT_EQ(status->map_generation, 0u);
    EXPECT_EQ(status->ticks_to_deadline, 0xFFFF'FFFFu);
}

TEST_F(LobbyOverUdp, TheListShowsLobbyRoomsInRoomOrder) {
    const Bytes16 a = create();
    now += 256;
    LobbyCreate practice;
    practice.mode = "pvp";
    practice.map = "bonsai";
    const Bytes16 b = create(practice);
    now += 300;
    // Two humans in the first room (white-box: the list reads the seats).
    impl().find_room(a)->seats[0].session_id = 91;
    impl().find_room(a)->seats[1].session_id = 92;
    // An arena room is not listed.
    const Bytes16 arena_room = create();
    impl().find_room(arena_room)->arena = true;

    const std::optional<nlohmann::json> list = backend.list_rooms();
    ASSERT_TRUE(list.has_value());
    ASSERT_TRUE(list->is_array());
    ASSERT_EQ(list->size(), 2u);
    // The list follows the order of ids, not of creation, so the test has to work out which of the
    // two entries comes first.
    const bool a_first = net::RoomIdLess{}(a, b);
    const nlohmann::json& ea = (*list)[a_first ? 0 : 1];
    const nlohmann::json& eb = (*list)[a_first ? 1 : 0];
    // Ages are in whole seconds, rounded down. The first room is 256 + 300 = 556 ticks old and the
    // second 300, which at 128 ticks a second gives 4 and 2.
    EXPECT_EQ(ea, (nlohmann::json{{"id", server::hex_id(a)}, {"map", "atrium"}, {"mode", "duels"}, {"humans", 2},
                                  {"bots", 0}, {"ageSeconds", 4}}));
    EXPECT_EQ(eb, (nlohmann::json{{"id", server::hex_id(b)}, {"map", "bonsai"}, {"mode", "pvp"}, {"humans", 0},
                                  {"bots", 0}, {"ageSeconds", 2}}));
    // The planted session ids have no real sessions behind them, so the seats are emptied before
    // the fixture is torn down.
    impl().find_room(a)->seats = {};
}

TEST_F(LobbyOverUdp, TheListStopsBeforeItsReplyWouldPassTheDatagramLimit) {
    // Many rooms, made directly: more than one reply can hold.
    for (int i = 0; i < 40; ++i) {
        // Goes past the lobby request and with it the limit of 4 rooms, which would stop the test
        // long before a reply was full.
        impl().create_room(std::make_unique<FakeRoomSimulation>(true), "atrium-" + std::to_string(i), "duels", {}, now);
    }
    const Bytes16 request_id = backend.fresh_request_id();
    const std::optional<LobbyReply> reply = call_as(request_id, MessageKind::ListRooms, {});
    ASSERT_TRUE(reply.has_value());
    const nlohmann::json list = nlohmann::json::parse(reply->text());
    ASSERT_TRUE(list.is_array());
    // Header, request id, body and tag. The parts around the body take 36 bytes, which leaves at
    // most 988 for the list.
    const std::size_t datagram = 4 + 16 + reply->body.size() + 16;
    EXPECT_LE(datagram, 1'024u);
    ASSERT_GT(list.size(), 5u);
    // There must be rooms left over, or the iterator below would have no next entry to look at.
    ASSERT_LT(list.size(), 40u);
    // The rooms come in room order, and the next one would not have fitted.
    auto it = impl().rooms.begin();
    for (const nlohmann::json& entry : list) {
        EXPECT_EQ(entry["id"], server::hex_id(it->first));
        ++it;
    }
    const std::string next = net::lobby_room_entry(*it->second, now).dump();
    // The extra 1 is the comma before a further entry. The actual next room is measured because
    // entries differ in length: "atrium-10" is longer than "atrium-9".
    EXPECT_GT(datagram + 1 + next.size(), 1'024u);
}

// Each case changes one sound request in a single way and expects no answer. None of them may
// leave an entry for the request id, or the sound request at the end would not get its own answer.
TEST_F(LobbyOverUdp, UnsignedMalformedAndStaleRequestsAreDropped) {
    const Bytes16 room_id = create();
    const Bytes16 request_id = backend.fresh_request_id();
    const std::optional<Bytes16> cookie = backend.hello(request_id);
    ASSERT_TRUE(cookie.has_value());
    const Bytes good = signed_lobby_request(kSecret, MessageKind::RoomStatus, request_id, *cookie, room_id_body(room_id));

    Bytes bad_tag = good;
    bad_tag.back() ^= 0x01;
    expect_silence(bad_tag);
    Bytes trailing = good;
    trailing.push_back(0);
    expect_silence(trailing);
    // A tag made over the request without its last body byte.
    Bytes short_cover = good;
    // The last 16 bytes are the tag, so 17 fewer leaves out the tag and one byte of the body. The
    // tag itself is correctly made, but over too little.
    const Bytes16 wrong = net::mac16(kSecret, net::ByteView(good).first(good.size() - 17));
    std::copy(wrong.begin(), wrong.end(), short_cover.end() - 16);
    expect_silence(short_cover);
    // Another secret.
    expect_silence(signed_lobby_request(Bytes(48, 0x3D), MessageKind::RoomStatus, request_id, *cookie,
                                        room_id_body(room_id)));
    // Another cookie, and a cookie of another sender.
    Bytes16 other_cookie = *cookie;
    other_cookie[0] ^= 0x80;
    expect_silence(signed_lobby_request(kSecret, MessageKind::RoomStatus, request_id, other_cookie,
                                        room_id_body(room_id)));
    // A second backend has a socket of its own and so another address. Its cookie is sound for
    // that address, but the request is sent from the first one.
    TestLobbyBackend other(kSecret, server_at, [this] { pump(); });
    const Bytes16 other_id = other.fresh_request_id();
    const std::optional<Bytes16> their_cookie = other.hello(other_id);
    ASSERT_TRUE(their_cookie.has_value());
    expect_silence(signed_lobby_request(kSecret, MessageKind::RoomStatus, other_id, *their_cookie,
                                        room_id_body(room_id)));
    // Kinds that are no requests, signed like one.
    for (const MessageKind kind : {MessageKind::LobbyCookie, MessageKind::RoomCreated, MessageKind::RoomStatusReply,
                                   MessageKind::CreateFailed, MessageKind::RoomList}) {
        expect_silence(signed_lobby_request(kSecret, kind, request_id, *cookie, room_id_body(room_id)));
    }
    // The game header with a request kind is not the lobby's.
    Bytes game(good.size() + 1);
    std::copy_n("QZ20", 4, game.begin());
    std::copy(good.begin() + 3, good.end(), game.begin() + 4);
    expect_silence(game);

    // The sound request is answered.
    backend.send_raw(good);
    EXPECT_TRUE(backend.await_reply(request_id, TestLobbyBackend::kReplyWait).has_value());
}

TEST_F(LobbyOverUdp, ACookieLastsTwoWindows) {
    const Bytes16 room_id = create();
    // The values fit windows of 512 ticks: 1,000 falls in window 1, 1,535 is the last tick of
    // window 2, and 1,536 opens window 3, where the cookie is no longer taken.
    now = 1'000;  // window 1
    const Bytes16 request_id = backend.fresh_request_id();
    const std::optional<Bytes16> cookie = backend.hello(request_id);
    ASSERT_TRUE(cookie.has_value());
    const Bytes request = signed_lobby_request(kSecret, MessageKind::FindRoom, request_id, *cookie, room_id_body(room_id));
    now = 1'535;
    backend.send_raw(request);
    const std::optional<LobbyReply> reply = backend.await_reply(request_id, TestLobbyBackend::kReplyWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id(), room_id);
    now = 1'536;
    expect_silence(request);
}

TEST_F(LobbyOverUdp, TheLobbyHelloIsAnsweredLikeTheGameHello) {
    const Bytes16 nonce = key(0x44);
    const std::optional<Bytes16> cookie = backend.hello(nonce);
    ASSERT_TRUE(cookie.has_value());
    // The reply is the header, the nonce and the lobby cookie for the sender.
    const Bytes16 expected = net::make_cookie(impl().cookie_secret, backend.endpoint(), nonce, now,
                                              net::kind_byte(MessageKind::LobbyHello));
    EXPECT_EQ(*cookie, expected);
    // A hello with a byte too many, or a non-zero tail, is not answered.
    Bytes longer = net::make_hello(MessageKind::LobbyHello, nonce);
    longer.push_back(0);
    backend.send_raw(longer);
    Bytes dirty = net::make_hello(MessageKind::LobbyHello, nonce);
    dirty.back() = 1;
    backend.send_raw(dirty);
    // Both bad hellos are covered by this one wait, which looks for any datagram at all and not
    // for one under a certain id.
    EXPECT_FALSE(backend.next_datagram(TestLobbyBackend::kSilenceWait).has_value());
}

TEST(LobbyWithoutSecret, NothingIsAnswered) {
    // An empty secret turns the lobby off. Even the hello, which carries no signature and would
    // otherwise be answered with a cookie, gets nothing back.
    net::Rooms rooms(1, {}, [](std::string_view, std::string_view) { return nullptr; }, 0, nullptr, nullptr, nullptr);
    int sent = 0;
    const net::SendFunction count = [&](UdpEndpoint, net::ByteView) { ++sent; };
    rooms.handle_lobby(UdpEndpoint{htonl(INADDR_LOOPBACK), 41'001}, net::make_hello(MessageKind::LobbyHello, key(3)),
                       100, count);
    EXPECT_EQ(sent, 0);
}

TEST(LobbyArenaEntry, HoldsTheArenaSettings) {
    server::ArenaSettings arena;
    arena.map = "atrium";
    arena.weapon = "random-mid";
    arena.capacity = 12;
    arena.abilities = true;
    arena.allowedAgents = {"gale", "volt"};
    const nlohmann::json entry = net::arena_room_entry(arena, 3);
    // The JSON library keeps object keys in sorted order, so the whole text can be compared. A new
    // field in the entry must be added here at its place in the alphabet.
    EXPECT_EQ(entry.dump(),
              "{\"abilities\":true,\"ageSeconds\":0,\"allowedAgents\":[\"gale\",\"volt\"],\"bots\":0,\"capacity\":12,"
              "\"forceDefaultModel\":false,\"gameUdpVersion\":\"QZ20\",\"humans\":3,"
              "\"id\":\"4152454e410000000000000000000000\",\"map\":\"atrium\",\"mode\":\"arena\",\"weapon\":"
              "\"random-mid\"}");
}

}  // namespace
}  // namespace qz::test
