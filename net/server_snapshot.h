#pragma once
// ServerSnapshot: what one seat is told about its room for one tick. The
// default snapshot (tick 0, two default players, no duel state, generation 0,
// pod 0) is also the delta baseline of sequence 0.
//
// The record owns its duel state by value, so copies are deep.

#include <array>
#include <cstdint>
#include <optional>

#include "net/duel_records.h"
#include "net/player_state.h"

namespace qz::net {

struct ServerSnapshot {
    std::uint64_t tick = 0;                // the room tick the snapshot shows
    std::array<PlayerState, 2> players{};  // seat 0, seat 1
    std::optional<DuelState> duel;         // as this seat may see it; absent in practice rooms
    std::uint32_t generation = 0;          // the room's simulation generation
    std::uint8_t pod = 0;                  // 1 when the room is an arena pod
};

}  // namespace qz::net
