#pragma once
// WeaponInventory: a duelist's three weapon slots (primary, secondary, melee),
// the magazine of each slot while it is put away, and the firing state of the
// weapon in hand. The duel room equips it at round start and on a weapon
// choice, switches slots on the slot keys, fires it every tick and copies its
// wire state into the seat's snapshot.
//
// A plain value: the room may copy it aside and back (an ability weapon).
// Its rules and loadout pointers refer into the shared duel rules, which
// outlive it. equip and equip_for_round are the only operations that throw;
// everything else is tick-thread code that neither throws nor allocates.

#include <array>
#include <cstdint>
#include <string_view>

#include "net/duel/player_loadout.h"
#include "net/move_batch.h"
#include "net/weapon_wire_state.h"
#include "sim/math/vec3.h"
#include "sim/movement/movement_state.h"
#include "sim/weapons/weapon_rules.h"
#include "sim/weapons/weapon_state.h"

namespace qz::net {

// Button bits of a PlayerInput the inventory reads.
inline constexpr std::uint32_t kButtonReload = 1u << 3;
inline constexpr std::uint32_t kButtonZoom = 1u << 4;
inline constexpr std::uint32_t kButtonAlternateFire = 1u << 5;
inline constexpr std::uint32_t kButtonSecondZoom = 1u << 8;  // with kButtonZoom: zoom level 2
inline constexpr std::uint32_t kButtonHoldFire = 1u << 9;    // suppresses the frame's shots

struct WeaponInventory {
    // Empty slots, all magazines 0, slot 0 in hand, no equipped id, and the
    // firing state of no weapon (zero magazine, recoil channels cleared).
    WeaponInventory(const sim::WeaponRules& rules, const PlayerLoadout& loadout);

    // Makes the weapon the one in hand with fresh magazines in every slot: the
    // slots become (none, secondary weapon, melee weapon), then the weapon
    // takes its own slot (slot_for_weapon). Throws std::invalid_argument
    // "Unknown weapon " + id for an id (also of the loadout) the weapon table
    // lacks, and then changes nothing.
    void equip(std::string_view id);

    // equip, but when the weapon in hand stays the same its tick counter is
    // kept; returns whether the weapon in hand changed. Throws as equip.
    bool equip_for_round(std::string_view id);

    // Switches to another filled slot: the magazine in hand is put away, the
    // slot's own magazine taken out, and its weapon becomes ready after its
    // ready time (the weapon's own equip-ready seconds when above 0, else the
    // loadout's per-weapon time, else the slot's). False, with nothing
    // changed, for an index outside 0..2, the slot in hand or an empty slot.
    bool select_slot(std::int32_t index);

    // Zoom request from the buttons: none without kButtonZoom, level 2 with
    // kButtonZoom and kButtonSecondZoom, else level 1.
    void update_zoom(std::uint32_t buttons);

    // One tick of the weapon in hand: fires when the frame carries shots and
    // kButtonHoldFire is clear; reload, alternate fire and crouch come from
    // the buttons; `blocked` forbids shooting, reloading and swinging. An
    // inventory with nothing in hand never fires.
    sim::FireResult fire(const InputFrame& input, const sim::MovementState& mover, const sim::Vec3& eye,
                         std::uint32_t seed, bool blocked);

    // The weapon block of the seat's PlayerState, tick differences on the
    // state's own tick counter and clamped to 0..65,535; health and armor 0.
    WeaponWireState wire_state() const;

    // The definition of the weapon in hand; null before the first equip.
    const sim::WeaponDefinition* in_hand() const noexcept { return slots[static_cast<std::size_t>(current_slot)]; }

    const sim::WeaponRules* rules;
    const PlayerLoadout* loadout;
    std::string_view equipped_id;  // the weapon equipped last; a slot switch keeps it
    std::array<const sim::WeaponDefinition*, 3> slots{};  // primary, secondary, melee; null = empty
    std::array<std::int32_t, 3> slot_ammo{};              // magazines of the slots not in hand
    std::int32_t current_slot = kPrimarySlot;
    sim::WeaponState state;
};

}  // namespace qz::net
