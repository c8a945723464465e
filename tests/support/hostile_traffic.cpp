/*
 * Sends a paced mix of malformed, forged and repeated datagrams to a test server's game and admin
 * ports, and counts what went out and what came back. The constructor opens the sockets and finds
 * out whether source endpoints can be forged here; run() then picks the usable kinds and
 * alternates bursts of send_one with take_answers. The two meet in the per-kind socket slots:
 * send_one leaves a nonce there, take_answers adds the matching cookie, and a later send_one uses
 * both. The random choices come from one seeded generator, so an added or moved draw changes the
 * traffic that follows for a given seed. Nothing here locks, so one thread at a time must drive an
 * object.
 */
#include "tests/support/hostile_traffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "net/byte_reader.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/player_profile.h"
#include "net/rooms/room_ticket.h"
#include "net/udp_socket.h"
#include "net/wire/message_kind.h"
#include "server/hex_id.h"
#include "server/status_query.h"
#include "tests/support/lobby_messages.h"

namespace qz::test {
namespace {

// A kind's sends rotate over this many sockets, which lets a two-step kind have several hellos
// waiting for their cookies at once.
constexpr std::size_t kSocketsPerKind = 8;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
// The order matters: AdminBadTag skips the first entry, while LobbyKindAtGame draws from the whole
// table.
constexpr std::array<std::uint8_t, 9> kLobbyRequestKinds = {8, 10, 12, 14, 16, 17, 18, 20, 22};
constexpr std::array<std::uint8_t, 7> kSessionKinds = {5, 7, 25, 27, 28, 30, 33};
constexpr std::array<std::size_t, 6> kOversizes = {1'025, 1'100, 1'500, 4'096, 16'384, net::kMaxUdpPayload};

constexpr std::size_t index_of(HostileKind kind) { return static_cast<std::size_t>(kind); }

// Tells which kinds may end in send_forged, because an ordinary socket cannot send from another
// socket's endpoint or from port 0. run() leaves these out when forging does not work. A new kind
// that forges its source has to be listed here, or its turns would be counted as sent and failed
// instead of skipped.
bool needs_raw(HostileKind kind) {
    return kind == HostileKind::BadTagSpoofed || kind == HostileKind::ReplaySpoofed ||
           kind == HostileKind::PortZero || kind == HostileKind::AdminPortZero;
}

// Appends the value with its lowest byte first: 0x0102 becomes 02 01 and six zero bytes. read_u64
// is the inverse.
void put_u64(net::Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads eight bytes without a bounds check, so the caller must have checked the length.
std::uint64_t read_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

// The switch has no default, so compilers that warn about unhandled enumerators point out a new
// kind without a name. The last return serves values cast from outside the enumeration. The views
// refer to string literals and stay valid for the whole program.
std::string_view hostile_kind_name(HostileKind kind) {
    switch (kind) {
        case HostileKind::RandomBytes: return "random bytes";
        case HostileKind::Oversized: return "oversized";
        case HostileKind::BadTag: return "bad tag";
        case HostileKind::BadTagSpoofed: return "bad tag from the session's endpoint";
        case HostileKind::Replay: return "replay";
        case HostileKind::ReplaySpoofed: return "replay from the sender's endpoint";
        case HostileKind::ForgedJoin: return "forged join";
        case HostileKind::LobbyKindAtGame: return "lobby kind at the game port";
        case HostileKind::NearStatusQuery: return "near status query";
        case HostileKind::PortZero: return "from port 0";
        case HostileKind::AdminRandom: return "admin: random bytes";
        case HostileKind::AdminBadTag: return "admin: bad tag";
        case HostileKind::AdminForgedSecret: return "admin: forged secret";
        case HostileKind::AdminReplay: return "admin: replay";
        case HostileKind::AdminPortZero: return "admin: from port 0";
    }
    return "unknown";
}

// Includes sends that failed, since the senders raise `sent` for those too.
std::uint64_t HostileCounts::total_sent() const {
    std::uint64_t total = 0;
    for (const std::uint64_t n : sent) total += n;
    return total;
}

// One pool of sockets per kind; per socket, what a two-step kind (a hello,
// then the request that uses its cookie) is waiting for.
struct HostileTraffic::Pools {
    // The nonce and the cookie belong together: the cookie is the server's reply to the hello that
    // carried this nonce. hello_pending holds from the choice of the nonce until a matching reply
    // is read, so a lost reply leaves it set.
    struct Slot {
        ClientSocket socket;
        net::Bytes16 nonce{};
        bool hello_pending = false;
        std::optional<net::Bytes16> cookie;
    };
    // Indexed by kind, so a datagram read from a socket is credited to the kind that sends from
    // it. The forged kinds send through the raw socket instead, and replies to them go to the
    // forged endpoint, not to these sockets.
    std::array<std::vector<Slot>, kHostileKindCount> slots;
    // Counts turns without wrapping to the pool size; send_one takes the remainder.
    std::array<std::size_t, kHostileKindCount> next{};
    // Signed lobby requests made from `origin` with its own cookies, for
    // replays from elsewhere.
    std::optional<ClientSocket> origin;
    // Filled by run() before the paced loop and kept for later runs. It stays empty without a
    // lobby secret or when no cookie came back, and AdminReplay then skips its turns.
    std::vector<net::Bytes> signed_requests;
    net::Bytes wrong_secret;
};

// Failure to open the raw socket is not an error here: it is recorded in the counts, and the kinds
// that need it are left out.
HostileTraffic::HostileTraffic(Targets targets, const CaptureLog& captures, std::uint64_t seed)
    : targets_(std::move(targets)), captures_(captures), random_(seed), pools_(std::make_unique<Pools>()) {
    for (std::vector<Pools::Slot>& pool : pools_->slots) {
        for (std::size_t i = 0; i < kSocketsPerKind; ++i) pool.push_back(Pools::Slot{ClientSocket{}, {}, false, std::nullopt});
    }
    pools_->wrong_secret.assign(48, 0);
    // Takes one draw per letter from the shared generator, before any traffic is chosen.
    for (std::uint8_t& b : pools_->wrong_secret) b = static_cast<std::uint8_t>('a' + random_() % 26);
    // With IPPROTO_RAW the caller supplies the IP header itself, which is what makes a chosen
    // source endpoint possible. The kernel grants such sockets to privileged processes only, so an
    // ordinary test run may well get -1 here.
    raw_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    counts_.raw_socket = raw_ >= 0;
    if (counts_.raw_socket) probe_port_zero();
}

HostileTraffic::~HostileTraffic() {
    if (raw_ >= 0) ::close(raw_);
}

// Builds the IP and UDP headers by hand around the payload and sends the packet through the raw
// socket. True means that the kernel took the whole packet, not that it was delivered.
bool HostileTraffic::send_forged(net::UdpEndpoint from, net::UdpEndpoint to, net::ByteView bytes) {
    if (raw_ < 0 || bytes.size() > net::kMaxUdpPayload) return false;
    net::Bytes packet(kIpHeader + kUdpHeader + bytes.size(), 0);
    const std::size_t total = packet.size();
    // IPv4 header; the kernel fills in the length, id and checksum.
    packet[0] = 0x45;
    // Lengths and ports go high byte first. A 5-byte payload gives a total of 20 + 8 + 5 = 33,
    // written as 00 21.
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total);
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    // Addresses are already held in network order and are copied as they lie in memory; the ports
    // below are host-order numbers and have to be split by shifts.
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&from.address), 4, packet.begin() + 12);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&to.address), 4, packet.begin() + 16);
    // UDP header; checksum 0 means none over IPv4.
    const std::size_t udp_length = kUdpHeader + bytes.size();
    packet[20] = static_cast<std::uint8_t>(from.port >> 8);
    packet[21] = static_cast<std::uint8_t>(from.port);
    packet[22] = static_cast<std::uint8_t>(to.port >> 8);
    packet[23] = static_cast<std::uint8_t>(to.port);
    packet[24] = static_cast<std::uint8_t>(udp_length >> 8);
    packet[25] = static_cast<std::uint8_t>(udp_length);
    std::copy(bytes.begin(), bytes.end(), packet.begin() + kIpHeader + kUdpHeader);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The address is enough for routing; the destination port is the one written in the UDP header
    // above.
    address.sin_addr.s_addr = to.address;
    const ssize_t sent =
        ::sendto(raw_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent == static_cast<ssize_t>(packet.size());
}

