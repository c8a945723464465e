#include "tests/sim/abilities/projectile_scene.h"

#include <utility>

namespace qz::test {

using sim::ProjectileTriangle;
using sim::Vec3f;

void ProjectileScene::quad(Vec3f a, Vec3f b, Vec3f c, Vec3f d, bool flip, std::uint8_t set) {
    // a b c d run around the rectangle; (b - a) x (c - a) is its normal.
    if (flip) std::swap(b, d);
    triangles_.push_back(ProjectileTriangle{a, b, c, 5, set, 1});
    triangles_.push_back(ProjectileTriangle{a, c, d, 5, set, 1});
}

ProjectileScene& ProjectileScene::floor(float y, float x0, float x1, float z0, float z1, bool up,
                                        std::uint8_t set) {
    // (0,0,1) x (1,0,0) = (0,1,0): walking a -> b along +z then +x points up.
    quad({x0, y, z0}, {x0, y, z1}, {x1, y, z1}, {x1, y, z0}, !up, set);
    return *this;
}

ProjectileScene& ProjectileScene::wall_x(float x, float y0, float y1, float z0, float z1,
                                         bool toward_plus, std::uint8_t set) {
    // (0,1,0) x (0,0,1) = (1,0,0).
    quad({x, y0, z0}, {x, y1, z0}, {x, y1, z1}, {x, y0, z1}, !toward_plus, set);
    return *this;
}

ProjectileScene& ProjectileScene::wall_z(float z, float x0, float x1, float y0, float y1,
                                         bool toward_plus, std::uint8_t set) {
    // (1,0,0) x (0,1,0) = (0,0,1).
    quad({x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}, !toward_plus, set);
    return *this;
}

sim::ProjectileBvh ProjectileScene::build() const { return sim::build_projectile_bvh(triangles_); }

}  // namespace qz::test
