// The dispatch of game datagrams and the sealed kinds a client sends once
// seated. Each kind has its own sequence rule: move batches, blobs, agent
// choices, names and pod commands go through the seat's replay window; a
// leave only has to be newer than everything accepted; a position-correction
// report keeps its own counter.
#include <algorithm>
#include <string>

#include "net/datagram_seal.h"
#include "net/move_batch.h"
#include "net/rooms/join.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/message_kind.h"

namespace qz::net {
namespace {

// Ticks ahead of now from which a move batch counts as early.
constexpr std::uint64_t kEarlyInputTicks = 128;
// Button bits 16 to 22: the ability keys and their helper bits.
constexpr std::uint32_t kAbilityButtons = 0x007F'0000u;

std::uint64_t ticks_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The duel state handed to the simulation with an action: what the client
// showed it had seen by the snapshot it acknowledged.
DuelState echo_state(const DuelEcho& echo) {
    DuelState state;
    state.phase = echo.phase;
    state.round = echo.round;
    state.map_generation = echo.map_generation;
    state.map_changes = echo.map_changes;
    return state;
}

bool is_newer(const Seat& seat, const PacketStamp& stamp) { return stamp.sequence > seat.replay_window.highest; }

// Newer than everything accepted, and recorded in the replay window.
bool accept_newer(Seat& seat, const PacketStamp& stamp) {
    return is_newer(seat, stamp) && seat.replay_window.accept(stamp.sequence);
}

}  // namespace

void Rooms::Impl::handle_datagram(UdpEndpoint sender, ByteView datagram, std::uint64_t now,
                                  std::uint64_t unix_seconds, const SendFunction& send) {
    if (lobby_secret.empty()) return;
    if (unix_seconds > latest_unix_second) {
        latest_unix_second = unix_seconds;
        std::erase_if(used_tickets, [&](const auto& entry) { return entry.second <= latest_unix_second; });
    }
    ByteReader reader(datagram);
    const std::optional<std::uint8_t> kind = reader.read_header();
    if (!kind) return;
    switch (static_cast<MessageKind>(*kind)) {
        case MessageKind::Hello:
            send_cookie_reply(cookie_secret, sender, *kind, reader, now, send);
            return;
        case MessageKind::Join:
            join(sender, reader, now, send);
            return;
        case MessageKind::Moves:
        case MessageKind::Leave:
        case MessageKind::PodCommand:
        case MessageKind::PlayerName:
        case MessageKind::AgentChoice:
        case MessageKind::ClientBlob:
        case MessageKind::CorrectionReport:
            handle_session(*kind, sender, datagram, reader, now);
            return;
        default:
            return;
    }
}

void Rooms::Impl::handle_session(std::uint8_t kind, UdpEndpoint sender, ByteView datagram, ByteReader reader,
                                 std::uint64_t now) {
    if (reader.remaining < 8) return;
    const SessionRef* found = sessions.lookup(load_le64(reader.data));
    if (found == nullptr) return;
    Room& room = *found->room;
    const std::size_t index = found->seat;
    Seat& seat = room.seats[index];
    if (seat.endpoint != sender) return;
    PacketStamp stamp{};
    ByteView payload;
    if (!open_datagram(kind, datagram, seat.mac_key, stamp, payload)) return;

    guard_room(room.id, now, [&] {
        switch (static_cast<MessageKind>(kind)) {
            case MessageKind::Moves:
                on_move_batch(room, index, stamp, payload, now);
                return;
            case MessageKind::Leave:
                on_leave(room, index, stamp, payload, now);
                return;
            case MessageKind::AgentChoice:
                on_agent_choice(room, index, sender, stamp, payload);
                return;
            case MessageKind::ClientBlob:
                on_client_blob(room, index, sender, stamp, payload);
                return;
            case MessageKind::CorrectionReport:
                on_correction_report(seat, stamp, payload);
                return;
            case MessageKind::PodCommand:
                // May move the sender to another room and erase this one.
                on_pod_command(room, index, sender, stamp, payload, now);
                return;
            case MessageKind::PlayerName:
                on_player_name(room, index, sender, stamp, payload);
                return;
            default:
                return;
        }
    });
}

void Rooms::Impl::on_correction_report(Seat& seat, const PacketStamp& stamp, ByteView payload) {
    // Its own counter, not the replay window, so that reports can never
    // crowd out move batches.
    if (stamp.sequence <= seat.correction_report_sequence || payload.size() != 8) return;
    seat.correction_report_sequence = stamp.sequence;
    seat.position_corrections = load_le64(payload.data());
}

void Rooms::Impl::on_client_blob(Room& room, std::size_t index, UdpEndpoint sender, const PacketStamp& stamp,
                                 ByteView payload) {
    Seat& seat = room.seats[index];
    if (!room.arena || sender.is_loopback_client() || payload.size() > kMaxClientBlob) return;
    if (!accept_newer(seat, stamp)) return;
    seat.client_blob.assign(payload.begin(), payload.end());
}

void Rooms::Impl::on_agent_choice(Room& room, std::size_t index, UdpEndpoint sender, const PacketStamp& stamp,
                                  ByteView payload) {
    Seat& seat = room.seats[index];
    if (!room.arena || sender.is_loopback_client()) return;
    if (!seat.snapshot_ring.contains(stamp.ack)) return;
    if (payload.size() != 1 || payload[0] >= 8) return;
    const std::uint8_t agent = payload[0];
    if ((ability_agent_mask() & (1u << agent)) == 0) return;
    if (!accept_newer(seat, stamp)) return;
    seat.agent = agent;
    if (room.pod && room.linked_session == 0 && !room.has_bot()) room.simulation->set_agent(0, agent);
}

void Rooms::Impl::on_leave(Room& room, std::size_t index, const PacketStamp& stamp, ByteView payload,
                           std::uint64_t now) {
    // Compared with the window but not recorded in it.
    if (!payload.empty() || !is_newer(room.seats[index], stamp)) return;
    if (room.arena) {
        if (arena) leave_arena(room.seats[index].session_id, now);
        return;
    }
    if (room.simulation->duel_state() != nullptr || room.has_seat_keys() || room.has_bot()) room.finish(now);
    disconnect_seat(room, index, now);
}

void Rooms::Impl::on_move_batch(Room& room, std::size_t index, const PacketStamp& stamp, ByteView payload,
                                std::uint64_t now) {
    Seat& seat = room.seats[index];
    ByteReader reader(payload);
    std::optional<MoveBatch> decoded = decode_move_batch(reader);
    if (!decoded) return;
    MoveBatch& batch = *decoded;

    // An older batch inside the window is taken once: it fills a gap in the
    // input ring, but changes nothing else.
    const bool newer = is_newer(seat, stamp);
    const std::uint64_t previous_highest = seat.replay_window.highest;
    if (!seat.replay_window.accept(stamp.sequence)) return;

    ++seat.packets;
    seat.max_gap = std::max(seat.max_gap, ticks_since(now, seat.last_packet_tick));
    const InputFrame& newest = batch.frames[0];
    if (newer) {
        seat.sequence_gaps += stamp.sequence - previous_highest - 1;
        seat.received_axes = {newest.input.move_x, newest.input.move_y};
        if (batch.profile) {
            PlayerProfile shown = filter_player_model(std::move(*batch.profile), seat);
            if (shown != room.profiles[index]) {
                room.profiles[index] = shown;
                room.simulation->set_profile(index, room.profiles[index]);
                room.push_event(now, ProfileEvent{static_cast<std::uint8_t>(index), std::move(shown)});
            }
        }
    }
    seat.last_packet_tick = now;

    if (batch.event_ack > seat.acknowledged_event && batch.event_ack <= seat.highest_event_sent) {
        seat.acknowledged_event = batch.event_ack;
    }
    const DuelEcho* found = seat.snapshot_ring.echo(stamp.ack);
    // Copied: the calls below must not depend on the ring staying as it is.
    const bool held = found != nullptr;
    const DuelEcho acknowledged = held ? *found : DuelEcho{};
    if (held && stamp.ack > seat.acknowledged_snapshot) {
        seat.acknowledged_snapshot = stamp.ack;
        const std::uint64_t acknowledged_tick = seat.snapshot_ring.tick_of(stamp.ack).value_or(0);
        if (now >= acknowledged_tick) {
            // Limited before the product, which could otherwise wrap.
            const std::uint64_t ticks = std::min<std::uint64_t>(now - acknowledged_tick, 1ull << 32);
            seat.ping = static_cast<std::int32_t>(std::min<std::uint64_t>(ticks * 1'000 / 128, 0x7FFF'FFFF));
            seat.last_ack_tick = now;
            note_arena_ping(room, seat);
        }
    }

    // A pod watching a match takes its player's acknowledgements only.
    if (room.linked_session != 0) return;

    const bool echo = held && acknowledged.present;
    if (newer && echo && batch.action != 0) {
        const std::uint8_t action = batch.action;
        const bool arena_refused = room.arena && (action == 2 || action == 11 || action == 12);
        if (!arena_refused) {
            const std::string& text = action == 13 || action == 14 ? batch.choice_name : batch.map_name;
            room.simulation->player_action(index, action, echo_state(acknowledged), now, text);
        }
        for (const DuelFlag& flag : room.simulation->take_flags()) {
            if (!on_duel_flag || !on_duel_flag(room.id, room.map, flag)) room.simulation->flag_failed(flag);
        }
        room.emit_state_events(now);
    }

    // A shot can only rewind to snapshots the client had acknowledged.
    for (std::optional<ShotRewind>& rewind : batch.rewinds) {
        if (rewind && rewind->newer_sequence > stamp.ack) rewind.reset();
    }

    const std::uint32_t round = room.simulation->round();
    const bool echoes_round = echo && acknowledged.round == round;
    if (newer) {
        seat.input_issue = {};
        if (round != 0 && !echo) {
            ++seat.missing_acknowledgements;
            seat.input_issue = kIssueMissingSnapshot;
        } else if (round != 0 && !echoes_round) {
            ++seat.wrong_round;
            seat.input_issue = kIssueWrongRound;
        } else if (newest.input.tick < now) {
            ++seat.late;
            seat.input_issue = kIssueLateInput;
        } else if (newest.input.tick - now >= kEarlyInputTicks) {
            ++seat.early;
            seat.input_issue = kIssueEarlyInput;
        }
    }
    // Inputs meant for another round would play into this one.
    if (round != 0 && !echoes_round) return;

    const bool abilities_live = room.arena && ability_agent_mask() != 0 && echo && newer &&
                                (acknowledged.phase == DuelPhase::Fight || acknowledged.phase == DuelPhase::Death);
    if (!abilities_live) {
        for (InputFrame& frame : batch.frames) frame.input.buttons &= ~kAbilityButtons;
    }
    seat.input_ring.store(now, batch);
}

}  // namespace qz::net
