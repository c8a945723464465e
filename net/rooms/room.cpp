/*
 * Carries out the steps of a room's life, from seating a session to finishing. emit_state_events
 * and collect_results poll the simulation's duel state and compare it with what the room kept from
 * earlier calls, so a repeat without a change adds nothing. set_simulation resets what they
 * compare against, because a new simulation may count its rounds from the start.
 */
#include "net/rooms/room.h"

#include <utility>

#include "net/rooms/room_ticket.h"
#include "net/wire/wire_event.h"

namespace qz::net {
namespace {

// Both are positions in the GameEventBody variant and must change if its alternatives are
// reordered.
constexpr std::size_t kShotEventType = 0;
constexpr std::size_t kCueEventType = 7;

}  // namespace

Room::Room() {
    // The queue never holds more than 64, so it never reallocates.
    events.reserve(kMaxRoomEvents);
}

bool Room::has_seat_keys() const { return !all_zero(seat_keys[0]); }

bool Room::push_event(std::uint64_t now, GameEventBody body) {
    WireEvent wire{};
    // The converted form is discarded; only the verdict counts. Refusing before the sequence is
    // raised keeps the queued sequences without gaps.
    if (!event_to_wire(body, wire)) return false;
    // Sequences go on after a drop: after 70 events in a new room the queue holds 7 to 70.
    if (events.size() >= kMaxRoomEvents) events.erase(events.begin());
    ++event_sequence;
    const std::size_t type = body.index();
    GameEvent& event = events.emplace_back();
    event.sequence = event_sequence;
    event.start_tick = now;
    event.end_tick = type == kShotEventType || type == kCueEventType ? now + kTimedEventTicks : 0;
    event.generation = generation;
    event.body = std::move(body);
    return true;
}

void Seat::open_session(UdpEndpoint from, std::uint64_t id, const Bytes16& ticket, const Bytes16& nonce,
                        const Bytes16& key, std::uint64_t now, std::uint64_t event_sequence) {
    // The rings, the replay window and the snapshot counters are not touched, so a clean start
    // needs a seat that was reset beforehand.
    endpoint = from;
    session_id = id;
    ticket_id = ticket;
    client_nonce = nonce;
    session_key = key;
    mac_key = MacKey(key);
    last_packet_tick = now;
    join_tick = now;
    acknowledged_event = event_sequence;
    highest_event_sent = event_sequence;
}

DuelStateMarks duel_state_marks(const DuelState& state) {
    return DuelStateMarks{state.phase,  state.round,     state.map_generation,
                          state.paused, state.skip_mask, state.flagged_mask};
}

void Room::emit_state_events(std::uint64_t now) {
    const DuelState* state = simulation ? simulation->duel_state() : nullptr;
    if (state == nullptr) return;
    const DuelState& d = *state;
    const DuelStateMarks previous = previous_duel_state;

    // A change from map generation 0 is the first report, not a new map.
    if (d.round != previous.round ||
        (previous.map_generation != 0 && d.map_generation != previous.map_generation)) {
        // Raised before the pushes below, because push_event stamps the current generation on each
        // event. A round and a map that change together raise it once.
        ++generation;
    }
    if (d.map_generation != 0) map_generation = d.map_generation;
    if (!d.map.empty() && d.map != map) map = d.map;

    // A new round in the same phase is still announced, with that phase.
    if (d.phase != previous.phase || d.round != previous.round) {
        push_event(now, PhaseEvent{static_cast<std::uint8_t>(d.phase)});
    }
    if (d.paused != previous.paused) push_event(now, PauseEvent{d.paused});
    if (d.skip_mask != previous.skip_mask) push_event(now, SkipEvent{d.skip_mask});
    if (d.flagged_mask != previous.flagged_mask) {
        push_event(now, FlagEvent{d.flagged_mask, std::string(simulation->scene_id())});
    }
    previous_duel_state = duel_state_marks(d);
}

bool Room::collect_results(const DuelStateHook& hook) {
    const DuelState* state = simulation ? simulation->duel_state() : nullptr;
    if (state == nullptr) return false;
    const DuelResult& result = state->last_result;
    if (result.round == 0) return false;
    // Collected rounds are never 0, so an empty list (0) lets any round pass.
    if (last_result_round >= result.round) return false;

    results.push_back(result);
    last_result_round = result.round;
    if (result.reason != DuelEndReason::Skipped && result.reason != DuelEndReason::Abandoned) {
        // Winner 1 is seat 0 and winner 2 is seat 1; 0 is a draw.
        if (result.winner == 1) {
            ++results_per_seat[0].wins;
            ++results_per_seat[1].losses;
        } else if (result.winner == 2) {
            ++results_per_seat[1].wins;
            ++results_per_seat[0].losses;
        } else if (result.winner == 0) {
            ++results_per_seat[0].draws;
            ++results_per_seat[1].draws;
        }
    }
    if (hook && !pod) {
        const std::string_view result_map = result.map.empty() ? std::string_view(map) : std::string_view(result.map);
        // Runs after the round is recorded, so a hook that throws is not called for that round
        // again on the next poll.
        hook(id, result_map, result.scene, *state);
    }
    return true;
}

void Room::finish(std::uint64_t now) {
    if (finished()) return;
    join_deadline.reset();
    reconnect_deadline.reset();
    // Set before close, so the room already counts as finished if closing throws.
    finished_tick = now;
    if (simulation) simulation->close(now);
}

void Room::set_simulation(std::unique_ptr<RoomSimulation> next) {
    if (simulation) ++generation;
    simulation = std::move(next);
    previous_duel_state = DuelStateMarks{};
    ++map_generation;
    results.clear();
    // Without the reset to 0, a new simulation's round 1 would be refused after an old round 5.
    // The tallies in results_per_seat are kept.
    last_result_round = 0;
    hitbox_history.clear();
}

}  // namespace qz::net
