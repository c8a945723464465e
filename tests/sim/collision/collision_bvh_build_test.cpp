// build_collision_bvh against the build as first written (triangles reached
// through `order` for every node's box and split, boxes filled afterwards):
// the same triangles, order, nodes and boxes, bit for bit, or the same error.

#include "sim/collision/collision_bvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace qz::sim {
namespace {

// The build as it was, word for word.
namespace reference {

constexpr char kStackOverflow[] = "Collision BVH traversal stack overflow";

double axis_of(const Vec3& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }
float axis_of(const Vec3f& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

bool finite(const Vec3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void grow(Vec3f& lo, Vec3f& hi, const Vec3f& v) {
    lo.x = std::min(lo.x, v.x);
    lo.y = std::min(lo.y, v.y);
    lo.z = std::min(lo.z, v.z);
    hi.x = std::max(hi.x, v.x);
    hi.y = std::max(hi.y, v.y);
    hi.z = std::max(hi.z, v.z);
}

class Builder {
public:
    Builder(CollisionBvh& bvh, const std::vector<Vec3>& centroids) : bvh_(bvh), centroids_(centroids) {}

    std::uint32_t build(std::uint32_t first, std::uint32_t end, std::size_t right_turns) {
        const std::uint32_t index = static_cast<std::uint32_t>(bvh_.nodes.size());
        CollisionBvhNode node;
        node.first = first;
        node.end = end;
        node.min = node.max = bvh_.triangles[bvh_.order[first]].a;
        for (std::uint32_t i = first; i < end; ++i) {
            const CollisionTriangle& t = bvh_.triangles[bvh_.order[i]];
            grow(node.min, node.max, t.a);
            grow(node.min, node.max, t.b);
            grow(node.min, node.max, t.c);
        }
        bvh_.nodes.push_back(node);
        if (end - first <= 4) {
            return index;
        }
        if (right_turns + 2 > kBvhStackCapacity) {
            throw std::runtime_error(kStackOverflow);
        }

        const double ex = static_cast<double>(node.max.x) - static_cast<double>(node.min.x);
        const double ey = static_cast<double>(node.max.y) - static_cast<double>(node.min.y);
        const double ez = static_cast<double>(node.max.z) - static_cast<double>(node.min.z);
        int axis;
        if (ex > ey) {
            axis = ex > ez ? 0 : 2;
        } else {
            axis = ey > ez ? 1 : 2;
        }
        const double split =
            (static_cast<double>(axis_of(node.min, axis)) + static_cast<double>(axis_of(node.max, axis))) / 2.0;

        std::uint32_t front = first;
        std::uint32_t back = end;
        while (front < back) {
            if (axis_of(centroids_[bvh_.order[front]], axis) < split) {
                ++front;
            } else {
                std::swap(bvh_.order[front], bvh_.order[back - 1]);
                --back;
            }
        }
        std::uint32_t mid = front;
        if (mid == first || mid == end) {
            mid = first + (end - first) / 2;
        }

        build(first, mid, right_turns);
        const std::uint32_t right = build(mid, end, right_turns + 1);
        bvh_.nodes[index].right = right;
        return index;
    }

private:
    CollisionBvh& bvh_;
    const std::vector<Vec3>& centroids_;
};

CollisionBvh build_collision_bvh(std::vector<CollisionTriangle> triangles) {
    CollisionBvh bvh;
    if (triangles.empty()) return bvh;
    if (triangles.size() > 2'147'483'647u) {
        throw std::invalid_argument("Collision BVH exceeds 32-bit index capacity");
    }
    const std::uint32_t count = static_cast<std::uint32_t>(triangles.size());
    bvh.triangles = std::move(triangles);
    bvh.order.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) bvh.order[i] = i;
    bvh.nodes.reserve(count / 2 + 1);

    std::vector<Vec3> centroids(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const CollisionTriangle& t = bvh.triangles[i];
        if (!finite(t.a) || !finite(t.b) || !finite(t.c)) {
            throw std::invalid_argument("Nonfinite collision triangle");
        }
        const Vec3 a = widen(t.a);
        const Vec3 b = widen(t.b);
        const Vec3 c = widen(t.c);
        centroids[i] = {(a.x + b.x + c.x) / 3.0, (a.y + b.y + c.y) / 3.0, (a.z + b.z + c.z) / 3.0};
    }
    Builder(bvh, centroids).build(0, count, 0);
    bvh.bounds.reserve(count);
    for (const std::uint32_t i : bvh.order) bvh.bounds.push_back(triangle_bounds(bvh.triangles[i]));
    return bvh;
}

}  // namespace reference

// Every value of a built tree as text, floats by their bits (so -0 and 0
// differ), or the error's type and text.
std::string describe(const std::vector<CollisionTriangle>& soup, CollisionBvh (*build)(std::vector<CollisionTriangle>)) {
    CollisionBvh bvh;
    try {
        bvh = build(soup);
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    }
    std::string out;
    const auto add = [&](std::uint32_t v) { out += std::to_string(v) + ' '; };
    const auto add_f = [&](const Vec3f& v) {
        add(std::bit_cast<std::uint32_t>(v.x));
        add(std::bit_cast<std::uint32_t>(v.y));
        add(std::bit_cast<std::uint32_t>(v.z));
    };
    out += "triangles ";
    for (const CollisionTriangle& t : bvh.triangles) {
        add_f(t.a);
        add_f(t.b);
        add_f(t.c);
    }
    out += "order ";
    for (const std::uint32_t i : bvh.order) add(i);
    out += "nodes ";
    for (const CollisionBvhNode& n : bvh.nodes) {
        add_f(n.min);
        add_f(n.max);
        add(n.first);
        add(n.end);
        add(n.right);
    }
    out += "bounds ";
    for (const TriangleBounds& b : bvh.bounds) {
        add_f(b.min);
        add_f(b.max);
    }
    return out;
}

void expect_same_build(const std::vector<CollisionTriangle>& soup, const std::string& what) {
    const std::string got = describe(soup, build_collision_bvh);
    const std::string want = describe(soup, reference::build_collision_bvh);
    // The texts run long: show where they part and a little of each.
    const std::size_t at =
        static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    EXPECT_TRUE(got == want) << what << ": they part at " << at << ": got \"" << got.substr(at, 80) << "\" want \""
                             << want.substr(at, 80) << "\" after \"" << want.substr(at < 80 ? 0 : at - 80, 80) << "\"";
}

// Soups of every kind the loaders give: random boxes of many sizes, floors
// cut in squares, copies of one triangle, points and slivers, corners of
// both signed zeros (the boxes keep the first of equal values), coordinates
// far out, deep chains within and past the stack, non-finite corners.
TEST(CollisionBvhBuild, SameTreesAsTheFirstBuild) {
    std::mt19937 rng(51);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int soup_index = 0; soup_index < 80; ++soup_index) {
        const std::size_t count = soup_index < 10 ? static_cast<std::size_t>(soup_index)
                                                  : static_cast<std::size_t>(1 + rng() % 3000);
        const float extent = std::pow(10.0f, -2.0f + 6.0f * unit(rng));
        const float size = extent * std::pow(10.0f, -4.0f + 4.0f * unit(rng));
        std::vector<CollisionTriangle> soup;
        for (std::size_t i = 0; i < count; ++i) {
            const Vec3f c{extent * (unit(rng) - 0.5f), extent * (unit(rng) - 0.5f) * (soup_index % 3 == 0 ? 0.0f : 1.0f),
                          extent * (unit(rng) - 0.5f)};
            const auto vertex = [&] {
                return Vec3f{c.x + size * unit(rng), c.y + size * unit(rng), c.z + size * unit(rng)};
            };
            soup.push_back({vertex(), vertex(), vertex()});
            if (soup_index % 5 == 1 && i % 7 == 0) soup.push_back(soup.back());  // exact copies
            if (soup_index % 5 == 2 && i % 3 == 0) soup.back().b = soup.back().c = soup.back().a;  // points
        }
        expect_same_build(soup, "random " + std::to_string(soup_index));
    }

