// The arena's rooms and players: the configuration, the arena join and
// leave, pods and their commands, matchmaking, the split of matches and the
// moves of seats between rooms, the scoreboard, the seat state and the
// first result of a match.
//
// Every room an operation here may erase is looked up again by id
// afterwards; calls into a simulation run under guard_room, whose failure
// closes that room (its players leave the arena) and nothing else.
#include <algorithm>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/log.h"
#include "net/bot/duel_bot.h"
#include "net/datagram_seal.h"
#include "net/rooms/join.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms_impl.h"
#include "net/wire/message_kind.h"
#include "sim/abilities/agent.h"

namespace qz::net {
namespace {

constexpr int kLogError = 3;
// The largest value a 16-bit ping field holds; note_arena_ping clamps to it before narrowing.
constexpr std::uint16_t kMaxPing = 65'535;

// A bot pod is built in the arena's mode but marked as a pod again by apply_pod_command, so it is
// not a match: it is never split or scored as one.
bool is_match(const Room& room) { return room.arena && !room.pod; }

// The seat of a room's bot, which the arena neither times out nor counts.
bool is_bot_seat(const Room& room, const Seat& seat) {
    return room.has_bot() && seat.endpoint.is_loopback_client();
}

// Either direction is enough, because the two records can drift apart. If A met B and then C, A
// remembers C while B still remembers A, and A and B still count as having met.
bool played_each_other(const ArenaCandidate& a, const ArenaCandidate& b) {
    return a.session == b.previous_opponent || b.session == a.previous_opponent;
}

// Newer than everything accepted, and recorded in the replay window.
bool accept_newer(Seat& seat, const PacketStamp& stamp) {
    // The comparison comes first so that a late packet is refused without being entered in the
    // window. Callers validate the payload before calling this, so a malformed message uses up no
    // sequence number.
    return stamp.sequence > seat.replay_window.highest && seat.replay_window.accept(stamp.sequence);
}

}  // namespace

// --- Configuration ---

void Rooms::Impl::configure_arena(server::ArenaSettings settings) {
    // Every check that can throw runs before arena is emplaced, so a refused configuration leaves
    // the arena absent and a later call may still succeed. Once one is accepted, a second call
    // throws.
    if (arena || settings.map.empty() || settings.map.size() > kMaxArenaMapName ||
        settings.mode.size() > kMaxArenaModeName || settings.capacity < kMinArenaCapacity ||
        settings.capacity > kMaxArenaCapacity) {
        throw std::invalid_argument("Invalid or repeated arena configuration");
    }
    // A seed of 0 asks for a random one; any other value makes the generator's draws repeatable.
    const std::uint32_t seed = settings.seed != 0 ? settings.seed : static_cast<std::uint32_t>(std::random_device{}());
    const ArenaAgentCheck agents = check_arena_agents(settings);
    if (!agents.error.empty()) throw std::invalid_argument(std::string(agents.error));

    ArenaBlock& block = arena.emplace();
    block.settings = std::move(settings);
    block.ability_agent_mask = agents.mask;
    block.generator.seed(seed);
}

// --- Rooms and seats ---

Room* Rooms::Impl::create_arena_room(std::uint64_t now, bool practice_pod, std::span<Room* const> old_rooms) {
    const std::string mode(practice_pod ? kArenaPodMode : std::string_view(arena->settings.mode));
    // The simulation is built before any room is registered, so a failure here returns null with
    // nothing to undo.
    std::unique_ptr<RoomSimulation> simulation;
    try {
        simulation = make_room(arena->settings.map, mode);
    } catch (const std::exception& error) {
        ArenaBlock& a = *arena;
        // Callers may retry on every tick, so the line is limited: after one at tick 1,000 the
        // next can appear at 8,680. A stored tick of 0 means none was logged yet and lets the
        // first through at once.
        if (a.last_pod_error_tick == 0 || now >= a.last_pod_error_tick + kArenaErrorLogTicks) {
            log_message(kLogError, std::string("Arena pod unavailable: ") + error.what());
            a.last_pod_error_tick = now;
        }
        return nullptr;
    } catch (...) {
        // The map cache's signals (still loading, full, no playable scenes):
        // the caller asks again later.
        return nullptr;
    }
    Room* room = create_room(std::move(simulation), arena->settings.map, mode, {}, now);
    if (room == nullptr) return nullptr;
    // Arena rooms wait for nobody: they end only through the arena.
    room->join_deadline.reset();
    room->arena = true;
    room->pod = practice_pod;

    // A player who moves between rooms never sees the generation or the
    // event sequence go back.
    std::uint32_t generation = arena->arena_generation;
    std::uint64_t floor = arena->event_sequence_floor;
    // An old room may have moved past the values kept in the arena block, so both are compared.
    // Null entries are skipped.
    for (const Room* old : old_rooms) {
        if (old == nullptr) continue;
        generation = std::max(generation, old->generation);
        floor = std::max(floor, old->event_sequence);
    }
    // With a stored generation of 7 and an old room at 9, the new room gets 10 and 10 is stored.
    // The event sequence takes the plain maximum, with no step added.
    room->generation = arena->arena_generation = generation + 1;
    room->event_sequence = arena->event_sequence_floor = floor;
    return room;
}

// Empties the seat, its profile and its session entry, but leaves the player's arena record in
// place. Callers that move a player must copy the profile first and then call place_seat, because
// until then the session cannot be found.
Seat Rooms::Impl::take_seat(Room& room, std::size_t i) {
    Seat seat = std::move(room.seats[i]);
    // A moved-from seat need not read as empty, so it is overwritten; later occupied() checks,
    // such as those in close_room, depend on this.
    room.seats[i] = Seat{};
    room.profiles[i] = PlayerProfile{};
    if (seat.occupied()) sessions.erase(seat.session_id);
    return seat;
}

// Returns false when the simulation call failed. The room has then been closed along with its
// players, so the caller must not touch the room reference again.
bool Rooms::Impl::place_seat(Room& room, std::size_t side, Seat&& seat, PlayerProfile profile, std::uint64_t now) {
    // The client's baselines and events belong to the old room: the next
    // snapshot is a full one, and only this room's later events are offered.
    seat.snapshot_ring.clear();
    seat.input_ring.reset(0);
    seat.acknowledged_snapshot = 0;
    seat.acknowledged_event = room.event_sequence;
    seat.highest_event_sent = room.event_sequence;
    Seat& placed = room.seats[side];
    placed = std::move(seat);
    // The entry holds a raw room pointer and a side, so it has to be rewritten on each move of a
    // seat.
    sessions.insert_or_assign(placed.session_id, SessionRef{&room, side});
    room.profiles[side] = std::move(profile);
    return guard_room(room.id, now, [&] {
        room.simulation->set_agent(side, placed.agent);
        room.simulation->set_profile(side, room.profiles[side]);
    });
}

// Does nothing unless the registry holds this very object under its id. Players still seated lose
// their arena record, so anyone who is to stay must be taken out with take_seat beforehand.
void Rooms::Impl::close_room(Room& room) {
    const auto found = rooms.find(room.id);
    if (found == rooms.end() || found->second.get() != &room) return;
    if (arena) {
        for (const Seat& seat : room.seats) {
            if (seat.occupied() && !is_bot_seat(room, seat)) arena->players.erase(seat.session_id);
        }
        // The list of matches to split names rooms that exist.
        arena->requeue.erase(room.id);
    }
    erase_room(found);
}

std::shared_ptr<DuelBot> Rooms::Impl::make_pod_bot() {
    if (!make_bot) return nullptr;
    // A factory that fails leaves the pod as it is, like one that gives no bot.
    try {
        return make_bot(kArenaBotRank);
    } catch (...) {
        return nullptr;
    }
}

// --- Join and leave ---

void Rooms::Impl::join_arena(UdpEndpoint sender, const Bytes16& nonce, const Bytes16& cookie,
                             const RoomTicket& ticket, PlayerProfile profile, std::uint64_t now,
                             const SendFunction& send) {
    if (!arena) return;

    // The exact join again: its welcome was lost.
    const Bytes16 key = session_key(nonce, cookie, ticket);
    // This search has to come before the used-ticket check: the first join already recorded the
    // ticket, so a repeat would be refused there and the client would never get its welcome.
    for (const auto& [session, where] : sessions) {
        const Room& room = *where.room;
        const Seat& seat = room.seats[where.seat];
        if (room.arena && seat.endpoint == sender && seat.ticket_id == ticket.ticket_id &&
            seat.client_nonce == nonce && tags_equal(key, seat.session_key)) {
            send_welcome(room, where.seat, send);
            return;
        }
    }

    // Refusals are silent: the sender gets no answer for a spent ticket, a full arena or an
    // endpoint that already holds a seat in any room.
    if (used_tickets.size() >= kMaxUsedTickets || used_tickets.contains(ticket.ticket_id)) return;
    if (arena->players.size() >= arena->settings.capacity) return;
    for (const auto& [session, where] : sessions) {
        if (where.room->seats[where.seat].endpoint == sender) return;
    }
    // The pod is made before the ticket is recorded, so a join that fails for lack of a pod can be
    // repeated with the same ticket.
    Room* pod = create_arena_room(now, true, {});
    if (pod == nullptr) return;

    used_tickets.emplace(ticket.ticket_id, ticket.expiry);
    Seat& seat = pod->seats[0];
    seat.open_session(sender, next_session_id++, ticket.ticket_id, nonce, key, now, pod->event_sequence);
    if (ability_agent_mask() != 0) {
        seat.agent = static_cast<std::uint8_t>(sim::parse_agent(arena->settings.allowedAgents.front()));
    }
    seat.custom_model_allowed = !arena->settings.forceDefaultModel;
    pod->profiles[0] = filter_player_model(std::move(profile), seat);
    sessions.emplace(seat.session_id, SessionRef{pod, 0});
    // Creates the player's record and starts the matchmaking wait: a join at tick 1,000 can be
    // paired from tick 1,128.
    arena->players[seat.session_id].last_match_tick = now;

    const bool ready = guard_room(pod->id, now, [&] {
        pod->simulation->set_agent(0, seat.agent);
        pod->simulation->set_profile(0, pod->profiles[0]);
    });
    // If the simulation failed, the pod is already closed and the pointer must not be followed.
    if (ready) send_welcome(*pod, 0, send);
}

void Rooms::Impl::leave_arena(std::uint64_t session, std::uint64_t now) {
    const auto found = sessions.find(session);
    if (!arena || found == sessions.end()) return;
    Room& room = *found->second.room;
    const std::size_t index = found->second.seat;
    arena->players.erase(session);
    const Seat& other = room.seats[1 - index];
    // Read before the seat is taken. The other seat of a bot pod may be occupied too, which is why
    // room.pod is tested separately below.
    const bool alone = !other.occupied();
    if (is_match(room) && !alone) {
        const auto opponent = arena->players.find(other.session_id);
        // Recorded here because the later split finds the leaver's seat empty, with no session id
        // to note, and the two could otherwise be paired again at once.
        if (opponent != arena->players.end()) opponent->second.previous_opponent = session;
    }
    take_seat(room, index);
    if (room.pod || alone) {
        close_room(room);
        return;
    }
    // The opponent goes back to a pod now, or as soon as one can be made.
    arena->requeue.insert(room.id);
    // This may split and erase the room straight away, so the reference is not used after it.
    requeue_matches(now);
}

// --- The arena's tick ---

void Rooms::Impl::step_arena(std::uint64_t now) {
    ArenaBlock& a = *arena;
    // The walk over the rooms only collects ids. Leaving and splitting create and erase rooms, so
    // they run once the walk is over.
    a.leavers.clear();
    a.ended_matches.clear();
    for (auto it = rooms.begin(); it != rooms.end();) {
        Room& room = *it->second;
        if (!room.arena) {
            ++it;
            continue;
        }
        int counted = 0;
        for (const Seat& seat : room.seats) {
            if (!seat.occupied() || is_bot_seat(room, seat)) continue;
            ++counted;
            // At 128 ticks a second this is five seconds of silence: a last packet at tick 1,000
            // means leaving at 1,640. Pods are checked as well as matches.
            if (now >= seat.last_packet_tick + kArenaSilenceTicks) a.leavers.push_back(seat.session_id);
        }
        if (!is_match(room)) {
            ++it;
            continue;
        }
        const Bytes16 id = room.id;
        // A match that has lost a player counts as ended, whatever its simulation says.
        bool ended = counted < 2 || room.finished();
        const std::uint64_t changes_before = rooms.changes();
        if (!ended) {
            guard_room(id, now, [&] {
                const DuelState* state = room.simulation->duel_state();
                // A decided duel stays open until its result_end_tick, so the room is not split
                // the moment a round is won.
                ended = (state != nullptr &&
                         (state->phase == DuelPhase::Death || state->phase == DuelPhase::Result) &&
                         now >= state->result_end_tick) ||
                        room.simulation->is_complete();
            });
        }
        // A failed simulation closes its room, which leaves the iterator dangling. The change
        // counter reveals that, and the walk resumes at the next higher id.
        if (rooms.changes() != changes_before) {
            it = rooms.upper_bound(id);
            continue;
        }
        if (ended) a.ended_matches.push_back(id);
        ++it;
    }

    // Sessions are listed rather than rooms because players move in between: when both opponents
    // are silent, the first leave splits the match and puts the second in a new pod, which that
    // player then leaves.
    for (const std::uint64_t session : a.leavers) leave_arena(session, now);
    // Some of these rooms may be gone by now; split_match reports true for an unknown id and it
    // drops off the list.
    a.requeue.insert(a.ended_matches.begin(), a.ended_matches.end());
    requeue_matches(now);
    if (now >= a.next_match_tick) match_arena_players(now);

    // A pod whose followed match has ended (the session left, or sits in a
    // pod again) becomes a plain pod.
    a.followers.clear();
    // Collected first, because a failure inside apply_pod_command can erase players from the map
    // being walked.
    for (const auto& [session, player] : a.players) {
        const auto where = sessions.find(session);
        if (where == sessions.end()) continue;
        const std::uint64_t linked = where->second.room->linked_session;
        if (linked == 0) continue;
        const auto followed = sessions.find(linked);
        if (followed == sessions.end() || followed->second.room->pod) a.followers.push_back(session);
    }
    for (const std::uint64_t session : a.followers) {
        const auto where = sessions.find(session);
        // Command 0 is Queue. The new pod follows nobody and loses any hold, so the player is open
        // to matchmaking again.
        if (where != sessions.end()) apply_pod_command(*where->second.room, 0, 0, now, false);
    }
}

void Rooms::Impl::requeue_matches(std::uint64_t now) {
    std::set<Bytes16, RoomIdLess>& requeue = arena->requeue;
    for (auto it = requeue.begin(); it != requeue.end();) {
        // A split closes the match, which takes it off the list: go on from
        // its id.
        const Bytes16 id = *it;
        // False means a pod could not be made: the match stays listed and is tried again on the
        // next tick.
        if (split_match(id, now)) requeue.erase(id);
        it = requeue.upper_bound(id);
    }
}

// Moves each player of a match into a new pod and closes the match. True means there is nothing
// left to retry, even if the room had vanished or its simulation failed; false means nothing
// changed.
bool Rooms::Impl::split_match(const Bytes16& id, std::uint64_t now) {
    Room* found = find_room(id);
    if (found == nullptr) return true;
    Room& room = *found;
    Room* const old[] = {&room};

    // Every pod first, so that a failure changes nothing.
    std::array<Room*, 2> pods{};
    // A null entry in pods marks a side with nobody to move, and the loops below rely on that.
    for (std::size_t i = 0; i < 2; ++i) {
        const Seat& seat = room.seats[i];
        if (!seat.occupied() || is_bot_seat(room, seat)) continue;
        pods[i] = create_arena_room(now, true, old);
        if (pods[i] == nullptr) {
            for (Room* pod : pods) {
                // These pods have nobody seated yet, so closing them removes no player.
                if (pod != nullptr) close_room(*pod);
            }
            return false;
        }
    }

    // A round the close ends is collected and reported before the players
    // move on.
    const bool intact = guard_room(id, now, [&] {
        if (!is_match(room) || room.simulation->duel_state() == nullptr) return;
        room.finish(now);
        room.collect_results(on_duel_state);
    });
    // The failure already closed the match and removed its players, so the new pods are not needed
    // and the room reference is dead.
    if (!intact) {
        for (Room* pod : pods) {
            if (pod != nullptr) close_room(*pod);
        }
        return true;
    }

    // Both ids are copied before any seat is taken. Otherwise the first move would clear seat 0,
    // and the second player would record no previous opponent.
    const std::array<std::uint64_t, 2> seated{room.seats[0].session_id, room.seats[1].session_id};
    for (std::size_t i = 0; i < 2; ++i) {
        if (pods[i] == nullptr) continue;
        PlayerProfile profile = room.profiles[i];
        Seat seat = take_seat(room, i);
        ArenaPlayer& player = arena->players[seat.session_id];
        player.last_match_tick = now;
        if (seated[1 - i] != 0) player.previous_opponent = seated[1 - i];
        // A failure here needs no handling: that pod closes with its own player, and the other
        // player is still moved.
        place_seat(*pods[i], 0, std::move(seat), std::move(profile), now);
    }
    close_room(room);
    return true;
}

void Rooms::Impl::match_arena_players(std::uint64_t now) {
    ArenaBlock& a = *arena;
    std::vector<ArenaCandidate>& candidates = a.candidates;
    candidates.clear();
    for (const auto& [id, held] : rooms) {
        const Room& room = *held;
        // Players who are facing a bot or following a match stay available for pairing; only
        // arena_hold keeps an occupied pod out.
        if (!room.arena || !room.pod || room.arena_hold || !room.seats[0].occupied()) continue;
        const auto player = a.players.find(room.seats[0].session_id);
        if (player == a.players.end()) continue;
        const ArenaPlayer& p = player->second;
        if (now < p.last_match_tick + kArenaMatchWaitTicks) continue;
        candidates.push_back({id, player->first, p.last_match_tick, p.previous_opponent});
    }
    if (candidates.size() < 2) return;

    // Shuffled, then the longest-waiting first: ties fall in shuffled order.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        // Swapping entry i with a uniform choice among 0 to i makes all orders equally likely.
        std::swap(candidates[i], candidates[uniform_below(a.generator, static_cast<std::uint32_t>(i + 1))]);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const ArenaCandidate& x, const ArenaCandidate& y) {
        return x.last_match_tick < y.last_match_tick;
    });

    std::vector<std::size_t>& eligible = a.eligible;
    while (candidates.size() >= 2) {
        const ArenaCandidate first = candidates[0];
        const std::size_t count = candidates.size();
        // With four left, a pairing that leaves the other two with their
        // last opponent is avoided too.
        auto collect = [&](bool spare_the_rest) {
            eligible.clear();
            for (std::size_t i = 1; i < count; ++i) {
                if (played_each_other(first, candidates[i])) continue;
                if (spare_the_rest && count == 4) {
                    // The two candidates left over when first is paired with i. With A first and C
                    // and D having just met, B is passed over, since that pairing would leave C
                    // with D.
                    std::size_t rest[2];
                    std::size_t n = 0;
                    for (std::size_t k = 1; k < count; ++k) {
                        if (k != i) rest[n++] = k;
                    }
                    if (played_each_other(candidates[rest[0]], candidates[rest[1]])) continue;
                }
                eligible.push_back(i);
            }
        };
        collect(true);
        // The rules are relaxed in steps: first the care for the other two is dropped, then any
        // partner will do. With only two players waiting, a rematch is therefore allowed rather
        // than leaving both in their pods.
        if (eligible.empty()) collect(false);
        const std::size_t partner =
            eligible.empty() ? 1 + uniform_below(a.generator, static_cast<std::uint32_t>(count - 1))
                             : eligible[uniform_below(a.generator, static_cast<std::uint32_t>(eligible.size()))];
        const ArenaCandidate second = candidates[partner];

        Room* first_pod = find_room(first.room);
        Room* second_pod = find_room(second.room);
        if (first_pod == nullptr || second_pod == nullptr) return;  // cannot happen: nothing erased them
        Room* const old[] = {first_pod, second_pod};
        Room* match = create_arena_room(now, false, old);
        if (match == nullptr) {
            // Pairing pauses for 128 ticks so that a failing room is not attempted on each tick.
            // Pairs already placed in this call keep their matches.
            a.next_match_tick = now + kArenaMatchWaitTicks;
            return;
        }
        // One bit of a draw decides which side the longest-waiting player gets.
        const std::size_t first_side = a.generator() & 1u;
        bool placed = true;
        for (Room* pod : {first_pod, second_pod}) {
            if (!placed) break;
            const std::size_t side = pod == first_pod ? first_side : 1 - first_side;
            // Copied first, since take_seat clears the pod's profile.
            PlayerProfile profile = pod->profiles[0];
            placed = place_seat(*match, side, take_seat(*pod, 0), std::move(profile), now);
        }
        if (placed) emit_profile_events(*match, now);
        // A match whose simulation failed took its players along; a player
        // it never reached stays in its pod.
        for (Room* pod : {first_pod, second_pod}) {
            if (!pod->seats[0].occupied()) close_room(*pod);
        }
        // The partner's index is at least 1, so it goes first; removing the front entry before it
        // would shift the index by one.
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(partner));
        candidates.erase(candidates.begin());
    }
}

