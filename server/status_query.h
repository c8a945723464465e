#pragma once
// The status query protocol. Any UDP peer may send the fixed 1,024-byte query
// ("QUOREL_STATUS v1" and 1,008 zero bytes, no datagram header) to the game
// port and gets one compact JSON object back, at most 1,024 bytes; the
// console command "status" prints the same text. The client side is
// `quorel_server --query HOST:PORT`.
//
// The reply is built from plain values that the server loop gathers (the room
// count, the rejected scenes of the map cache, the tick and the uptime), at
// most once per tick through StatusReplyCache, so a flood of queries costs one
// build per tick.

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/server_settings.h"

namespace qz::server {

inline constexpr std::size_t kStatusQuerySize = 1024;
inline constexpr std::string_view kStatusQueryMagic = "QUOREL_STATUS v1";
inline constexpr std::size_t kStatusReplyLimit = 1024;
inline constexpr std::string_view kServerVersion = "0.1.4";
// The build's identifier in the reply's "commit": 40 lower-case hex digits.
inline constexpr std::string_view kBuildCommit = "51f0e2c4a7d9386b0c2e5a1f7d4b9e03c6a8f215";

// The query datagram: the magic, then zero bytes up to 1,024.
std::array<std::uint8_t, kStatusQuerySize> status_query_datagram();

// True only for exactly the 1,024 bytes of the query. Safe for any input.
bool is_status_query(std::span<const std::uint8_t> datagram);

// One scene that map loads skipped, as the reply lists it. Views: the texts
// must outlive the call they are passed to.
struct StatusScene {
    std::string_view id;
    std::string_view map;
    std::string_view reason;
};

// What the reply needs besides the settings, gathered by the server loop.
struct StatusFigures {
    std::uint64_t tick = 0;           // ticks completed by the tick loop
    std::int64_t uptimeSeconds = 0;   // whole seconds since the tick loop started
    std::uint64_t rooms = 0;          // rooms of the registry, arena rooms included
    std::span<const StatusScene> rejectedScenes;  // in the map cache's order
};

// The reply object. "rejectedScenes" holds as many leading entries as keep
// the compact text within 1,024 bytes, and is left out when none fits.
nlohmann::json build_status_reply(const ServerSettings& settings, std::string_view version,
                                  std::string_view commit, std::uint64_t tick, std::int64_t uptime_seconds,
                                  std::uint64_t rooms, std::span<const StatusScene> rejected);

// The reply's compact text (never throws for odd bytes in names: invalid
// UTF-8 is written as U+FFFD). At most 1,024 bytes unless the fixed keys
// alone exceed that, which the settings' name limit rules out.
std::string status_text(const ServerSettings& settings, const StatusFigures& figures);

// Whole seconds from the loop start to now, truncated; 0 if now is earlier.
std::int64_t uptime_seconds(std::chrono::steady_clock::time_point loop_start,
                            std::chrono::steady_clock::time_point now);

// The status text of the current tick, built for the first request of a tick
// (a query or the console command) and reused for every later one of it.
class StatusReplyCache {
public:
    // build() -> std::string is called only when the tick differs from the
    // cached text's tick (or nothing is cached yet).
    template <typename Build>
    const std::string& text(std::uint64_t tick, Build&& build) {
        if (!valid_ || tick != tick_) {
            text_ = build();
            tick_ = tick;
            valid_ = true;
        }
        return text_;
    }

private:
    std::string text_;
    std::uint64_t tick_ = 0;
    bool valid_ = false;
};

// The reply as it may be printed on an operator's terminal: every control
// character (U+0000 to U+001F, U+007F to U+009F) and every byte that is not
// part of a valid UTF-8 sequence is left out. Safe for any input.
std::string printable_status_reply(std::span<const std::uint8_t> reply);

// The query client. The target is "HOST:PORT": a non-empty host (a name or a
// dotted IPv4 address) before the first ':' (else "Expected --query
// <host:port> with an IPv4 host") and a port of 1 to 65,535 after it (else
// "Expected a UDP port from 1 to 65535"). Sends one query from an unbound
// socket and waits up to 3 s for a datagram from exactly that address and
// port, ignoring every other sender. Prints the reply (printable_status_reply)
// and a line break on out and returns 0; after 3 s writes "Quorel status
// query timed out after 3 seconds" on err and returns 1. Throws for a bad
// target, a failed lookup or socket call, and "Could not send UDP status
// query".
int query_status(std::string_view target, std::ostream& out, std::ostream& err);
int query_status(std::string_view target);

}  // namespace qz::server
