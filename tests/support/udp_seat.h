#pragma once
// A player of a real server's room, seen from outside the server: a
// LoopbackClient (the same protocol client the server's own bots play
// through) on a UDP socket of its own on 127.0.0.1, scripted by a DuelBot of
// a fixed rank. It makes the handshake with a lobby ticket, sends one sealed
// move batch per local tick, takes the room's snapshots and records what it
// saw: when each snapshot arrived against the server's 128 Hz schedule, the
// longest silence, and every round result the duel state showed.
//
// The seat keeps its own clock in local ticks (its driver's, see
// seat_fleet.h): the client leads the room's ticks by itself, so the two
// clocks need not agree. Free of GoogleTest; set-up failures throw.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "net/bot/bot_profile.h"
#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/byte_string.h"
#include "net/duel_records.h"
#include "net/rooms/room_ticket.h"
#include "net/udp_endpoint.h"
#include "sim/collision/projectile_bvh.h"

namespace qz::test {

// The server's tick, in nanoseconds: 1/128 s.
inline constexpr std::int64_t kServerTickNs = 7'812'500;

// The monotonic clock in nanoseconds (the clock the server's tick loop uses).
std::int64_t monotonic_ns();

// A non-blocking UDP socket bound to 127.0.0.1 at an ephemeral port. Unlike
// net::UdpSocket it asks the kernel to stamp each datagram with the time it
// arrived, so that a reader draining it once a tick still times each one
// exactly. Throws std::runtime_error when it cannot be made.
class ClientSocket {
public:
    ClientSocket();
    ~ClientSocket();
    ClientSocket(ClientSocket&& other) noexcept;
    ClientSocket& operator=(ClientSocket&&) = delete;
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    net::UdpEndpoint endpoint() const { return endpoint_; }
    // True when the whole datagram went out.
    bool send(net::UdpEndpoint to, net::ByteView bytes) const;
    // One waiting datagram into the buffer (cut to its size): its length, or
    // nothing when none waits.
    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer, net::UdpEndpoint& from) const;
    // The same, also writing the monotonic time the datagram reached the
    // socket to `arrival_ns` (left alone when the kernel gave no stamp).
    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer, net::UdpEndpoint& from,
                                       std::int64_t& arrival_ns) const;

private:
    int fd_ = -1;
    net::UdpEndpoint endpoint_;
};

// Datagrams that legitimate players sent, kept for replays (hostile
// traffic): a bounded pool that any thread may add to and draw from.
class CaptureLog {
public:
    struct Captured {
        net::UdpEndpoint from;
        net::Bytes bytes;
    };

    explicit CaptureLog(std::size_t capacity = 2'048) : capacity_(capacity) {}
    void add(net::UdpEndpoint from, net::ByteView bytes);
    // A copy of a random entry; nothing while the pool is empty.
    std::optional<Captured> draw(std::mt19937_64& random) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t next_ = 0;  // the slot the next add overwrites once full
    std::vector<Captured> entries_;
};

// The map collision the scripts see through, by map name; null: the script
// sees through walls. Called on the seats' threads, so it must be safe for
// concurrent calls (a lookup in a table made before the seats start).
using CollisionLookup = std::function<const sim::ProjectileBvh*(std::string_view map)>;

// What a seat saw.
struct SeatRecord {
    std::uint64_t sent = 0;             // datagrams sent
    std::uint64_t send_failures = 0;
    std::uint64_t received = 0;         // datagrams from the server
    std::uint64_t snapshots = 0;        // snapshots the client accepted
    std::uint64_t latest_tick = 0;      // the room tick of the newest snapshot
    std::int64_t first_snapshot_ns = 0; // monotonic arrival of the first and last
    std::int64_t last_snapshot_ns = 0;
    std::int64_t max_gap_ns = 0;        // longest time between two accepted snapshots
    // Arrival of each accepted snapshot minus its tick's place on the
    // server's schedule (tick x 7,812,500 ns): constant for snapshots that
    // arrive on time, larger by however late one came.
    std::vector<std::int64_t> arrival_offsets_ns;
    bool keep_offsets = true;
    std::vector<net::DuelResult> results;  // rounds in the order their results showed
    std::optional<net::DuelState> duel;    // the newest duel state
    bool complete = false;                 // the duel reached its complete phase
    std::uint64_t handshake_retries = 0;   // fresh clients after a handshake that gave up
};

class UdpSeat {
public:
    // A seat for `ticket` at the server's game endpoint, scripted by a bot
    // of `script` seeded with `seed`.
    UdpSeat(net::UdpEndpoint server, const net::RoomTicket& ticket, const net::BotProfile& script,
            std::uint32_t seed);
    UdpSeat(const UdpSeat&) = delete;
    UdpSeat& operator=(const UdpSeat&) = delete;

    const ClientSocket& socket() const { return socket_; }
    const net::LoopbackClient& client() const { return *client_; }
    const SeatRecord& record() const { return record_; }
    SeatRecord& record() { return record_; }
    bool connected() const { return client_->state() == net::LoopbackState::Connected; }
    bool closed() const { return client_->state() == net::LoopbackState::Closed; }

    // Every fourth datagram the seat sends (and its hello and join) goes to
    // the log as well; null stops it.
    void capture_into(CaptureLog* log) { capture_ = log; }

    // A player whose client gave up before it was ever welcomed (its
    // handshake lost for 5 s, as on a server whose socket overflows) tries
    // again with a fresh client and a ticket from `mint`, as a real one
    // would. A session that was welcomed is never replaced: its loss counts.
    // `mint` is called on the seat's thread.
    void retry_handshakes(std::function<net::RoomTicket()> mint) { mint_ = std::move(mint); }

    // Takes every datagram that waits on the socket; `now` is the local tick.
    // Each counts as arrived when the kernel stamped it, or at `found_ns`
    // (the monotonic time they were found) when it has no stamp.
    void take_datagrams(std::uint64_t now, std::int64_t found_ns);

    // The local tick `now`: the script's frame through the client, sent.
    void act(std::uint64_t now, const CollisionLookup& collision);

    // Sends a leave (kind 7) for the session; false before the welcome.
    bool leave();

private:
    void note_snapshot(std::int64_t arrival_ns);
    void send(net::ByteView datagram);

    net::UdpEndpoint server_;
    ClientSocket socket_;
    std::unique_ptr<net::LoopbackClient> client_;
    net::DuelBot script_;
    SeatRecord record_;
    CaptureLog* capture_ = nullptr;
    std::function<net::RoomTicket()> mint_;
    std::uint32_t last_result_round_ = 0;
    std::uint64_t leave_sequence_ = 0;
};

// Percentiles of a set of times, in nanoseconds.
struct LatenessFigures {
    std::size_t samples = 0;
    std::int64_t p50_ns = 0;
    std::int64_t p99_ns = 0;
    std::int64_t max_ns = 0;
};

// How late each seat's snapshots arrived behind its earliest one: every
// arrival offset less the seat's smallest, over all seats.
LatenessFigures snapshot_lateness(std::span<const SeatRecord* const> records);

}  // namespace qz::test
