#pragma once
// Vesper's and Prism's abilities, both fed by kills. Vesper's kills leave
// essence orbs above the victims; a visible orb within orbSearchMeters can be
// siphoned (a heal over time that may overheal) or spent on a vanish (no
// damage taken, faster movement, weapon blocked). Prism spends a charge on a
// focus that raises a one-hit shield; kills restore charges, and kills during
// a focus place Prism orbs around the victims by a fixed hash.
//
// Everything runs on the tick thread and never throws. The steps allocate
// only when they append to the result's event list; the kill hooks append to
// the state's orb lists. A null world means there is no projectile world:
// every sight line is clear and nothing is hit.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/ability_state.h"
#include "sim/abilities/ability_step.h"
#include "sim/collision/projectile_bvh.h"
#include "sim/math/vec3.h"

namespace qz::sim {

// The eye sees the point: the segment between them is clear of the world, with
// 3 cm of slack at the far end. True without a world.
bool essence_orb_visible(const Vec3& eye, const Vec3& point, const ProjectileBvh* world);

// The nearest orb within orbSearchMeters of the eye (the edge included) that
// the eye sees; of equally near ones the later in the list. Empty when none.
std::optional<EssenceOrb> nearest_essence_orb(std::span<const EssenceOrb> orbs, const Vec3& eye,
                                              const VesperRules& rules,
                                              const ProjectileBvh* world);

// The vesper branch of step_abilities: orb expiry, vanish end, weapon return,
// vanish and siphon keys, the siphon heal with its sight grace, overheal
// decay, the vanish speed and the weapon block.
void step_vesper(AbilityState& state, const VesperRules& rules, std::int64_t tick,
                 const AbilityKeys& keys, const Vec3& eye, const ProjectileBvh* world,
                 AbilityStepResult& result);

// The vesper branch of on_kills: one orb per victim, replacing an older orb of
// the same victim.
void vesper_on_kills(AbilityState& state, const VesperRules& rules, std::int64_t tick,
                     std::span<const KillVictim> victims);

// The prism branch of step_abilities: orb timeouts, focus end, the focus key
// and the weapon block.
void step_prism(PrismState& prism, const PrismRules& rules, std::int64_t tick,
                const AbilityKeys& keys, AbilityStepResult& result);

// The prism branch of on_kills: recharges (never above the rules' charges) and,
// during a focus, one Prism orb per victim. killsToRecharge must be at least 1
// (parse_ability_rules refuses less).
void prism_on_kills(PrismState& prism, const PrismRules& rules, std::int64_t tick,
                    std::int32_t kills, std::vector<AbilityEvent>& events,
                    std::span<const KillVictim> victims, const Vec3& eye,
                    const ProjectileBvh* world);

// Places the next Prism orb around the victim: a half circle of candidate
// directions standing across the killer's line of sight, angles from a hash of
// the orb id and the tick, the first candidate the eye sees (at most 64
// examined, blocked ones retried shorter), else the victim's centre. Appends
// the orb to prism.orbs and returns it. Deterministic for equal inputs.
PrismOrb place_prism_orb(PrismState& prism, const PrismRules& rules, std::int64_t tick,
                         const KillVictim& victim, const Vec3& eye, const ProjectileBvh* world);

}  // namespace qz::sim
