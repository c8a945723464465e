#pragma once
// LoopbackClient: the client side of the game protocol, in process, through
// which a room's bot plays. It makes the same handshake as a remote client
// (hello, cookie, join with a room ticket, welcome), sends one sealed move
// batch per tick, decodes the room's delta-coded snapshots against its own
// baselines, acknowledges their game events, predicts and reconciles its own
// player, and interpolates the opponent for aiming and for the rewind
// references of its shots.
//
// Nothing crosses a socket: the room step hands next_datagram's bytes to the
// session handler as from 0.0.0.0:0 and every datagram the room addresses to
// 0.0.0.0:0 to receive. The room treats the bot like any remote player.
//
// States: connecting -> connected on a valid welcome; connecting -> closed
// 640 ticks after the first next_datagram; connected -> closed after 640
// ticks without an accepted snapshot. Closed is final: nothing is sent and
// every datagram is ignored.
//
// Tick thread only. receive never throws and is safe for untrusted input: a
// datagram of the wrong kind or state, one that does not open under the
// session key, a foreign session, a stale sequence, a bad payload or a failed
// decode is dropped and leaves the client as it was (a snapshot's profile
// acknowledgement is the one change made before its decode), and however far
// a snapshot's tick lies from the client's inputs, reconciling replays at
// most 768 idle ticks over it, so no datagram can stall the tick. The client's
// storage is fixed at construction (about 100 KB, and 200 KB more of
// predictions when its movement function is not keep_player_state, so make
// it on the heap); in steady play it allocates only the datagrams next_datagram
// returns (next_datagram_view hands out its own buffer instead) and what the
// decoded duel state's strings need beyond their capacity. The baselines and
// the history hold only what decoding and the opponent view read of each
// snapshot.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "net/bot/client_baseline_ring.h"
#include "net/byte_string.h"
#include "net/datagram_seal.h"
#include "net/duel_records.h"
#include "net/input_ring.h"
#include "net/move_batch.h"
#include "net/player_profile.h"
#include "net/player_state.h"
#include "net/rooms/room_ticket.h"
#include "net/server_snapshot.h"
#include "net/snapshot_codec.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_state.h"

namespace qz::net {

// Advances a predicted player by one input. Must not be empty.
using MovementFunction = std::function<PlayerState(PlayerState, const sim::PlayerInput&)>;

// The movement function the rooms give their bot clients: the state as it
// was given, so the bot's own state follows the server's snapshots.
PlayerState keep_player_state(PlayerState state, const sim::PlayerInput& input);

// The opponent as the client shows it at a moment of its render time.
struct OpponentView {
    bool valid = false;
    std::uint64_t tick = 0;       // the tick shown ...
    std::uint16_t fraction = 0;   // ... and the fraction of the next, in 1/65536
    std::uint64_t newer_sequence = 0;  // the snapshots it was taken from
    std::uint64_t older_sequence = 0;
    std::uint64_t player_id = 0;
    sim::Vec3 position;           // feet
    double crouch = 0.0;
};

enum class LoopbackState : std::int32_t {
    Connecting = 0,
    Connected = 1,
    Closed = 2,
};

class LoopbackClient {
public:
    static constexpr std::uint64_t kConnectTimeoutTicks = 640;
    static constexpr std::uint64_t kSilenceTicks = 640;      // connected, without an accepted snapshot
    static constexpr std::uint64_t kHandshakeRetryTicks = 16;
    static constexpr std::uint64_t kMaxInputLead = 127;
    static constexpr std::uint64_t kRenderDelayTicks = 1;
    static constexpr std::size_t kMaxPendingInputs = 768;
    static constexpr std::size_t kHistorySize = 32;
    static constexpr std::size_t kSendTableSize = 256;

    // Copies the ticket and draws the client nonce (random_id's failure,
    // "Could not generate secure network credentials", passes through).
    // Throws std::invalid_argument "Client prediction requires a movement
    // function" for an empty movement function.
    LoopbackClient(const RoomTicket& ticket, MovementFunction movement);
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    // A different profile replaces the own one and goes out with every batch
    // from the next packet sequence on, until a snapshot acknowledges one of
    // those batches; an equal profile changes nothing.
    void set_profile(const PlayerProfile& profile);

    // What the room step sets while the duel loads a map: the batch carries
    // `action` while the latest duel state is loading with this map-change
    // count (0 never matches).
    void set_map_change_ack(std::uint32_t count, std::uint8_t action);

