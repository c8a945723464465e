/*
 * Carries the parts of a seat's ability state that are more than plain data: event appending, the
 * bounded knockback list, torch's busy test, and the hooks run after a move and on a kill. Both
 * hooks return at once for an inactive state, then hand over to the agent's own code. An agent
 * without a branch gets nothing from a kill.
 */
#include "sim/abilities/ability_state.h"

#include "sim/abilities/gale.h"
#include "sim/abilities/vesper_prism.h"

namespace qz::sim {

void append_ability_event(std::vector<AbilityEvent>& events, int kind, int slot, std::int32_t value,
                          std::string_view name) {
    if (events.capacity() == 0) events.reserve(4);
    events.push_back({ability_event_code(kind, slot), value, name});
}

void TorchKnockbacks::push(const TorchKnockback& knockback) {
    // Shifting down keeps index 0 the oldest, and lowering count to 3 first keeps the write below
    // inside the array.
    if (count == kCapacity) {
        for (std::size_t i = 1; i < kCapacity; ++i) items[i - 1] = items[i];
        --count;
    }
    items[count++] = knockback;
}

bool torch_busy(const TorchState& torch, const TorchRules& rules, std::int64_t tick) {
    // last_throw needs its sign test: at tick 10 an unset -1 would otherwise read as a throw 11
    // ticks ago.
    return torch.launcher_equip >= 0 || torch.rocket_fired >= 0 || tick < torch.launcher_cooldown_end ||
           (torch.last_throw >= 0 && tick - torch.last_throw < ability_ticks(rules.unequipDelay));
}

void AbilityState::after_move(const AbilityRules& rules, std::int64_t tick, bool wall_contact,
                              const Vec3& contact_normal) {
    if (!active || agent != Agent::gale) return;
    gale_after_move(*this, rules, tick, wall_contact, contact_normal);
}

void AbilityState::on_kills(const AbilityRules& rules, std::int64_t tick, std::int32_t kills,
                            std::vector<AbilityEvent>& events, std::span<const KillVictim> victims,
                            const Vec3& eye, const ProjectileBvh* world) {
    if (!active || kills <= 0) return;
    switch (agent) {
    case Agent::gale:
        gale_on_kills(*this, rules, kills, events);
        break;

    case Agent::vesper:
        // Vesper's kills: an essence orb above each victim.
        vesper_on_kills(*this, rules.vesper, tick, victims);
        break;

    case Agent::prism:
        // Prism's kills: charge recharge, and orbs for kills during a focus.
        prism_on_kills(prism, rules.prism, tick, kills, events, victims, eye, world);
        break;

    default:
        break;
    }
}

bool AbilityState::vanish_active(std::int64_t tick) const {
    // The end tick is exclusive, so the default of 0 means no vanish.
    return agent == Agent::vesper && active && tick < vanish_end;
}

}  // namespace qz::sim
