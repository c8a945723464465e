// The server's tick loop under load, on the committed sample content: duel
// rooms on "atrium" made through the lobby protocol, scripted clients over
// real UDP sockets on 127.0.0.1 and the real TickLoop (sleep to 150 us before
// each deadline, then spin) on this thread.
//
//   BM_TickLateness/N: N rooms (64, 128 and 256), each with a scripted client in seat 0 and a
//     bot in seat 1. The clients run on a thread of their own at 128 Hz
//     (moving and turning, readying through the loading phase); once every
//     client is welcomed and 2 s have passed, 1,280 ticks (10 s) are
//     measured. Counters: lateness of each tick's start against its deadline
//     (p50, p99, max, in us), the work of a tick (p50, p99, max, in us) and
//     the ticks that ended past the next deadline. The goal is a p99
//     lateness under 50 us on an idle core.
//   BM_DrainGameSocket: 256 sealed move batches waiting on the game socket
//     (128 rooms with two scripted clients each), taken in one pass; the
//     iteration time is the whole drain, "per_datagram" one datagram.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/bot/duel_bot.h"
#include "net/duel/map_signals.h"
#include "net/rooms/rooms.h"
#include "net/udp_receive_batch.h"
#include "net/udp_socket.h"
#include "server/hex_id.h"
#include "server/map_cache.h"
#include "server/movement_log.h"
#include "server/socket_pass.h"
#include "server/solo_bot.h"
#include "server/tick_clock.h"
#include "server/tick_loop.h"
#include "tests/support/lobby_messages.h"
#include "tests/support/session_client.h"

namespace {

using namespace qz;
namespace fs = std::filesystem;

const fs::path kSource = QZ_SOURCE_DIR;
const net::Bytes kSecret(32, 0x5A);
constexpr std::uint8_t kReady = 1;

net::UdpEndpoint loopback(std::uint16_t port) { return {htonl(INADDR_LOOPBACK), port}; }

// A folder for the movement log, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "quorel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One scripted player over its own socket: hello, join, then one move batch
// per call of send_next, readying while its room loads.
class BenchClient {
public:
    BenchClient(std::uint32_t n, std::uint16_t server_port, const net::Bytes16& room_id)
        : n_(n), server_(loopback(server_port)), room_id_(room_id), protocol_(nonce(n)) {
        socket_.bind_port(0, true);
    }

    bool welcomed() const { return protocol_.welcomed(); }

    // Everything that waits on the socket.
    void pump() {
        for (;;) {
            net::UdpEndpoint from;
            const net::UdpReceived got = socket_.receive(buffer_, from);
            if (!got.received) return;
            if (got.data == nullptr) continue;
            const net::ByteView datagram(got.data, got.length);
            if (!protocol_.has_cookie()) {
                protocol_.take_cookie(datagram);
            } else if (!protocol_.welcomed()) {
                protocol_.take_welcome(datagram);
            } else {
                protocol_.take_snapshot(datagram);
            }
        }
    }

    // The next datagram: until welcomed the hello or the join (again after
    // 64 calls without an answer), then the move batch for the client's view
    // of the tick.
    void send_next(std::uint64_t call) {
        if (!protocol_.welcomed()) {
            const bool cookie = protocol_.has_cookie();
            if (cookie != had_cookie_) next_try_ = 0;  // the cookie came: join at once
            had_cookie_ = cookie;
            if (call < next_try_) return;
            next_try_ = call + 64;
            if (!cookie) {
                socket_.send(server_, protocol_.hello());
            } else {
                net::Bytes16 ticket_id = nonce(n_);
                ticket_id[15] = 0xEE;
                const auto expiry = static_cast<std::uint64_t>(server::unix_seconds() + 30);
                socket_.send(server_, protocol_.join(test::mint_ticket(kSecret, room_id_, ticket_id, expiry), {}));
            }
            return;
        }
        const std::optional<net::ServerSnapshot>& latest = protocol_.latest();
        const std::uint64_t tick = latest ? latest->tick + 2 : protocol_.join_tick() + 2;
        const double t = static_cast<double>(tick) / 40.0 + n_;
        net::MoveBatch batch = test::one_frame(tick, static_cast<std::int8_t>(std::lround(100 * std::sin(t))),
                                               static_cast<std::int8_t>(std::lround(100 * std::cos(t))),
                                               static_cast<std::uint16_t>(tick * 53 + n_ * 977));
        if (latest && latest->duel && latest->duel->phase == net::DuelPhase::Loading) batch.action = kReady;
        socket_.send(server_, protocol_.moves(batch));
    }

private:
    static net::Bytes16 nonce(std::uint32_t n) {
        net::Bytes16 value{};
        for (int i = 0; i < 4; ++i) value[i] = static_cast<std::uint8_t>(n >> (8 * i));
        value[15] = 0xC1;
        return value;
    }

