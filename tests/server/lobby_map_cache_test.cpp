// The lobby against the real map cache, duel rooms and sample content: a
// test lobby backend over UDP creates rooms on maps that must load first,
// and the cache's signals reach it as the create reply's error codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "common/json_file.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_impl.h"
#include "net/udp_socket.h"
#include "server/content_manifest.h"
#include "server/map_cache.h"
#include "tests/server/map_fixture.h"
#include "tests/support/lobby_backend.h"
#include "tests/support/temp_dir.h"

namespace qz::server {
namespace {

using net::Bytes;
using net::Bytes16;
using net::MessageKind;
using nlohmann::json;

const std::filesystem::path kSource = QZ_SOURCE_DIR;
const Bytes kSecret(40, 0x29);

// A collision folder with the sample map atrium and its scene list, and the
// generated maps triad and plummet, which have no scenes.
class LobbyOnMapCache : public ::testing::Test {
protected:
    LobbyOnMapCache() {
        json maps = json::object();
        std::filesystem::copy(kSource / "assets-local/server-maps/atrium", content.path() / "atrium",
                              std::filesystem::copy_options::recursive);
        maps["atrium"] = content_manifest().at("maps").at("atrium");
        std::filesystem::copy(kSource / "data/duels/atrium.json", duels.path() / "atrium.json");
        for (const char* name : {"triad", "plummet"}) {
            test::TestMapOptions options;
            options.name = name;
            maps[name] = test::write_map_content(content.path(), options);
        }
        seams.manifest = std::make_shared<const json>(test::manifest_of(maps));
        seams.out = &out;
        seams.err = &err;
    }

    // The server side: a socket, the cache and Rooms, the cache made first
    // so that the rooms go before it.
    void start(std::filesystem::path rulesets = kSource / "data/rulesets") {
        cache = std::make_unique<MapCache>(content.path(), false, 2, false, "", duels.path(), rulesets, seams);
        rooms = std::make_unique<net::Rooms>(
            8, kSecret, [this](std::string_view map, std::string_view mode) { return cache->create(map, mode); }, 0,
            nullptr, [this](std::string_view map) { return cache->request_scene_refresh(map); }, nullptr);
        backend = std::make_unique<test::TestLobbyBackend>(kSecret, server_at, [this] { pump(); });
    }

    void pump() {
        std::array<std::uint8_t, 1'024> buffer{};
        for (;;) {
            net::UdpEndpoint from;
            const net::UdpReceived got = server.receive(buffer, from);
            if (!got.received) return;
            if (got.data != nullptr) rooms->handle_lobby(from, net::ByteView(got.data, got.length), now, send);
        }
    }

    // A create repeated until the map's load has finished.
    std::optional<test::LobbyReply> create(const std::string& map, const std::string& mode) {
        test::LobbyCreate c;
        c.map = map;
        c.mode = mode;
        return backend->create_room(c, 3, [this] {
            cache->wait_for_load();
            now += 128;
        });
    }

    ~LobbyOnMapCache() override {
        backend.reset();
        rooms.reset();
        cache.reset();
    }

    test::TempDir content;
    test::TempDir duels;
    MapCacheSeams seams;
    std::ostringstream out;
    std::ostringstream err;
    net::UdpSocket server = [] {
        net::UdpSocket socket = net::UdpSocket::open();
        socket.bind_port(0, true);
        return socket;
    }();
    net::UdpEndpoint server_at{htonl(INADDR_LOOPBACK), server.local_port()};
    net::SendFunction send = [this](net::UdpEndpoint to, net::ByteView bytes) { server.send(to, bytes); };
    std::uint64_t now = 5'000;
    std::unique_ptr<MapCache> cache;
    std::unique_ptr<net::Rooms> rooms;
    std::unique_ptr<test::TestLobbyBackend> backend;
};

TEST_F(LobbyOnMapCache, ADuelRoomIsMadeOnceItsMapHasLoaded) {
    start();
    const std::optional<test::LobbyReply> reply = create("atrium", "duels-raider-100");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->kind, net::kind_byte(MessageKind::RoomCreated));
    const Bytes16 id = reply->id();
    ASSERT_FALSE(net::all_zero(id));
    net::Room* room = rooms->impl().find_room(id);
    ASSERT_NE(room, nullptr);
    ASSERT_NE(room->simulation->duel_state(), nullptr);
    EXPECT_EQ(room->simulation->duel_state()->round_limit, 100);
    EXPECT_EQ(room->join_deadline, now + 7'680);
    EXPECT_EQ(out.str().find("Loaded collision for atrium"), 0u) << out.str();

    const std::optional<test::LobbyRoomStatus> status = backend->room_status(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->live);
    EXPECT_EQ(status->ticks_to_deadline, 7'680u);
    // The duel room takes a map change to a well-formed name; the refresh
    // needs a scene URL, which this server has not.
    EXPECT_EQ(backend->change_map(id, "plummet"), id);
    EXPECT_EQ(backend->change_map(id, "Not-A-Map"), Bytes16{});
    EXPECT_EQ(backend->refresh_scenes("atrium"), Bytes16{});
    const std::optional<json> list = backend->list_rooms();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["mode"], "duels-raider-100");
    EXPECT_EQ(err.str(), "");
}

TEST_F(LobbyOnMapCache, TheCachesSignalsBecomeErrorCodes) {
    start();
    // A duel on a map without scenes.
    std::optional<test::LobbyReply> reply = create("triad", "duels");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, net::kind_byte(MessageKind::CreateFailed));
    EXPECT_EQ(reply->body, Bytes{1});
    // Two maps held by rooms fill the cache: a third map is busy.
    reply = create("triad", "pvp");
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(net::all_zero(reply->id()));
    reply = create("atrium", "pvp");
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(net::all_zero(reply->id()));
    reply = create("plummet", "pvp");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, net::kind_byte(MessageKind::CreateFailed));
    EXPECT_EQ(reply->body, Bytes{2});
    // A map the manifest does not list gives no room at all.
    reply = create("nowhere", "pvp");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, net::kind_byte(MessageKind::RoomCreated));
    EXPECT_EQ(reply->id(), Bytes16{});
}

TEST_F(LobbyOnMapCache, MissingRulesAreCodeThree) {
    const test::TempDir no_rules;
    start(no_rules.path());
    const std::optional<test::LobbyReply> reply = create("atrium", "pvp");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, net::kind_byte(MessageKind::CreateFailed));
    EXPECT_EQ(reply->body, Bytes{3});
    EXPECT_EQ(rooms->room_count(), 0u);
}

}  // namespace
}  // namespace qz::server
