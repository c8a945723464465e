// Rooms::step: one tick of every room, in room order, then retirement.
#include <algorithm>
#include <span>
#include <vector>

#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/datagram_seal.h"
#include "net/hitbox_history.h"
#include "net/input_ring.h"
#include "net/prefetch.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms_impl.h"
#include "net/secure_random.h"
#include "net/snapshot_codec.h"
#include "net/wire/message_kind.h"

namespace qz::net {
namespace {

// Kind 30 goes to a following pod with every 12th snapshot.
constexpr std::uint64_t kBlobEverySnapshots = 12;

std::uint32_t map_generation_of(RoomSimulation& simulation) {
    const DuelState* state = simulation.duel_state();
    return state == nullptr ? 0 : state->map_generation;
}

// The move-batch action by which a client confirms that a map is loaded.
constexpr std::uint8_t kReadyAction = 1;

// A datagram for 0.0.0.0:0 belongs to the room's bot client while it has
// one; everything else goes out through the server's send function.
void deliver(Room& room, UdpEndpoint to, ByteView datagram, std::uint64_t now, const SendFunction& send) {
    if (to.is_loopback_client() && room.bot_client) {
        room.bot_client->receive(datagram, now);
        return;
    }
    send(to, datagram);
}

// A room's step starts on records that the other rooms' steps pushed out of
// the caches. The loop asks for them ahead: two rooms ahead the records at
// fixed places (the room's scalars, its seats' sessions, the ring slots of
// this tick), one room ahead the slots that those name, and its bot client's
// records; the client's ring slots as the room's own step starts.
void prefetch_room_records(const Room& room, std::uint64_t now) {
    prefetch_read(&room, bytes_between(&room, &room.previous_duel_state));
    prefetch_write(&room.previous_duel_state, bytes_between(&room.previous_duel_state, &room.seats));
    for (const Seat& seat : room.seats) {
        prefetch_write(&seat, bytes_between(&seat, &seat.input_ring));
        seat.input_ring.prefetch(now);
    }
    room.hitbox_history.prefetch_store(now);
}

void prefetch_room_slots(const Room& room, std::uint64_t now) {
    for (const Seat& seat : room.seats) {
        if (seat.occupied()) seat.snapshot_ring.prefetch(seat.next_snapshot_sequence, seat.acknowledged_snapshot);
    }
    if (!room.events.empty()) {
        prefetch_read(room.events.data(), std::min(room.events.size(), kEventsPerSnapshot) * sizeof(GameEvent));
    }
    room.hitbox_history.prefetch_shapes(now);
    if (room.simulation) room.simulation->prefetch();
    if (room.bot) room.bot->prefetch();
    if (room.bot_client) room.bot_client->prefetch_records();
}

// What retire_room reads of a room, for the retirement pass, which walks
// every room again after they have all gone cold: asked for some rooms
// ahead, so that the pass's misses overlap.
constexpr std::size_t kRetirementAhead = 8;

void prefetch_retirement_fields(const Room& room) {
    prefetch_read(&room.emptied_tick, bytes_between(&room.emptied_tick, &room.seat_keys));
    prefetch_read(&room.arena, sizeof room.arena);
    for (const Seat& seat : room.seats) prefetch_read(&seat.session_id, sizeof seat.session_id);
}

}  // namespace

std::uint64_t Rooms::Impl::step(std::uint64_t now, const SendFunction& send) {
    if (arena) step_arena(now);
    std::uint64_t simulated = 0;
    // Down the flat list, so that the rooms ahead are at hand for their
    // prefetches without walking tree nodes.
    for (std::size_t k = 0; k < rooms.in_order().size();) {
        const std::vector<RoomMap::Entry>& order = rooms.in_order();
        Room& room = *order[k].room;
        const Bytes16 id = order[k].id;
        if (k + 1 < order.size()) prefetch_room_slots(*order[k + 1].room, now);
        if (k + 2 < order.size()) prefetch_room_records(*order[k + 2].room, now);
        if (room.bot_client) room.bot_client->prefetch_slots();
        const std::uint64_t changes_before = rooms.changes();
        guard_room(id, now, [&] {
            if (step_room(room, now, send)) ++simulated;
        });
        // When the room's tick made or erased any room, the list moved under
        // this position: go on from the id just stepped.
        k = rooms.changes() == changes_before ? k + 1 : rooms.position_after(id);
    }
    if (arena) broadcast_scoreboard(now, send);
    while (!recent_rooms.empty() && recent_rooms.front().expiry_tick <= now) recent_rooms.pop_front();
    for (std::size_t k = 0; k < rooms.in_order().size();) {
        const RoomMap::Entry entry = rooms.in_order()[k];
        if (k + kRetirementAhead < rooms.in_order().size()) {
            prefetch_retirement_fields(*rooms.in_order()[k + kRetirementAhead].room);
        }
        if (retire_room(*entry.room, now)) {
            // The erasure takes the entry out of the list; the next room moves into place k.
            erase_room(rooms.find(entry.id));
        } else {
            ++k;
        }
    }
    return simulated;
}

bool Rooms::Impl::step_room(Room& room, std::uint64_t now, const SendFunction& send) {
    RoomSimulation& simulation = *room.simulation;

    // A finished practice room has nothing left to show.
    if (room.finished() && simulation.duel_state() == nullptr) {
        for (std::size_t i = 0; i < 2; ++i) disconnect_seat(room, i, now);
        return false;
    }

    if (!room.arena) {
        bool timed_out = false;
        for (std::size_t i = 0; i < 2; ++i) {
            const Seat& seat = room.seats[i];
            if (seat.occupied() && now >= seat.last_packet_tick + kSeatSilenceTicks) {
                disconnect_seat(room, i, now);
                timed_out = true;
            }
        }
        if (timed_out) {
            if (room.finished() || (!room.has_seat_keys() && !room.has_bot())) {
                if (simulation.duel_state() != nullptr) room.finish(now);
            } else {
                // The lobby seated these players (or a bot waits): keep the
                // room for the player to come back, and restart the round.
                if (!room.join_deadline && !room.reconnect_deadline) {
                    room.reconnect_deadline = now + (room.has_bot() ? kBotReconnectTicks : kReconnectTicks);
                }
                simulation.reset(now);
                for (Seat& seat : room.seats) seat.input_ring.reset(0);
                room.hitbox_history.clear();
            }
        }
    }

    if (!room.finished() && !room.arena && (room.has_bot() || !room.has_seat_keys()) && room.empty_since &&
        now >= *room.empty_since + kEmptyRoomTicks) {
        room.finish(now);
    }
    if (const std::optional<std::uint64_t> deadline = room.deadline(); deadline && now >= *deadline) {
        room.finish(now);
    }
    room.collect_results(on_duel_state);

    if (room.has_bot()) bot_turn(room, now, send);

    std::array<SeatInput, 2> inputs{};
    std::array<FrameRewinds, 2> rewinds{};
    for (std::size_t i = 0; i < 2; ++i) {
        Seat& seat = room.seats[i];
        if (!seat.occupied()) continue;
        bool fresh = false;
        inputs[i].player_id = seat.session_id;
        inputs[i].frame = seat.input_ring.take(now, &rewinds[i], &fresh);
        seat.applied_axes = {inputs[i].frame.input.move_x, inputs[i].frame.input.move_y};
        if (fresh) {
            seat.last_fresh_input_tick = now;
        } else {
            ++seat.held_ticks;
        }
    }
    if (!room.any_seat_occupied()) return false;

    const std::uint32_t round_before = simulation.round();
    const std::uint32_t map_before = map_generation_of(simulation);
    const std::array<PlayerState, 2> states = simulation.tick(now, inputs);
    room.emit_state_events(now);
    const std::uint32_t round_after = simulation.round();
    const std::uint32_t map_after = map_generation_of(simulation);

    if (diagnostics_sink && room.linked_session == 0) {
        for (std::size_t i = 0; i < 2; ++i) {
            const Seat& seat = room.seats[i];
            if (seat.occupied() && !seat.endpoint.is_loopback_client()) {
                check_connection(room, i, now, states[i].movement);
            }
        }
    }

    // A new round or map: nothing may rewind into the old one, and a seat
    // whose input is missing keeps facing its new spawn.
    if (round_after != round_before || map_after != map_before) {
        room.hitbox_history.clear();
        for (std::size_t i = 0; i < 2; ++i) room.seats[i].input_ring.reset(yaw_units(states[i].movement.yaw));
    }

    const HitboxFrame frame = simulation.capture_hitboxes(states);
    for (std::size_t i = 0; i < 2; ++i) {
        Seat& seat = room.seats[i];
        const InputFrame& input = inputs[i].frame;
        std::size_t shots = std::min<std::size_t>(input.shot_count, 4);
        if (shots == 0 && simulation.is_firing(i)) shots = 1;
        for (std::size_t k = 0; k < shots; ++k) {
            const HitboxFrame pose = frame_for_shot(room.hitbox_history, now, rewinds[i][k], seat.snapshot_ring,
                                                    frame, rewind_off != 0, seat.rewinds_missing);
            simulation.apply_shot(inputs[i], input.shot_codes[k], pose);
        }
    }
    simulation.resolve_hits();

    if (room.linked_session != 0) {
        // A pod watching a match relays the match's events.
        const auto followed = sessions.find(room.linked_session);
        if (followed != sessions.end()) {
            for (const GameEvent& event : followed->second.room->events) {
                if (event.sequence <= room.last_linked_event) continue;
                room.last_linked_event = event.sequence;
                room.push_event(now, event.body);
            }
        }
    } else {
        for (const GameEventBody& body : simulation.events()) room.push_event(now, body);
    }
    room.emit_state_events(now);

    const auto expired = std::find_if(room.events.begin(), room.events.end(), [&](const GameEvent& event) {
        return event.start_tick + kEventLifeTicks > now;
    });
    room.events.erase(room.events.begin(), expired);
    const std::uint64_t oldest_kept = room.events.empty() ? room.event_sequence : room.events.front().sequence - 1;

    room.hitbox_history.store(now, frame, simulation.captures_without_shapes());
    const bool had_result = !room.results.empty();
    if (room.collect_results(on_duel_state) && !had_result) report_arena_result(room);
    send_snapshots(room, states, oldest_kept, now, send);
    return true;
}

void Rooms::Impl::send_snapshots(Room& room, const std::array<PlayerState, 2>& states, std::uint64_t oldest_kept,
                                 std::uint64_t now, const SendFunction& send) {
    // What the seats' views share is worked out by the first fill.
    SnapshotViewShare share;
    for (std::size_t i = 0; i < 2; ++i) {
        Seat& seat = room.seats[i];
        if (!seat.occupied()) continue;
        const std::uint64_t sequence = seat.next_snapshot_sequence++;

        // The record is reused, so that its duel state keeps its buffers: a
        // duel room's fill replaces the duel state whole, and a room without
        // one shows none.
        ServerSnapshot& snapshot = snapshot_scratch;
        snapshot.tick = now;
        snapshot.players = states;
        if (room.simulation->duel_state() == nullptr) snapshot.duel.reset();
        snapshot.generation = room.generation;
        snapshot.pod = room.pod ? 1 : 0;
        room.simulation->fill_snapshot_sharing(snapshot, i, share);

        // A following pod shows the followed player's newest view of its
        // match; without one this seat gets nothing this tick.
        const Seat* followed = nullptr;
        Room* followed_room = nullptr;
        if (room.linked_session != 0) {
            const auto found = sessions.find(room.linked_session);
            if (found == sessions.end() || found->second.room->pod) continue;
            followed_room = found->second.room;
            followed = &followed_room->seats[found->second.seat];
            const ServerSnapshot* newest = followed->snapshot_ring.find_newest(followed->next_snapshot_sequence - 1);
            if (newest == nullptr || !newest->duel) continue;
            snapshot.players = newest->players;
            snapshot.duel = newest->duel;
        }

        // Events after what the seat acknowledged, never below the oldest
        // kept; a seat that missed events no longer kept gets a full
        // snapshot, since its baseline predates them.
        const std::uint64_t base = std::max(seat.acknowledged_event, oldest_kept);
        std::span<const GameEvent> offered;
        if (!room.events.empty()) {
            const std::uint64_t first = room.events.front().sequence;
            const std::size_t skip = std::min<std::size_t>(base + 1 - first, room.events.size());
            offered = std::span<const GameEvent>(room.events).subspan(skip);
            offered = offered.first(std::min(offered.size(), kEventsPerSnapshot));
        }
        const std::uint64_t baseline = seat.acknowledged_event >= oldest_kept ? seat.acknowledged_snapshot : 0;
        std::uint64_t written = 0;
        // Only pods follow a seat's view, and only seats of arena matches:
        // elsewhere nobody reads the whole copy, the largest part of a store.
        const ByteView payload = encode_and_store_server_snapshot(snapshot, sequence, baseline, seat.snapshot_ring,
                                                                  base, offered, written, payload_buffer, room.arena);
        // Only a duel state outside its enumerations comes back empty; a
        // snapshot without its payload would mislead the client. (It is
        // stored all the same, as a baseline that never serves.)
        if (payload.empty()) continue;
        seat.highest_event_sent = std::max(seat.highest_event_sent, base + written);

        const PacketStamp stamp{seat.session_id, sequence,
                                followed != nullptr ? room.linked_session : seat.replay_window.highest};
        const MessageKind kind = followed != nullptr ? MessageKind::LinkedSnapshot : MessageKind::Snapshot;
        deliver(room, seat.endpoint, seal_datagram(kind, stamp, payload, seat.mac_key, datagram_buffer), now, send);

        if (room.arena && !seat.endpoint.is_loopback_client()) {
            send_seat_state(room, i, followed_room != nullptr ? *followed_room->simulation : *room.simulation, stamp,
                            send);
            if (followed != nullptr && sequence % kBlobEverySnapshots == 0 && !followed->client_blob.empty()) {
                deliver(room, seat.endpoint,
                        seal_datagram(MessageKind::ClientBlob, stamp, followed->client_blob, seat.mac_key,
                                      datagram_buffer),
                        now, send);
            }
        }
    }
}

RoomTicket Rooms::Impl::bot_ticket(const Room& room) const {
    RoomTicket ticket;
    ticket.room_id = room.id;
    random_id(ticket.ticket_id);
    ticket.expiry = latest_unix_second + kTicketLeadSeconds;
    ticket.room_token = room_token(lobby_key, ticket);
    return ticket;
}

void Rooms::Impl::bot_turn(Room& room, std::uint64_t now, const SendFunction& send) {
    // The bot plays only against a seated human, and leaves with the room.
    if (room.finished() || !room.seats[0].occupied()) {
        if (room.seats[1].occupied()) disconnect_seat(room, 1, now);
        room.bot_client.reset();
        if (room.finished()) room.bot.reset();
        return;
    }
    if (!room.bot_client) {
        room.bot_client = make_loopback_client(bot_ticket(room));
        room.bot_client->set_profile(room.bot->player_profile());
    }
    LoopbackClient& client = *room.bot_client;
    if (const DuelState* duel = client.duel_state(); duel != nullptr && duel->phase == DuelPhase::Loading) {
        client.set_map_change_ack(duel->map_changes, kReadyAction);
    }
    InputFrame input = room.bot->think(client, now, room.simulation->projectile_bvh());
    const ByteView datagram = client.next_datagram_view(now, input);
    if (datagram.empty()) return;

    // The room's answers to 0.0.0.0:0 come straight back to the client. The
    // route holds one pointer, so the function object needs no allocation.
    struct Route {
        Room* room;
        std::uint64_t now;
        const SendFunction* send;
    } route{&room, now, &send};
    const SendFunction route_to_loopback = [r = &route](UdpEndpoint to, ByteView bytes) {
        deliver(*r->room, to, bytes, r->now, *r->send);
    };
    handle_datagram(UdpEndpoint{}, datagram, now, latest_unix_second, route_to_loopback);
}

}  // namespace qz::net
