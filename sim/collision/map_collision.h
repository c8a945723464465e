#pragma once
// A map's whole collision from its collision sidecar in one load: the
// movement collision (load_movement_map_with_art) and the projectile world
// (load_projectile_collision), from one reading of the sidecar and, with the
// decor rules on, of the model, which both loaders would otherwise read
// themselves.
//
// Load time only, on the map cache's background task.

#include <filesystem>
#include <span>

#include "sim/collision/collision_triangle.h"
#include "sim/collision/movement_map.h"

namespace qz::sim {

// Fills `map` as load_movement_map_with_art(map, sidecar_path,
// static_triangles, use_decor_rules) does, then, when `with_projectile`,
// sets map.projectile_bvh to what load_projectile_collision(sidecar_path, {})
// would return (map.projectile_bvh is left as it was otherwise). Throws
// their errors, in the order they would raise them one after the other.
// With `with_projectile` the projectile world is built on a second thread
// (std::thread, joined before the call returns or throws; on this thread
// after the movement collision when none can be started).
void load_map_collision(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                        std::span<const CollisionTriangle> static_triangles, bool use_decor_rules,
                        bool with_projectile);

}  // namespace qz::sim