// --- Pods ---

void Rooms::Impl::apply_pod_command(Room& pod, std::uint8_t command, std::uint64_t s, std::uint64_t now, bool hold) {
    // Carries out a command by building a replacement pod and moving the player there. When that
    // happens the pod passed in is closed, so callers must not use their reference afterwards.
    if (!arena || !pod.arena || !pod.pod || !pod.seats[0].occupied()) return;
    if (command == static_cast<std::uint8_t>(PodCommand::Follow)) {
        const auto followed = sessions.find(s);
        // Only a session seated in a match can be followed, not one in a pod, so a player cannot
        // follow itself from here.
        if (followed == sessions.end() || !is_match(*followed->second.room)) return;
    } else if (command <= static_cast<std::uint8_t>(PodCommand::PlayBot)) {
        s = 0;
    } else {
        return;
    }
    const bool wants_bot = command == static_cast<std::uint8_t>(PodCommand::PlayBot);
    // The pod is already in the wanted state, so no room is built; a Queue command in a plain pod
    // ends here.
    if (pod.has_bot() == wants_bot && pod.linked_session == s) return;

    std::shared_ptr<DuelBot> bot;
    if (wants_bot) {
        // The bot is made before the room, so a missing bot leaves no empty room to clean up.
        bot = make_pod_bot();
        if (bot == nullptr) return;
    }
    // A bot pod plays the arena's mode against the bot; the others practise.
    Room* const old[] = {&pod};
    Room* next = create_arena_room(now, !wants_bot, old);
    if (next == nullptr) return;
    // A bot pod was created as a non-practice room to get the arena's mode; this makes it a pod
    // again so that it is not treated as a match.
    next->pod = true;
    next->bot = std::move(bot);
    next->linked_session = s;
    // A hold carries over from pod to pod while the player keeps following someone, and ends with
    // Queue or PlayBot, where s is 0.
    next->arena_hold = s != 0 && (hold || pod.arena_hold);

    PlayerProfile profile = pod.profiles[0];
    if (place_seat(*next, 0, take_seat(pod, 0), std::move(profile), now)) {
        // Looked up afresh, because moving the seat has changed the session table since the first
        // lookup.
        const auto followed = s != 0 ? sessions.find(s) : sessions.end();
        if (followed != sessions.end()) {
            const Room& watched = *followed->second.room;
            next->last_linked_event = watched.event_sequence;
            for (std::uint8_t i = 0; i < 2; ++i) next->push_event(now, ProfileEvent{i, watched.profiles[i]});
        } else {
            emit_profile_events(*next, now);
        }
    }
    close_room(pod);
}