    // A floor of squares cut in two, as the walk sets hold.
    std::vector<CollisionTriangle> floor;
    for (int i = 0; i < 60; ++i) {
        for (int k = 0; k < 60; ++k) {
            const float x = 0.25f * static_cast<float>(i) - 7.5f;
            const float z = 0.25f * static_cast<float>(k) - 7.5f;
            floor.push_back({{x, 0, z}, {x + 0.25f, 0, z}, {x + 0.25f, 0, z + 0.25f}});
            floor.push_back({{x, 0, z}, {x + 0.25f, 0, z + 0.25f}, {x, 0, z + 0.25f}});
        }
    }
    expect_same_build(floor, "floor");

    // Signed zeros in every slot: which zero a box keeps depends on the order.
    std::vector<CollisionTriangle> zeros;
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f};
    for (int i = 0; i < 400; ++i) {
        const auto v = [&] { return values[rng() % 4]; };
        zeros.push_back({{v(), v(), v()}, {v(), v(), v()}, {v(), v(), v()}});
    }
    expect_same_build(zeros, "signed zeros");
    for (CollisionTriangle& t : zeros) {
        t.a.x = t.a.x == 0.0f ? t.a.x : 0.0f;
        t.b.x = -0.0f;
    }
    expect_same_build(zeros, "signed zeros on x");

