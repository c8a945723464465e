// The registry: construction, the counters, room creation and retirement,
// and the room-life operations shared by the join, the datagrams and the step.
#include "net/rooms/rooms.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/log.h"
#include "net/bot/duel_bot.h"
#include "net/bot/loopback_client.h"
#include "net/duel/room_guard.h"
#include "net/duel/scene_text.h"
#include "net/prefetch.h"
#include "net/rooms/room_ticket.h"
#include "net/rooms/rooms_impl.h"
#include "net/secure_random.h"

namespace qz::net {
namespace {

constexpr int kLogError = 3;

// Turns the 16 bytes into 32 lower-case digits, high half of each byte first, so the log shows an
// id in byte order: the byte 0x4A becomes "4a".
std::string hex_text(const Bytes16& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (const std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0xF]);
    }
    return text;
}

}  // namespace

// --- Rooms ---

Rooms::Rooms(std::uint64_t room_limit, Bytes lobby_secret, MakeRoomHook make_room, std::int32_t rewind_off,
             DuelStateHook on_duel_state, SceneRefreshHook on_scene_refresh_request, DuelFlagHook on_duel_flag)
    : Rooms(room_limit, std::move(lobby_secret), std::move(make_room), rewind_off, MakeBotHook{},
            std::move(on_duel_state), std::move(on_scene_refresh_request), std::move(on_duel_flag)) {}

// The Impl is built before anything is checked, so a random source that fails throws ahead of the
// argument check. When the check throws, impl_ is already a complete member and is destroyed with
// its hooks and secret.
Rooms::Rooms(std::uint64_t room_limit, Bytes lobby_secret, MakeRoomHook make_room, std::int32_t rewind_off,
             MakeBotHook make_bot, DuelStateHook on_duel_state, SceneRefreshHook on_scene_refresh_request,
             DuelFlagHook on_duel_flag)
    : impl_(std::make_unique<Impl>(room_limit, std::move(lobby_secret), std::move(make_room), rewind_off,
                                   std::move(make_bot), std::move(on_duel_state), std::move(on_duel_flag),
                                   std::move(on_scene_refresh_request))) {
    // The length is read from impl_ because the parameter was moved from above and no longer holds
    // the secret.
    const std::size_t secret = impl_->lobby_secret.size();
    // Both ends of each range are accepted: a secret of 0, 32 or 1,024 bytes passes, one of 31 or
    // 1,025 does not.
    if (!impl_->make_room || room_limit < 1 || room_limit > kMaxRoomLimit ||
        (secret != 0 && (secret < kMinLobbySecret || secret > kMaxLobbySecret))) {
        throw std::invalid_argument("Invalid room limit or lobby secret length");
    }
}

// Defaulted here rather than in the header, because destroying or replacing a unique_ptr<Impl>
// needs the complete Impl, which rooms.h only declares.
Rooms::~Rooms() = default;
Rooms::Rooms(Rooms&&) noexcept = default;
Rooms& Rooms::operator=(Rooms&&) noexcept = default;

void Rooms::handle_datagram(UdpEndpoint sender, ByteView datagram, std::uint64_t now, std::uint64_t unix_seconds,
                            const SendFunction& send) {
    // 0.0.0.0:0 names the in-process bot client, whose datagrams reach the
    // dispatch from the step; nothing from the network may claim it, nor any
    // endpoint that no real peer can have.
    if (sender.address == 0 || sender.port == 0) return;
    impl_->handle_datagram(sender, datagram, now, unix_seconds, send);
}

std::uint64_t Rooms::step(std::uint64_t now, const SendFunction& send) { return impl_->step(now, send); }

void Rooms::configure_arena(server::ArenaSettings settings) { impl_->configure_arena(std::move(settings)); }

void Rooms::set_diagnostics_sink(DiagnosticsSink sink) { impl_->diagnostics_sink = std::move(sink); }

std::uint64_t Rooms::session_count() const { return impl_->sessions.size(); }

std::uint64_t Rooms::room_count() const { return impl_->rooms.size(); }

// Counts by walking every room, unlike room_count, so its cost grows with the registry.
std::uint64_t Rooms::lobby_room_count() const {
    return static_cast<std::uint64_t>(
        std::count_if(impl_->rooms.begin(), impl_->rooms.end(), [](const auto& entry) { return !entry.second->arena; }));
}