// --- Datagrams ---

void Rooms::Impl::on_pod_command(Room& room, std::size_t index, UdpEndpoint sender, const PacketStamp& stamp,
                                 ByteView payload, std::uint64_t now) {
    Seat& seat = room.seats[index];
    if (!arena || !room.arena || sender.is_loopback_client()) return;
    // place_seat clears this ring, so right after a move commands are dropped until the client
    // acknowledges a snapshot from its new room.
    if (!seat.snapshot_ring.contains(stamp.ack)) return;
    const std::optional<PodCommandRequest> request = decode_pod_command(payload);
    if (!request || !accept_newer(seat, stamp)) return;
    // Kept as a value because split_match moves the seat and closes the room, which ends the use
    // of both references.
    const std::uint64_t session = seat.session_id;
    const auto player = arena->players.find(session);
    if (player == arena->players.end()) return;
    std::optional<std::uint64_t>& last = player->second.last_pod_command_tick;
    // After a command taken at tick 1,000 the next is taken from 1,032. One refused here does not
    // extend the wait, but one that later turns out to have no effect has still used the turn.
    if (last && now < *last + kPodCommandEveryTicks) return;
    last = now;

    const auto command = static_cast<std::uint8_t>(request->command);
    if (room.pod) {
        apply_pod_command(room, command, request->argument, now, false);
        return;
    }
    // From a match, only a wish to watch another match is taken: the match
    // splits, and the player's new pod follows held out of matchmaking.
    if (request->command != PodCommand::Follow) return;
    const auto target = sessions.find(request->argument);
    // The target is checked before the split, so a bad request does not cost the player the
    // current match.
    if (target == sessions.end() || target->second.room == &room || !is_match(*target->second.room)) return;
    if (!split_match(room.id, now)) return;
    // The split may have failed and removed the player, so the session is looked up again and must
    // now sit in a pod.
    const auto moved = sessions.find(session);
    if (moved == sessions.end() || !moved->second.room->pod) return;
    apply_pod_command(*moved->second.room, command, request->argument, now, true);
}

