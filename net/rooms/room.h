#pragma once
// The records of one room: its two seats (Seat) with their sessions, rings
// and connection counters, the room itself (Room) with its simulation,
// timers, tallies and game-event queue, and what is kept of a retired room
// (RecentRoom). Rooms owns every Room; the operations here are the room-life
// steps that the join, the session datagrams, the step and the lobby share.
//
// Everything runs on the tick thread. Nothing here throws on its own; the
// simulation's and the hooks' failures pass through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/byte_string.h"
#include "net/compact_snapshot_ring.h"
#include "net/datagram_seal.h"
#include "net/duel/room_simulation.h"
#include "net/duel_records.h"
#include "net/game_event.h"
#include "net/hitbox_history.h"
#include "net/input_ring.h"
#include "net/player_profile.h"
#include "net/rooms/rooms_hooks.h"
#include "net/udp_endpoint.h"
#include "net/wire/replay_window.h"
#include "sim/math/vec3.h"

namespace qz::net {

class DuelBot;
class LoopbackClient;

// Room timers and limits, in ticks of 1/128 s unless named otherwise.
inline constexpr std::uint64_t kJoinDeadlineTicks = 7'680;          // creation to the first join
inline constexpr std::uint64_t kFirstJoinDeadlineTicks = 11'520;    // first join to the second
inline constexpr std::uint64_t kReconnectTicks = 7'680;
inline constexpr std::uint64_t kBotReconnectTicks = 1'280;
inline constexpr std::uint64_t kSeatSilenceTicks = 640;
inline constexpr std::uint64_t kEmptyRoomTicks = 1'280;
inline constexpr std::uint64_t kEventLifeTicks = 640;
inline constexpr std::uint64_t kTimedEventTicks = 32;               // end tick of shot and cue events
inline constexpr std::uint64_t kFinishedRoomTicks = 7'680;
inline constexpr std::uint64_t kEmptyUnfinishedRoomTicks = 7'680;
inline constexpr std::uint64_t kRecentRoomTicks = 7'680;
inline constexpr std::size_t kMaxRoomEvents = 64;
inline constexpr std::size_t kEventsPerSnapshot = 6;
inline constexpr std::size_t kMaxClientBlob = 768;

// The input issues a move batch can raise; the texts are the diagnostics'.
inline constexpr std::string_view kIssueWrongRound = "wrong_round";
inline constexpr std::string_view kIssueMissingSnapshot = "missing_snapshot";
inline constexpr std::string_view kIssueLateInput = "late_input";
inline constexpr std::string_view kIssueEarlyInput = "early_input";

// One seat: free when session_id is 0. A default seat has every number zero
// but ping (-1) and the next snapshot sequence (2; 1 is the welcome).
struct Seat {
    // Connection diagnostics.
    std::uint64_t last_fresh_input_tick = 0;
    std::uint64_t last_report_tick = 0;  // 0 = no record yet
    std::uint64_t still_ticks = 0;
    std::uint64_t max_gap = 0;
    std::uint64_t last_ack_tick = 0;
    std::uint64_t packets = 0;
    std::uint64_t sequence_gaps = 0;
    std::uint64_t late = 0;
    std::uint64_t early = 0;
    std::uint64_t missing_acknowledgements = 0;
    std::uint64_t wrong_round = 0;
    std::uint64_t held_ticks = 0;
    std::uint64_t rewinds_missing = 0;
    std::uint64_t correction_report_sequence = 0;  // 0 = none accepted yet
    std::uint64_t position_corrections = 0;
    std::int32_t ping = -1;  // milliseconds; -1 until measured
    sim::Vec3 position;
    std::array<std::int8_t, 2> received_axes{};
    std::array<std::int8_t, 2> applied_axes{};
    std::string_view input_issue;     // one of the kIssue* texts, or empty
    std::string_view reported_issue;  // static texts only

    // The session.
    UdpEndpoint endpoint;  // 0.0.0.0:0 is the room's bot client
    std::uint64_t session_id = 0;
    // The session key prepared once at the join, for every seal and open of
    // the session; a free seat holds the zero key's state, so vacating a
    // seat (which assigns a default one) wipes the key's.
    MacKey mac_key;
    std::uint64_t last_packet_tick = 0;  // the join, then every accepted move batch
    std::uint64_t join_tick = 0;
    std::uint8_t agent = 0;
    bool custom_model_allowed = false;

    // The streams. The counters go before the rings, so that every number a
    // tick reads of the seat lies in its first few cache lines and the
    // rings' slots follow.
    ReplayWindow replay_window;
    std::uint64_t next_snapshot_sequence = 2;
    std::uint64_t acknowledged_snapshot = 0;  // newest acknowledged one the ring still held
    std::uint64_t acknowledged_event = 0;
    std::uint64_t highest_event_sent = 0;
    InputRing input_ring;
    CompactSnapshotRing snapshot_ring;

    // What only a join, a repeated join and the arena read of the session,
    // after the rings, out of the lines a tick reads.
    Bytes16 ticket_id{};
    Bytes16 client_nonce{};
    Bytes16 session_key{};
    std::string requested_model;
    Bytes client_blob;  // at most 768 bytes

    bool occupied() const { return session_id != 0; }