    std::uint32_t n_;
    net::UdpEndpoint server_;
    net::Bytes16 room_id_;
    test::SessionClient protocol_;
    net::UdpSocket socket_ = net::UdpSocket::open();
    std::array<std::uint8_t, 2048> buffer_{};
    std::uint64_t next_try_ = 0;
    bool had_cookie_ = false;
};

// What serve builds, on the sample content, with no console, no admin
// socket and no record files but the movement log.
class BenchServer {
public:
    BenchServer()
        : maps_(kSource / "assets-local/server-maps", false, 6, false, "", kSource / "data/duels",
                kSource / "data/rulesets", quiet_seams()),
          log_(MovementLog::Options{scratch_.path() / "movement-logs", {}, &log_errors_}),
          rooms_(1'024, kSecret, [this](std::string_view map, std::string_view mode) { return maps_.create(map, mode); },
                 0,
                 [](std::string_view rank) {
                     return server::make_solo_bot(rank, kSource / "data/duels/bot-ranks.json", std::cerr);
                 },
                 {}, {}, {}) {
        settings_.maxRooms = 1'024;
        game_.bind_port(0, true);
        rooms_.set_diagnostics_sink([this](std::string json) { log_.push(std::move(json)); });
        loop_ = std::make_unique<server::TickLoop>(
            server::TickLoop::Parts{settings_, maps_, rooms_, game_, nullptr, false}, server::ConsoleInput(-1),
            out_);
    }

    std::uint16_t port() const { return game_.local_port(); }
    server::TickLoop& loop() { return *loop_; }
    net::Rooms& rooms() { return rooms_; }
    net::UdpSocket& game() { return game_; }
    const server::ServerSettings& settings() const { return settings_; }

    // A room made through the lobby protocol, as the backend makes it; the
    // first one waits for the map's load.
    net::Bytes16 create_room(const std::string& bot_rank) {
        test::LobbyCreate create;
        create.bot_rank = bot_rank;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (const std::optional<net::Bytes16> id = try_create(create)) return *id;
            maps_.wait_for_load();
        }
        throw std::runtime_error("no room made");
    }

private:
    using MapCache = server::MapCache;
    using MovementLog = server::MovementLog;

    static server::MapCacheSeams quiet_seams() {
        static std::ostringstream lines;
        server::MapCacheSeams seams;
        seams.out = &lines;
        seams.err = &std::cerr;
        return seams;
    }

    std::optional<net::Bytes16> try_create(const test::LobbyCreate& create) {
        net::Bytes16 request_id{};
        ++requests_;
        for (int i = 0; i < 8; ++i) request_id[i] = static_cast<std::uint8_t>(requests_ >> (8 * i));
        request_id[15] = 0x1B;
        net::Bytes reply;
        const net::SendFunction keep = [&reply](net::UdpEndpoint, net::ByteView bytes) {
            reply.assign(bytes.begin(), bytes.end());
        };
        const net::UdpEndpoint lobby{htonl(INADDR_LOOPBACK), 7'001};
        rooms_.handle_lobby(lobby, net::make_hello(net::MessageKind::LobbyHello, request_id), loop_->completed(), keep);
        net::ByteReader reader(reply);
        if (reader.read_header() != net::kind_byte(net::MessageKind::LobbyCookie)) return std::nullopt;
        const std::optional<net::Bytes32> cookie_reply = reader.take_nonce_and_cookie();
        if (!cookie_reply) return std::nullopt;
        net::Bytes16 cookie{};
        std::copy(cookie_reply->begin() + 16, cookie_reply->end(), cookie.begin());
        reply.clear();
        rooms_.handle_lobby(lobby,
                            test::signed_lobby_request(kSecret, net::MessageKind::CreateRoom, request_id, cookie,
                                                       test::create_room_body(create)),
                            loop_->completed(), keep);
        const std::optional<test::LobbyReply> created = test::open_lobby_reply(kSecret, reply);
        if (!created || created->kind != net::kind_byte(net::MessageKind::RoomCreated)) return std::nullopt;
        return created->id();
    }

    ScratchFolder scratch_;
    std::ostringstream out_;
    std::ostringstream log_errors_;
    server::ServerSettings settings_;
    MapCache maps_;
    MovementLog log_;
    net::Rooms rooms_;
    net::UdpSocket game_ = net::UdpSocket::open();
    std::unique_ptr<server::TickLoop> loop_;
    std::uint64_t requests_ = 0;
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Percentiles percentiles_us(std::vector<std::int64_t> ns) {
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
        const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ns.size()))) - 1;
        return static_cast<double>(ns[std::min(index, ns.size() - 1)]) / 1e3;
    };
    return {at(0.50), at(0.99), static_cast<double>(ns.back()) / 1e3};
}

