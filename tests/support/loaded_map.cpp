/*
 * Turns a collision sidecar into one map value by running two loaders on the same path, either
 * directly, through a temporary folder or as a shared copy.
 */
#include "tests/support/loaded_map.h"

#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"
#include "tests/support/temp_dir.h"

namespace qz::test {

qz::net::MovementMap load_map(const std::filesystem::path& sidecar) {
    qz::net::MovementMap map;
    qz::sim::load_movement_map_with_art(map, sidecar, {}, true);
    map.projectile_bvh = qz::sim::load_projectile_collision(sidecar, {});
    return map;
}

qz::net::MovementMap load_test_map(const TestMapOptions& options) {
    const TempDir dir;
    // Loading finishes before `dir` is destroyed, so the files exist while read.
    return load_map(write_test_map(dir.path(), options).sidecar);
}

const qz::net::MovementMap& shared_test_map() {
    static const qz::net::MovementMap map = load_test_map();
    return map;
}

}  // namespace qz::test