// Finds out whether a datagram from port 0 gets through this machine's network stack, by sending
// one to a socket of its own. Without this check, a system that drops such packets would look like
// a server that withstood them. It polls up to 100 times, 1 ms apart, and the first datagram
// received settles the result.
void HostileTraffic::probe_port_zero() {
    const ClientSocket probe;
    const std::array<std::uint8_t, 5> bytes = {'p', 'r', 'o', 'b', 'e'};
    if (!send_forged({htonl(INADDR_LOOPBACK), 0}, probe.endpoint(), bytes)) return;
    std::array<std::uint8_t, 64> buffer{};
    for (int i = 0; i < 100; ++i) {
        net::UdpEndpoint from;
        if (const std::optional<std::size_t> got = probe.receive(buffer, from)) {
            counts_.port_zero_arrives = *got == bytes.size() && from.port == 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A failed send raises both send_failures and sent, so `sent` counts attempts. The forged kinds
// follow the same rule in send_one.
void HostileTraffic::send_from(HostileKind kind, std::size_t slot, net::ByteView bytes, net::UdpEndpoint to) {
    if (!pools_->slots[index_of(kind)][slot].socket.send(to, bytes)) ++counts_.send_failures;
    ++counts_.sent[index_of(kind)];
}

// Drains the pool sockets until they are empty. It has to run between bursts: besides counting, it
// is the step that turns a pending hello into a usable cookie.
void HostileTraffic::take_answers() {
    std::array<std::uint8_t, 2'048> buffer{};
    for (std::size_t k = 0; k < kHostileKindCount; ++k) {
        for (Pools::Slot& slot : pools_->slots[k]) {
            net::UdpEndpoint from;
            while (const std::optional<std::size_t> length = slot.socket.receive(buffer, from)) {
                const net::ByteView datagram(buffer.data(), *length);
                net::ByteReader reader(datagram);
                const std::optional<std::uint8_t> header = reader.read_header();
                // Cookies are counted apart from other answers, because they are the normal reply
                // to a well-formed hello. A datagram whose header cannot be read compares unequal
                // to both kinds and counts as an answer.
                const bool cookie_kind = header == net::kind_byte(net::MessageKind::Cookie) ||
                                         header == net::kind_byte(net::MessageKind::LobbyCookie);
                if (!cookie_kind) {
                    ++counts_.answers[k];
                    continue;
                }
                ++counts_.cookies[k];
                // The first step of a two-step kind.
                const std::optional<net::Bytes32> reply = reader.take_nonce_and_cookie();
                // The reply holds 16 bytes of nonce, then 16 of cookie. Comparing the nonce keeps
                // a cookie issued for another hello out of the slot, and clearing hello_pending
                // makes a second reply to a repeated hello harmless to the stored one.
                if (slot.hello_pending && reply && std::equal(slot.nonce.begin(), slot.nonce.end(), reply->begin())) {
                    net::Bytes16 cookie{};
                    std::copy(reply->begin() + 16, reply->end(), cookie.begin());
                    slot.cookie = cookie;
                    slot.hello_pending = false;
                }
            }
        }
    }
}

// Makes and sends one datagram of the kind. True means that a send was attempted, even if it
// failed or was just the hello of a two-step kind; false means that there was nothing to send,
// which is counted as skipped.
bool HostileTraffic::send_one(HostileKind kind) {
    const std::size_t k = index_of(kind);
    const std::size_t slot = pools_->next[k]++ % kSocketsPerKind;
    const auto random_bytes = [&](std::size_t length) {
        net::Bytes bytes(length);
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random_());
        return bytes;
    };
    const auto random16 = [&] {
        net::Bytes16 value{};
        for (std::uint8_t& b : value) b = static_cast<std::uint8_t>(random_());
        return value;
    };
    // A captured datagram of the kind, if the log has one within a few draws.
    const auto captured_of = [&](std::uint8_t wanted) -> std::optional<CaptureLog::Captured> {
        // The bound keeps a log full of other kinds from stalling the caller, so nullopt does not
        // prove that the wanted kind is absent. An empty draw ends the search at once.
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::optional<CaptureLog::Captured> captured = captures_.draw(random_);
            if (!captured) return std::nullopt;
            net::ByteReader reader(captured->bytes);
            if (reader.read_header() == wanted) return captured;
        }
        return std::nullopt;
    };
    const net::UdpEndpoint port_zero{htonl(INADDR_LOOPBACK), 0};

    switch (kind) {
        case HostileKind::RandomBytes:
            // Adding 1 makes the largest allowed size reachable; length 0, an empty datagram, is
            // possible too.
            send_from(kind, slot, random_bytes(random_() % (net::kWireMaxDatagram + 1)), targets_.game);
            return true;
        case HostileKind::Oversized:
            send_from(kind, slot, random_bytes(kOversizes[random_() % kOversizes.size()]), targets_.game);
            return true;
        case HostileKind::BadTag:
        case HostileKind::BadTagSpoofed: {
            const std::optional<CaptureLog::Captured> moves = captured_of(net::kind_byte(net::MessageKind::Moves));
            // 13 is the 5-byte header plus the 8-byte session id read below; a shorter capture
            // would make read_u64 run past its end.
            if (!moves || moves->bytes.size() < 13) {
                ++counts_.skipped[k];
                return false;
            }
            net::Bytes datagram = net::make_header(kSessionKinds[random_() % kSessionKinds.size()]);
            put_u64(datagram, read_u64(moves->bytes.data() + 5));  // a live session
            put_u64(datagram, random_());
            put_u64(datagram, random_() % 1'024);
            // 16 to 215 random bytes, so there is room for a tag even when the payload is empty.
            const net::Bytes tail = random_bytes(16 + random_() % 200);  // payload and tag
            datagram.insert(datagram.end(), tail.begin(), tail.end());
            if (kind == HostileKind::BadTag) {
                send_from(kind, slot, datagram, targets_.game);
            } else {
                if (!send_forged(moves->from, targets_.game, datagram)) ++counts_.send_failures;
                ++counts_.sent[k];
            }
            return true;
        }
        case HostileKind::Replay:
        case HostileKind::ReplaySpoofed: {
            // Takes one capture of whatever kind and sends its bytes unchanged. The two replay
            // kinds differ in the source endpoint: a pool socket for one, the original sender's
            // for the other.
            const std::optional<CaptureLog::Captured> captured = captures_.draw(random_);
            if (!captured) {
                ++counts_.skipped[k];
                return false;
            }
            if (kind == HostileKind::Replay) {
                send_from(kind, slot, captured->bytes, targets_.game);
            } else {
                if (!send_forged(captured->from, targets_.game, captured->bytes)) ++counts_.send_failures;
                ++counts_.sent[k];
            }
            return true;
        }
        // Three cases by slot state. With a cookie in hand, the join uses it with its nonce. With
        // none and no hello pending, half the turns send a hello instead. Otherwise the join
        // carries a random nonce and cookie. So joins are tried both with a cookie the server
        // issued and with one it did not.
        case HostileKind::ForgedJoin: {
            Pools::Slot& s = pools_->slots[k][slot];
            net::RoomTicket ticket{};
            // A real room's id when one was captured, so that only the token
            // (or the cookie) is wrong.
            if (const std::optional<CaptureLog::Captured> join = captured_of(net::kind_byte(net::MessageKind::Join));
                join && join->bytes.size() >= 5 + 32 + 16) {
                // The room id follows the 5-byte header and 32 bytes of nonce and cookie, at bytes
                // 37 to 52, hence the minimum of 53 checked above.
                std::copy_n(join->bytes.begin() + 5 + 32, 16, ticket.room_id.begin());
            } else {
                ticket.room_id = random16();
            }
            ticket.ticket_id = random16();
            // Half a minute ahead, so that an expired ticket is not the reason for a refusal.
            ticket.expiry = static_cast<std::uint64_t>(server::unix_seconds() + 30);
            ticket.room_token = random16();
            net::Bytes datagram = net::make_header(net::MessageKind::Join);
            const bool own_cookie = s.cookie.has_value();
            // Copied before the slot changes below: the hello branch overwrites s.nonce, and the
            // reset drops s.cookie.
            const net::Bytes16 nonce = own_cookie ? s.nonce : random16();
            const net::Bytes16 cookie = own_cookie ? *s.cookie : random16();
            if (!own_cookie && !s.hello_pending && random_() % 2 == 0) {
                // Ask for a real cookie first; the join follows once it came.
                s.nonce = random16();
                s.hello_pending = true;
                send_from(kind, slot, net::make_hello(net::MessageKind::Hello, s.nonce), targets_.game);
                return true;
            }
            // One join per cookie; the slot's next turn starts over without one.
            s.cookie.reset();
            datagram.insert(datagram.end(), nonce.begin(), nonce.end());
            datagram.insert(datagram.end(), cookie.begin(), cookie.end());
            net::append_room_ticket(datagram, ticket);
            net::append_profile(datagram, net::PlayerProfile{});
            send_from(kind, slot, datagram, targets_.game);
            return true;
        }
        case HostileKind::LobbyKindAtGame: {
            net::Bytes datagram = net::make_header(kLobbyRequestKinds[random_() % kLobbyRequestKinds.size()]);
            const net::Bytes tail = random_bytes(32 + random_() % 64);
            datagram.insert(datagram.end(), tail.begin(), tail.end());
            send_from(kind, slot, datagram, targets_.game);
            return true;
        }
        case HostileKind::NearStatusQuery: {
            const auto query = server::status_query_datagram();
            net::Bytes datagram(query.begin(), query.end());
            // Puts a nonzero value into one byte after the magic, which itself stays intact. The
            // index stays within the datagram as long as the magic is no longer than 16 bytes.
            datagram[server::kStatusQueryMagic.size() + random_() % (datagram.size() - 16)] =
                static_cast<std::uint8_t>(1 + random_() % 255);
            send_from(kind, slot, datagram, targets_.game);
            return true;
        }
        case HostileKind::PortZero:
        case HostileKind::AdminPortZero: {
            const net::UdpEndpoint to = kind == HostileKind::PortZero ? targets_.game : targets_.admin;
            const net::MessageKind hello = kind == HostileKind::PortZero ? net::MessageKind::Hello
                                                                         : net::MessageKind::LobbyHello;
            // Half are well-formed hellos, where the source port is what is odd, and half are 0 to
            // 199 random bytes.
            const net::Bytes datagram =
                random_() % 2 == 0 ? net::make_hello(hello, random16()) : random_bytes(random_() % 200);
            if (!send_forged(port_zero, to, datagram)) ++counts_.send_failures;
            ++counts_.sent[k];
            return true;
        }
        case HostileKind::AdminRandom: {
            // One turn in eight draws an oversized length; the others stay within the wire limit,
            // 0 included.
            const std::size_t length = random_() % 8 == 0 ? kOversizes[random_() % kOversizes.size()]
                                                          : random_() % (net::kWireMaxDatagram + 1);
            send_from(kind, slot, random_bytes(length), targets_.admin);
            return true;
        }
        case HostileKind::AdminBadTag: {
            // The 1 + skips the table's first entry, and the reduced modulus keeps the index in
            // range.
            net::Bytes datagram = net::make_header(kLobbyRequestKinds[1 + random_() % (kLobbyRequestKinds.size() - 1)]);
            const net::Bytes tail = random_bytes(32 + random_() % 48 + 16);  // id, cookie, body, tag
            datagram.insert(datagram.end(), tail.begin(), tail.end());
            send_from(kind, slot, datagram, targets_.admin);
            return true;
        }
        // Gets a cookie from the admin port first, then signs room status requests with the wrong
        // secret, so that the signature is what is wrong and not the cookie. Unlike ForgedJoin,
        // the slot keeps its cookie for later turns.
        case HostileKind::AdminForgedSecret: {
            Pools::Slot& s = pools_->slots[k][slot];
            if (!s.cookie) {
                if (!s.hello_pending) {
                    s.nonce = random16();
                    s.hello_pending = true;
                }
                // While no cookie has come, each turn repeats the hello under the same nonce. A
                // lost datagram thus costs a turn, and a late reply to an earlier hello still
                // matches.
                send_from(kind, slot, net::make_hello(net::MessageKind::LobbyHello, s.nonce), targets_.admin);
                return true;
            }
            const net::Bytes request = signed_lobby_request(pools_->wrong_secret, net::MessageKind::RoomStatus, s.nonce,
                                                            *s.cookie, room_id_body(random16()));
            send_from(kind, slot, request, targets_.admin);
            return true;
        }
        case HostileKind::AdminReplay: {
            if (pools_->signed_requests.empty()) {
                ++counts_.skipped[k];
                return false;
            }
            // Leaves from a pool socket, not from the origin socket that the request's cookie was
            // issued to.
            const net::Bytes& request = pools_->signed_requests[random_() % pools_->signed_requests.size()];
            send_from(kind, slot, request, targets_.admin);
            return true;
        }
    }
    return false;
}

// Sends `count` datagrams at about `rate` per second. `stop` may be null; it is read once per
// pass, so a burst already begun is finished first. The requests prepared on the origin socket are
// not part of the counts.
void HostileTraffic::run(std::uint64_t count, double rate, const std::atomic<bool>* stop) {
    using Clock = std::chrono::steady_clock;
    // A few requests signed with the real secret under the origin socket's
    // own cookies (answered there once); their replays come from elsewhere.
    if (pools_->signed_requests.empty() && !targets_.lobby_secret.empty()) {
        pools_->origin.emplace();
        std::array<std::uint8_t, 2'048> buffer{};
        // Four tries of up to 500 ms, so a silent admin port delays the start by about two
        // seconds. A missing cookie means fewer stored requests, not an error.
        for (int i = 0; i < 4; ++i) {
            net::Bytes16 nonce{};
            for (std::uint8_t& b : nonce) b = static_cast<std::uint8_t>(random_());
            pools_->origin->send(targets_.admin, net::make_hello(net::MessageKind::LobbyHello, nonce));
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
            while (Clock::now() < until) {
                net::UdpEndpoint from;
                const std::optional<std::size_t> length = pools_->origin->receive(buffer, from);
                if (!length) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                net::ByteReader reader(net::ByteView(buffer.data(), *length));
                // The same socket also receives the answer to the request sent in the previous
                // round, which has to be passed over here.
                if (reader.read_header() != net::kind_byte(net::MessageKind::LobbyCookie)) continue;
                const std::optional<net::Bytes32> reply = reader.take_nonce_and_cookie();
                if (!reply || !std::equal(nonce.begin(), nonce.end(), reply->begin())) continue;
                net::Bytes16 cookie{};
                std::copy(reply->begin() + 16, reply->end(), cookie.begin());
                net::Bytes request = signed_lobby_request(targets_.lobby_secret, net::MessageKind::ListRooms, nonce,
                                                          cookie, {});
                // Sent once from its rightful socket before it is stored, so that later sends of
                // the stored bytes are true repeats.
                pools_->origin->send(targets_.admin, request);
                pools_->signed_requests.push_back(std::move(request));
                break;
            }
        }
    }

    std::vector<HostileKind> kinds;
    for (std::size_t k = 0; k < kHostileKindCount; ++k) {
        const auto kind = static_cast<HostileKind>(k);
        // For the port 0 kinds an open raw socket is not enough; the probe must also have seen
        // such a datagram arrive.
        const bool raw_ok = kind == HostileKind::PortZero || kind == HostileKind::AdminPortZero
                                ? counts_.raw_socket && counts_.port_zero_arrives
                                : counts_.raw_socket;
        if (needs_raw(kind) && !raw_ok) {
            // A kind left out here is counted as skipped once per run, whereas send_one counts a
            // skip per turn.
            ++counts_.skipped[k];
            continue;
        }
        // The list cannot end up empty, because random bytes need no raw socket. Both the modulo
        // and the end of the sending loop below rely on that.
        kinds.push_back(kind);
    }

    const Clock::time_point start = Clock::now();
    std::uint64_t done = 0;
    std::uint64_t turn = 0;
    while (done < count && !(stop != nullptr && stop->load())) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Derived from the time since the start, so a late wake-up is made good by a larger burst.
        // At 10'000 per second, 2 ms in, 20 + 1 = 21 are due; the 1 lets the first datagram go out
        // at once.
        const std::uint64_t due = std::min(count, static_cast<std::uint64_t>(elapsed * rate) + 1);
        // A kind that has nothing to send yet (no captured datagram of its
        // own) gives its turn to the next, so that exactly `count` go out;
        // random bytes always can.
        while (done < due) done += send_one(kinds[turn++ % kinds.size()]) ? 1 : 0;
        take_answers();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Answers still in flight.
    for (int i = 0; i < 20; ++i) {
        // Twenty rounds of 5 ms give late replies about 100 ms to be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        take_answers();
    }
}

}  // namespace qz::test
