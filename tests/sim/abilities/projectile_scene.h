#pragma once
// Small projectile worlds for the ability tests: axis-aligned rectangles, each
// two triangles, with the winding that makes their normal point the way asked.

#include <cstdint>
#include <vector>

#include "sim/collision/projectile_bvh.h"

namespace qz::test {

class ProjectileScene {
public:
    // A horizontal rectangle at height y over [x0, x1] x [z0, z1]; its normal
    // points up (+y) when up, else down.
    ProjectileScene& floor(float y, float x0, float x1, float z0, float z1, bool up = true,
                           std::uint8_t in_projectile_set = 0);
    // A rectangle in the plane x = x0 over [y0, y1] x [z0, z1], normal +x or -x.
    ProjectileScene& wall_x(float x, float y0, float y1, float z0, float z1, bool toward_plus,
                            std::uint8_t in_projectile_set = 0);
    // A rectangle in the plane z = z0 over [x0, x1] x [y0, y1], normal +z or -z.
    ProjectileScene& wall_z(float z, float x0, float x1, float y0, float y1, bool toward_plus,
                            std::uint8_t in_projectile_set = 0);

    sim::ProjectileBvh build() const;

private:
    void quad(sim::Vec3f a, sim::Vec3f b, sim::Vec3f c, sim::Vec3f d, bool flip, std::uint8_t set);
    std::vector<sim::ProjectileTriangle> triangles_;
};

}  // namespace qz::test