    // The datagram to send at `now` (a hello or join while connecting, a
    // sealed move batch once connected), or empty. Once connected the frame
    // is stamped with the next input tick. Rewinds of the frame's shots are
    // `rewinds` when given, else made from the opponent view at each shot's
    // code as the fraction. Throws the move batch encoder's
    // std::invalid_argument for a frame it refuses (a shot count above 4, a
    // move axis of -128, an action's missing text); a bot never makes one.
    Bytes next_datagram(std::uint64_t now, InputFrame& frame, const FrameRewinds* rewinds = nullptr);
    // The same datagram (empty alike) and the same change of state, in the
    // client's own buffers: the view stays valid until the next call of
    // either form. Once connected it allocates nothing.
    ByteView next_datagram_view(std::uint64_t now, InputFrame& frame, const FrameRewinds* rewinds = nullptr);

    // Takes one datagram from the room: the cookie reply and welcome while
    // connecting, snapshots once connected. Never throws.
    void receive(ByteView datagram, std::uint64_t now);

    // The opponent at render time plus `fraction` / 65536 of a tick: from the
    // snapshot history, interpolated between the two snapshots around that
    // moment or extrapolated from the latest by at most 6.4 ticks of its
    // velocity. Not valid without an opponent or a history.
    OpponentView extrapolate_opponent(std::uint16_t fraction) const;

    // Cache hints for the client's next tick (no other effect), in two
    // steps, so that the second reads what the first brought in: the lines
    // of the records at fixed places that a steady tick touches (the
    // scalars, the batch's frames and tail, the snapshot records), then the
    // ring slots those name.
    void prefetch_records() const;
    void prefetch_slots() const;

    // --- What the bot and the room read ---

    LoopbackState state() const { return state_; }
    // The latest accepted snapshot's duel state; null before one or while it
    // carries none.
    const DuelState* duel_state() const { return latest().duel ? &*latest().duel : nullptr; }
    // The predicted own player; its id is the session id once welcomed.
    const PlayerState& own_state() const { return own_state_; }
    bool has_prediction() const { return has_prediction_ != 0; }
    const ServerSnapshot& latest_snapshot() const { return latest(); }
    const ServerSnapshot& previous_snapshot() const { return previous(); }
    // The event block of the latest accepted snapshot.
    const SnapshotEvents& latest_events() const { return latest_events_; }
    std::uint64_t session_id() const { return session_id_; }
    std::uint8_t own_seat() const { return own_seat_; }
    std::uint64_t accepted_snapshots() const { return accepted_snapshots_; }
    std::uint64_t latest_snapshot_sequence() const { return latest_snapshot_sequence_; }
    std::uint64_t event_ack() const { return event_ack_; }
    std::uint64_t packet_sequence() const { return packet_sequence_; }
    std::uint64_t next_input_tick() const { return next_input_tick_; }
    std::size_t pending_inputs() const { return pending_count_; }
    std::size_t history_size() const { return history_count_; }
    std::uint8_t batch_count() const { return batch_.count; }
    bool profile_acknowledged() const { return profile_acknowledged_ != 0; }
    const PlayerProfile& profile() const { return profile_; }
    const RoomTicket& ticket() const { return ticket_; }
    const Bytes16& client_nonce() const { return client_nonce_; }
    const Bytes16& session_key() const { return session_key_; }

private:
    struct SentBatch {
        std::uint64_t sequence = 0;
        std::uint64_t input_tick = 0;  // of the batch's newest frame
    };
    // What the opponent view reads of a player in the history.
    struct HistoryPlayer {
        std::uint64_t player_id = 0;
        sim::Vec3 position;
        double crouch = 0.0;
    };
    struct HistoryEntry {
        std::uint64_t sequence = 0;
        std::uint64_t tick = 0;
        std::array<HistoryPlayer, 2> players{};
    };

    Bytes handshake_datagram(std::uint64_t now);
    ByteView move_datagram(std::uint64_t now, InputFrame& frame, const FrameRewinds* rewinds);
    // Seals a batch's payload as the next packet and notes it in the send table.
    ByteView seal_batch(ByteView payload, std::uint64_t input_tick);
    void receive_cookie(ByteReader payload, std::uint64_t now);
    void receive_welcome(ByteView datagram, std::uint64_t now);
    void receive_snapshot(ByteView datagram, std::uint64_t now);
    void apply_input_lead(std::uint64_t ack, std::uint64_t snapshot_tick);
    void reconcile(const ServerSnapshot& snapshot);
    void reset_stream();

    const ServerSnapshot& previous() const { return snapshots_[latest_slot_ ^ 1U]; }
    const ServerSnapshot& latest() const { return snapshots_[latest_slot_]; }
    // The record an accepted snapshot is written into: the previous one,
    // which nothing reads once a snapshot is accepted (a snapshot is
    // converted only after every check that could refuse it).
    ServerSnapshot& decoded() { return snapshots_[latest_slot_ ^ 1U]; }