std::pair<std::uint64_t, std::uint64_t> Rooms::room_bytes() const {
    // The profile asks after every tick, when the rooms have gone cold
    // again: down the flat list, each room's owner pointers are asked for
    // sixteen rooms ahead and its simulation's first line eight ahead, so
    // that the walk's misses overlap rather than come one after the other.
    constexpr std::size_t kOwnersAhead = 16;
    // Smaller than kOwnersAhead on purpose: finding the simulation's address means reading the
    // room's owner pointer, which should have arrived by then. Room 24 has its pointers requested
    // at k = 8, its simulation at k = 16, and is read at k = 24.
    constexpr std::size_t kSimulationAhead = 8;
    const std::vector<RoomMap::Entry>& order = impl_->rooms.in_order();
    std::pair<std::uint64_t, std::uint64_t> largest{0, 0};
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + kOwnersAhead < order.size()) {
            const Room& ahead = *order[k + kOwnersAhead].room;
            prefetch_read(&ahead.simulation, bytes_between(&ahead.simulation, &ahead.bot_client));
        }
        if (k + kSimulationAhead < order.size()) {
            const Room& ahead = *order[k + kSimulationAhead].room;
            if (ahead.simulation) prefetch_read(ahead.simulation.get(), kCacheLineBytes);
        }
        const Room* room = order[k].room;
        // Zero covers both a missing simulation and one that reports no size; such a room is
        // skipped, so a bare Room record never counts as a footprint.
        const std::uint64_t object = room->simulation ? room->simulation->object_size() : 0;
        if (object == 0) continue;
        const std::uint64_t bytes =
            object + sizeof(Room) + (room->has_bot() ? sizeof(LoopbackClient) + sizeof(DuelBot) : 0);
        // The two maxima are kept apart, so they usually come from different rooms, and one stays
        // 0 when no room of its sort reported a size.
        std::uint64_t& slot = room->has_bot() ? largest.second : largest.first;
        slot = std::max(slot, bytes);
    }
    return largest;
}

// --- Registry ---

Rooms::Impl::Impl(std::uint64_t room_limit_, Bytes lobby_secret_, MakeRoomHook make_room_, std::int32_t rewind_off_,
                  MakeBotHook make_bot_, DuelStateHook on_duel_state_, DuelFlagHook on_duel_flag_,
                  SceneRefreshHook on_scene_refresh_request_)
    : room_limit(room_limit_),
      lobby_secret(std::move(lobby_secret_)),
      lobby_key(ByteView{lobby_secret}),
      make_room(std::move(make_room_)),
      rewind_off(rewind_off_),
      make_bot(std::move(make_bot_)),
      on_duel_state(std::move(on_duel_state_)),
      on_duel_flag(std::move(on_duel_flag_)),
      on_scene_refresh_request(std::move(on_scene_refresh_request_)),
      cookie_secret(random_secret()) {}

// The rooms (with their simulations) go before the indexes and hooks.
Rooms::Impl::~Impl() {
    // The session index points at rooms, so it is emptied first and never refers to a destroyed
    // one. Clearing both here also ends the rooms while members declared after them, such as the
    // arena block and the diagnostics sink, still exist.
    sessions.clear();
    rooms.clear();
}

// The pointer is borrowed from the map and holds only until that room is erased; look it up again
// after any call that may erase.
Room* Rooms::Impl::find_room(const Bytes16& id) {
    const auto found = rooms.find(id);
    return found == rooms.end() ? nullptr : found->second.get();
}

const RecentRoom* Rooms::Impl::find_recent_room(const Bytes16& id) const {
    const auto found =
        std::find_if(recent_rooms.begin(), recent_rooms.end(), [&](const RecentRoom& r) { return r.id == id; });
    return found == recent_rooms.end() ? nullptr : &*found;
}

Bytes16 Rooms::Impl::fresh_room_id() const {
    Bytes16 id{};
    // Recently retired ids are refused too, so an id never names both a live room and a remembered
    // result.
    do {
        random_id(id);
    } while (all_zero(id) || id == kArenaRoomId || rooms.contains(id) || find_recent_room(id) != nullptr);
    return id;
}

Room* Rooms::Impl::create_room(std::unique_ptr<RoomSimulation> simulation, std::string map, std::string mode,
                               const std::array<Bytes16, 2>& seat_keys, std::uint64_t now) {
    // Returns before an id is drawn or an entry made, so a null simulation leaves the registry
    // unchanged.
    if (!simulation) return nullptr;
    const Bytes16 id = fresh_room_id();
    Room& room = *rooms.emplace(id, std::make_unique<Room>()).first->second;
    room.id = id;
    room.created_tick = now;
    // A room nobody has joined counts as empty from its creation, which lets retire_room measure
    // its idle time before any seat was taken.
    room.emptied_tick = now;
    room.set_simulation(std::move(simulation));
    room.map = std::move(map);
    room.mode = std::move(mode);
    room.seat_keys = seat_keys;
    if (room.simulation->duel_state() != nullptr) room.join_deadline = now + kJoinDeadlineTicks;
    return &room;
}

