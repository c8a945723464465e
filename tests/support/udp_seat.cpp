/*
 * Plays one client against a server over loopback UDP and measures what comes back.
 * take_datagrams() drains the socket into the protocol client and records a snapshot whenever the
 * client accepts one; act() then lets the script choose a frame from the client's state and sends
 * it. leave() ends the session and silences act() for good. Times are kept on the monotonic clock,
 * so kernel stamps are converted as they are read. CaptureLog has a lock because threads share it;
 * a seat has none, so its calls must not overlap. snapshot_lateness() turns the recorded offsets
 * of many seats into percentiles.
 */
#include "tests/support/udp_seat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "net/datagram_seal.h"
#include "net/wire/message_kind.h"

namespace qz::test {
namespace {

// Larger than any datagram the server sends (its limit is 1,024 bytes), so
// that an oversize one would show as such rather than cut.
constexpr std::size_t kReceiveBuffer = 2'048;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " failed: " + std::to_string(errno));
}

// An endpoint holds its address in network byte order but its port in host order, so just the port
// is converted here. The constructor and receive() build endpoints by the same rule.
sockaddr_in address_of(net::UdpEndpoint endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.address;
    address.sin_port = htons(endpoint.port);
    return address;
}

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The kernel stamps arrivals on the real-time clock; the seats time
// everything on the monotonic one. The two differ by an offset that is
// steady over a run (a clock step in between would shift that one stamp).
std::int64_t monotonic_from_realtime(const timespec& stamp) {
    // The stamp keeps its distance from now: one taken 1,000 ns before the real-time reading comes
    // out 1,000 ns before the monotonic one. Time that passes between the two readings makes the
    // result later by that much.
    timespec real{};
    timespec mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return nanoseconds(stamp) - (nanoseconds(real) - nanoseconds(mono));
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// --- ClientSocket ---

ClientSocket::ClientSocket() {
    // Non-blocking, so that a drain ends when the socket is empty instead of waiting for the next
    // datagram. A constructor that throws gets no destructor call, so the failure paths below
    // close the descriptor themselves.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("client socket");
    sockaddr_in address = address_of({htonl(INADDR_LOOPBACK), 0});
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fail("client bind");
    }
    // The bind asked for port 0, which lets the kernel pick a free one; this reads back which it
    // chose.
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd_);
        fail("client socket name");
    }
    endpoint_ = {address.sin_addr.s_addr, ntohs(address.sin_port)};
    // Arrival stamps let a reader that drains the socket once a tick still
    // time each datagram exactly; without them it falls back to the drain.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

ClientSocket::~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// The source gives up the descriptor, so its destructor doesn't close the socket that now belongs
// to this object.
ClientSocket::ClientSocket(ClientSocket&& other) noexcept : fd_(other.fd_), endpoint_(other.endpoint_) {
    other.fd_ = -1;
}

// A full send buffer also gives false, as the socket doesn't block. The datagram isn't kept for
// another try.
bool ClientSocket::send(net::UdpEndpoint to, net::ByteView bytes) const {
    const sockaddr_in address = address_of(to);
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                                  sizeof address);
    return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
}

std::optional<std::size_t> ClientSocket::receive(std::span<std::uint8_t> buffer, net::UdpEndpoint& from) const {
    std::int64_t unused = 0;
    return receive(buffer, from, unused);
}

std::optional<std::size_t> ClientSocket::receive(std::span<std::uint8_t> buffer, net::UdpEndpoint& from,
                                                 std::int64_t& arrival_ns) const {
    for (;;) {
        // Set up afresh on each try, because recvmsg overwrites the name and control lengths with
        // what it filled in.
        sockaddr_in address{};
        iovec data{buffer.data(), buffer.size()};
        // Room for one timestamp message, aligned so that the CMSG macros can read its header in
        // place.
        alignas(cmsghdr) std::array<std::byte, CMSG_SPACE(sizeof(timespec))> control{};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = sizeof address;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t got = ::recvmsg(fd_, &message, 0);
        if (got >= 0) {
            from = {address.sin_addr.s_addr, ntohs(address.sin_port)};
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec stamp{};
                // Copied out, since the payload of a control message need not be aligned for a
                // timespec.
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                arrival_ns = monotonic_from_realtime(stamp);
            }
            // An empty datagram gives 0, which callers must tell apart from the empty optional
            // that ends a drain.
            return static_cast<std::size_t>(got);
        }
        // A signal cut the call short; giving up here would end the caller's drain with datagrams
        // still waiting.
        if (errno == EINTR) continue;
        // Would-block, or an ICMP answer to an earlier send: nothing waits.
        return std::nullopt;
    }
}