    // The pending inputs and the history are rings over fixed storage. A
    // pending input is its frame and the own player predicted after it, in
    // two arrays: a client that keeps its state never writes or reads the
    // predictions (each would be a copy of own_state_ in every replicated
    // field, which it compares instead), so its tick touches a frame only.
    std::size_t pending_slot(std::size_t i) const { return (pending_head_ + i) % kMaxPendingInputs; }
    InputFrame& pending_frame(std::size_t i) { return pending_frames_[pending_slot(i)]; }
    PlayerState& pending_predicted(std::size_t i) { return pending_predicted_[pending_slot(i)]; }
    void push_pending(const InputFrame& frame, const PlayerState& predicted);
    void pop_pending() {
        pending_head_ = (pending_head_ + 1) % kMaxPendingInputs;
        --pending_count_;
    }
    const HistoryEntry& history_at(std::size_t i) const { return history_[(history_head_ + i) % kHistorySize]; }
    void push_history(std::uint64_t sequence, const ServerSnapshot& snapshot);

    // The scalars every tick reads come first and the large rings last, so
    // that a tick touches few cache lines of a client that went cold while
    // the other rooms ran.
    LoopbackState state_ = LoopbackState::Connecting;
    std::uint8_t has_cookie_ = 0;
    std::uint8_t latest_slot_ = 1;  // of snapshots_; the previous is the other
    std::uint8_t own_seat_ = 0;
    std::uint8_t profile_acknowledged_ = 0;
    std::uint8_t map_change_action_ = 0;
    std::uint8_t has_prediction_ = 0;
    // The movement function is keep_player_state, so predicting changes
    // nothing and its calls can be left out.
    std::uint8_t keeps_state_ = 0;
    std::uint32_t map_change_count_ = 0;
    std::uint64_t input_lead_mark_ = 0;
    std::uint64_t next_input_tick_ = 0;
    std::uint64_t last_receive_tick_ = 0;
    std::uint64_t session_id_ = 0;
    std::uint64_t packet_sequence_ = 0;
    std::uint64_t latest_snapshot_sequence_ = 0;
    std::uint64_t event_ack_ = 0;
    std::uint64_t accepted_snapshots_ = 0;
    std::uint64_t render_delay_ = kRenderDelayTicks;
    std::uint64_t highest_local_tick_ = 0;
    std::uint64_t latest_local_tick_ = 0;
    std::uint64_t acknowledge_from_ = 0;
    std::size_t history_head_ = 0;
    std::size_t history_count_ = 0;
    std::size_t pending_head_ = 0;
    std::size_t pending_count_ = 0;
    MacKey mac_key_;  // session_key_ prepared once, when the cookie gives it
    MovementFunction movement_;
    PlayerState own_state_;
    // Steady play writes the frames, the count and what follows the rewinds,
    // and the rewinds of frames with shots only (see move_datagram).
    MoveBatch batch_;

    // Reused by every decode, so that steady play keeps its capacity.
    SnapshotEvents latest_events_;
    SnapshotEvents decoded_events_;

    // Two snapshot records take turns as the previous and the latest: an
    // accepted snapshot is written over the previous, which then becomes the
    // latest, so that the large records never move and each keeps its
    // capacity, and a tick touches no third record.
    std::array<ServerSnapshot, 2> snapshots_{};

    // Read by a batch only until a snapshot acknowledges the profile.
    PlayerProfile profile_;

    // The handshake's state, read once connected only by the accessors.
    RoomTicket ticket_;
    Bytes16 client_nonce_{};
    Bytes16 cookie_nonce_{};
    Bytes16 cookie_{};
    Bytes16 session_key_{};
    std::optional<std::uint64_t> connect_start_;
    std::uint64_t connect_timeout_ = kConnectTimeoutTicks;
    std::uint64_t next_handshake_tick_ = 0;
    std::uint64_t cookie_tick_ = 0;

    // The sealed move datagram next_datagram_view hands out, its payload
    // encoded in place.
    DatagramBuffer datagram_buffer_{};
    Bytes handshake_;  // the view's bytes while connecting

    // The wire record the snapshot decoder last wrote, and the bytes of the
    // duel block it was read from: an unchanged block is not read again.
    WireSnapshot wire_{};
    WireDuelImage wire_image_{};

    std::array<SentBatch, kSendTableSize> send_table_{};
    std::array<HistoryEntry, kHistorySize> history_{};
    ClientBaselineRing baselines_;
    std::array<InputFrame, kMaxPendingInputs> pending_frames_{};
    // Made at construction for a client whose movement function predicts
    // (not keep_player_state): the rooms' bot clients never hold its 200 KB.
    std::unique_ptr<PlayerState[]> pending_predicted_;
};

// The bot client of a room: a client for `ticket` that keeps its own state
// as the snapshots show it (keep_player_state). Same failures as the
// constructor.
std::unique_ptr<LoopbackClient> make_loopback_client(const RoomTicket& ticket);

}  // namespace qz::net
