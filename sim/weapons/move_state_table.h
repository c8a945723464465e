#pragma once
// Seven values indexed by the shooter's movement state.

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz::sim {

// Entries 5 and 6 of a table have no state of their own; they are read and
// kept but never selected.
enum class WeaponMoveState : std::uint32_t { Walk = 0, Run = 1, Air = 2, Crouch = 3, Rope = 4 };

using MoveStateTable = std::array<double, 7>;

inline double at_state(const MoveStateTable& table, WeaponMoveState s) noexcept {
    return table[static_cast<std::uint32_t>(s)];
}

// The first seven numbers of an array of at least seven. Throws the JSON
// library's errors (short array, not a number) and "Nonfinite weapon rule " + key.
MoveStateTable parse_move_state_table(const nlohmann::json& value, std::string_view key);

}  // namespace qz::sim
