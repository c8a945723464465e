#pragma once
// PlayerState: one seat's replicated player in a snapshot: who sits there,
// how they move and what their weapon and vitals look like.

#include <cstdint>

#include "net/weapon_wire_state.h"
#include "sim/movement/movement_state.h"

namespace qz::net {

struct PlayerState {
    std::uint64_t player_id = 0;    // the seat's session id; 0 = empty seat
    sim::MovementState movement;    // the defaults of a fresh player
    WeaponWireState weapon;         // all zero by default
};

}  // namespace qz::net
