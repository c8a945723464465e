#include "sim/collision/map_collision.h"

#include "sim/collision/collision_glb.h"
#include "sim/collision/collision_sidecar.h"
#include "sim/collision/movement_map_loader.h"
#include "sim/collision/projectile_collision.h"

namespace qz::sim {

void load_map_collision(qz::net::MovementMap& map, const std::filesystem::path& sidecar_path,
                        std::span<const CollisionTriangle> static_triangles, bool use_decor_rules,
                        bool with_projectile) {
    const CollisionSidecar sidecar = read_collision_sidecar(sidecar_path);
    check_movement_sidecar_space(sidecar_path, sidecar);
    const CollisionGlb art = load_collision_glb(sidecar_path, sidecar.document, use_decor_rules);
    build_movement_map(map, sidecar_path, sidecar, static_triangles, art);
    if (!with_projectile) return;
    // The movement load needed the model, so the projectile loader would find
    // it too, and load it with the decor rules.
    if (use_decor_rules) {
        map.projectile_bvh = build_projectile_collision(sidecar_path, sidecar, {}, &art);
    } else {
        const CollisionGlb decor_art = load_collision_glb(sidecar_path, sidecar.document, true);
        map.projectile_bvh = build_projectile_collision(sidecar_path, sidecar, {}, &decor_art);
    }
}

}  // namespace qz::sim
