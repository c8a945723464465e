// A built projectile tree's packed words are the same bytes whatever the
// padding bytes of the triangles it was built from held, so a loaded tree is
// the same bytes in every load.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sim/collision/projectile_bvh.h"

namespace qz::sim {
namespace {

// Triangles of a random soup whose padding bytes hold `fill`.
std::vector<ProjectileTriangle> soup(std::uint32_t seed, unsigned char fill) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> where(-50.0f, 50.0f);
    std::uniform_real_distribution<float> offset(-2.0f, 2.0f);
    std::vector<ProjectileTriangle> out(3000);
    std::memset(static_cast<void*>(out.data()), fill, out.size() * sizeof(ProjectileTriangle));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float x = where(rng), y = where(rng) * 0.2f, z = where(rng);
        const auto corner = [&] { return Vec3f{x + offset(rng), y + offset(rng), z + offset(rng)}; };
        // Field by field, so the padding keeps the fill.
        out[i].a = corner();
        out[i].b = corner();
        out[i].c = corner();
        out[i].surface_class = static_cast<std::uint8_t>(1 + i % 7);
        out[i].in_projectile_set = static_cast<std::uint8_t>(i % 5 == 0 ? 1 : 0);
        out[i].surface_id = static_cast<std::uint8_t>(i % 30);
    }
    return out;
}

TEST(ProjectileBvhBytes, PackedWordsDoNotCarryThePaddingOfTheInput) {
    const ProjectileBvh zeros = build_projectile_bvh(soup(7, 0x00));
    const ProjectileBvh ones = build_projectile_bvh(soup(7, 0xff));
    const ProjectileBvh other = build_projectile_bvh(soup(7, 0x5a));
    ASSERT_FALSE(zeros.packed.words.empty());
    ASSERT_EQ(ones.packed.words.size(), zeros.packed.words.size());
    ASSERT_EQ(other.packed.words.size(), zeros.packed.words.size());
    EXPECT_EQ(std::memcmp(ones.packed.words.data(), zeros.packed.words.data(), zeros.packed.words.size()), 0);
    EXPECT_EQ(std::memcmp(other.packed.words.data(), zeros.packed.words.data(), zeros.packed.words.size()), 0);
}

}  // namespace
}  // namespace qz::sim
