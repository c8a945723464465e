#pragma once
// One tick of a seat's abilities: the key flags built from the ability
// button bits, the step itself with its dispatch by agent, and the result the
// duel room turns into movement modifiers, a weapon request, a health change,
// blasts and input changes.
//
// Calling order for one seat (the room's): decode_ability_keys, step_abilities
// with the eye before the move, the movement step with the result's
// modifiers, AbilityState::after_move, then for gale the Nimbus step.
//
// Tick-thread code for any input: nothing throws, and step_abilities
// allocates only when it appends to the result's blasts or events (on most
// ticks both stay empty).

#include <cstdint>
#include <vector>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_state.h"

namespace qz::sim {

struct ProjectileBvh;

// The ability key flags of one tick. Indices 0 to 4 are press edges (set
// now, clear in the previous tick), so a held key gives one press.
struct AbilityKeys {
    bool key0_pressed = false;  // bit 16: Nimbus
    bool key1_pressed = false;  // bit 17: Liftoff, Siphon, first baron weapon, satchel
    bool key2_pressed = false;  // bit 18: Slipstream, Overclock, Vanish, Focus
    bool key3_pressed = false;  // bit 19: Shardstorm, second baron weapon, rocket launcher
    bool key4_pressed = false;  // bit 20: volt's slide request
    bool key4_held = false;     // bit 20 now (no rule reads it)
    bool glide_held = false;    // bit 22 now; set by the duel room
    bool slot_key = false;      // a weapon slot key now (button bits 6, 7); set by the duel room
    bool fire_held = false;     // bit 21 now
};

// Ability bits 16 to 22 of the button word as the 7-bit value that
// decode_ability_keys takes and the room stores between ticks.
inline constexpr std::uint32_t ability_bits(std::uint32_t buttons) { return (buttons >> 16) & 0x7Fu; }

// Flags 0 to 4 are the press edges of bits 0 to 4 of `current` against
// `previous`, flag 5 is bit 4 now, fire_held bit 5 now; glide_held and
// slot_key stay false for the room to fill. Bits above 6 are ignored.
AbilityKeys decode_ability_keys(std::uint32_t current, std::uint32_t previous);

// A blast that damages the opponent: full inner_damage within inner_radius,
// blending to outer_damage at outer_radius, nothing beyond.
struct AbilityBlast {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double outer_radius = 0.0;
    double inner_radius = 0.0;
    double inner_damage = 0.0;
    double outer_damage = 0.0;
};

struct AbilityStepResult {
    bool skip_move = false;       // the ability set the velocity: no ground or air move of its own
    bool weapon_blocked = false;  // no firing this tick; the seat counts as busy
    bool suppress_jump = false;   // clear the jump input before the move
    bool force_crouch = false;    // set the crouch input before the move
    double gravity_scale = 1.0;
    double speed_scale = 1.0;          // factor on the run speed
    double run_speed_override = -1.0;  // replaces the weapon's run speed when above 0
    bool gliding = false;
    bool glide_steering = false;
    double glide_speed_cap = 0.0;
    double glide_speed_ratio = 0.0;
    double glide_max_down_speed = 0.0;
    double glide_max_accel = 0.0;
    double glide_response = 0.0;
    std::uint8_t weapon_request = 0;  // 0 none, 1 knives, 2 first baron weapon, 3 second
    double health_add = 0.0;
    double health_cap = 0.0;  // ceiling for a health gain
    double accel_mult = 1.0;
    double friction_mult = 1.0;
    double braking_mult = 1.0;
    double decay_override = 0.0;
    bool has_decay_override = false;
    std::vector<AbilityBlast> blasts;
    std::vector<AbilityEvent> events;
};

// Advances `state` by one tick and says what the room must do. Nothing
// happens (the default result) when the state is not active or has no agent.
// `movement` is the seat's movement state before the move; the step reads
// its position, velocity, crouch and jump_start_y and may change velocity,
// on_ground, jump_start_y and apex_y. `on_ground` is the ground flag before
// the step; `glide_floor_distance` is +infinity when no floor was probed or
// found; `weapon_run_speed` is the equipped weapon's run speed; `eye` the view
// pose's eye before the move; `world` the map's projectile world, or null.
AbilityStepResult step_abilities(AbilityState& state, const AbilityRules& rules, std::int64_t tick,
                                 const AbilityKeys& keys, const DecodedInput& input,
                                 MovementState& movement, bool on_ground,
                                 double glide_floor_distance, double weapon_run_speed,
                                 const Vec3& eye, const ProjectileBvh* world);

}  // namespace qz::sim
