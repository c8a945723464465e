/*
 * Checks the three-slot weapon inventory: which slots an equip fills, how a switch saves and
 * restores ammunition, when a weapon becomes ready, and how buttons and shot counts turn into
 * fire, reload and zoom. The fixture builds a small rule table and a loadout, and the tests
 * construct their inventories from those two. Time is counted in ticks at 128 per second, so 0.75
 * s is 96 ticks. With a weapon in hand, a call to fire advances the counter by one whether or not
 * a shot leaves, so the tests step time by calling it repeatedly.
 */
#include "net/duel/weapon_inventory.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/expect_error.h"

namespace qz::net {
namespace {

using sim::WeaponDefinition;

// A weapon that can fire, with a flat (all-zero) spread and recoil model.
WeaponDefinition firearm(std::string id, std::int32_t magazine, double rate, double equip_ready) {
    WeaponDefinition w;
    w.id = std::move(id);
    w.canFire = true;
    w.magazineSize = magazine;
    w.reserveAmmo = magazine * 3;
    w.reloadSeconds = 2;
    w.fireRatePerSecond = rate;
    w.adsFireRatePerSecond = rate;
    w.equipReadySeconds = equip_ready;
    w.zoomLevels = {{1.5, 60, false}, {3, 30, true}};
    w.transitionSeconds = 0.125;
    w.zoomOutSeconds = 0.0625;
    auto model = std::make_shared<WeaponDefinition::Model>();
    model->pelletsPerShot = 1;
    w.model = std::move(model);
    return w;
}

WeaponDefinition blade(std::string id) {
    WeaponDefinition w;
    w.id = std::move(id);
    return w;
}

class WeaponInventoryTest : public ::testing::Test {
protected:
    WeaponInventoryTest() {
        auto data = std::make_shared<sim::WeaponRules::Data>();
        for (WeaponDefinition w : {firearm("raider", 25, 10, 0), firearm("piccolo", 12, 6, 0),
                                   firearm("magnum", 6, 2, 0.5), firearm("titan", 100, 12, 0),
                                   firearm("stubby", 2, 2, 0), blade("melee"), blade("knife")}) {
            // The id is copied out first because both arguments of emplace are made in one call,
            // and moving the weapon would take its id along.
            std::string id = w.id;
            data->weapons.emplace(std::move(id), std::move(w));
        }
        rules_ = sim::WeaponRules(std::move(data));
        // A weapon listed here equips into slot 1 and leaves slot 0 empty; secondary_weapon fills
        // slot 1 when the equipped weapon belongs elsewhere.
        loadout_.sidearms = {"piccolo", "magnum"};
        loadout_.secondary_weapon = "piccolo";
        loadout_.melee_weapon = "melee";
        loadout_.melee_viewmodel = "hands";
        loadout_.melee_skin = "plain";
        // Seconds per slot, in slot order: 128, 96 and 64 ticks. The map on the next line
        // overrides them for a named weapon.
        loadout_.ready_seconds = {1.0, 0.75, 0.5};
        loadout_.weapon_ready_seconds = {{"titan", 1.5}};
    }

    static InputFrame trigger(std::uint32_t buttons = 0, std::uint8_t shots = 1) {
        InputFrame frame;
        frame.input.buttons = buttons;
        frame.shot_count = shots;
        return frame;
    }
    // The update on which the weapon in hand first fires, counting from 1.
    static std::int64_t first_shot(WeaponInventory& inventory, int limit = 1000) {
        // The trigger is asked for on each update, so the first success marks the earliest tick
        // the weapon allows; a weapon that does not fire within the limit gives -1.
        for (int i = 1; i <= limit; ++i) {
            if (inventory.fire(trigger(), {}, {}, 1, false).fired) return i;
        }
        return -1;
    }
    static std::string slot_id(const WeaponInventory& inventory, std::size_t slot) {
        return inventory.slots[slot] != nullptr ? inventory.slots[slot]->id : "(empty)";
    }