    // Far from the origin, and one triangle copied many times.
    std::vector<CollisionTriangle> far;
    for (int i = 0; i < 500; ++i) {
        const float x = 3.0e7f + static_cast<float>(i % 50) * 4.0f;
        far.push_back({{x, 1e-3f, -3.0e7f}, {x + 2.0f, 1e-3f, -3.0e7f}, {x, 5.0f, -3.0e7f + static_cast<float>(i)}});
    }
    expect_same_build(far, "far");
    expect_same_build(std::vector<CollisionTriangle>(300, far[3]), "copies");

    // Chains of right and left children, within the stack and past it.
    for (const int length : {100, 125, 126, 127, 140}) {
        for (const float sign : {-1.0f, 1.0f}) {
            std::vector<CollisionTriangle> chain;
            for (int i = 0; i < length; ++i) {
                const float x = sign * std::ldexp(1.0f, i - 60);
                const float s = std::ldexp(1.0f, i - 72);
                chain.push_back({{x, 0, 0}, {x, s, 0}, {x, 0, s}});
            }
            expect_same_build(chain, "chain " + std::to_string(length) + " " + std::to_string(sign));
        }
    }

    // Non-finite corners anywhere.
    std::vector<CollisionTriangle> broken = floor;
    broken[1234].c.z = std::numeric_limits<float>::infinity();
    expect_same_build(broken, "infinite");
    broken[1234].c.z = 0.0f;
    broken.back().a.y = std::numeric_limits<float>::quiet_NaN();
    expect_same_build(broken, "nan");
}

// Trees large enough for the root's two sides to be built at once: the same
// triangles, order, nodes and boxes, or the same error when a chain deeper
// than the stack lies on either side.
TEST(CollisionBvhBuild, LargeTreesBuiltTwoSidesAtOnceAreTheFirstBuild) {
    std::mt19937 rng(52);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<CollisionTriangle> soup;
    for (int i = 0; i < 60000; ++i) {
        const Vec3f c{400.0f * unit(rng) - 200.0f, 20.0f * unit(rng), 400.0f * unit(rng) - 200.0f};
        const auto vertex = [&] { return Vec3f{c.x + 2.0f * unit(rng), c.y + 2.0f * unit(rng), c.z + 2.0f * unit(rng)}; };
        soup.push_back({vertex(), vertex(), vertex()});
    }
    expect_same_build(soup, "large soup");
    std::vector<CollisionTriangle> exactly = soup;
    exactly.resize(50000);
    expect_same_build(exactly, "at the threshold");
    exactly.resize(49999);
    expect_same_build(exactly, "below the threshold");

    for (const float side : {-1.0f, 1.0f}) {
        std::vector<CollisionTriangle> floor;
        for (int i = 0; i < 180; ++i) {
            for (int k = 0; k < 140; ++k) {
                const float x = side * (1000.0f + 0.5f * static_cast<float>(i));
                const float z = 0.5f * static_cast<float>(k);
                floor.push_back({{x, 0, z}, {x + 0.5f, 0, z}, {x + 0.5f, 0, z + 0.5f}});
                floor.push_back({{x, 0, z}, {x + 0.5f, 0, z + 0.5f}, {x, 0, z + 0.5f}});
            }
        }
        expect_same_build(floor, "floor " + std::to_string(side));
        // A chain near the origin, on the other side of the root from the floor.
        for (const int length : {125, 127}) {
            for (const float sign : {-1.0f, 1.0f}) {
                std::vector<CollisionTriangle> world = floor;
                for (int i = 0; i < length; ++i) {
                    const float x = sign * std::ldexp(1.0f, i - 60);
                    const float s = std::ldexp(1.0f, i - 72);
                    world.push_back({{x, 0, 0}, {x, s, 0}, {x, 0, s}});
                }
                expect_same_build(world, "floor " + std::to_string(side) + " chain " + std::to_string(length) + " " +
                                             std::to_string(sign));
            }
        }
    }
}

}  // namespace
}  // namespace qz::sim
