#pragma once
// Rooms::Impl: the private state of Rooms and the operations its entry
// points share. The entry points live in their own files: the registry and
// room life in rooms.cpp, hello, cookie and join in join.cpp, the session
// datagrams in session_datagrams.cpp, the lobby in lobby.cpp, the tick in
// room_step.cpp and the connection diagnostics in connection_diagnostics.cpp.
//
// Tick thread only. The rooms map holds each room by its own allocation, so
// a room never moves, and lists them flat in room order for the walks of the
// tick; the sessions index points at the rooms. Every operation that erases a room first
// removes the sessions of its seats, and callers of anything that may erase
// look their room up again by id.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/byte_reader.h"
#include "net/byte_string.h"
#include "net/datagram_seal.h"
#include "net/rooms/arena.h"
#include "net/rooms/room.h"
#include "net/rooms/room_map.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms.h"
#include "net/rooms/rooms_hooks.h"
#include "net/rooms/session_index.h"
#include "net/server_snapshot.h"
#include "net/snapshot_codec.h"
#include "net/udp_endpoint.h"
#include "net/wire/sealing.h"
#include "sim/movement/movement_state.h"

namespace qz::net {

inline constexpr std::uint64_t kMaxRoomLimit = 1'024;
inline constexpr std::size_t kMinLobbySecret = 32;
inline constexpr std::size_t kMaxLobbySecret = 1'024;
inline constexpr std::size_t kMaxUsedTickets = 4'096;
inline constexpr std::size_t kMaxLobbyReplies = 4'096;
inline constexpr std::size_t kMaxRecentRooms = 4'096;
inline constexpr std::uint64_t kTicketLeadSeconds = 60;  // furthest a ticket's expiry may lie ahead

// One remembered lobby answer, so that a repeated request gets the first one.
// The request's kind and a digest of its body are kept with it: a request id
// used again for another request is refused, never answered as if it were
// the first.
struct CachedLobbyReply {
    std::uint64_t expiry_tick = 0;  // request tick + 1,024
    Bytes16 answer{};               // the room id, or the request id of a refresh
    std::uint8_t error_code = 0;
    std::uint8_t kind = 0;
    Bytes16 body_digest{};
};

struct Rooms::Impl {
    Impl(std::uint64_t room_limit, Bytes lobby_secret, MakeRoomHook make_room, std::int32_t rewind_off,
         MakeBotHook make_bot, DuelStateHook on_duel_state, DuelFlagHook on_duel_flag,
         SceneRefreshHook on_scene_refresh_request);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::uint64_t room_limit = 0;
    Bytes lobby_secret;  // empty: no lobby, nothing but status queries
    MacKey lobby_key;    // the lobby secret prepared once, for every tag and token under it
    MakeRoomHook make_room;
    std::int32_t rewind_off = 0;
    MakeBotHook make_bot;  // may be empty
    DuelStateHook on_duel_state;
    DuelFlagHook on_duel_flag;
    SceneRefreshHook on_scene_refresh_request;
    Bytes32 cookie_secret{};
    // The nodes of the two indexes the step and every datagram walk come
    // from one pool, so that they lie together rather than between rooms.
    std::pmr::unsynchronized_pool_resource index_nodes;
    RoomMap rooms{&index_nodes};
    SessionIndex sessions{&index_nodes};
    std::map<Bytes16, std::uint64_t> used_tickets;  // ticket id -> expiry (Unix seconds)
    std::map<Bytes16, CachedLobbyReply> lobby_replies;
    std::deque<RecentRoom> recent_rooms;  // oldest first
    std::uint64_t latest_unix_second = 0;
    std::uint64_t next_session_id = 1;
    std::optional<ArenaBlock> arena;  // absent until Rooms::configure_arena
    DiagnosticsSink diagnostics_sink;
    // Reused by every snapshot of every tick, so that a steady tick encodes,
    // stores and seals without allocating: the seat's snapshot, its payload
    // and its sealed datagram.
    ServerSnapshot snapshot_scratch;
    SnapshotPayloadBuffer payload_buffer{};
    DatagramBuffer datagram_buffer{};

    // --- Registry (rooms.cpp) ---

