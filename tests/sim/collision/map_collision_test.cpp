// The whole load of a generated map (load_map_collision) against a digest
// taken when it was first measured: the sidecar read, the prims placed, the
// art merged, the trees built must all give the same values, bit for bit,
// whatever is made faster beneath them.

#include "sim/collision/map_collision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/sim/collision/collision_digest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace qz::sim {
namespace {

using Digest = test::CollisionDigest;

TEST(MapCollision, GeneratedMapLoadKeepsItsDigest) {
    qz::test::TempDir dir;
    qz::test::TestMapOptions options;
    options.blocks_x = 2;
    options.blocks_z = 2;
    options.walk_floor_cell = 1.0f;
    options.art_floor_cell = 1.0f;
    const qz::test::TestMapFiles files = qz::test::write_test_map(dir.path(), options);
    qz::net::MovementMap map;
    load_map_collision(map, files.sidecar, {}, true, true);
    ASSERT_FALSE(map.walk_bvh.triangles.empty());
    ASSERT_FALSE(map.projectile_bvh.triangles.empty());

    Digest d;
    d.add(map.static_bvh).add(map.walk_bvh).add(map.kill_volumes.size());
    for (const KillVolume& volume : map.kill_volumes) d.add(volume.min).add(volume.max).add_all(volume.triangles);
    d.add(map.ropes.size()).add(map.step_surfaces != nullptr);
    const ProjectileBvh& projectile = map.projectile_bvh;
    d.add_all(projectile.triangles).add_all(projectile.order).add_all(projectile.nodes);
    d.add(projectile.packed.words.size()).add(projectile.packed.root_min).add(projectile.packed.root_max);
    d.add(projectile.packed.root_first).add(projectile.packed.root_count);
    EXPECT_EQ(d.value(), 11833151996322495587u) << map.walk_bvh.triangles.size() << " walk triangles, " << projectile.triangles.size()
                             << " projectile triangles";
}

}  // namespace
}  // namespace qz::sim
