/*
 * Holds both ends of the status exchange. The serving side recognises the query and renders a JSON
 * reply that drops trailing scene entries to stay within the size limit; the asking side sends the
 * same query bytes, polls for the answer and filters it for the terminal. Both take the query from
 * status_query_datagram, so they agree on it byte for byte. Scene entries are measured with
 * record_text, which also renders the final text, so the measured and sent lengths match.
 */
#include "server/status_query.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "net/udp_socket.h"
#include "server/command_line.h"
#include "server/duel_record_files.h"

namespace qz::server {
namespace {

constexpr bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
// The length is tested too because is_lower_hex accepts an empty text.
static_assert(kBuildCommit.size() == 40 && is_lower_hex(kBuildCommit));
static_assert(kStatusQueryMagic.size() == 16);

constexpr std::chrono::seconds kQueryTimeout{3};

}  // namespace

std::array<std::uint8_t, kStatusQuerySize> status_query_datagram() {
    std::array<std::uint8_t, kStatusQuerySize> query{};
    std::copy(kStatusQueryMagic.begin(), kStatusQueryMagic.end(), query.begin());
    return query;
}

bool is_status_query(std::span<const std::uint8_t> datagram) {
    static const std::array<std::uint8_t, kStatusQuerySize> kQuery = status_query_datagram();
    // The size test must come first: std::equal walks the whole datagram and would run past kQuery
    // on a longer one.
    return datagram.size() == kQuery.size() && std::equal(datagram.begin(), datagram.end(), kQuery.begin());
}

nlohmann::json build_status_reply(const ServerSettings& settings, std::string_view version,
                                  std::string_view commit, std::uint64_t tick, std::int64_t uptime_seconds,
                                  std::uint64_t rooms, std::span<const StatusScene> rejected) {
    nlohmann::json reply{
        {"adminProtocolVersion", "QZ3"},
        {"commit", std::string(commit)},
        {"gameUdpVersion", "QZ20"},
        {"maxRooms", settings.maxRooms},
        {"movementRuleset", "tirandel"},
        {"name", settings.name},
        {"rooms", rooms},
        {"tick", tick},
        {"tickRate", 128},
        {"uptimeSeconds", uptime_seconds},
        {"version", std::string(version)},
    };
    if (rejected.empty()) {
        return reply;
    }

    // The compact text grows by exactly ,"rejectedScenes":[...] when the key
    // is added (keys are sorted, so it lands between "name" and "rooms"), and
    // the array by each entry's own text plus a comma: the length of the whole
    // text is known without rendering it once per entry.
    constexpr std::size_t kKeyCost = std::string_view(",\"rejectedScenes\":[]").size();
    // The key and its empty array cost 20 bytes, so a 300-byte base leaves 1,024 - 320 = 704 bytes
    // for entries.
    std::size_t length = record_text(reply).size() + kKeyCost;
    nlohmann::json scenes = nlohmann::json::array();
    for (const StatusScene& scene : rejected) {
        nlohmann::json entry{{"id", std::string(scene.id)},
                             {"map", std::string(scene.map)},
                             {"reason", std::string(scene.reason)}};
        // Every entry after the first also pays one byte for the comma before it.
        const std::size_t cost = record_text(entry).size() + (scenes.empty() ? 0 : 1);
        // Exactly 1,024 bytes still fits. The first entry that does not fit ends the list, even if
        // a later one is shorter, so what is reported is an unbroken leading run.
        if (length + cost > kStatusReplyLimit) {
            break;
        }
        length += cost;
        scenes.push_back(std::move(entry));
    }
    if (!scenes.empty()) {
        reply["rejectedScenes"] = std::move(scenes);
    }
    return reply;
}

std::string status_text(const ServerSettings& settings, const StatusFigures& figures) {
    return record_text(build_status_reply(settings, kServerVersion, kBuildCommit, figures.tick,
                                          figures.uptimeSeconds, figures.rooms, figures.rejectedScenes));
}

std::int64_t uptime_seconds(std::chrono::steady_clock::time_point loop_start,
                            std::chrono::steady_clock::time_point now) {
    if (now <= loop_start) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - loop_start).count();
}

// Decodes one UTF-8 sequence per turn and copies its original bytes only when it is valid and no
// control character.
std::string printable_status_reply(std::span<const std::uint8_t> reply) {
    std::string text;
    text.reserve(reply.size());
    std::size_t i = 0;
    while (i < reply.size()) {
        const std::uint8_t lead = reply[i];
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1fu;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0fu;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07u;
        }
        // A length of 0 marks a byte that cannot lead a sequence; the bound keeps a sequence cut
        // off at the end from being read past the reply.
        bool valid = length != 0 && i + length <= reply.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const std::uint8_t next = reply[i + k];
            valid = (next & 0xc0u) == 0x80u;
            code = (code << 6) | (next & 0x3fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (valid && ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
                      (length == 4 && (code < 0x10000 || code > 0x10ffff)))) {
            valid = false;
        }
        if (!valid) {
            // Advancing by one byte, not by the expected length, keeps good text after a broken
            // lead: in e2 41 only e2 is lost and "A" survives.
            ++i;  // a stray byte: dropped, and the next byte is read afresh
            continue;
        }
        // Tested on the decoded code point, because U+0080 to U+009F arrive as two bytes, such as
        // c2 9b for U+009B.
        const bool control = code < 0x20 || (code >= 0x7f && code <= 0x9f);
        if (!control) {
            text.append(reinterpret_cast<const char*>(reply.data() + i), length);
        }
        i += length;
    }
    return text;
}

int query_status(std::string_view target, std::ostream& out, std::ostream& err) {
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw std::runtime_error("Expected --query <host:port> with an IPv4 host");
    }
    const std::uint16_t port = parse_udp_port(target.substr(colon + 1), /*allow_zero=*/false);
    const net::UdpEndpoint server = net::resolve_ipv4(std::string(target.substr(0, colon)), port);

    net::UdpSocket socket = net::UdpSocket::open();
    const auto start = std::chrono::steady_clock::now();
    const std::array<std::uint8_t, kStatusQuerySize> query = status_query_datagram();
    if (!socket.send(server, std::span<const std::uint8_t>(query))) {
        throw std::runtime_error("Could not send UDP status query");
    }

    std::array<std::uint8_t, kStatusReplyLimit> buffer{};
    for (;;) {
        // Checked on every turn, before receiving, so a stream of datagrams from other senders
        // cannot prolong the wait.
        if (std::chrono::steady_clock::now() >= start + kQueryTimeout) {
            err << "Quorel status query timed out after 3 seconds\n" << std::flush;
            return 1;
        }
        net::UdpEndpoint sender{};
        const net::UdpReceived got = socket.receive(buffer, sender);
        if (got.received && got.data != nullptr && sender == server) {
            out << printable_status_reply(std::span<const std::uint8_t>(got.data, got.length)) << '\n'
                << std::flush;
            return 0;
        }
        // Pauses only when nothing was received, so strangers' datagrams are worked through
        // without delay.
        if (!got.received) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

int query_status(std::string_view target) { return query_status(target, std::cout, std::cerr); }

}  // namespace qz::server