    // Gives this seat to a joiner's new session at tick `now`: its endpoint,
    // session id, ticket, nonce and session key (with the key prepared once
    // for the session's seals). The joiner is offered only the events after
    // `event_sequence`, the room's newest.
    void open_session(UdpEndpoint from, std::uint64_t id, const Bytes16& ticket, const Bytes16& nonce,
                      const Bytes16& key, std::uint64_t now, std::uint64_t event_sequence);
};

// What a room keeps of its simulation's duel state from one
// Room::emit_state_events to the next: only the fields whose changes make
// state events or a new generation (and the phase and round the connection
// diagnostics show), so that the room copies a few numbers each call rather
// than the whole state with its texts and lists.
struct DuelStateMarks {
    DuelPhase phase = DuelPhase::Waiting;
    std::uint32_t round = 0;
    std::uint32_t map_generation = 0;
    std::uint8_t paused = 0;
    std::uint8_t skip_mask = 0;
    std::uint8_t flagged_mask = 0;

    friend bool operator==(const DuelStateMarks&, const DuelStateMarks&) = default;
};

// The marks of a duel state.
DuelStateMarks duel_state_marks(const DuelState& state);

// Wins, losses and draws of one seat, counted from collected results.
struct SeatTally {
    std::uint32_t wins = 0;
    std::uint32_t losses = 0;
    std::uint32_t draws = 0;

    friend bool operator==(const SeatTally&, const SeatTally&) = default;
};

// One room. A default room has all ticks, flags and counters zero, no
// optional set, two default seats and no simulation; rooms are created
// through Rooms, which installs the simulation at once.
struct Room {
    Bytes16 id{};
    std::uint64_t created_tick = 0;
    std::uint64_t emptied_tick = 0;  // creation, then whenever the last seat is vacated
    std::optional<std::uint64_t> join_deadline;
    bool joined_once = false;
    std::optional<std::uint64_t> empty_since;  // the last human left a room joined once
    std::optional<std::uint64_t> reconnect_deadline;  // replaces the join deadline while set
    std::optional<std::uint64_t> finished_tick;  // a finished room takes no joins
    std::array<Bytes16, 2> seat_keys{};  // all zero when the lobby gave none
    std::uint32_t map_generation = 0;
    std::array<SeatTally, 2> results_per_seat{};
    // The round of results.back(), 0 while results is empty: what each
    // collect_results compares, kept here so that the check reads no line
    // of the list's own storage.
    std::uint32_t last_result_round = 0;
    // The room's own numbers come first and the seats with their rings and
    // the hit-box history last, so that what a tick reads of the room lies
    // together rather than on either side of the seats.
    std::unique_ptr<RoomSimulation> simulation;
    // Shared ownership only so that this record can be destroyed where the
    // bot's types are merely declared; the room is their one owner.
    std::shared_ptr<DuelBot> bot;
    std::shared_ptr<LoopbackClient> bot_client;
    std::string map;
    std::string mode;
    std::vector<DuelResult> results;  // ascending round order; changed only with last_result_round
    DuelStateMarks previous_duel_state;  // as of the last emit_state_events
    std::uint32_t generation = 0;
    std::uint64_t event_sequence = 0;  // of the last event made here
    // Consecutive sequences, oldest first; at most 64. Contiguous so that a
    // snapshot can be offered a slice of it.
    std::vector<GameEvent> events;
    bool arena = false;
    bool pod = false;
    std::uint64_t linked_session = 0;  // the session whose match a pod follows; 0 none
    bool arena_hold = false;
    std::uint64_t last_linked_event = 0;
    std::array<Seat, 2> seats{};
    HitboxHistory hitbox_history;
    // The players' profiles, which only joins and the arena read: after
    // everything a tick reads.
    std::array<PlayerProfile, 2> profiles{};

    Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    bool has_bot() const { return bot != nullptr; }
    bool has_seat_keys() const;
    bool finished() const { return finished_tick.has_value(); }
    // The reconnect deadline while set, else the join deadline.
    std::optional<std::uint64_t> deadline() const { return reconnect_deadline ? reconnect_deadline : join_deadline; }
    bool any_seat_occupied() const { return seats[0].occupied() || seats[1].occupied(); }
    bool both_seats_free() const { return !any_seat_occupied(); }

    // Appends one event (start tick now; end tick now + 32 for shot and cue
    // events, else none; the room's generation), dropping the oldest at 64.
    // A body the receiver would refuse (event_to_wire says no) is dropped
    // instead, since it would hold back every later event. True when queued.
    bool push_event(std::uint64_t now, GameEventBody body);

    // The phase, pause, skip and flag events of the simulation's duel state
    // against the marks of the previous call, with the generation and map bookkeeping.
    // Nothing in a room without a duel state.
    void emit_state_events(std::uint64_t now);

    // Appends the duel state's last result when its round is new, counts it
    // into the seats' tallies (unless skipped or abandoned) and tells the
    // hook (unless a pod). True when a result was collected.
    bool collect_results(const DuelStateHook& hook);

    // Ends the room once: clears both deadlines, sets the finished tick and
    // closes the simulation. Nothing when already finished.
    void finish(std::uint64_t now);

    // Installs a new simulation: the generation goes up when one was there
    // before, the map generation always; the duel-state marks, the results
    // and the hit-box history start afresh. Events and seats carry on.
    void set_simulation(std::unique_ptr<RoomSimulation> next);
};

// What stays of a retired room for the lobby's queries.
struct RecentRoom {
    Bytes16 id{};
    std::uint64_t expiry_tick = 0;  // retirement + 7,680
    std::uint32_t map_generation = 0;
    std::array<SeatTally, 2> results_per_seat{};
    std::vector<DuelResult> results;
};

// Room ids in room order: byte by byte as signed 8-bit values.
struct RoomIdLess {
    bool operator()(const Bytes16& a, const Bytes16& b) const {
        for (std::size_t i = 0; i < a.size(); ++i) {
            const auto x = static_cast<std::int8_t>(a[i]);
            const auto y = static_cast<std::int8_t>(b[i]);
            if (x != y) return x < y;
        }
        return false;
    }
};

}  // namespace qz::net
