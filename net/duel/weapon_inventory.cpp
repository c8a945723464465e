/*
 * Keeps three weapon slots and one live firing state, which belongs to the slot in hand. Equipping
 * rebuilds the slots and magazines, and selecting a slot stores the live magazine before loading
 * the other one. Zoom and fire requests go to the weapon in hand, and wire_state packs the result
 * for sending. While a weapon is in hand its true round count is state.ammo; its slot_ammo entry
 * is brought up to date only when it is put away.
 */
#include "net/duel/weapon_inventory.h"

#include <cmath>

namespace qz::net {

WeaponInventory::WeaponInventory(const sim::WeaponRules& rules, const PlayerLoadout& loadout)
    : rules(&rules), loadout(&loadout), state(sim::reset_weapon_state(sim::WeaponDefinition{})) {}

void WeaponInventory::equip(std::string_view id) {
    const std::int32_t slot = slot_for_weapon(*loadout, id);
    // Every lookup happens before anything changes, so an unknown id leaves
    // the inventory as it was.
    std::array<const sim::WeaponDefinition*, 3> filled{nullptr, &rules->find_weapon(loadout->secondary_weapon),
                                                       &rules->find_weapon(loadout->melee_weapon)};
    // Replaces whatever the loadout put in that slot. Equipping a secondary weapon therefore
    // leaves the primary slot empty.
    filled[static_cast<std::size_t>(slot)] = &rules->find_weapon(id);

    slots = filled;
    current_slot = slot;
    // Taken from the definition rather than the argument, so the view does not depend on the
    // caller's string.
    equipped_id = slots[static_cast<std::size_t>(slot)]->id;
    for (std::size_t i = 0; i < slots.size(); ++i) slot_ammo[i] = slots[i] != nullptr ? slots[i]->magazineSize : 0;
    state = sim::reset_weapon_state(*slots[static_cast<std::size_t>(slot)]);
}

bool WeaponInventory::equip_for_round(std::string_view id) {
    const sim::WeaponDefinition* before = in_hand();
    // equip replaces the whole state, so the counter has to be read first.
    const std::int64_t tick = state.tick;
    equip(id);
    if (in_hand() != before) return true;
    // Only the tick comes back; magazines and the rest of the firing state stay fresh.
    state.tick = tick;
    return false;
}

bool WeaponInventory::select_slot(std::int32_t index) {
    if (index < 0 || index > 2 || index == current_slot) return false;
    const sim::WeaponDefinition* weapon = slots[static_cast<std::size_t>(index)];
    if (weapon == nullptr) return false;

    // Must happen before current_slot and state change, or the count would be lost. A weapon put
    // away with 7 rounds comes back with 7.
    slot_ammo[static_cast<std::size_t>(current_slot)] = state.ammo;
    current_slot = index;
    state = sim::reset_weapon_state(*weapon);
    state.ammo = slot_ammo[static_cast<std::size_t>(index)];

    // The slot's time is the fallback that the two lookups below may override. A ready time of
    // 0.75 s becomes tick 96 on the counter the reset has just replaced.
    double ready = loadout->ready_seconds[static_cast<std::size_t>(index)];
    if (weapon->equipReadySeconds > 0) {
        ready = weapon->equipReadySeconds;
    } else if (const auto listed = loadout->weapon_ready_seconds.find(weapon->id);
               listed != loadout->weapon_ready_seconds.end()) {
        ready = listed->second;
    }
    // Bounded by the weapon and loadout parsers, so the rounding is defined.
    state.ready_tick = std::llround(ready * 128);
    return true;
}

void WeaponInventory::update_zoom(std::uint32_t buttons) {
    const sim::WeaponDefinition* weapon = in_hand();
    if (weapon == nullptr) return;
    std::int32_t request = 0;
    if ((buttons & kButtonZoom) != 0) request = (buttons & kButtonSecondZoom) != 0 ? 2 : 1;
    // A request of 0 is passed on as well, so releasing the button reaches the state.
    state.update_zoom(*weapon, request);
}

sim::FireResult WeaponInventory::fire(const InputFrame& input, const sim::MovementState& mover, const sim::Vec3& eye,
                                      std::uint32_t seed, bool blocked) {
    sim::FireResult result;
    const sim::WeaponDefinition* weapon = in_hand();
    if (weapon == nullptr) return result;
    const std::uint32_t buttons = input.input.buttons;
    sim::TriggerInput trigger;
    // A nonzero shot count only pulls the trigger; the number itself is not handed on.
    trigger.fire = input.shot_count != 0 && (buttons & kButtonHoldFire) == 0;
    trigger.reload = (buttons & kButtonReload) != 0;
    trigger.alternate_fire = (buttons & kButtonAlternateFire) != 0;
    trigger.crouch = (buttons & sim::kButtonCrouch) != 0;
    trigger.fire_blocked = blocked;
    sim::update_weapon(result, state, *weapon, trigger, mover, eye, seed);
    return result;
}

WeaponWireState WeaponInventory::wire_state() const {
    const std::int64_t now = state.tick;
    WeaponWireState wire;
    wire.spread_state = static_cast<std::uint8_t>(state.move_state);
    // Slots are sent counting from one, so the primary slot 0 goes out as 1.
    wire.weapon_slot = static_cast<std::uint8_t>(current_slot + 1);
    wire.zoom_level = wire_u8_count(state.zoom_level);
    wire.burst_left = wire_u8_count(state.burst_remaining);
    wire.ammo = wire_u16_count(state.ammo);
    wire.zoom_blend = wire_zoom_blend(state.zoom_transition);
    // An end tick of 0 stands for no reload in progress.
    wire.reload_ticks = state.reload_end_tick != 0 ? wire_ticks_until(state.reload_end_tick, now) : 0;
    wire.ready_ticks = wire_ticks_until(state.ready_tick, now);
    wire.zoom_lock_ticks = wire_ticks_until(state.zoom_lock_tick, now);
    std::array<std::int32_t, 3> magazines = slot_ammo;
    // Patches the copy with the live count: stored magazines of 25, 12 and 0 with 18 rounds left
    // in slot 0 are packed as 18, 12 and 0.
    magazines[static_cast<std::size_t>(current_slot)] = state.ammo;
    wire.slot_ammo = pack_slot_ammo(magazines[0], magazines[1], magazines[2]);
    wire.shot_age = wire_shot_age(now, state.last_shot_tick);
    return wire;
}

}  // namespace qz::net
