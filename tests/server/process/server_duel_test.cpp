// A whole run of the real server with a lobby: a room with a bot made over
// the admin socket, a client that joins it over UDP, readies, flags the
// scene and closes the room, and SIGTERM while the client still sits there.
// What the run leaves behind must be complete: the history line of the
// abandoned round, the flag in the outbox and the flag list, the connection
// diagnostics in the movement log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/duel_records.h"
#include "net/udp_socket.h"
#include "server/hex_id.h"
#include "tests/server/process/server_process.h"
#include "tests/support/lobby_backend.h"
#include "tests/support/session_client.h"

namespace qz::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The server gets this through its environment, while the test mints tickets and drives the lobby
// with it, so both sides must hold the same bytes. The end of the test also searches the server's
// output for it.
const std::string kSecret = "a-lobby-secret-of-forty-bytes-0123456789";

// The address is converted to network byte order, while the port is passed on as given.
net::UdpEndpoint loopback(std::uint16_t port) { return {htonl(INADDR_LOOPBACK), port}; }

// Every line of a file; each must end with LF.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.back(), '\n') << path;
    std::vector<std::string> lines;
    // Cuts at each LF, so "a\nb\n" gives "a" and "b". Text after the last LF would not be
    // returned, which is why the check above matters.
    for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
        lines.push_back(text.substr(start, lf - start));
    }
    return lines;
}

// Joins a socket to a SessionClient, which builds the outgoing messages and interprets the
// incoming ones. join has to succeed first; after that the caller alternates take_snapshots and
// send_moves to keep the session going.
class GameClient {
public:
    explicit GameClient(std::uint16_t server_port) : server_(loopback(server_port)), protocol_(nonce()) {
        // Port 0 lets the system pick a free port.
        socket_.bind_port(0, true);
    }

    // Two round trips: hello is answered by a cookie, then the join message with its ticket is
    // answered by a welcome. Each message is sent once, so a lost datagram ends in false when
    // await times out.
    bool join(const net::Bytes16& room_id) {
        socket_.send(server_, protocol_.hello());
        if (!await([&](net::ByteView d) { return protocol_.take_cookie(d); })) return false;
        net::Bytes16 ticket_id{};
        ticket_id.fill(0x3C);
        // The ticket is valid for 30 seconds of wall-clock time, well beyond the 3 seconds that
        // await allows for the welcome.
        const auto expiry = static_cast<std::uint64_t>(server::unix_seconds() + 30);
        socket_.send(server_, protocol_.join(mint_ticket(net::Bytes(kSecret.begin(), kSecret.end()), room_id,
                                                         ticket_id, expiry),
                                             {}));
        return await([&](net::ByteView d) { return protocol_.take_welcome(d); });
    }

    // Takes every snapshot that waits; the newest duel state, if any.
    const std::optional<net::DuelState>& take_snapshots() {
        std::array<std::uint8_t, 2048> buffer;
        for (;;) {
            net::UdpEndpoint from;
            // Reads until nothing more waits. A datagram reported without data is skipped but does
            // not end the loop.
            const net::UdpReceived got = socket_.receive(buffer, from);
            if (!got.received) break;
            if (got.data != nullptr) protocol_.take_snapshot(net::ByteView(got.data, got.length));
        }
        // Until a first snapshot arrives, duel_ stays empty. After that it follows the newest one,
        // and becomes empty again if that snapshot has no duel state. The caller gets a reference
        // to this member, so its contents change with the next call.
        if (protocol_.latest()) duel_ = protocol_.latest()->duel;
        return duel_;
    }

    void send_moves(std::uint8_t action) {
        // One tick past the newest snapshot, or past the join tick before there is one: after a
        // snapshot of tick 100 the batch is for 101. Two calls with no snapshot between them use
        // the same tick.
        const std::uint64_t tick = protocol_.latest() ? protocol_.latest()->tick + 1 : protocol_.join_tick() + 1;
        net::MoveBatch batch = one_frame(tick);
        batch.action = action;
        socket_.send(server_, protocol_.moves(batch));
    }

private:
    static net::Bytes16 nonce() {
        net::Bytes16 n{};
        n.fill(0x5D);
        return n;
    }

