#pragma once
// Drives one seat's abilities tick by tick the way the duel room does, less
// the movement step: ability keys from the button word with the stored bits,
// step_abilities, then after_move with a contact the test chooses. The
// movement state is the test's to set between ticks.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/movement/movement_state.h"

namespace qz::test {

// Button bits of the ability keys.
inline constexpr std::uint32_t kKey0 = 1u << 16;
inline constexpr std::uint32_t kKey1 = 1u << 17;
inline constexpr std::uint32_t kKey2 = 1u << 18;
inline constexpr std::uint32_t kKey3 = 1u << 19;
inline constexpr std::uint32_t kKey4 = 1u << 20;
inline constexpr std::uint32_t kFire = 1u << 21;
inline constexpr std::uint32_t kGlide = 1u << 22;
inline constexpr std::uint32_t kSlot1 = 1u << 6;

struct AbilityDriver {
    // A state given `agent` as the room does (active = rules.enabled, the
    // charge counts from the rules).
    explicit AbilityDriver(sim::Agent agent, sim::AbilityRules rules);

    // One tick at `tick` (then advanced): keys, step, after_move.
    sim::AbilityStepResult step(std::uint32_t buttons);
    // Steps n ticks with the same buttons; returns the last result.
    sim::AbilityStepResult hold(std::uint32_t buttons, int n);

    sim::AbilityRules rules;
    sim::AbilityState state;
    sim::MovementState movement;
    sim::DecodedInput input;
    std::int64_t tick = 1000;
    std::uint32_t stored_bits = 0;
    double glide_floor_distance = std::numeric_limits<double>::infinity();
    double weapon_run_speed = 5.0;
    bool wall_contact = false;  // handed to after_move
    sim::Vec3 contact_normal;
};

// Events as "name kind/slot/value" joined by ", "; unnamed events print "-".
std::string describe(const std::vector<sim::AbilityEvent>& events);

}  // namespace qz::test