    sim::WeaponRules rules_;
    PlayerLoadout loadout_;
};

TEST_F(WeaponInventoryTest, StartsEmptyAndNeverFiresEmpty) {
    WeaponInventory inventory(rules_, loadout_);
    EXPECT_EQ(inventory.in_hand(), nullptr);
    EXPECT_TRUE(inventory.equipped_id.empty());
    EXPECT_EQ(inventory.current_slot, 0);
    EXPECT_EQ(inventory.slot_ammo, (std::array<std::int32_t, 3>{}));
    EXPECT_EQ(inventory.state.ammo, 0);
    EXPECT_FALSE(inventory.fire(trigger(), {}, {}, 1, false).fired);
    inventory.update_zoom(kButtonZoom);
    EXPECT_EQ(inventory.state.zoom_level, 0);
    EXPECT_FALSE(inventory.select_slot(1));
    const WeaponWireState wire = inventory.wire_state();
    // Slots count from 1 on the wire, so index 0 is sent as 1 even with nothing in hand.
    EXPECT_EQ(wire.weapon_slot, 1);
    EXPECT_EQ(wire.ammo, 0);
    EXPECT_EQ(wire.slot_ammo, 0u);
}

TEST_F(WeaponInventoryTest, EquipFillsTheSlotsOfTheWeaponKind) {
    struct Case {
        const char* id;
        const char* primary;
        const char* secondary;
        const char* melee;
        std::int32_t slot;
    };
    const Case cases[] = {
        {"raider", "raider", "piccolo", "melee", 0},
        {"magnum", "(empty)", "magnum", "melee", 1},
        {"piccolo", "(empty)", "piccolo", "melee", 1},
        {"knife", "(empty)", "piccolo", "knife", 2},
        {"melee", "(empty)", "piccolo", "melee", 2},
    };
    WeaponInventory inventory(rules_, loadout_);
    // The cases share one inventory and run in order: magnum follows raider, so its empty primary
    // shows that an equip clears what the last one left in slot 0.
    for (const Case& c : cases) {
        inventory.equip(c.id);
        EXPECT_EQ(slot_id(inventory, 0), c.primary) << c.id;
        EXPECT_EQ(slot_id(inventory, 1), c.secondary) << c.id;
        EXPECT_EQ(slot_id(inventory, 2), c.melee) << c.id;
        EXPECT_EQ(inventory.current_slot, c.slot) << c.id;
        EXPECT_EQ(inventory.equipped_id, c.id);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::int32_t magazine = inventory.slots[i] != nullptr ? inventory.slots[i]->magazineSize : 0;
            EXPECT_EQ(inventory.slot_ammo[i], magazine) << c.id << " slot " << i;
        }
        EXPECT_EQ(inventory.state.ammo, inventory.in_hand()->magazineSize) << c.id;
        EXPECT_EQ(inventory.state.ready_tick, 0) << c.id;  // ready at once
    }
}

TEST_F(WeaponInventoryTest, UnknownWeaponChangesNothing) {
    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("raider");
    // A marker value: had the failed equip refilled the magazine before throwing, it would read 25
    // below.
    inventory.state.ammo = 3;
    EXPECT_THROW_MESSAGE(inventory.equip("lancer"), std::invalid_argument, "Unknown weapon lancer");
    EXPECT_EQ(inventory.equipped_id, "raider");
    EXPECT_EQ(inventory.state.ammo, 3);

    loadout_.secondary_weapon = "whisper";  // the loadout's own weapons are looked up too
    // The loadout is changed after the inventory was built from it, and the inventory is expected
    // to see the change, so the loadout must outlive it. Titan itself is known; slot 0 still
    // holding raider shows that the lookups come before the first change.
    EXPECT_THROW_MESSAGE(inventory.equip("titan"), std::invalid_argument, "Unknown weapon whisper");
    EXPECT_EQ(slot_id(inventory, 0), "raider");
}

TEST_F(WeaponInventoryTest, SelectSlotRefusesEmptyCurrentAndOutOfRangeSlots) {
    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("magnum");
    const WeaponInventory before = inventory;
    // With magnum equipped, slot 0 is empty, slot 1 is in hand, and the rest lie outside 0 to 2.
    for (const std::int32_t index : {0, 1, 3, -1, 1000}) {
        EXPECT_FALSE(inventory.select_slot(index)) << index;
        EXPECT_EQ(inventory.current_slot, before.current_slot);
        EXPECT_EQ(inventory.slot_ammo, before.slot_ammo);
        EXPECT_EQ(inventory.state.tick, before.state.tick);
    }
    EXPECT_TRUE(inventory.select_slot(2));
    EXPECT_EQ(inventory.in_hand()->id, "melee");
    EXPECT_EQ(inventory.equipped_id, "magnum");  // a switch keeps the equipped id
}

TEST_F(WeaponInventoryTest, SwitchingBackRestoresTheMagazineAfterTheReadyTime) {
    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("raider");
    for (int fired = 0; fired < 18;) fired += inventory.fire(trigger(), {}, {}, 1, false).fired ? 1 : 0;
    ASSERT_EQ(inventory.state.ammo, 7);

    ASSERT_TRUE(inventory.select_slot(1));
    EXPECT_EQ(inventory.in_hand()->id, "piccolo");
    EXPECT_EQ(inventory.state.ammo, 12);
    // A switch restarts the weapon's tick counter, so the ready tick below is counted from the
    // switch itself.
    EXPECT_EQ(inventory.state.tick, 0);
    EXPECT_EQ(inventory.slot_ammo[0], 7);

    ASSERT_TRUE(inventory.select_slot(0));
    EXPECT_EQ(inventory.state.ammo, 7);
    EXPECT_EQ(inventory.state.ready_tick, 128);  // the primary slot's 1.0 s
    // The counter starts at 0 and update 128 brings it to 128, the first tick at which the weapon
    // counts as ready.
    EXPECT_EQ(first_shot(inventory), 128);
    EXPECT_EQ(inventory.state.ammo, 6);
}

TEST_F(WeaponInventoryTest, ReadyTimeComesFromTheWeaponThenTheListThenTheSlot) {
    struct Case {
        const char* equip;
        std::int32_t slot;
        std::int64_t ready_tick;
    };
    const Case cases[] = {
        {"raider", 1, 96},  // piccolo: no time of its own, not listed: the secondary slot's 0.75 s
        {"melee", 1, 96},
        {"raider", 2, 64},  // melee: the melee slot's 0.5 s
        {"piccolo", 2, 64},
    };
    for (const Case& c : cases) {
        WeaponInventory inventory(rules_, loadout_);
        inventory.equip(c.equip);
        ASSERT_TRUE(inventory.select_slot(c.slot)) << c.equip;
        EXPECT_EQ(inventory.state.ready_tick, c.ready_tick) << c.equip << " -> " << c.slot;
    }

    // magnum's own 0.5 s wins over a listed time; titan's listed 1.5 s over the slot's.
    loadout_.weapon_ready_seconds["magnum"] = 3;
    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("magnum");
    ASSERT_TRUE(inventory.select_slot(2));
    ASSERT_TRUE(inventory.select_slot(1));
    // The listed 3 s would give 384 ticks and the slot's time 96; the weapon's own 0.5 s gives 64.
    EXPECT_EQ(inventory.state.ready_tick, 64);
    inventory.equip("titan");
    ASSERT_TRUE(inventory.select_slot(2));
    ASSERT_TRUE(inventory.select_slot(0));
    EXPECT_EQ(inventory.state.ready_tick, 192);
}

TEST_F(WeaponInventoryTest, EquipForRoundKeepsTheTickCounterOfTheSameWeapon) {
    WeaponInventory inventory(rules_, loadout_);
    EXPECT_TRUE(inventory.equip_for_round("raider"));
    for (int i = 0; i < 5; ++i) inventory.fire(trigger(), {}, {}, 1, false);
    ASSERT_EQ(inventory.state.tick, 5);
    ASSERT_LT(inventory.state.ammo, 25);

    // The same weapon is still in hand, so the answer is false: the magazine is refilled to 25
    // while the tick counter stays at 5.
    EXPECT_FALSE(inventory.equip_for_round("raider"));
    EXPECT_EQ(inventory.state.tick, 5);
    EXPECT_EQ(inventory.state.ammo, 25);

    EXPECT_TRUE(inventory.equip_for_round("titan"));
    EXPECT_EQ(inventory.state.tick, 0);
    // Back in slot 0 after a switch to the sidearm: the weapon in hand changed.
    ASSERT_TRUE(inventory.select_slot(1));
    // equipped_id still names titan at this point, so the comparison has to be with the weapon in
    // hand, here piccolo.
    EXPECT_TRUE(inventory.equip_for_round("titan"));
}

TEST_F(WeaponInventoryTest, ZoomRequestFromTheButtons) {
    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("raider");
    // The second zoom button has no effect alone; it picks level 2 together with the zoom button.
    inventory.update_zoom(kButtonSecondZoom);
    EXPECT_EQ(inventory.state.zoom_level, 0);
    inventory.update_zoom(kButtonZoom);
    EXPECT_EQ(inventory.state.zoom_level, 1);
    inventory.update_zoom(kButtonZoom | kButtonSecondZoom);
    EXPECT_EQ(inventory.state.zoom_level, 2);
    inventory.update_zoom(0);
    EXPECT_EQ(inventory.state.zoom_level, 0);
}

TEST_F(WeaponInventoryTest, TriggerFromTheFrame) {
    struct Case {
        const char* what;
        std::uint32_t buttons;
        std::uint8_t shots;
        bool blocked;
        bool fires;
    };
    const Case cases[] = {
        {"a shot", 0, 1, false, true},
        {"no shot", 0, 0, false, false},
        {"held fire", kButtonHoldFire, 2, false, false},
        {"blocked", 0, 1, true, false},
        {"crouching and walking", sim::kButtonCrouch | sim::kButtonWalk, 1, false, true},
    };
    for (const Case& c : cases) {
        WeaponInventory inventory(rules_, loadout_);
        inventory.equip("raider");
        EXPECT_EQ(inventory.fire(trigger(c.buttons, c.shots), {}, {}, 1, c.blocked).fired, c.fires) << c.what;
        // The counter moves by one even where no shot leaves, so held fire or a blocked trigger
        // does not stall the weapon's timing.
        EXPECT_EQ(inventory.state.tick, 1) << c.what;
    }

    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("raider");
    // A shot first takes the magazine to 24 of 25, so that the reload asked for below has a round
    // to replace.
    ASSERT_TRUE(inventory.fire(trigger(), {}, {}, 1, false).fired);
    EXPECT_EQ(inventory.state.reload_end_tick, 0);
    inventory.fire(trigger(kButtonReload, 0), {}, {}, 1, false);
    EXPECT_NE(inventory.state.reload_end_tick, 0);
}

TEST_F(WeaponInventoryTest, WireStateMirrorsTheInventory) {
    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("raider");
    // Ten shots per second at 128 ticks leave 12.8 ticks between shots, so updates 2 and 3 are too
    // early to fire.
    for (int i = 0; i < 3; ++i) inventory.fire(trigger(), {}, {}, 1, false);  // fires on update 1 only
    inventory.fire(trigger(0, 0), {}, {}, 1, false);
    inventory.update_zoom(kButtonZoom);
    WeaponWireState wire = inventory.wire_state();
    EXPECT_EQ(wire.weapon_slot, 1);
    EXPECT_EQ(wire.ammo, 24);
    EXPECT_EQ(wire.zoom_level, 1);
    EXPECT_EQ(wire.zoom_blend, 4096);  // one tick of 0.125 s: 65,535 / 16, rounded
    EXPECT_EQ(wire.slot_ammo, pack_slot_ammo(24, 12, 0));
    // The counter stands at 4 and the shot fell on tick 1, so 3 ticks have passed; the expected
    // value is 128 above that.
    EXPECT_EQ(wire.shot_age, 4 + 128 - 1);
    EXPECT_EQ(wire.reload_ticks, 0);
    EXPECT_EQ(wire.ready_ticks, 0);
    EXPECT_EQ(wire.health, 0);
    EXPECT_EQ(wire.armor, 0);

    inventory.fire(trigger(kButtonReload, 0), {}, {}, 1, false);
    wire = inventory.wire_state();
    EXPECT_EQ(wire.reload_ticks, 255);  // a manual reload of 2 s ends one tick early
    // The reload itself drops the zoom: update_zoom has not been called since it set level 1.
    EXPECT_EQ(wire.zoom_level, 0);
    EXPECT_EQ(wire.zoom_lock_ticks, 254);

    ASSERT_TRUE(inventory.select_slot(1));
    wire = inventory.wire_state();
    EXPECT_EQ(wire.weapon_slot, 2);
    EXPECT_EQ(wire.ready_ticks, 96);
    EXPECT_EQ(wire.shot_age, 65'535);  // no shot yet with this weapon
    // Leaving during the reload adds no rounds: slot 0 still reports 24.
    EXPECT_EQ(wire.slot_ammo, pack_slot_ammo(24, 12, 0));
}

TEST_F(WeaponInventoryTest, CopiesAreIndependentValues) {
    WeaponInventory inventory(rules_, loadout_);
    inventory.equip("raider");
    // Saved at tick 0 with 25 rounds; the equip and the shot after it must leave this copy
    // untouched for the assignment to bring both back.
    const WeaponInventory saved = inventory;
    inventory.equip("titan");
    inventory.fire(trigger(), {}, {}, 1, false);
    inventory = saved;
    EXPECT_EQ(inventory.in_hand()->id, "raider");
    EXPECT_EQ(inventory.state.ammo, 25);
    EXPECT_EQ(inventory.state.tick, 0);
}

}  // namespace
}  // namespace qz::net