void Rooms::Impl::on_player_name(Room& room, std::size_t index, UdpEndpoint sender, const PacketStamp& stamp,
                                 ByteView payload) {
    Seat& seat = room.seats[index];
    if (!arena || !room.arena || sender.is_loopback_client()) return;
    const std::string_view name(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!valid_player_name(name) || !accept_newer(seat, stamp)) return;
    const auto player = arena->players.find(seat.session_id);
    // A name is set once.
    if (player != arena->players.end() && player->second.name.empty()) player->second.name = name;
}

void Rooms::Impl::note_arena_ping(const Room& room, const Seat& seat) {
    if (!arena || !room.arena || seat.endpoint.is_loopback_client() || seat.ping < 0) return;
    const auto player = arena->players.find(seat.session_id);
    if (player != arena->players.end()) {
        // Clamped while still 32 bits wide: 70,000 is stored as 65,535, where a bare cast would
        // wrap to 4,464.
        player->second.ping = static_cast<std::uint16_t>(std::min<std::int32_t>(seat.ping, kMaxPing));
    }
}

// --- What arena players are sent ---

void Rooms::Impl::broadcast_scoreboard(std::uint64_t now, const SendFunction& send) {
    ArenaBlock& a = *arena;
    // Tick 0 is skipped: the pages carry the tick as their packet sequence,
    // and no receiver opens a datagram of sequence 0.
    if (now % kScoreboardEveryTicks != 0 || now == 0 || a.players.empty()) return;

    a.scoreboard.clear();
    for (const auto& [session, player] : a.players) {
        // The values follow the field order of ScoreboardEntry; the two zeros are opponent and
        // linked, filled in below. The name is a view into the player's record, so the entries are
        // only good while that record stays unchanged.
        ScoreboardEntry entry{session,       0,           0,          player.kills, player.deaths,
                              player.streak, player.headshots, player.hits, player.wins, player.losses,
                              player.draws,  player.ping, player.name};
        const auto where = sessions.find(session);
        if (where != sessions.end()) {
            const Room& room = *where->second.room;
            if (!room.pod) entry.opponent = room.seats[1 - where->second.seat].session_id;
            entry.linked = room.linked_session;
        }
        a.scoreboard.push_back(entry);
    }

    // The capacity (at most 64) bounds the count to a byte.
    const auto total = static_cast<std::uint8_t>(a.scoreboard.size());
    // With 64 players the pages start at 0, 12, 24, 36, 48 and 60, and the last holds four
    // entries.
    for (std::size_t first = 0; first < a.scoreboard.size(); first += kScoreboardPageEntries) {
        const std::size_t count = std::min(kScoreboardPageEntries, a.scoreboard.size() - first);
        encode_scoreboard_page(static_cast<std::uint8_t>(first), total,
                               std::span<const ScoreboardEntry>(a.scoreboard).subspan(first, count), a.page);
        // A page is encoded once and then sealed for each player with that seat's own key. Pages
        // of one tick share a sequence, so the first index in the payload is what tells them
        // apart.
        for (const auto& [session, player] : a.players) {
            const auto where = sessions.find(session);
            if (where == sessions.end()) continue;
            const Seat& seat = where->second.room->seats[where->second.seat];
            send(seat.endpoint, seal_datagram(MessageKind::Scoreboard, PacketStamp{session, now, 0}, a.page,
                                              seat.mac_key, datagram_buffer));
        }
    }
}

