#pragma once
// The capsule gather as it was before the leaf columns: every query walks
// the tree, both children of an entered node tested at once, right child
// first. Kept as the reference the column scans must agree with, contact
// for contact and bit for bit.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "sim/collision/collision_bvh.h"
#include "sim/collision/movement_map.h"

namespace qz::sim::test {

template <typename Meets, typename LeafNode>
bool reference_met_leaves(const CollisionBvh& bvh, Meets&& meets, LeafNode&& leaf_node) {
    if (bvh.nodes.empty()) return false;
    const CollisionBvhNode* const base = bvh.nodes.data();
    if (!meets(base[0])) return false;
    std::uint32_t stack[kBvhStackCapacity];
    std::size_t size = 0;
    std::uint32_t index = 0;
    for (;;) {
        const CollisionBvhNode& node = base[index];
        if (node.right == 0) {
            if (leaf_node(node)) return true;
        } else {
            const bool right = meets(base[node.right]);
            const bool left = meets(base[index + 1]);
            if (right) {
                if (left) {
                    if (size >= kBvhStackCapacity) throw std::runtime_error("Collision BVH traversal stack overflow");
                    stack[size++] = index + 1;
                }
                index = node.right;
                continue;
            }
            if (left) {
                index = index + 1;
                continue;
            }
        }
        if (size == 0) return false;
        index = stack[--size];
    }
}

inline bool reference_collect_capsule_contacts(const CollisionBvh& bvh, const CapsuleGather& gather) {
    const CapsuleGatherBox gather_box(gather);
    const NodeBoxTest box(gather_box.lo, gather_box.hi);
    const bool with_bounds = bvh.bounds.size() == bvh.order.size();
    const CapsuleTriangleTest test(gather);
    return reference_met_leaves(
        bvh, [&](const CollisionBvhNode& n) { return box.meets(n); },
        [&](const CollisionBvhNode& node) {
            for (std::uint32_t i = node.first; i < node.end; ++i) {
                const CollisionTriangle& t = bvh.triangles[bvh.order[i]];
                if (with_bounds ? test.contact(t, bvh.bounds[i]) : capsule_triangle_contact(gather, t)) return true;
            }
            return false;
        });
}

// MovementMap::capsule_contacts over both trees by the walk.
inline bool reference_capsule_contacts(const qz::net::MovementMap& map, const Vec3& center, double radius,
                                       double half_segment, CapsuleContact* contacts, std::uint64_t& count) {
    if (contacts != nullptr && count >= kMaxCapsuleContacts) return true;
    CapsuleGather gather;
    gather.center = center;
    gather.lower = {center.x, center.y - half_segment, center.z};
    gather.upper = {center.x, center.y + half_segment, center.z};
    gather.radius = radius;
    gather.contacts = contacts;
    gather.count = &count;
    gather.half_segment = half_segment;
    if (reference_collect_capsule_contacts(map.static_bvh, gather)) return true;
    return reference_collect_capsule_contacts(map.walk_bvh, gather);
}

// A copy of `map`'s trees without their columns: every query of it walks
// the trees as before the columns, and a move lists its leaves by the walk.
inline qz::net::MovementMap without_columns(const qz::net::MovementMap& map) {
    qz::net::MovementMap copy;
    copy.static_bvh = map.static_bvh;
    copy.walk_bvh = map.walk_bvh;
    copy.static_bvh.columns = {};
    copy.walk_bvh.columns = {};
    return copy;
}

}  // namespace qz::sim::test