    Room* find_room(const Bytes16& id);
    const RecentRoom* find_recent_room(const Bytes16& id) const;
    // A random id that is not all zero, not the arena's and not the id of a
    // current or recently retired room.
    Bytes16 fresh_room_id() const;
    // A new room under a fresh id with created and emptied tick = now, the
    // simulation installed and the map, mode and seat keys stored; a room
    // whose simulation shows a duel state gets its join deadline. This is
    // the room a lobby create request makes (the caller adds a bot after).
    // Null for a null simulation.
    Room* create_room(std::unique_ptr<RoomSimulation> simulation, std::string map, std::string mode,
                      const std::array<Bytes16, 2>& seat_keys, std::uint64_t now);
    // Whether the step's end erases this room; a finished room leaves its
    // RecentRoom behind.
    bool retire_room(Room& room, std::uint64_t now);
    // Erases a room with its simulation: the sessions of its seats leave
    // the index first. Every erasure goes through here. Returns the next room.
    RoomMap::iterator erase_room(RoomMap::iterator room);

    // --- Room life (rooms.cpp) ---

    // Frees a seat: its diagnostics record, its profile emptied (no event),
    // its session removed; the room's empty-since and emptied ticks follow.
    void disconnect_seat(Room& room, std::size_t seat, std::uint64_t now);
    // A ProfileEvent for each occupied seat.
    void emit_profile_events(Room& room, std::uint64_t now);
    // A room whose simulation or hooks threw: logged once and its
    // simulation closed (net::fail_room: the round in progress is written
    // off as abandoned), then finished with no further call into the
    // simulation, and every seat vacated, so the next retirement pass erases
    // it; an arena room, which is never retired, is closed at once, and its
    // players leave the arena (close_room). Looks the room up by id: the
    // failed call may have erased it.
    void fail_room(const Bytes16& room_id, std::uint64_t now, std::string_view what);
    // Runs `work` on behalf of a room and closes the room (fail_room) when it
    // throws: nothing a room's simulation or hooks raise reaches the caller.
    // True when the work completed.
    template <typename Work>
    bool guard_room(const Bytes16& room_id, std::uint64_t now, Work&& work) {
        try {
            work();
            return true;
        } catch (const std::exception& error) {
            fail_room(room_id, now, error.what());
        } catch (...) {
            fail_room(room_id, now, "unknown error");
        }
        return false;
    }

    // --- Datagrams (join.cpp, session_datagrams.cpp) ---

    // The dispatch of Rooms::handle_datagram without its sender check; the
    // bot client's datagrams enter here as from 0.0.0.0:0.
    void handle_datagram(UdpEndpoint sender, ByteView datagram, std::uint64_t now, std::uint64_t unix_seconds,
                         const SendFunction& send);
    // Kind 3; `reader` holds the payload after the header.
    void join(UdpEndpoint sender, ByteReader reader, std::uint64_t now, const SendFunction& send);
    // The admitted join: fills the chosen free seat, indexes the session and
    // sends the welcome.
    void admit(Room& room, std::size_t seat, UdpEndpoint sender, const Bytes16& client_nonce,
               const RoomTicket& ticket, const Bytes16& key, PlayerProfile profile, std::uint64_t now,
               const SendFunction& send);
    // Kinds 5, 7, 25, 27, 28, 30 and 33; `reader` holds what follows the header.
    void handle_session(std::uint8_t kind, UdpEndpoint sender, ByteView datagram, ByteReader reader,
                        std::uint64_t now);
    void on_move_batch(Room& room, std::size_t seat, const PacketStamp& stamp, ByteView payload, std::uint64_t now);
    void on_leave(Room& room, std::size_t seat, const PacketStamp& stamp, ByteView payload, std::uint64_t now);
    void on_agent_choice(Room& room, std::size_t seat, UdpEndpoint sender, const PacketStamp& stamp,
                         ByteView payload);
    void on_client_blob(Room& room, std::size_t seat, UdpEndpoint sender, const PacketStamp& stamp,
                        ByteView payload);
    void on_correction_report(Seat& seat, const PacketStamp& stamp, ByteView payload);

    // --- The lobby (lobby.cpp) ---

    void handle_lobby(UdpEndpoint sender, ByteView datagram, std::uint64_t now, const SendFunction& send);

    // --- The tick (room_step.cpp) ---

    std::uint64_t step(std::uint64_t now, const SendFunction& send);
    // One room's tick; true when it simulated.
    bool step_room(Room& room, std::uint64_t now, const SendFunction& send);
    void send_snapshots(Room& room, const std::array<PlayerState, 2>& states, std::uint64_t oldest_kept,
                        std::uint64_t now, const SendFunction& send);
    // The bot's turn of a room with a bot: while a human sits in seat 0 its
    // client (made with a fresh bot ticket when missing) sends the bot's
    // decision through the session handler as from 0.0.0.0:0; otherwise the
    // bot's seat and client go, and with a finished room the bot too.
    void bot_turn(Room& room, std::uint64_t now, const SendFunction& send);
    // A ticket for the room's bot client: a random ticket id, expiring 60 s
    // after the latest Unix second, with the room token of the lobby secret.
    RoomTicket bot_ticket(const Room& room) const;

