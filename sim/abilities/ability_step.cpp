/*
 * Runs one tick of a seat's abilities: button bits become press edges, and a switch on the agent
 * runs a single branch that updates the state and fills the result. Volt and baron are stepped
 * here, the other agents by functions declared in the included headers. Volt's step depends on its
 * order: sprint changes come first, then the slide, then the weapon block, which therefore
 * reflects everything that happened in the tick.
 */
#include "sim/abilities/ability_step.h"

#include <cmath>

#include "sim/abilities/gale.h"
#include "sim/abilities/torch.h"
#include "sim/abilities/vesper_prism.h"

namespace qz::sim {

namespace {

constexpr int kSlideSlot = 1;
constexpr int kOverclockSlot = 2;

// The weapon stays blocked until volt_unequip_end, which step_volt clears once reached; with a
// delay of 0 ticks that happens in the same call. The event keeps reason only as a view, so it
// must be static text.
void stop_sprint(AbilityState& state, const VoltRules& volt, std::int64_t tick,
                 std::string_view reason, AbilityStepResult& result) {
    state.sprinting = false;
    state.volt_unequip_end = tick + ability_ticks(volt.unequipSeconds);
    append_ability_event(result.events, 3, kOverclockSlot, 0, reason);
}

// Overclock (a sprint that blocks the weapon) and the slide it allows.
void step_volt(AbilityState& state, const VoltRules& volt, std::int64_t tick, const AbilityKeys& keys,
               MovementState& movement, bool on_ground, AbilityStepResult& result) {
    if (keys.key2_pressed && volt.sprint) {
        if (state.sprinting) {
            stop_sprint(state, volt, tick, "put-away", result);
        } else if (state.slide_start < 0) {
            // A press during a slide does nothing. Clearing the old unequip stamp keeps it from
            // running on beneath the new sprint.
            state.sprinting = true;
            state.sprint_start = tick;
            state.volt_unequip_end = -1;
            append_ability_event(result.events, 2, kOverclockSlot, 0, "overclock");
        }
    }
    // Runs after the toggle, so a press with fire held starts and ends the sprint in one tick and
    // appends both events.
    if (state.sprinting && keys.fire_held) stop_sprint(state, volt, tick, "fire", result);

    // Taken before a slide can end the sprint: the tick a slide starts still
    // runs at sprint speed.
    const bool ready = state.sprinting && tick - state.sprint_start >= ability_ticks(volt.equipSeconds);
    // The request may come before the sprint speed applies; the buffer lets it wait. With a buffer
    // of 0.25 s (32 ticks), a request at tick 100 can start a slide up to and including tick 132
    // and is dropped at 133.
    if (keys.key4_pressed && state.sprinting) state.slide_request = tick;

    const std::int32_t buffer = ability_ticks(volt.slideBufferSeconds);
    Vec3& v = movement.velocity;
    if (volt.slide && state.slide_start < 0 && ready && on_ground && state.slide_request >= 0 &&
        tick - state.slide_request <= buffer) {
        const double speed = std::hypot(v.x, v.z);
        // slideMinSpeed > 0 (the parser insists), so speed is never 0 here.
        if (speed >= volt.slideMinSpeed) {
            state.slide_start = tick;
            // The direction is fixed for the whole slide: a velocity of x 6, z 8 has speed 10 and
            // gives 0.6, 0.8.
            state.slide_dir_x = v.x / speed;
            state.slide_dir_z = v.z / speed;
            // Ends the sprint without stop_sprint, so no unequip delay blocks the weapon during
            // the slide and no sprint end event is appended.
            state.sprinting = false;
            state.volt_unequip_end = -1;
            state.slide_request = -1;
            append_ability_event(result.events, 2, kSlideSlot, 0, "slide");
        }
    }
    if (state.slide_request >= 0 && tick - state.slide_request > buffer) state.slide_request = -1;

    if (state.slide_start >= 0) {
        // The starting tick counts as elapsed 0: a slide of 0.5 s sets the velocity on 64 ticks
        // and ends on the one after, which leaves velocity and result flags alone. The vertical
        // speed is never touched.
        if (tick - state.slide_start < ability_ticks(volt.slideSeconds)) {
            v.x = state.slide_dir_x * volt.slideSpeed;
            v.z = state.slide_dir_z * volt.slideSpeed;
            result.skip_move = true;
            result.suppress_jump = true;
            result.force_crouch = true;
            result.weapon_blocked = false;
        } else {
            state.slide_start = -1;
            append_ability_event(result.events, 3, kSlideSlot, 0, "slide");
        }
    }
    // Clearing a reached stamp first lets the next line test only its sign.
    if (state.volt_unequip_end >= 0 && state.volt_unequip_end <= tick) state.volt_unequip_end = -1;
    if (state.sprinting || state.volt_unequip_end >= 0) result.weapon_blocked = true;
    if (ready) result.run_speed_override = volt.unarmedRunSpeed * volt.sprintSpeed;
}

// Baron only asks for its weapons; the room checks the rules flags and the
// rounds left.
void step_baron(const AbilityKeys& keys, AbilityStepResult& result) {
    // Key 3 wins when both are pressed in the same tick.
    if (keys.key1_pressed || keys.key3_pressed) result.weapon_request = keys.key3_pressed ? 3 : 2;
}

}  // namespace

AbilityKeys decode_ability_keys(std::uint32_t current, std::uint32_t previous) {
    // Keeps bits set now but clear before: previous 0x02 and current 0x06 give 0x04, so only
    // key2_pressed is set.
    const std::uint32_t pressed = current & ~previous;
    AbilityKeys keys;
    keys.key0_pressed = (pressed & 0x01u) != 0;
    keys.key1_pressed = (pressed & 0x02u) != 0;
    keys.key2_pressed = (pressed & 0x04u) != 0;
    keys.key3_pressed = (pressed & 0x08u) != 0;
    keys.key4_pressed = (pressed & 0x10u) != 0;
    keys.key4_held = (current & 0x10u) != 0;
    keys.fire_held = (current & 0x20u) != 0;
    return keys;
}

AbilityStepResult step_abilities(AbilityState& state, const AbilityRules& rules, std::int64_t tick,
                                 const AbilityKeys& keys, const DecodedInput& input,
                                 MovementState& movement, bool on_ground,
                                 double glide_floor_distance, double weapon_run_speed,
                                 const Vec3& eye, const ProjectileBvh* world) {
    AbilityStepResult result;
    if (!state.active || state.agent == Agent::none) return result;

    switch (state.agent) {
    case Agent::gale:
        // Must come before the check below, which reads the dash phase and recovery as this call
        // leaves them.
        step_gale(state, rules, tick, keys, input, movement, on_ground, glide_floor_distance, result);
        // The dash state and Liftoff's recovery block the weapon beyond the
        // ticks the branch itself pushes or lifts.
        if (state.slipstream_phase == 3 || liftoff_recovering(state, rules, tick)) {
            result.weapon_blocked = true;
        }
        break;

    case Agent::volt:
        step_volt(state, rules.volt, tick, keys, movement, on_ground, result);
        break;

    case Agent::baron:
        step_baron(keys, result);
        break;

    case Agent::vesper:
        // Vesper's branch: essence orbs, siphon and vanish.
        step_vesper(state, rules.vesper, tick, keys, eye, world, result);
        break;

    case Agent::prism:
        // Prism's branch: orb timeouts, focus and shield.
        step_prism(state.prism, rules.prism, tick, keys, result);
        break;

    case Agent::torch:
        // Torch's branch: satchel, rocket launcher and knockback shaping.
        step_torch_abilities(state.torch, rules.torch, tick, keys, input, movement,
                             weapon_run_speed, eye, world, result);
        break;

    // Already handled by the early return above.
    case Agent::none:
        break;
    }
    return result;
}

}  // namespace qz::sim
