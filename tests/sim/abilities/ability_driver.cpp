/*
 * Drives the ability rules one tick at a time for tests. The constructor fills the charges from
 * the rules, step() turns a button mask into keys and advances the state, and describe() renders
 * events as text.
 */
#include "tests/sim/abilities/ability_driver.h"

#include <utility>

namespace qz::test {

// The charges are read from the member rules, since r has already been moved from.
AbilityDriver::AbilityDriver(sim::Agent agent, sim::AbilityRules r) : rules(std::move(r)) {
    state.agent = agent;
    state.active = rules.enabled;
    state.nimbus.charges = rules.gale.nimbus.maxCharges;
    state.slipstream_charges = rules.gale.slipstream.maxCharges;
    state.liftoff_charges = rules.gale.liftoff.maxCharges;
    state.shardstorm_knives = rules.gale.shardstormKnives;
    state.siphon_charges = rules.vesper.siphonCharges;
    state.torch.satchel_charges = rules.torch.charges;
}

sim::AbilityStepResult AbilityDriver::step(std::uint32_t buttons) {
    const std::uint32_t bits = sim::ability_bits(buttons);
    // stored_bits still holds the previous step's bits here and is replaced only after decoding.
    sim::AbilityKeys keys = sim::decode_ability_keys(bits, stored_bits);
    keys.glide_held = (buttons & kGlide) != 0;
    keys.slot_key = (buttons & (3u << 6)) != 0;
    stored_bits = bits;
    const sim::Vec3 eye = movement.position + sim::Vec3{0.0, 1.6, 0.0};
    sim::AbilityStepResult result =
        sim::step_abilities(state, rules, tick, keys, input, movement, movement.on_ground != 0,
                            glide_floor_distance, weapon_run_speed, eye, nullptr);
    // Must see the same tick as step_abilities, so the tick advances afterwards.
    state.after_move(rules, tick, wall_contact, contact_normal);
    ++tick;
    return result;
}

// Returns only the last step's result; with n of 0 that is a default one.
sim::AbilityStepResult AbilityDriver::hold(std::uint32_t buttons, int n) {
    sim::AbilityStepResult last;
    for (int i = 0; i < n; ++i) last = step(buttons);
    return last;
}

// A code of 515 is shown as 3/2: the remainder by 256, then the quotient.
std::string describe(const std::vector<sim::AbilityEvent>& events) {
    std::string text;
    for (const sim::AbilityEvent& e : events) {
        if (!text.empty()) text += ", ";
        text += e.name.empty() ? std::string("-") : std::string(e.name);
        text += ' ' + std::to_string(e.code % 256) + '/' + std::to_string(e.code / 256) + '/' +
                std::to_string(e.value);
    }
    return text;
}

}  // namespace qz::test
