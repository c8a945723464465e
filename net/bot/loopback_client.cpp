#include "net/bot/loopback_client.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <utility>

#include "net/byte_reader.h"
#include "net/datagram_header.h"
#include "net/datagram_seal.h"
#include "net/game_event.h"
#include "net/prefetch.h"
#include "net/secure_random.h"
#include "net/snapshot_wire.h"
#include "net/wire/message_kind.h"
#include "net/wire/wire_snapshot.h"

namespace qz::net {
namespace {

constexpr std::uint8_t kKindCookie = kind_byte(MessageKind::Cookie);
constexpr std::uint8_t kKindWelcome = kind_byte(MessageKind::Welcome);
constexpr std::uint8_t kKindSnapshot = kind_byte(MessageKind::Snapshot);
// Where a sealed move batch's payload starts: after its header and stamp.
constexpr std::size_t kMovesPayloadOffset = wire_header_length(kind_byte(MessageKind::Moves)) + kWireStampSize;

// Opponent extrapolation never reaches further than this many ticks.
constexpr double kMaxExtrapolationTicks = 6.4;
constexpr double kTicksPerSecond = 128.0;

bool in_fight_or_free(const ServerSnapshot& snapshot) {
    return !snapshot.duel || snapshot.duel->phase == DuelPhase::Fight;
}

// Exact equality of what snapshots replicate of a player: a NaN never
// matches, and the contact fields (never sent) do not count.
bool same_replicated(const PlayerState& a, const PlayerState& b) {
    const sim::MovementState& x = a.movement;
    const sim::MovementState& y = b.movement;
    return a.player_id == b.player_id && x.position.x == y.position.x && x.position.y == y.position.y &&
           x.position.z == y.position.z && x.velocity.x == y.velocity.x && x.velocity.y == y.velocity.y &&
           x.velocity.z == y.velocity.z && x.yaw == y.yaw && x.pitch == y.pitch && x.crouch == y.crouch &&
           x.on_ground == y.on_ground && x.still_ticks == y.still_ticks && x.jump_start_y == y.jump_start_y &&
           x.apex_y == y.apex_y && x.since_landing == y.since_landing && x.land_slow == y.land_slow &&
           x.tag_kind == y.tag_kind && x.tag_time == y.tag_time && x.in_kill_volume == y.in_kill_volume &&
           x.rope == y.rope && x.rope_distance == y.rope_distance && x.rope_ticks == y.rope_ticks &&
           x.rope_offset.x == y.rope_offset.x && x.rope_offset.y == y.rope_offset.y &&
           x.rope_offset.z == y.rope_offset.z && x.rope_speed == y.rope_speed &&
           x.rope_offset_speed == y.rope_offset_speed;
}

const PlayerState* find_player(const ServerSnapshot& snapshot, std::uint64_t id) {
    for (const PlayerState& player : snapshot.players) {
        if (player.player_id == id) return &player;
    }
    return nullptr;
}

template <typename Players>
auto find_in(const Players& players, std::uint64_t id) -> decltype(&players[0]) {
    for (const auto& player : players) {
        if (player.player_id == id) return &player;
    }
    return nullptr;
}

OpponentView view_at(std::uint64_t id, const sim::Vec3& position, double crouch, std::uint64_t tick,
                     std::uint64_t sequence) {
    OpponentView view;
    view.valid = true;
    view.tick = tick;
    view.newer_sequence = sequence;
    view.older_sequence = sequence;
    view.player_id = id;
    view.position = position;
    view.crouch = crouch;
    return view;
}

OpponentView view_of(const PlayerState& player, std::uint64_t tick, std::uint64_t sequence) {
    return view_at(player.player_id, player.movement.position, player.movement.crouch, tick, sequence);
}

}  // namespace

PlayerState keep_player_state(PlayerState state, const sim::PlayerInput& /*input*/) { return state; }

std::unique_ptr<LoopbackClient> make_loopback_client(const RoomTicket& ticket) {
    return std::make_unique<LoopbackClient>(ticket, &keep_player_state);
}

LoopbackClient::LoopbackClient(const RoomTicket& ticket, MovementFunction movement)
    : movement_(std::move(movement)), ticket_(ticket) {
    if (!movement_) throw std::invalid_argument("Client prediction requires a movement function");
    using Plain = PlayerState (*)(PlayerState, const sim::PlayerInput&);
    const Plain* plain = movement_.target<Plain>();
    keeps_state_ = plain != nullptr && *plain == &keep_player_state ? 1 : 0;
    if (keeps_state_ == 0) pending_predicted_ = std::make_unique<PlayerState[]>(kMaxPendingInputs);
    random_id(client_nonce_);
    batch_.count = 0;
}

void LoopbackClient::set_profile(const PlayerProfile& profile) {
    if (profile == profile_) return;
    profile_ = profile;
    profile_acknowledged_ = 0;
    acknowledge_from_ = packet_sequence_ + 1;
}

void LoopbackClient::set_map_change_ack(std::uint32_t count, std::uint8_t action) {
    map_change_count_ = count;
    map_change_action_ = action;
}

// --- Sending ---

Bytes LoopbackClient::next_datagram(std::uint64_t now, InputFrame& frame, const FrameRewinds* rewinds) {
    switch (state_) {
        case LoopbackState::Connecting:
            return handshake_datagram(now);
        case LoopbackState::Connected: {
            const ByteView datagram = move_datagram(now, frame, rewinds);
            return Bytes(datagram.begin(), datagram.end());
        }
        case LoopbackState::Closed:
            break;
    }
    return {};
}

ByteView LoopbackClient::next_datagram_view(std::uint64_t now, InputFrame& frame, const FrameRewinds* rewinds) {
    switch (state_) {
        case LoopbackState::Connecting:
            handshake_ = handshake_datagram(now);
            return handshake_;
        case LoopbackState::Connected:
            return move_datagram(now, frame, rewinds);
        case LoopbackState::Closed:
            break;
    }
    return {};
}

Bytes LoopbackClient::handshake_datagram(std::uint64_t now) {
    if (!connect_start_) connect_start_ = now;
    if (now >= *connect_start_ + connect_timeout_) {
        state_ = LoopbackState::Closed;
        return {};
    }
    if (now < next_handshake_tick_) return {};
    next_handshake_tick_ = now + kHandshakeRetryTicks;
    if (has_cookie_ == 0) return make_hello(MessageKind::Hello, client_nonce_);

    Bytes join = make_header(MessageKind::Join);
    join.insert(join.end(), cookie_nonce_.begin(), cookie_nonce_.end());
    join.insert(join.end(), cookie_.begin(), cookie_.end());
    append_room_ticket(join, ticket_);
    append_profile(join, profile_);
    return join;
}

ByteView LoopbackClient::move_datagram(std::uint64_t now, InputFrame& frame, const FrameRewinds* rewinds) {
    if (now >= last_receive_tick_ + kSilenceTicks) {
        highest_local_tick_ = std::max(highest_local_tick_, now);
        state_ = LoopbackState::Closed;
        return {};
    }

    frame.input.tick = next_input_tick_++;
    if (keeps_state_ == 0 && has_prediction_ != 0 && in_fight_or_free(latest())) {
        own_state_ = movement_(own_state_, frame.input);
    }
    push_pending(frame, own_state_);

    // The batch repeats the three frames before this one, so that a lost
    // datagram costs the room no input. The encoder reads a frame's rewinds
    // only for its shots, so only those move with it: the rewinds of a frame
    // without shots, most of the batch's lines, are left as they were and
    // never read.
    for (std::size_t i = batch_.frames.size() - 1; i > 0; --i) {
        batch_.frames[i] = batch_.frames[i - 1];
        const std::size_t moved = std::min<std::size_t>(batch_.frames[i].shot_count, 4);
        for (std::size_t k = 0; k < moved; ++k) batch_.rewinds[4 * i + k] = batch_.rewinds[4 * (i - 1) + k];
    }
    batch_.frames[0] = frame;
    batch_.count = static_cast<std::uint8_t>(std::min<std::size_t>(batch_.count + 1U, batch_.frames.size()));
    const std::size_t shots = std::min<std::size_t>(frame.shot_count, 4);
    if (rewinds != nullptr) {
        for (std::size_t k = 0; k < shots; ++k) batch_.rewinds[k] = (*rewinds)[k];
    } else {
        for (std::size_t k = 0; k < shots; ++k) {
            const OpponentView view = extrapolate_opponent(frame.shot_codes[k]);
            batch_.rewinds[k].reset();
            if (view.valid) {
                batch_.rewinds[k] = ShotRewind{view.tick, view.fraction, view.newer_sequence, view.older_sequence};
            }
        }
    }

    highest_local_tick_ = std::max(highest_local_tick_, now);
    batch_.event_ack = event_ack_;
    if (profile_acknowledged_ != 0) {
        batch_.profile.reset();
    } else {
        batch_.profile = profile_;
    }
    batch_.action = 0;
    batch_.map_name.clear();
    batch_.choice_name.clear();
    if (latest().duel && latest().duel->phase == DuelPhase::Loading && map_change_count_ != 0 &&
        map_change_count_ == latest().duel->map_changes) {
        batch_.action = map_change_action_;
    }

    // The payload is written where the sealed datagram carries it, behind
    // the header and stamp, so that sealing moves nothing and the tick
    // touches one buffer. A batch too long for that room is longer than any
    // datagram carries: the whole buffer then gives the refusal it always
    // gave.
    ByteView payload;
    try {
        payload = encode_move_batch(batch_, std::span<std::uint8_t>(datagram_buffer_).subspan(kMovesPayloadOffset));
    } catch (const std::length_error&) {
        DatagramBuffer whole;
        return seal_batch(encode_move_batch(batch_, whole), frame.input.tick);
    }
    return seal_batch(payload, frame.input.tick);
}

ByteView LoopbackClient::seal_batch(ByteView payload, std::uint64_t input_tick) {
    ++packet_sequence_;
    const ByteView datagram =
        seal_datagram(MessageKind::Moves, PacketStamp{session_id_, packet_sequence_, latest_snapshot_sequence_},
                      payload, mac_key_, datagram_buffer_);
    send_table_[packet_sequence_ % kSendTableSize] = SentBatch{packet_sequence_, input_tick};
    return datagram;
}

// --- Receiving ---

void LoopbackClient::receive(ByteView datagram, std::uint64_t now) {
    ByteReader reader(datagram);
    const std::optional<std::uint8_t> kind = reader.read_header();
    if (!kind) return;
    switch (state_) {
        case LoopbackState::Connecting:
            if (*kind == kKindCookie && has_cookie_ == 0) {
                receive_cookie(reader, now);
            } else if (*kind == kKindWelcome && has_cookie_ != 0) {
                receive_welcome(datagram, now);
            }
            return;
        case LoopbackState::Connected:
            if (*kind == kKindSnapshot) receive_snapshot(datagram, now);
            return;
        case LoopbackState::Closed:
            return;
    }
}

void LoopbackClient::receive_cookie(ByteReader payload, std::uint64_t now) {
    const std::optional<Bytes32> reply = payload.take_nonce_and_cookie();
    if (!reply || !std::equal(client_nonce_.begin(), client_nonce_.end(), reply->begin())) return;
    std::copy_n(reply->begin(), 16, cookie_nonce_.begin());
    std::copy_n(reply->begin() + 16, 16, cookie_.begin());
    has_cookie_ = 1;
    session_key_ = net::session_key(cookie_nonce_, cookie_, ticket_);
    mac_key_ = MacKey(session_key_);
    // The join leaves with the next call.
    next_handshake_tick_ = now;
    cookie_tick_ = now;
}

void LoopbackClient::receive_welcome(ByteView datagram, std::uint64_t now) {
    PacketStamp stamp{};
    ByteView payload;
    if (!open_datagram(kKindWelcome, datagram, mac_key_, stamp, payload)) return;
    ByteReader reader(payload);
    if (reader.remaining < 9) return;
    const std::uint64_t join_tick = load_le64(reader.data);
    const std::uint8_t seat = reader.data[8];
    if (seat > 1) return;
    reader.advance(9);
    std::array<PlayerProfile, 2> profiles;
    if (!reader.read_profile(profiles[0]) || !reader.read_profile(profiles[1]) || reader.remaining != 0) return;

    state_ = LoopbackState::Connected;
    session_id_ = stamp.session_id;
    own_seat_ = seat;
    own_state_.player_id = session_id_;
    profile_acknowledged_ = profiles[seat] == profile_ ? 1 : 0;
    if (profile_acknowledged_ == 0) acknowledge_from_ = packet_sequence_ + 1;
    last_receive_tick_ = now;
    // Inputs lead the room by the handshake's round trip plus a margin.
    const std::uint64_t round_trip = now >= cookie_tick_ ? now - cookie_tick_ : 0;
    next_input_tick_ = join_tick + std::min<std::uint64_t>(round_trip + 4, kMaxInputLead);
}

void LoopbackClient::receive_snapshot(ByteView datagram, std::uint64_t now) {
    PacketStamp stamp{};
    ByteView payload;
    if (!open_datagram(kKindSnapshot, datagram, mac_key_, stamp, payload)) return;
    if (stamp.session_id != session_id_ || stamp.sequence <= latest_snapshot_sequence_) return;
    if (profile_acknowledged_ == 0 && stamp.ack >= acknowledge_from_) profile_acknowledged_ = 1;

    // The decoder writes both records whole on success (the wire record over
    // what it last wrote there), and they are read only then.
    const WireSnapshot& wire = wire_;
    WireEventBlock block;
    std::uint64_t consumed = 0;
    if (!wire_decode_snapshot_over(to_slice(payload), &ClientBaselineRing::fetch, &baselines_, &wire_, &wire_image_,
                                   &block, &consumed) ||
        consumed != payload.size()) {
        return;
    }
    if (accepted_snapshots_ > 0 && wire.tick <= latest().tick) return;
    snapshot_from_wire(wire, decoded());
    decoded_events_.base_sequence = block.base_sequence;
    decoded_events_.events.clear();
    const std::size_t event_count = std::min<std::size_t>(block.count, kEventBlockMaxEntries);
    for (std::size_t i = 0; i < event_count; ++i) decoded_events_.events.push_back(event_from_wire(block.events[i]));

    baselines_.store(stamp.sequence, wire);
    latest_snapshot_sequence_ = stamp.sequence;
    // previous := latest, latest := decoded (the old previous record).
    latest_slot_ ^= 1U;
    std::swap(latest_events_, decoded_events_);
    ++accepted_snapshots_;
    const ServerSnapshot& snapshot = latest();

    apply_input_lead(stamp.ack, snapshot.tick);

    for (std::size_t i = 0; i < snapshot.players.size(); ++i) {
        if (snapshot.players[i].player_id == session_id_) own_seat_ = static_cast<std::uint8_t>(i);
    }
    latest_local_tick_ = now;
    highest_local_tick_ = std::max(highest_local_tick_, now);

    event_ack_ = std::max(event_ack_, latest_events_.base_sequence);
    for (const GameEvent& event : latest_events_.events) event_ack_ = std::max(event_ack_, event.sequence);

    // A new simulation or round starts the stream afresh: nothing predicted
    // or shown from before it still holds.
    const bool new_generation = snapshot.generation != previous().generation;
    const bool new_round = snapshot.duel && (!previous().duel || previous().duel->round != snapshot.duel->round);
    if (new_generation || new_round) reset_stream();

    push_history(stamp.sequence, snapshot);
    reconcile(snapshot);
    last_receive_tick_ = now;
}

void LoopbackClient::apply_input_lead(std::uint64_t ack, std::uint64_t snapshot_tick) {
    const SentBatch& sent = send_table_[ack % kSendTableSize];
    if (ack > input_lead_mark_ && sent.sequence == ack && sent.input_tick < snapshot_tick) {
        // The room had passed that batch's input when it answered: move the
        // inputs ahead, and stop resending frames now labelled wrongly.
        const std::uint64_t in_flight = packet_sequence_ >= ack ? packet_sequence_ - ack : 0;
        next_input_tick_ = std::max(next_input_tick_, snapshot_tick + std::min(in_flight + 5, kMaxInputLead));
        batch_.count = 0;
        // Only batches sent after this one may move the inputs again.
        input_lead_mark_ = packet_sequence_;
    } else {
        input_lead_mark_ = std::max(input_lead_mark_, ack);
    }
}

void LoopbackClient::reset_stream() {
    pending_head_ = 0;
    pending_count_ = 0;
    batch_ = MoveBatch{};
    batch_.count = 0;
    has_prediction_ = 0;
    history_head_ = 0;
    history_count_ = 0;
}

void LoopbackClient::reconcile(const ServerSnapshot& snapshot) {
    const PlayerState* server = find_player(snapshot, session_id_);
    if (server == nullptr) return;

    while (pending_count_ > 0 && pending_frame(0).input.tick < snapshot.tick) pop_pending();
    if (pending_count_ > 0 && pending_frame(0).input.tick == snapshot.tick) {
        // A client that keeps its state predicted own_state_ for every
        // pending input: each prediction was own_state_ when it was made or
        // replayed, and only a replay (which replaces all of them) changes
        // own_state_ in a field compared here.
        const bool matched =
            has_prediction_ != 0 && same_replicated(keeps_state_ != 0 ? own_state_ : pending_predicted(0), *server);
        pop_pending();
        if (matched) {
            own_state_.weapon = server->weapon;
            return;
        }
    }

    PlayerState state = *server;
    const bool replay = in_fight_or_free(snapshot);
    next_input_tick_ = std::max(next_input_tick_, snapshot.tick + 1);
    const std::uint64_t gap_end = pending_count_ > 0 ? pending_frame(0).input.tick : next_input_tick_;
    // In a sound stream inputs never lead a snapshot by more than the
    // pending queue holds; a join tick or snapshot tick far off that would
    // make this loop run for ages, so only the last stretch is replayed.
    std::uint64_t gap_start = snapshot.tick + 1;
    if (gap_end > gap_start && gap_end - gap_start > kMaxPendingInputs) gap_start = gap_end - kMaxPendingInputs;
    // Replaying through keep_player_state would hand the state back as it
    // was at every step, and make every prediction the state itself.
    if (keeps_state_ == 0) {
        if (replay) {
            for (std::uint64_t tick = gap_start; tick < gap_end; ++tick) {
                sim::PlayerInput idle;
                idle.tick = tick;
                state = movement_(state, idle);
            }
        }
        for (std::size_t i = 0; i < pending_count_; ++i) {
            if (replay) state = movement_(state, pending_frame(i).input);
            pending_predicted(i) = state;
        }
    }

    if (has_prediction_ == 0) {
        own_state_ = state;
        has_prediction_ = 1;
    } else if (same_replicated(state, own_state_)) {
        own_state_.weapon = state.weapon;
    } else {
        own_state_ = state;
    }
}

void LoopbackClient::push_pending(const InputFrame& frame, const PlayerState& predicted) {
    if (pending_count_ == kMaxPendingInputs) pop_pending();
    const std::size_t slot = pending_slot(pending_count_);
    pending_frames_[slot] = frame;
    if (keeps_state_ == 0) pending_predicted_[slot] = predicted;
    ++pending_count_;
}

void LoopbackClient::push_history(std::uint64_t sequence, const ServerSnapshot& snapshot) {
    if (history_count_ == kHistorySize) {
        history_head_ = (history_head_ + 1) % kHistorySize;
        --history_count_;
    }
    HistoryEntry& slot = history_[(history_head_ + history_count_) % kHistorySize];
    slot.sequence = sequence;
    slot.tick = snapshot.tick;
    for (std::size_t i = 0; i < slot.players.size(); ++i) {
        const PlayerState& player = snapshot.players[i];
        slot.players[i] = HistoryPlayer{player.player_id, player.movement.position, player.movement.crouch};
    }
    ++history_count_;
}

// --- Cache hints ---

void LoopbackClient::prefetch_records() const {
    // The scalars, the session key, the own player and the batch up to its
    // rewinds, which a tick without shots leaves alone; then the batch from
    // its event acknowledgement on and the event blocks.
    prefetch_write(this, bytes_between(this, &batch_.rewinds));
    prefetch_write(&batch_.event_ack, bytes_between(&batch_.event_ack, &snapshots_));
    // Both snapshot records: which one is the latest is not known before
    // the scalars arrive.
    prefetch_write(&snapshots_, sizeof snapshots_);
    // The head of the buffer the move datagram is written into.
    prefetch_write(datagram_buffer_.data(), 4 * kCacheLineBytes);
}

void LoopbackClient::prefetch_slots() const {
    prefetch_write(&send_table_[(packet_sequence_ + 1) % kSendTableSize], sizeof(SentBatch));
    // The opponent view reads the oldest entry and, searching from the
    // newest, the newest two (the render time lies a tick behind the latest).
    if (history_count_ > 0) {
        prefetch_read(&history_at(0), sizeof(HistoryEntry));
        prefetch_read(&history_at(history_count_ - 1), sizeof(HistoryEntry));
    }
    if (history_count_ > 1) prefetch_read(&history_at(history_count_ - 2), sizeof(HistoryEntry));
    prefetch_write(&history_[(history_head_ + history_count_) % kHistorySize], sizeof(HistoryEntry));
    prefetch_write(&pending_frames_[pending_slot(pending_count_)], sizeof(InputFrame));
    prefetch_read(&pending_frames_[pending_head_], sizeof(InputFrame));
    if (keeps_state_ == 0) {
        prefetch_write(&pending_predicted_[pending_slot(pending_count_)], sizeof(PlayerState));
        prefetch_write(&pending_predicted_[pending_head_], sizeof(PlayerState));
    }
    // The room codes the next snapshot against the newest one acknowledged,
    // and it arrives under the sequence after it.
    baselines_.prefetch(latest_snapshot_sequence_);
    baselines_.prefetch(latest_snapshot_sequence_ + 1);
}

// --- The opponent ---

OpponentView LoopbackClient::extrapolate_opponent(std::uint16_t fraction) const {
    const PlayerState* opponent = nullptr;
    for (const PlayerState& player : latest().players) {
        if (player.player_id != 0 && player.player_id != session_id_) {
            opponent = &player;
            break;
        }
    }
    if (opponent == nullptr || history_count_ == 0) return {};
    const std::uint64_t id = opponent->player_id;
    const OpponentView latest_view = view_of(*opponent, latest().tick, latest_snapshot_sequence_);

    // Render time: one tick behind the latest snapshot, moved on by the
    // local ticks since it arrived.
    const double since_arrival =
        highest_local_tick_ > latest_local_tick_ ? static_cast<double>(highest_local_tick_ - latest_local_tick_) : 0.0;
    const double render = static_cast<double>(latest().tick) - static_cast<double>(render_delay_) + since_arrival +
                          static_cast<double>(fraction) / 65536.0;

    const double latest_tick = static_cast<double>(latest().tick);
    if (render > latest_tick) {
        OpponentView view = latest_view;
        const double ahead = std::min(render - latest_tick, kMaxExtrapolationTicks) / kTicksPerSecond;
        const sim::Vec3& v = opponent->movement.velocity;
        view.position = {view.position.x + v.x * ahead, view.position.y + v.y * ahead, view.position.z + v.z * ahead};
        return view;
    }

    const HistoryEntry& oldest = history_at(0);
    if (render <= static_cast<double>(oldest.tick)) {
        const HistoryPlayer* then = find_in(oldest.players, id);
        return then != nullptr ? view_at(then->player_id, then->position, then->crouch, oldest.tick, oldest.sequence)
                               : latest_view;
    }

    // The pair is the first entry after the oldest at or past the render
    // time and the one before it. The history's ticks strictly increase (a
    // snapshot is accepted only past the latest, and a reset empties it), and
    // the render time lies near the newest end, so the search runs from there
    // and touches two entries rather than the whole history.
    std::size_t i = history_count_;
    while (i > 1 && static_cast<double>(history_at(i - 1).tick) >= render) --i;
    if (i < history_count_) {
        const HistoryEntry& newer = history_at(i);
        const HistoryEntry& older = history_at(i - 1);
        const HistoryPlayer* to = find_in(newer.players, id);
        if (to == nullptr) return latest_view;
        const HistoryPlayer* from = find_in(older.players, id);
        if (from == nullptr || older.tick >= newer.tick) {
            return view_at(to->player_id, to->position, to->crouch, newer.tick, newer.sequence);
        }
        const double w = (render - static_cast<double>(older.tick)) / static_cast<double>(newer.tick - older.tick);
        const sim::Vec3& a = from->position;
        const sim::Vec3& b = to->position;
        OpponentView view;
        view.valid = true;
        const double whole = std::floor(render);
        view.tick = static_cast<std::uint64_t>(whole);
        view.fraction = static_cast<std::uint16_t>(std::clamp<long>(std::lround((render - whole) * 65536.0), 0, 65535));
        view.newer_sequence = newer.sequence;
        view.older_sequence = older.sequence;
        view.player_id = id;
        view.position = {a.x + (b.x - a.x) * w, a.y + (b.y - a.y) * w, a.z + (b.z - a.z) * w};
        view.crouch = from->crouch + (to->crouch - from->crouch) * w;
        return view;
    }
    return latest_view;
}

}  // namespace qz::net
