#include "sim/collision/map_collision.h"

#include <exception>
#include <system_error>
#include <thread>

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
    if (!with_projectile) {
        build_movement_map(map, sidecar_path, sidecar, static_triangles, art);
        return;
    }

    // The two halves share only the sidecar and the art, both read-only, so
    // the projectile world is built on a thread of its own while this one
    // builds the movement collision. Either error is held until both are
    // done, then the movement one is raised first, as one after the other
    // would: the caller sees the same map and the same error either way.
    ProjectileBvh projectile;
    std::exception_ptr projectile_error;
    const auto build_projectile = [&]() noexcept {
        try {
            // The movement load needed the model, so the projectile loader
            // would find it too, and load it with the decor rules.
            if (use_decor_rules) {
                projectile = build_projectile_collision(sidecar_path, sidecar, {}, &art);
            } else {
                const CollisionGlb decor_art = load_collision_glb(sidecar_path, sidecar.document, true);
                projectile = build_projectile_collision(sidecar_path, sidecar, {}, &decor_art);
            }
        } catch (...) {
            projectile_error = std::current_exception();
        }
    };
    std::thread worker;
    try {
        worker = std::thread(build_projectile);
    } catch (const std::system_error&) {
        // No thread to be had: build it here, after the movement collision.
    }

    std::exception_ptr movement_error;
    try {
        build_movement_map(map, sidecar_path, sidecar, static_triangles, art);
    } catch (...) {
        movement_error = std::current_exception();
    }
    if (worker.joinable()) {
        worker.join();
    } else if (!movement_error) {
        build_projectile();
    }
    if (movement_error) std::rethrow_exception(movement_error);
    if (projectile_error) std::rethrow_exception(projectile_error);
    map.projectile_bvh = std::move(projectile);
}

}  // namespace qz::sim