// --- CaptureLog ---

void CaptureLog::add(net::UdpEndpoint from, net::ByteView bytes) {
    const std::lock_guard lock(mutex_);
    Captured entry{from, net::Bytes(bytes.begin(), bytes.end())};
    if (entries_.size() < capacity_) {
        entries_.push_back(std::move(entry));
        return;
    }
    // next_ stays 0 while the pool fills, so the oldest entry goes first: with a capacity of 3,
    // the fourth datagram takes slot 0 and the fifth slot 1.
    entries_[next_] = std::move(entry);
    next_ = (next_ + 1) % capacity_;
}

std::optional<CaptureLog::Captured> CaptureLog::draw(std::mt19937_64& random) const {
    const std::lock_guard lock(mutex_);
    // Also keeps the modulo below from dividing by zero. The entry is copied under the lock, so a
    // later add() can overwrite its slot without touching the caller's copy.
    if (entries_.empty()) return std::nullopt;
    return entries_[random() % entries_.size()];
}

std::size_t CaptureLog::size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

// --- UdpSeat ---

UdpSeat::UdpSeat(net::UdpEndpoint server, const net::RoomTicket& ticket, const net::BotProfile& script,
                 std::uint32_t seed)
    : server_(server), client_(net::make_loopback_client(ticket)), script_(script, seed) {}

void UdpSeat::send(net::ByteView datagram) {
    if (socket_.send(server_, datagram)) {
        ++record_.sent;
    } else {
        ++record_.send_failures;
    }
    // The handshake always, then every fourth batch: enough variety for
    // replays without copying every datagram.
    if (capture_ != nullptr && (!connected() || record_.sent % 4 == 0)) capture_->add(socket_.endpoint(), datagram);
}

void UdpSeat::take_datagrams(std::uint64_t now, std::int64_t found_ns) {
    std::array<std::uint8_t, kReceiveBuffer> buffer{};
    net::UdpEndpoint from;
    for (;;) {
        // Set again for each datagram: receive() leaves it alone when there is no stamp, and the
        // previous datagram's time would otherwise carry over.
        std::int64_t arrival_ns = found_ns;
        const std::optional<std::size_t> length = socket_.receive(buffer, from, arrival_ns);
        if (!length) break;
        // Datagrams from other senders are dropped before they reach the counters or the client.
        if (!(from == server_)) continue;
        ++record_.received;
        // Acceptance is read from the client's counter, compared before and after. A datagram that
        // leaves it unchanged still counts as received but adds no snapshot.
        const std::uint64_t accepted = client_->accepted_snapshots();
        client_->receive(net::ByteView(buffer.data(), *length), now);
        if (client_->accepted_snapshots() != accepted) note_snapshot(arrival_ns);
    }
}

