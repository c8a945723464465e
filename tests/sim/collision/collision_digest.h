/*
 * Folds values byte by byte into one 64-bit state, so that two loads can be compared as a single
 * number. The overloads for records break them down to their fields until the arithmetic template
 * takes over, and each returns the digest for chaining. The result depends on the order of the
 * calls, so both sides must feed the same sequence.
 */
#pragma once
// A running FNV-1a hash of the values of a collision load's results, field
// by field (never the padding of a record), for tests that compare loads.

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/collision/collision_bvh.h"
#include "sim/collision/projectile_bvh.h"

namespace qz::sim::test {

class CollisionDigest {
public:
    template <typename T>
    CollisionDigest& add(const T& value) {
        // A record type without an overload of its own lands here and fails to compile, rather
        // than being hashed with its padding.
        static_assert(std::is_arithmetic_v<T>);
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (const unsigned char b : bytes) hash_ = (hash_ ^ b) * 1099511628211ull;
        return *this;
    }
    CollisionDigest& add(const Vec3f& v) { return add(v.x).add(v.y).add(v.z); }
    CollisionDigest& add(const Vec3& v) { return add(v.x).add(v.y).add(v.z); }
    CollisionDigest& add(const CollisionTriangle& t) { return add(t.a).add(t.b).add(t.c); }
    CollisionDigest& add(const TriangleBounds& b) { return add(b.min).add(b.max); }
    CollisionDigest& add(const CollisionBvhNode& n) {
        return add(n.min).add(n.max).add(n.first).add(n.end).add(n.right);
    }
    CollisionDigest& add(const ProjectileTriangle& t) {
        return add(t.a).add(t.b).add(t.c).add(t.surface_class).add(t.in_projectile_set).add(t.surface_id);
    }
    CollisionDigest& add(const ProjectileBvhNode& n) {
        return add(n.min).add(n.max).add(n.first).add(n.end).add(n.right);
    }
    template <typename T>
    CollisionDigest& add_all(const std::vector<T>& values) {
        // The count goes in first, so {1}, {2, 3} and {1, 2}, {3} give different input.
        add(values.size());
        for (const T& v : values) add(v);
        return *this;
    }
    // The tree's `columns` do not enter the digest.
    CollisionDigest& add(const CollisionBvh& bvh) {
        return add_all(bvh.triangles).add_all(bvh.order).add_all(bvh.nodes).add_all(bvh.bounds);
    }
    std::uint64_t value() const { return hash_; }
    std::string text() const { return "ok " + std::to_string(hash_); }

private:
    std::uint64_t hash_ = 14695981039346656037ull;
};

}  // namespace qz::sim::test
