// The whole load of a generated map (load_map_collision) against a digest
// taken when it was first measured: the sidecar read, the prims placed, the
// art merged, the trees built must all give the same values, bit for bit,
// whatever is made faster beneath them.

#include "sim/collision/map_collision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace qz::sim {
namespace {

// FNV-1a over the values of a result, field by field (never padding).
class Digest {
public:
    template <typename T>
    Digest& add(const T& value) {
        static_assert(std::is_arithmetic_v<T>);
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (const unsigned char b : bytes) hash_ = (hash_ ^ b) * 1099511628211ull;
        return *this;
    }
    Digest& add(const Vec3f& v) { return add(v.x).add(v.y).add(v.z); }
    Digest& add(const Vec3& v) { return add(v.x).add(v.y).add(v.z); }
    Digest& add(const CollisionTriangle& t) { return add(t.a).add(t.b).add(t.c); }
    Digest& add(const TriangleBounds& b) { return add(b.min).add(b.max); }
    Digest& add(const CollisionBvhNode& n) { return add(n.min).add(n.max).add(n.first).add(n.end).add(n.right); }
    Digest& add(const ProjectileTriangle& t) {
        return add(t.a).add(t.b).add(t.c).add(t.surface_class).add(t.in_projectile_set).add(t.surface_id);
    }
    Digest& add(const ProjectileBvhNode& n) { return add(n.min).add(n.max).add(n.first).add(n.end).add(n.right); }
    template <typename T>
    Digest& add_all(const std::vector<T>& values) {
        add(values.size());
        for (const T& v : values) add(v);
        return *this;
    }
    Digest& add(const CollisionBvh& bvh) {
        return add_all(bvh.triangles).add_all(bvh.order).add_all(bvh.nodes).add_all(bvh.bounds);
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 14695981039346656037ull;
};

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