void BM_TickLateness(benchmark::State& state) {
    const auto kRooms = static_cast<std::size_t>(state.range(0));
    constexpr std::uint64_t kMeasuredTicks = 1'280;
    for (auto _ : state) {
        BenchServer server;
        std::vector<std::unique_ptr<BenchClient>> clients;
        for (std::size_t r = 0; r < kRooms; ++r) {
            clients.push_back(std::make_unique<BenchClient>(static_cast<std::uint32_t>(r), server.port(),
                                                            server.create_room("veteran")));
        }
        std::atomic<bool> done{false};
        std::atomic<std::size_t> welcomed{0};
        std::thread players([&] {
            const std::int64_t start = server::monotonic_ns();
            for (std::uint64_t call = 0; !done.load(std::memory_order_relaxed); ++call) {
                server::wait_until(server::tick_deadline(start, call));
                std::size_t count = 0;
                for (auto& client : clients) {
                    client->pump();
                    client->send_next(call);
                    count += client->welcomed() ? 1 : 0;
                }
                welcomed.store(count, std::memory_order_relaxed);
            }
        });

        server::TickLoop& loop = server.loop();
        const std::int64_t give_up = server::monotonic_ns() + 30'000'000'000;
        while (welcomed.load(std::memory_order_relaxed) < kRooms && server::monotonic_ns() < give_up) loop.run_tick();
        for (int i = 0; i < 256; ++i) loop.run_tick();  // 2 s: the rooms load, freeze and fight

        std::vector<std::int64_t> lateness, work;
        lateness.reserve(kMeasuredTicks);
        work.reserve(kMeasuredTicks);
        std::uint64_t overruns = 0;
        for (std::uint64_t i = 0; i < kMeasuredTicks; ++i) {
            loop.run_tick();
            const server::TickLoop::TickTimes& times = loop.last_tick();
            lateness.push_back(times.start - times.deadline);
            work.push_back(times.end - times.start);
            if (times.end > times.deadline + server::kTickNs) ++overruns;
        }
        const std::uint64_t sessions = server.rooms().session_count();
        done = true;
        players.join();

        const Percentiles late = percentiles_us(lateness);
        const Percentiles busy = percentiles_us(work);
        state.counters["late_p50_us"] = late.p50;
        state.counters["late_p99_us"] = late.p99;
        state.counters["late_max_us"] = late.max;
        state.counters["work_p50_us"] = busy.p50;
        state.counters["work_p99_us"] = busy.p99;
        state.counters["work_max_us"] = busy.max;
        state.counters["overruns"] = static_cast<double>(overruns);
        state.counters["sessions"] = static_cast<double>(sessions);
        state.counters["welcomed"] = static_cast<double>(welcomed.load());
    }
}
BENCHMARK(BM_TickLateness)->Arg(64)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrainGameSocket(benchmark::State& state) {
    constexpr std::size_t kRooms = 128;
    BenchServer server;
    std::vector<std::unique_ptr<BenchClient>> clients;
    for (std::size_t r = 0; r < kRooms; ++r) {
        const net::Bytes16 room = server.create_room("");
        for (std::uint32_t seat = 0; seat < 2; ++seat) {
            clients.push_back(std::make_unique<BenchClient>(static_cast<std::uint32_t>(2 * r + seat), server.port(), room));
        }
    }
    server::TickLoop& loop = server.loop();
    // The handshakes and a second of play, in the loop's own rhythm.
    for (std::uint64_t call = 0; call < 128 * 4; ++call) {
        for (auto& client : clients) {
            client->pump();
            client->send_next(call);
        }
        loop.run_tick();
    }
    for (const auto& client : clients) {
        if (!client->welcomed()) state.SkipWithError("a client was not welcomed");
    }

    const net::SendFunction send = [&server](net::UdpEndpoint to, net::ByteView bytes) {
        server.game().send(to, bytes);
    };
    server::StatusReplyCache cache;
    const server::StatusBuildFunction build = [] { return std::string(); };
    std::uint64_t tick = loop.completed();
    std::uint64_t taken = 0;
    std::uint64_t call = 1'000;
    // Held across ticks, as the tick loop holds its own.
    net::UdpReceiveBatch batch(server::kReceiveBatchSlots, server::kReceiveBufferSize);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& client : clients) {
            client->pump();
            client->send_next(++call);
        }
        // Loopback delivery completes within the send; a moment for the
        // receive queue all the same.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::uint32_t lobby_budget = server::kLobbyBudget;
        server::GamePassContext pass{server.settings(), lobby_budget, server.rooms(), tick,
                                     static_cast<std::uint64_t>(server::unix_seconds()), send, cache, build};
        state.ResumeTiming();
        taken += server::drain_game_socket(server.game(), batch, server::kMinGameBudget, pass);
        state.PauseTiming();
        server.rooms().step(tick++, send);
        state.ResumeTiming();
    }
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kAvgIterations);
    state.counters["per_datagram"] = benchmark::Counter(static_cast<double>(taken),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DrainGameSocket)->Unit(benchmark::kMicrosecond);

}  // namespace