    // Offers each datagram to take until it accepts one or 3 seconds have passed. Rejected
    // datagrams are discarded. It sleeps only when the socket is empty, so a backlog is worked off
    // without delay.
    template <typename Take>
    bool await(Take&& take) {
        std::array<std::uint8_t, 2048> buffer;
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            net::UdpEndpoint from;
            const net::UdpReceived got = socket_.receive(buffer, from);
            if (got.received && got.data != nullptr && take(net::ByteView(got.data, got.length))) return true;
            if (!got.received) std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    net::UdpSocket socket_ = net::UdpSocket::open();
    net::UdpEndpoint server_;
    SessionClient protocol_;
    std::optional<net::DuelState> duel_;
};

// Values for the action of a move batch. The test sends 0 when it has nothing to ask for.
constexpr std::uint8_t kReady = 1;
constexpr std::uint8_t kFlagStuckSpawn = 6;
constexpr std::uint8_t kClose = 12;

TEST(ServerDuel, ABotRoomPlayedAndStoppedLeavesCompleteRecords) {
    ServerFolder folder;
    // With port 0 the system chooses the ports, so the test must read them from the server's
    // output and runs side by side do not collide.
    ServerProcess server(folder, {"--loopback", "--port", "0", "--profile-room-ticks"},
                         {"QUOREL_LOBBY_SECRET=" + kSecret});
    // The order of these two waits matters: wait_for_line passes over lines that do not match and
    // does not return to them, so the admin line has to be printed first.
    const std::uint16_t admin = server.wait_for_port("Quorel room admin ready on UDP port ");
    const std::uint16_t game = server.wait_for_port("Quorel server ready on UDP port ");

    TestLobbyBackend lobby(net::Bytes(kSecret.begin(), kSecret.end()), loopback(admin));
    LobbyCreate create;
    create.bot_rank = "rookie";
    // The map loads in the background; the create is repeated until a reply.
    const std::optional<LobbyReply> created = lobby.create_room(create, 40, [] { std::this_thread::sleep_for(100ms); });
    ASSERT_TRUE(created.has_value()) << server.err();
    // Receiving a reply does not yet mean success, so its kind is checked before the room id is
    // used.
    ASSERT_EQ(created->kind, net::kind_byte(net::MessageKind::RoomCreated));
    const net::Bytes16 room_id = created->id();
    ASSERT_NE(room_id, net::Bytes16{});

    GameClient client(game);
    ASSERT_TRUE(client.join(room_id));

    // Ready through the loading phase, flag the first round's scene, then
    // close the room, which abandons the round.
    bool flagged = false;
    bool closed = false;
    // Bounds the whole exchange; the normal way out is the break on the Complete phase.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        const std::optional<net::DuelState>& duel = client.take_snapshots();
        std::uint8_t action = 0;
        if (duel) {
            if (duel->phase == net::DuelPhase::Loading || duel->phase == net::DuelPhase::Waiting) action = kReady;
            const bool in_round = duel->round >= 1 && (duel->phase == net::DuelPhase::Freeze ||
                                                       duel->phase == net::DuelPhase::Fight);
            // Bit 0 of the mask belongs to seat 0, this client's seat. The flag is repeated on
            // each pass until the server's own state shows it, so a lost datagram does no harm.
            // Only then does the action change to closing: mask 0 sends 6, mask 1 sends 12.
            if (in_round && (duel->flagged_mask & 1) == 0) action = kFlagStuckSpawn;
            if (in_round && (duel->flagged_mask & 1) != 0) {
                flagged = true;
                action = kClose;
            }
            if (duel->phase == net::DuelPhase::Complete) {
                closed = true;
                break;
            }
        }
        client.send_moves(action);
        std::this_thread::sleep_for(8ms);
    }
    // Checked apart from closed, so that a timeout shows which of the two steps was not reached.
    ASSERT_TRUE(flagged) << server.out() << server.err();
    ASSERT_TRUE(closed);
    // A few more ticks, so that the history line is surely collected.
    for (int i = 0; i < 20; ++i) {
        client.take_snapshots();
        client.send_moves(0);
        std::this_thread::sleep_for(8ms);
    }

    server.send_signal(SIGTERM);
    // wait_exit gives -1 for a process ended by a signal, so 0 means that the server handled
    // SIGTERM and exited by itself. It also gathers the remaining output, which the searches below
    // rely on.
    ASSERT_EQ(server.wait_exit(), 0) << server.err();
    EXPECT_EQ(server.err().find(kSecret), std::string::npos);
    EXPECT_EQ(server.out().find(kSecret), std::string::npos);
    EXPECT_NE(server.out().find("Loaded collision for atrium in "), std::string::npos) << server.out();
    // Sessions existed, so the room-tick profile is printed at shutdown.
    EXPECT_NE(server.out().find("\nRoom tick profile: "), std::string::npos) << server.out();
    EXPECT_NE(server.out().find("\nDuel room object bytes: PvP "), std::string::npos) << server.out();

    const fs::path root = folder.path();
    const std::vector<std::string> history = lines_of(root / "duel-history.jsonl");
    // Only round 1 was begun, and closing the room abandoned it, so there is exactly one line.
    ASSERT_EQ(history.size(), 1u);
    const nlohmann::json round = nlohmann::json::parse(history[0]);
    EXPECT_EQ(round["map"], "atrium");
    EXPECT_EQ(round["room"], server::hex_id(room_id));
    EXPECT_EQ(round["round"], 1);
    EXPECT_EQ(round["reason"], "abandoned");
    EXPECT_EQ(round["winner"], 0);

    const std::vector<std::string> flags = lines_of(root / "duel-flags.jsonl");
    ASSERT_EQ(flags.size(), 1u);
    const nlohmann::json flag = nlohmann::json::parse(flags[0]);
    EXPECT_EQ(flag["reason"], "stuckSpawn");
    EXPECT_EQ(flag["seat"], 0);
    EXPECT_EQ(flag["round"], 1);
    std::vector<fs::path> outbox;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "duel-flag-outbox")) {
        outbox.push_back(entry.path());
    }
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].extension(), ".json");
    const std::vector<std::string> queued = lines_of(outbox[0]);
    ASSERT_EQ(queued.size(), 1u);
    // The outbox file and the flag list must hold the same record. Comparing parsed values ignores
    // differences in spacing and key order.
    EXPECT_EQ(nlohmann::json::parse(queued[0]), flag);

    std::vector<nlohmann::json> diagnostics;
    // The log is split into hourly files, so the whole folder is read and not one fixed name.
    for (const fs::directory_entry& entry : fs::directory_iterator(root / "movement-logs")) {
        for (const std::string& line : lines_of(entry.path())) diagnostics.push_back(nlohmann::json::parse(line));
    }
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_EQ(diagnostics.front()["event"], "connected");
    for (const nlohmann::json& record : diagnostics) EXPECT_EQ(record["room"], server::hex_id(room_id));
}

}  // namespace
}  // namespace qz::test