void Rooms::Impl::send_seat_state(Room& room, std::size_t index, RoomSimulation& shown, const PacketStamp& stamp,
                                  const SendFunction& send) {
    const Seat& seat = room.seats[index];
    SeatStateInput input;
    input.ability_agent_mask = ability_agent_mask();
    input.force_default_model = arena && arena->settings.forceDefaultModel ? 1 : 0;
    input.agent = seat.agent;
    // Without allowed agents the payload carries no player blocks.
    if (input.ability_agent_mask != 0) {
        // The abilities come from the simulation passed in, not from the room's own, so the caller
        // decides whose state this seat sees.
        for (std::size_t i = 0; i < 2; ++i) {
            input.views[i] = shown.ability_state(i);
            input.ability_keys[i] = shown.ability_keys(i);
        }
    }
    // Rooms can be sent this state without an arena configured, and then there is no scratch
    // buffer to reuse.
    Bytes local;
    Bytes& payload = arena ? arena->seat_state : local;
    encode_seat_state(input, payload);
    send(seat.endpoint, seal_datagram(MessageKind::SeatState, stamp, payload, seat.mac_key, datagram_buffer));
}

void Rooms::Impl::report_arena_result(Room& room) {
    if (!arena || !is_match(room) || room.results.empty()) return;
    const DuelResult& result = room.results.front();
    // Once either player has left, the result counts for neither, so the one who stayed gains no
    // win.
    if (!room.seats[0].occupied() || !room.seats[1].occupied()) return;
    if (result.reason != DuelEndReason::Timeout && result.reason != DuelEndReason::Elimination) return;

    const bool elimination = result.reason == DuelEndReason::Elimination;
    for (std::size_t k = 0; k < 2; ++k) {
        const auto found = arena->players.find(room.seats[k].session_id);
        if (found == arena->players.end()) continue;
        ArenaPlayer& p = found->second;
        const std::array<std::uint16_t, 3>& zones = result.shots[k].zoneHits;
        // Hits include headshots: zones of 2, 5 and 1 add 8 hits and 2 headshots.
        p.hits += static_cast<std::uint32_t>(zones[0]) + zones[1] + zones[2];
        p.headshots += zones[0];
        if (result.winner == 0) {
            ++p.draws;
        } else if (result.winner == k + 1) {
            ++p.wins;
            // A win on time raises wins only. Likewise a loss on time leaves deaths and the
            // current streak untouched.
            if (elimination) {
                ++p.kills;
                ++p.streak;
            }
        } else {
            ++p.losses;
            if (elimination) {
                ++p.deaths;
                p.streak = 0;
            }
        }
    }
    // Called after the counters are updated, with the ticket ids in seat order so that they line
    // up with the winner's number.
    if (arena->settings.onResult) {
        arena->settings.onResult(room.id, room.seats[0].ticket_id, room.seats[1].ticket_id, result);
    }
}

}  // namespace qz::net