// Only decides; the caller erases. A true answer for a finished room has already stored its
// RecentRoom, so asking again without erasing would store a second one.
bool Rooms::Impl::retire_room(Room& room, std::uint64_t now) {
    if (room.arena) return false;
    if (room.finished()) {
        // A finished room goes at once when both seats are free, and otherwise stays
        // kFinishedRoomTicks after its finish for the players still seated.
        if (!room.both_seats_free() && now - *room.finished_tick < kFinishedRoomTicks) return false;
        // Dropping the oldest entry before adding keeps the list at kMaxRecentRooms or below.
        if (recent_rooms.size() >= kMaxRecentRooms) recent_rooms.pop_front();
        recent_rooms.push_back(
            RecentRoom{room.id, now + kRecentRoomTicks, room.map_generation, room.results_per_seat, room.results});
        return true;
    }
    // emptied_tick is stale while a seat is taken, so it is compared only once both seats are
    // free.
    return !room.deadline() && room.both_seats_free() && now - room.emptied_tick >= kEmptyUnfinishedRoomTicks;
}

RoomMap::iterator Rooms::Impl::erase_room(RoomMap::iterator room) {
    // The seats are not told: their clients time out on their own.
    for (const Seat& seat : room->second->seats) {
        if (seat.occupied()) sessions.erase(seat.session_id);
    }
    // The passed iterator is dead after this; a walk must go on from the returned one.
    return rooms.erase(room);
}

// --- Room life ---

void Rooms::Impl::disconnect_seat(Room& room, std::size_t index, std::uint64_t now) {
    Seat& seat = room.seats[index];
    // A free seat is left alone, so callers may pass either index without checking, as fail_room
    // does.
    if (!seat.occupied()) return;
    // Leaving within kSeatSilenceTicks of the last packet reads as "disconnected"; a silence of
    // exactly that length is already a "timeout".
    const bool recent = now - seat.last_packet_tick < kSeatSilenceTicks;
    // Emitted while the room still holds the seat and profile, which the next lines wipe.
    emit_diagnostic(room, index, now, recent ? "disconnected" : "timeout");
    room.profiles[index] = PlayerProfile{};
    // Must precede the reset of the seat, which loses the session id.
    sessions.erase(seat.session_id);
    seat = Seat{};
    if (room.joined_once && !room.empty_since) {
        // A bot room counts as deserted when the human in seat 0 is gone, even though the bot
        // still sits in seat 1. In that case empty_since is set while emptied_tick waits for the
        // bot's seat to be freed too.
        const bool no_human = room.has_bot() ? !room.seats[0].occupied() : room.both_seats_free();
        if (no_human) room.empty_since = now;
    }
    if (room.both_seats_free()) room.emptied_tick = now;
}

void Rooms::Impl::emit_profile_events(Room& room, std::uint64_t now) {
    for (std::size_t i = 0; i < 2; ++i) {
        if (room.seats[i].occupied()) room.push_event(now, ProfileEvent{static_cast<std::uint8_t>(i), room.profiles[i]});
    }
}

void Rooms::Impl::fail_room(const Bytes16& room_id, std::uint64_t now, std::string_view what) {
    Room* room = find_room(room_id);
    if (room == nullptr) {
        log_message(kLogError, "Room " + hex_text(room_id) + " failed: " + printable_prefix(what, kMaxFaultTextBytes));
        return;
    }
    // Logs once and writes the round in progress off as abandoned; the room
    // makes no further call into the simulation after this.
    if (room->simulation) net::fail_room(*room->simulation, hex_text(room_id), now, what);
    // An arena room is never retired: it is closed at once, and its players
    // leave the arena.
    if (room->arena) {
        // Destroys the room, so the pointer must not be touched afterwards.
        close_room(*room);
        return;
    }
    room->join_deadline.reset();
    room->reconnect_deadline.reset();
    // An earlier finish tick is kept, so a failure after the end does not move the finish time.
    if (!room->finished()) room->finished_tick = now;
    // With both seats free and the finish tick set, retire_room says yes without the
    // kFinishedRoomTicks wait.
    for (std::size_t i = 0; i < 2; ++i) disconnect_seat(*room, i, now);
}

}  // namespace qz::net
