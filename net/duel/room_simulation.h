#pragma once
// RoomSimulation: the game simulation of one room, driven by Rooms once per
// tick and from its datagram handlers. DuelRoom is its one implementation;
// tests may provide their own. Everything runs on the tick thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/duel_records.h"
#include "net/game_event.h"
#include "net/hitbox_history.h"
#include "net/move_batch.h"
#include "net/player_profile.h"
#include "net/player_state.h"
#include "net/server_snapshot.h"
#include "sim/abilities/ability_view.h"
#include "sim/collision/projectile_bvh.h"

namespace qz::net {

// The input of one seat for one tick.
struct SeatInput {
    std::uint64_t player_id = 0;  // the seat's session id; 0 = the seat is empty
    InputFrame frame;             // the seat's input for this tick
};

// Round-time overrides a lobby create-room request may carry.
struct RoundTiming {
    std::optional<std::uint64_t> freeze;  // freeze ticks replacing the scene's freeze time
    std::optional<std::uint64_t> fight;   // fight ticks replacing the scene's time limit
};

// What the seats' views of one tick have in common: each player's weapon
// block (with its vitals), once worked out.
struct SnapshotViewShare {
    std::array<std::optional<WeaponWireState>, 2> weapons;
};

class RoomSimulation {
public:
    virtual ~RoomSimulation() = default;

    // One simulation tick; both seats' states after it.
    virtual std::array<PlayerState, 2> tick(std::uint64_t now, const std::array<SeatInput, 2>& inputs) = 0;
    // The hit-box frame of this tick.
    virtual HitboxFrame capture_hitboxes(const std::array<PlayerState, 2>& states) = 0;
    // True when every frame capture_hitboxes gives has all its shape slots
    // zero, so that the room's history may store it without looking at them.
    virtual bool captures_without_shapes() const { return false; }
    // Fires one shot of the shooter against the rewound pose; true when it fired.
    virtual bool apply_shot(const SeatInput& shooter, std::uint16_t shot_code, const HitboxFrame& pose) = 0;
    // The seat's weapon keeps firing without a new click.
    virtual bool is_firing(std::size_t seat) = 0;
    virtual void set_agent(std::size_t seat, std::uint8_t agent) = 0;
    // The seat's ability-key bits of its last step.
    virtual std::uint8_t ability_keys(std::size_t seat) = 0;
    virtual sim::AbilityView ability_state(std::size_t seat) = 0;
    virtual void set_profile(std::size_t seat, const PlayerProfile& profile) = 0;
    // Applies the tick's queued hits.
    virtual void resolve_hits() = 0;
    // The event bodies produced this tick.
    virtual std::span<const GameEventBody> events() = 0;
    // The seat's view of the room into a snapshot.
    virtual void fill_snapshot(ServerSnapshot& snapshot, std::size_t seat) = 0;
    // fill_snapshot, with what the views of one tick share taken from
    // `share` when an earlier call of the tick put it there, else worked out
    // and put there. Only for calls with nothing in between that changes the
    // simulation (a fresh share each tick).
    virtual void fill_snapshot_sharing(ServerSnapshot& snapshot, std::size_t seat, SnapshotViewShare& share) {
        static_cast<void>(share);
        fill_snapshot(snapshot, seat);
    }
    virtual std::uint32_t round() = 0;
    virtual bool is_complete() = 0;
    // The room's duel state; null in practice rooms. Valid until the room is destroyed.
    virtual const DuelState* duel_state() = 0;
    // Aborts a running round, back to waiting.
    virtual void reset(std::uint64_t now) = 0;
    // Aborts a running round; the duel is complete.
    virtual void close(std::uint64_t now) = 0;
    virtual bool request_map(std::string_view map) = 0;
    // An action of a seat's client. `echo` is what the client showed it had
    // seen by the snapshot it acknowledged: that snapshot's phase, round, map
    // generation and map changes (the rooms keep no more of it; every other
    // field is default).
    virtual void player_action(std::size_t seat, std::uint8_t action, const DuelState& echo, std::uint64_t now,
                               std::string_view text) = 0;
    // Moves out the queued scene flags.
    virtual std::vector<DuelFlag> take_flags() = 0;
    // The flag hook refused a flag.
    virtual void flag_failed(const DuelFlag& flag) = 0;
    // Seat 0 alone may skip rounds.
    virtual void set_solo(bool solo) = 0;
    virtual bool set_round_timing(const RoundTiming& timing) = 0;
    // Size in bytes of the room object, for memory statistics.
    virtual std::size_t object_size() = 0;
    // Id of the current round's scene; empty before the first round.
    virtual std::string_view scene_id() = 0;
    // The current map's projectile collision.
    virtual const sim::ProjectileBvh* projectile_bvh() = 0;
    // Cache hints for the next tick (no other effect): the room step asks
    // for them a room ahead, so that the simulation's records, gone cold
    // while the other rooms ran, are in cache when its tick starts.
    virtual void prefetch() const {}
};

}  // namespace qz::net