void UdpSeat::note_snapshot(std::int64_t arrival_ns) {
    const net::ServerSnapshot& snapshot = client_->latest_snapshot();
    // Must run before last_snapshot_ns is overwritten below. The first snapshot has no predecessor
    // and so makes no gap.
    if (record_.snapshots != 0) record_.max_gap_ns = std::max(record_.max_gap_ns, arrival_ns - record_.last_snapshot_ns);
    if (record_.snapshots == 0) record_.first_snapshot_ns = arrival_ns;
    record_.last_snapshot_ns = arrival_ns;
    ++record_.snapshots;
    record_.latest_tick = snapshot.tick;
    if (record_.keep_offsets) {
        // Tick 128 is due 1,000,000,000 ns after tick 0, so that much is subtracted. The result
        // holds an arbitrary clock difference and means something only against other offsets of
        // this seat.
        record_.arrival_offsets_ns.push_back(arrival_ns - static_cast<std::int64_t>(snapshot.tick) * kServerTickNs);
    }
    // A snapshot without duel state leaves the last known duel in the record.
    if (!snapshot.duel) return;
    const net::DuelState& duel = *snapshot.duel;
    // A round's result shows from the round's end until the next round ends.
    if (duel.last_result.round > last_result_round_) {
        // Snapshots repeat the same result, so a round is recorded only when its number exceeds
        // the last one seen. Starting from 0 means that round number 0 is not recorded.
        last_result_round_ = duel.last_result.round;
        record_.results.push_back(duel.last_result);
    }
    if (duel.phase == net::DuelPhase::Complete) record_.complete = true;
    record_.duel = duel;
}

void UdpSeat::act(std::uint64_t now, const CollisionLookup& collision) {
    if (leave_sequence_ != 0) return;
    // The new client replaces the old one before the rest of this tick runs, so its first datagram
    // can go out at once. References from client() to the old client end here.
    if (closed() && record_.snapshots == 0 && client_->session_id() == 0 && mint_) {
        client_ = net::make_loopback_client(mint_());
        ++record_.handshake_retries;
    }
    if (const net::DuelState* duel = client_->duel_state(); duel && duel->phase == net::DuelPhase::Loading) {
        // Confirms the map at once, as a client that has it loaded does.
        client_->set_map_change_ack(duel->map_changes, 1);
    }
    const net::DuelState* duel = client_->duel_state();
    // Stays null until a duel state names the map, or when no lookup was given.
    const sim::ProjectileBvh* walls = duel != nullptr && collision ? collision(duel->map) : nullptr;
    net::InputFrame frame = script_.think(*client_, now, walls);
    const net::Bytes datagram = client_->next_datagram(now, frame);
    if (!datagram.empty()) send(datagram);
}

bool UdpSeat::leave() {
    if (!connected() || leave_sequence_ != 0) return false;
    // Being non-zero, this also marks the seat as having left: act() returns early and a second
    // leave() gives false. The client isn't told of the number, so it must send nothing more, or
    // it could use the same one. A failed send shows in the record, not in the return value.
    leave_sequence_ = client_->packet_sequence() + 1;
    const net::Bytes datagram =
        net::seal_datagram(net::MessageKind::Leave,
                           net::PacketStamp{client_->session_id(), leave_sequence_, client_->latest_snapshot_sequence()},
                           {}, client_->session_key());
    send(datagram);
    return true;
}

LatenessFigures snapshot_lateness(std::span<const SeatRecord* const> records) {
    std::vector<std::int64_t> late;
    for (const SeatRecord* record : records) {
        // A seat without offsets has no smallest one to dereference.
        if (record->arrival_offsets_ns.empty()) continue;
        const std::int64_t best =
            *std::min_element(record->arrival_offsets_ns.begin(), record->arrival_offsets_ns.end());
        // Each seat is measured against its own best, which cancels its constant clock difference:
        // offsets 5,000, 5,200 and 9,000 give 0, 200 and 4,000.
        for (const std::int64_t offset : record->arrival_offsets_ns) late.push_back(offset - best);
    }
    LatenessFigures figures;
    figures.samples = late.size();
    if (late.empty()) return figures;
    std::sort(late.begin(), late.end());
    // Takes the sample at q times the count, rounded down, without interpolating: of 150 sorted
    // samples, p50 is index 75 and p99 index 148. The clamp keeps the index inside the list for a
    // q of 1.
    const auto at = [&](double q) {
        const std::size_t index = std::min(late.size() - 1, static_cast<std::size_t>(q * static_cast<double>(late.size())));
        return late[index];
    };
    figures.p50_ns = at(0.50);
    figures.p99_ns = at(0.99);
    figures.max_ns = late.back();
    return figures;
}

}  // namespace qz::test