    // --- Connection diagnostics (connection_diagnostics.cpp) ---

    void check_connection(Room& room, std::size_t seat, std::uint64_t now, const sim::MovementState& movement);
    void emit_diagnostic(Room& room, std::size_t seat, std::uint64_t now, std::string_view event);

    // --- Arena (arena.cpp) ---
    //
    // Arena rooms are never retired: they end through close_room and
    // split_match only, and a failed one is closed at once. Everything here leaves the invariant that each
    // arena player's session sits in an arena room and each human seat of an
    // arena room has its ArenaPlayer.

    // The agents an arena player may choose, one bit each; 0 while abilities
    // are off, and so while no arena is configured.
    std::uint8_t ability_agent_mask() const { return arena ? arena->ability_agent_mask : 0; }

    // Builds the arena block; throws std::invalid_argument on a repeated
    // call or a bad configuration (the arena then stays unconfigured).
    void configure_arena(server::ArenaSettings settings);
    // A checked join to "ARENA": the repeated join's welcome, or a new
    // player in a pod of its own. Ignored without an arena, beyond the
    // capacity, from an endpoint that has a session, or when no pod can be
    // made.
    void join_arena(UdpEndpoint sender, const Bytes16& client_nonce, const Bytes16& cookie, const RoomTicket& ticket,
                    PlayerProfile profile, std::uint64_t now, const SendFunction& send);
    // The player leaves the arena; a remaining opponent goes back to a pod.
    void leave_arena(std::uint64_t session, std::uint64_t now);
    // Commands 0 (plain pod), 1 (play a bot) and 2 (follow session s) on a
    // pod; nothing when the pod already is what is asked or no room can be
    // made. May erase `pod`.
    void apply_pod_command(Room& pod, std::uint8_t command, std::uint64_t s, std::uint64_t now, bool hold);
    // Both players of a match into fresh pods and the match erased. True
    // when done or when there is no such room; false (nothing changed) when
    // a pod could not be made.
    bool split_match(const Bytes16& id, std::uint64_t now);
    // The arena's own tick, before the rooms': silent players leave, ended
    // matches split, waiting players matched, followers of ended matches
    // back to plain pods.
    void step_arena(std::uint64_t now);
    void match_arena_players(std::uint64_t now);
    void requeue_matches(std::uint64_t now);
    // A new arena room on the arena map: a practice pod ("pvp") or a room of
    // the arena's mode, with a generation and event sequence above those of
    // `old_rooms` and of every arena room before. Null when the map cache
    // gives no simulation (logged, at most every 7,680 ticks, only for
    // errors other than its loading and capacity signals).
    Room* create_arena_room(std::uint64_t now, bool practice_pod, std::span<Room* const> old_rooms);
    // Moves seat i out of the room (which keeps a default seat and an empty
    // profile there); its session leaves the index.
    Seat take_seat(Room& room, std::size_t i);
    // Seats a moved seat on a free side: its streams restart against this
    // room (full snapshot next, events from now on), the session is indexed
    // here and the simulation told the agent and profile. False when the
    // simulation failed, which closed the room (and dropped the player).
    bool place_seat(Room& room, std::size_t side, Seat&& seat, PlayerProfile profile, std::uint64_t now);
    // Erases an arena room with its simulation and bot. Its human seats are
    // taken out first; a player still seated (in a room whose simulation
    // failed) leaves the arena with it.
    void close_room(Room& room);
    // Kind 24 to every arena player every 64 ticks.
    void broadcast_scoreboard(std::uint64_t now, const SendFunction& send);
    // Kind 29 after an arena seat's snapshot: the agent rules and both
    // players' ability views (of the followed room's simulation for a pod
    // that follows one).
    void send_seat_state(Room& room, std::size_t seat, RoomSimulation& shown, const PacketStamp& stamp,
                         const SendFunction& send);
    // The first result of a match: the result callback and the players'
    // statistics, for a timeout or an elimination with both seats taken.
    void report_arena_result(Room& room);
    // The bot a pod asks to play (rank "skilled"); none without a factory,
    // or when it gives none or fails.
    std::shared_ptr<DuelBot> make_pod_bot();
    // Kinds 25 and 27, and the ping a move batch measured for the scoreboard.
    void on_pod_command(Room& room, std::size_t seat, UdpEndpoint sender, const PacketStamp& stamp, ByteView payload,
                        std::uint64_t now);
    void on_player_name(Room& room, std::size_t seat, UdpEndpoint sender, const PacketStamp& stamp,
                        ByteView payload);
    void note_arena_ping(const Room& room, const Seat& seat);
};

}  // namespace qz::net
