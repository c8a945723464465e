#pragma once
// Rooms: the registry of every room and every session of the server. The
// server loop builds one at start-up, hands it every game datagram and calls
// step once per tick, all on its tick thread; it destroys it before the map
// cache.
//
// A client reaches a seat through a hello (answered with a stateless
// cookie), a join with a lobby ticket (answered with the sealed welcome),
// and then exchanges sealed datagrams: move batches up, snapshots with game
// events down. Network input never throws out of here and is never answered
// unless the protocol says so: malformed, forged, stale and replayed
// datagrams are dropped silently. A room whose simulation throws is closed
// (logged at error level); the other rooms go on.

#include <cstdint>
#include <memory>
#include <utility>

#include "net/byte_string.h"
#include "net/rooms/rooms_hooks.h"
#include "net/udp_endpoint.h"
#include "server/arena_settings.h"

namespace qz::net {

class Rooms {
public:
    struct Impl;

    // Takes the hooks and the secret over and draws the cookie secret (its
    // failure, "Could not generate secure network credentials", passes
    // through). `make_room` must be set, the room limit 1..1,024 and the
    // lobby secret empty (no lobby: only status queries are served) or
    // 32..1,024 bytes; otherwise throws std::invalid_argument "Invalid room
    // limit or lobby secret length". `rewind_off` non-zero traces every shot
    // against the current hit boxes. The other hooks may be empty; without
    // `make_bot` no room seats a bot.
    Rooms(std::uint64_t room_limit, Bytes lobby_secret, MakeRoomHook make_room, std::int32_t rewind_off,
          MakeBotHook make_bot, DuelStateHook on_duel_state, SceneRefreshHook on_scene_refresh_request,
          DuelFlagHook on_duel_flag);
    // The same without a bot factory.
    Rooms(std::uint64_t room_limit, Bytes lobby_secret, MakeRoomHook make_room, std::int32_t rewind_off,
          DuelStateHook on_duel_state, SceneRefreshHook on_scene_refresh_request, DuelFlagHook on_duel_flag);
    ~Rooms();
    Rooms(Rooms&&) noexcept;
    Rooms& operator=(Rooms&&) noexcept;
    Rooms(const Rooms&) = delete;
    Rooms& operator=(const Rooms&) = delete;

    // One game datagram from the network: hellos are answered with cookies,
    // joins admitted and welcomed, session datagrams applied to their seat.
    // `unix_seconds` is the wall clock of this call; ticket expiry is judged
    // against the largest value any call has brought. A sender with address
    // 0.0.0.0 or port 0 is dropped: that endpoint names the in-process bot.
    void handle_datagram(UdpEndpoint sender, ByteView datagram, std::uint64_t now, std::uint64_t unix_seconds,
                         const SendFunction& send);

    // One lobby control datagram (lobby hello or signed request) from the
    // admin socket, or from the game socket where the lobby is carried
    // there. Answers only the sender, through `send`; anything unsigned,
    // badly signed, malformed or stale is dropped silently, and nothing is
    // served without a lobby secret.
    void handle_lobby(UdpEndpoint sender, ByteView datagram, std::uint64_t now, const SendFunction& send);

    // One tick of every room in room order: time-outs and deadlines, results,
    // inputs, the simulation tick, shots, events and one sealed snapshot per
    // occupied seat; then retirement. Returns the rooms that simulated a tick.
    std::uint64_t step(std::uint64_t now, const SendFunction& send);

    // Configures the arena, once, before the first tick: joins to the room id
    // "ARENA" then make arena players, paired into matches of the arena's
    // mode on its map. Throws std::invalid_argument "Invalid or repeated
    // arena configuration" (a second call, a map empty or over 32 bytes, a
    // mode over 32 bytes, a capacity outside 2..64), "Invalid or duplicate
    // arena agent" or "Arena abilities require allowedAgents"; the arena then
    // stays as it was. A seed of 0 draws one from the random device.
    void configure_arena(server::ArenaSettings settings);

    // Installs or replaces the connection-diagnostics sink.
    void set_diagnostics_sink(DiagnosticsSink sink);

    std::uint64_t session_count() const;     // occupied seats
    std::uint64_t room_count() const;        // every room, arena rooms included
    std::uint64_t lobby_room_count() const;  // rooms that are not arena rooms
    // The largest footprint (simulation object plus room record) of a room
    // without a bot and of one with a bot, over rooms whose simulation
    // reports a size.
    std::pair<std::uint64_t, std::uint64_t> room_bytes() const;

    // The private state, for the parts of Rooms built in their own files
    // (net/rooms/rooms_impl.h) and for white-box tests.
    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qz::net
