#pragma once
// What a client is shown of one seat's abilities. The duel room takes
// ability_view and puts in what only it knows: the busy flag and the ids of
// the ability weapon out.
//
// Tick-thread code: never throws; allocates only for a vesper state's orb
// list.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/agent.h"

namespace qz::sim {

// Fields of agents other than the state's stay zero, false or empty.
struct AbilityView {
    Agent agent = Agent::none;
    bool active = false;
    std::int32_t liftoff_charges = 0;
    std::int32_t slipstream_charges = 0;
    std::int32_t nimbus_charges = 0;
    bool slipstream_primed = false;
    bool dashing = false;
    bool liftoff_recovering = false;
    bool gliding = false;
    bool shardstorm_out = false;
    std::int32_t shardstorm_knives = 0;
    bool sprinting = false;
    bool sprint_ready = false;
    bool sliding = false;
    bool volt_busy = false;
    bool baron_weapon_out = false;
    std::string_view baron_weapon;  // empty; the room puts in the baron weapon's id
    std::int32_t sharpshot_rounds = 0;
    std::int32_t finale_rounds = 0;
    bool busy = false;  // the room replaces it with the seat's busy flag
    std::string_view ability_weapon;  // empty; the room puts in the ability weapon's id
    std::int32_t siphon_charges = 0;
    std::vector<EssenceOrb> essence_orbs;  // expiry after the tick, in order
    bool vanishing = false;
    double vanish_remaining = 0.0;  // seconds
    double overheal = 0.0;
    bool vesper_busy = false;
    double reequip_remaining = 0.0;
    std::int32_t prism_charges = 0;
    bool focusing = false;
    bool shielded = false;
    bool prism_busy = false;
    double focus_remaining = 0.0;
    double prism_busy_remaining = 0.0;
    std::int32_t satchel_charges = 0;
    bool launcher_out = false;
    double ult_remaining = 0.0;
    bool torch_busy = false;
    bool satchel_live = false;
    bool satchel_armed = false;
    bool ult_used = false;
};

// The view of `state` at `tick`; all zero when the state is not active.
AbilityView ability_view(const AbilityState& state, const AbilityRules& rules, std::int64_t tick);

}  // namespace qz::sim
