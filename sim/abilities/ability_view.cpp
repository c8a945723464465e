/*
 * Turns the simulation's ability state into a flat snapshot for display, leaving the state
 * untouched. ability_view copies the gale, volt and baron fields whichever agent is active, then
 * lets one switch case add the vesper, prism or torch fields. Deadlines held as ticks become
 * seconds left through remaining_seconds, so the tick passed in must come from the same clock as
 * those deadlines.
 */
#include "sim/abilities/ability_view.h"

#include "sim/abilities/gale.h"

namespace qz::sim {

namespace {

// Seconds from `tick` until `end`; 0 once it has passed.
double remaining_seconds(std::int64_t end, std::int64_t tick) {
    return end > tick ? static_cast<double>(end - tick) / kAbilityTicksPerSecond : 0.0;
}

}  // namespace

AbilityView ability_view(const AbilityState& state, const AbilityRules& rules, std::int64_t tick) {
    AbilityView view;
    if (!state.active) return view;

    view.agent = state.agent;
    view.active = state.active;
    view.liftoff_charges = state.liftoff_charges;
    view.slipstream_charges = state.slipstream_charges;
    view.nimbus_charges = state.nimbus.charges;
    // Phases 2 and 3 are kPrimed and kDash of the enum private to gale.cpp, so a renumbering there
    // must be matched here. Phase 3 can outlast the push, so dashing may still be true after
    // dash_active has gone false.
    view.slipstream_primed = state.slipstream_phase == 2;
    view.dashing = state.slipstream_phase == 3;
    view.liftoff_recovering = liftoff_recovering(state, rules, tick);
    view.gliding = state.gliding;
    view.shardstorm_out = state.shardstorm_out;
    view.shardstorm_knives = state.shardstorm_knives;
    view.sprinting = state.sprinting;
    // With an equip time of 10 ticks and a sprint begun at tick 100, the first ready tick is 110.
    view.sprint_ready =
        state.sprinting && tick - state.sprint_start >= ability_ticks(rules.volt.equipSeconds);
    view.sliding = state.slide_start >= 0;
    view.volt_busy = state.sprinting || state.volt_unequip_end >= 0;
    view.baron_weapon_out = state.baron_weapon_out;
    view.sharpshot_rounds = state.sharpshot_rounds;
    view.finale_rounds = state.finale_rounds;

    switch (state.agent) {
    case Agent::vesper:
        view.siphon_charges = state.siphon_charges;
        // An orb whose expiry equals the tick is already left out.
        for (const EssenceOrb& orb : state.essence_orbs) {
            if (orb.expiry > tick) view.essence_orbs.push_back(orb);
        }
        view.vanishing = tick < state.vanish_end;
        view.vanish_remaining = view.vanishing ? remaining_seconds(state.vanish_end, tick) : 0.0;
        view.overheal = state.overheal;
        view.vesper_busy = tick < state.vanish_end || tick < state.reequip_end;
        view.reequip_remaining = remaining_seconds(state.reequip_end, tick);
        break;

    case Agent::prism:
        view.prism_charges = state.prism.charges;
        view.focusing = tick < state.prism.focus_end;
        view.shielded = state.prism.shield;
        view.prism_busy = tick < state.prism.busy_until;
        view.focus_remaining = remaining_seconds(state.prism.focus_end, tick);
        view.prism_busy_remaining = remaining_seconds(state.prism.busy_until, tick);
        break;

    case Agent::torch:
        view.satchel_charges = state.torch.satchel_charges;
        view.launcher_out = state.torch.launcher_equip >= 0 || state.torch.rocket_fired >= 0;
        view.ult_remaining = remaining_seconds(state.torch.ult_end, tick);
        view.torch_busy = torch_busy(state.torch, rules.torch, tick);
        view.satchel_live = state.torch.satchel_live;
        view.satchel_armed = state.torch.satchel_live && state.torch.armed;
        view.ult_used = state.torch.ult_used;
        break;

    default:
        break;
    }

    // Summed after the switch because prism_busy and torch_busy are set there; for other agents
    // they are still false.
    view.busy = view.dashing || view.liftoff_recovering || view.volt_busy || view.prism_busy ||
                view.torch_busy;
    return view;
}

}  // namespace qz::sim
