// The duel pieces a room runs every tick allocate nothing once warm: the
// plain movement step, the weapon inventory's trigger, zoom, slot switch and
// wire state, and the active smokes with their sight test.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "net/duel/duel_movement.h"
#include "net/duel/duel_rules.h"
#include "net/duel/smokes.h"
#include "net/duel/weapon_inventory.h"
#include "sim/collision/collision_bvh.h"
#include "tests/sim/collision_shapes.h"
#include "tests/support/allocation_counter.h"

namespace qz::net {
namespace {

const std::filesystem::path kSampleRulesets = std::filesystem::path(QZ_SOURCE_DIR) / "data" / "rulesets";

TEST(DuelTickAllocationTest, MovementWeaponsAndSmokesAllocateNothing) {
    const auto rules = std::make_shared<const DuelRules>(kSampleRulesets);
    const sim::MovementRules movement = sim::embedded_movement_rules();
    MovementMap map;
    std::vector<sim::CollisionTriangle> floor;
    sim::test::add_floor(floor, 40.0f, 0.0f, 4.0f);
    init_movement_collision(map, {});
    map.walk_bvh = sim::build_collision_bvh(floor);

    WeaponInventory inventory(rules->weapons, rules->loadout);
    inventory.equip("raider");
    PlayerState seat;
    PlayerState other;
    other.movement.position = {2, 0, -2};
    const ScheduledSmoke smokes[] = {{0, 0, 1, -5, 0}, {3, 4, 1, 0, 100}};
    std::vector<SmokeSphere> spheres;
    // clear() keeps the capacity, so reserving here, before the count is read, lets a tick append
    // up to 16 spheres without growing the vector.
    spheres.reserve(16);

    InputFrame frame;
    frame.input.move_x = 127;
    frame.shot_count = 1;
    std::size_t fired = 0;
    // Read after the equip call and the reserve, so their allocations stay out of the comparison
    // at the end.
    const std::size_t before = test::allocations();
    for (std::uint32_t tick = 1; tick <= 600; ++tick) {
        // Zoom is held for ticks 1 to 99, released for 100 to 199 and held again from 200, so both
        // directions of the zoom change run inside the counted loop.
        frame.input.buttons = (tick / 100) % 2 == 0 ? kButtonZoom : 0;
        const sim::ObstacleCylinder body = obstacle_from_player(movement, other);
        seat = step_duel_player(seat, frame.input, movement, map, inventory.in_hand()->id,
                                inventory.state.zoom_move_factor(*inventory.in_hand()), {&body, 1});
        inventory.update_zoom(frame.input.buttons);
        fired += inventory.fire(frame, seat.movement, seat.movement.position, sim::spread_seed(tick), false).fired;
        // Ticks 150, 300, 450 and 600 ask for slots 1, 2, 0 and 1, so the loop leaves the primary,
        // passes through the others and comes back to it.
        if (tick % 150 == 0) inventory.select_slot(static_cast<std::int32_t>((tick / 150) % 3));
        seat.weapon = inventory.wire_state();
        spheres.clear();
        append_active_smokes(smokes, rules->smokes, tick * 10, spheres);
        smoke_blocks_segment(spheres, seat.movement.position, other.movement.position);
    }
    EXPECT_EQ(test::allocations(), before);
    // Without shots the equality above could hold while the firing path never ran; more than ten
    // shots show that it did.
    EXPECT_GT(fired, 10u);
}

}  // namespace
}  // namespace qz::net
