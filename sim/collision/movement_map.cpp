/*
 * Answers how a vertical capsule meets a map's triangles, and moves it over them. A move first
 * tries a plain push-out at the target; if that meets something too steep, a lifted, shifted and
 * lowered attempt may be compared with it, and the one that got farther in the wanted direction
 * wins. Lowering is a binary search over overlap tests whose result goes through the same
 * push-out, which also sets the ground flag. Queries leave the map unchanged; the two functions at
 * the end fill it while it is being loaded.
 */
#include "sim/collision/movement_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qz::net {

using qz::sim::CapsuleContact;
using qz::sim::CapsuleGather;
using qz::sim::CapsuleParams;
using qz::sim::kMaxCapsuleContacts;
using qz::sim::Vec3;

namespace {

// Extra clearance added to every depenetration push so the next gather does
// not find the same contact again at zero depth.
constexpr double kSkin = 1e-4;

// The slope alone is not enough: the contact must also lie at the capsule's bottom and push
// upwards.
bool supports(const CapsuleContact& c, double walkable_cos) {
    return c.slope >= walkable_cos && c.at_bottom && c.normal.y > 0.0;
}

}  // namespace

double MovementMap::floor_distance(const Vec3& point, double max_distance, double min_normal_y) const {
    double best = max_distance;
    // Each cast lowers `best` when it hits something nearer, so the second tree only has to beat
    // the first one's hit.
    static_bvh.cast_down(point, best, min_normal_y);
    walk_bvh.cast_down(point, best, min_normal_y);
    return best;
}

bool MovementMap::capsule_contacts(const Vec3& center, double radius, double half_segment,
                                   CapsuleContact* contacts, std::uint64_t& count) const {
    if (contacts != nullptr && count >= kMaxCapsuleContacts) return true;
    CapsuleGather gather;
    gather.center = center;
    gather.lower = {center.x, center.y - half_segment, center.z};
    gather.upper = {center.x, center.y + half_segment, center.z};
    gather.radius = radius;
    gather.contacts = contacts;
    gather.count = &count;
    gather.half_segment = half_segment;
    if (static_bvh.collect_capsule_contacts(gather)) return true;
    return walk_bvh.collect_capsule_contacts(gather);
}

bool MovementMap::capsule_overlaps(const Vec3& center, double radius, double half_segment) const {
    std::uint64_t count = 0;
    // Without an array the gather stops at the first overlap, so its return value is the answer
    // and the count is dropped.
    return capsule_contacts(center, radius, half_segment, nullptr, count);
}

CapsuleMoveResult MovementMap::depenetrate(const Vec3& center, const CapsuleParams& capsule) const {
    CapsuleMoveResult result;
    result.center = center;
    // Added up over the passes, so a wall that the first pass pushed clear still shapes the final
    // normal.
    Vec3 sum;
    const double r = capsule.radius;
    const double half_segment = capsule.half_height - r;
    for (int pass = 0; pass < 4; ++pass) {
        CapsuleContact contacts[kMaxCapsuleContacts];
        std::uint64_t count = 0;
        capsule_contacts(result.center, r, half_segment, contacts, count);
        if (count == 0) break;
        const CapsuleContact* deepest = nullptr;
        double deepest_depth = 0.0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const CapsuleContact& c = contacts[i];
            if (supports(c, capsule.walkable_cos)) result.on_ground = 1;
            // The ground test reads `slope` but this one reads the contact normal, so a single
            // contact can set both flags.
            if (c.normal.y < capsule.walkable_cos) {
                result.contact = 1;
                sum += c.normal * c.depth;
            }
            if (c.depth > deepest_depth) {
                deepest = &c;
                deepest_depth = c.depth;
            }
        }
        // Contacts of zero depth have set their flags by now, but there is nothing to push out of.
        if (deepest == nullptr) break;
        const double k = deepest->depth + kSkin;
        const Vec3& n = deepest->normal;
        // Rising by k / n.y clears k along the normal: with n.y 0.8 and k 0.04 the lift is 0.05,
        // and 0.05 * 0.8 = 0.04. A walkable contact farther out than 0.75 of the radius takes the
        // other branch. There a normal of (0.8, 0.6, 0) with k 0.1 moves x by 0.08 and y by 0,
        // which clears only part of the depth and leaves the rest to a later pass.
        if (n.y >= capsule.walkable_cos && deepest->at_bottom && deepest->horizontal_distance <= 0.75 * r) {
            // Standing on a floor: lift straight up so the capsule never slides
            // sideways off a slope it stands on.
            result.center.y += k / n.y;
        } else {
            // A non-walkable contact never pushes the capsule up.
            result.center += Vec3{n.x * k, std::min(0.0, n.y) * k, n.z * k};
        }
    }
    const double len = qz::sim::length(sum);
    // Opposite walls can cancel out, so the normal may be zero while `contact` is 1.
    result.normal = len > 1e-9 ? sum / len : Vec3{};
    return result;
}

CapsuleMoveResult MovementMap::step_down(const Vec3& center, const CapsuleParams& capsule, double drop) const {
    const double r = capsule.radius;
    const double half_segment = capsule.half_height - r;
    const auto lowered = [&](double d) { return Vec3{center.x, center.y - d, center.z}; };
    if (!capsule_overlaps(lowered(drop), r, half_segment)) {
        return depenetrate(lowered(drop), capsule);
    }

    // Every capsule of the search lies in the box swept from `center` down to
    // the full drop, so the leaves that box meets hold every triangle any
    // round can touch. Gathering them once spares ten traversals. A round
    // still tests only the triangles of the leaves its own gather would enter
    // (a leaf box test is exact, unlike the margins of the triangle tests),
    // and whether it touches anything does not depend on the order. The
    // triangles whose box test refuses the whole sweep are dropped at once:
    // they are refused in every round.
    constexpr std::size_t kCandidates = 256;
    qz::sim::BoxCandidate candidates[kCandidates];
    std::size_t count = 0;
    const Vec3 lo{center.x - r, center.y - drop - (half_segment + r), center.z - r};
    const Vec3 hi{center.x + r, center.y + (half_segment + r), center.z + r};
    // If either call returns false the list cannot be relied on to be complete, and each round
    // queries the trees instead.
    const bool cached = static_bvh.collect_box_triangles(lo, hi, candidates, kCandidates, count) &&
                        walk_bvh.collect_box_triangles(lo, hi, candidates, kCandidates, count);
    const auto gather_at = [&](double d) {
        const Vec3 c = lowered(d);
        CapsuleGather gather;
        gather.center = c;
        gather.lower = {c.x, c.y - half_segment, c.z};
        gather.upper = {c.x, c.y + half_segment, c.z};
        gather.radius = r;
        gather.half_segment = half_segment;
        return gather;
    };
    if (cached) {
        CapsuleGather sweep = gather_at(0.0);
        // The upper end stays at the start and the lower end at the full drop, so this one long
        // capsule covers every position in between.
        sweep.lower = gather_at(drop).lower;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (qz::sim::capsule_box_may_touch(sweep, *candidates[i].triangle)) candidates[kept++] = candidates[i];
        }
        count = kept;
    }
    const auto touches = [&](double d) {
        if (!cached) return capsule_overlaps(lowered(d), r, half_segment);
        CapsuleGather gather = gather_at(d);
        std::uint64_t unused = 0;
        gather.count = &unused;
        for (std::size_t i = 0; i < count; ++i) {
            if (qz::sim::capsule_gather_enters(gather, *candidates[i].leaf) &&
                qz::sim::capsule_triangle_contact(gather, *candidates[i].triangle)) {
                // The triangle that touched is the likeliest to touch in the
                // next, shallower round: try it first.
                std::swap(candidates[0], candidates[i]);
                return true;
            }
        }
        return false;
    };

    // `high` starts at a depth known to touch and only moves to depths that touch. Ten halvings
    // leave a gap of drop / 1024, about 0.0005 for a drop of 0.5.
    double low = 0.0;
    double high = drop;
    for (int round = 0; round < 10; ++round) {
        const double mid = (low + high) * 0.5;
        if (touches(mid)) {
            high = mid;
        } else {
            low = mid;
        }
    }
    // Ends on the touching side on purpose: at `low` the push-out could find no contact and would
    // then report no ground.
    return depenetrate(lowered(high), capsule);
}

CapsuleMoveResult MovementMap::move_capsule(const Vec3& center, const Vec3& displacement, const CapsuleParams& capsule,
                                            bool was_on_ground) const {
    const Vec3& d = displacement;
    const CapsuleMoveResult first = depenetrate(center + d, capsule);
    CapsuleMoveResult result = first;
    bool stepped = false;

    const double horizontal = std::sqrt(d.x * d.x + d.z * d.z);
    if (d.y <= 0.0 && first.contact && horizontal > 0.0) {
        bool ledge = false;
        if (horizontal >= 1e-12) {
            // Looks for a walkable top just ahead of the capsule. With feet at 0 and a step height
            // of 0.4, the ray starts at 0.4 and reaches down 0.42. A hit after 0.15 is a surface
            // at 0.25, so a ledge; level floor is hit after 0.4, at height 0, and is none.
            const double feet = center.y - capsule.half_height;
            const double reach = capsule.radius + 0.05;
            const Vec3 origin{center.x + d.x / horizontal * reach, feet + capsule.step_height,
                              center.z + d.z / horizontal * reach};
            const double max_distance = capsule.step_height + 0.02;
            double best = max_distance;
            static_bvh.cast_down(origin, best, capsule.walkable_cos);
            walk_bvh.cast_down(origin, best, capsule.walkable_cos);
            ledge = best < max_distance && origin.y - best > feet + 1e-4;
        }
        // A blocking normal that leans upwards is worth a step attempt even if the probe found no
        // ledge.
        if (ledge || first.normal.y > 0.05) {
            const CapsuleMoveResult up =
                depenetrate({center.x, center.y + capsule.step_height, center.z}, capsule);
            // Touching something too steep at the lifted height means there is no room to step, so
            // the plain move stands.
            if (!up.contact) {
                const CapsuleMoveResult across = depenetrate(up.center + Vec3{d.x, 0.0, d.z}, capsule);
                // The drop gives back the lift and adds the downward part of the move: 0.42 for a
                // step of 0.4 and d.y of -0.02.
                const CapsuleMoveResult down =
                    step_down(across.center, capsule, std::max(-d.y, 0.0) + capsule.step_height);
                if (down.on_ground) {
                    const Vec3 flat{d.x, 0.0, d.z};
                    // Progress is measured along the horizontal move only, and a tie keeps the
                    // plain result.
                    if (dot(down.center - center, flat) > dot(first.center - center, flat)) {
                        result = down;
                        stepped = true;
                    }
                }
            }
        }
    }

    if (d.y > 0.0) {
        // A rising capsule is never grounded, even if it still touches the floor; otherwise a jump
        // would be cancelled at its start.
        result.on_ground = 0;
    } else {
        // Walking over a crest or down stairs leaves the floor behind. The lower position is taken
        // only if it finds ground, so a real fall starts from where the move ended.
        if (!result.on_ground && was_on_ground) {
            const CapsuleMoveResult ground = step_down(result.center, capsule, capsule.step_height);
            if (ground.on_ground) result = ground;
        }
        if (!result.on_ground) {
            CapsuleContact contacts[kMaxCapsuleContacts];
            std::uint64_t count = 0;
            // The push-out leaves a capsule about kSkin above the floor, where its true radius
            // touches nothing. The extra 0.01 finds that floor without moving the capsule.
            capsule_contacts(result.center, capsule.radius + 0.01, capsule.half_height - capsule.radius, contacts,
                             count);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (supports(contacts[i], capsule.walkable_cos)) {
                    result.on_ground = 1;
                    break;
                }
            }
        }
    }

    // The obstacle was climbed, so it must not be reported as a wall.
    if (stepped) {
        result.contact = 0;
        result.normal = Vec3{};
    } else if (!result.contact) {
        // Following the ground may have replaced the result, so the wall met by the first push-out
        // is carried over.
        result.contact = first.contact;
        result.normal = first.normal;
    }
    return result;
}

bool MovementMap::inside_kill_volume(const Vec3& point) const {
    for (const qz::sim::KillVolume& volume : kill_volumes) {
        if (qz::sim::point_in_kill_volume(volume, point)) return true;
    }
    return false;
}

std::uint64_t MovementMap::triangle_count() const {
    return static_cast<std::uint64_t>(static_bvh.triangles.size()) + walk_bvh.triangles.size();
}

void init_movement_collision(MovementMap& map, std::span<const qz::sim::CollisionTriangle> static_triangles) {
    // Built before the rest is cleared, so a build error leaves the map as it was. `spawns` and
    // `projectile_bvh` are not reset here.
    map.static_bvh = qz::sim::build_collision_bvh({static_triangles.begin(), static_triangles.end()});
    map.walk_bvh = qz::sim::CollisionBvh{};
    map.kill_volumes.clear();
    map.ropes.clear();
    map.step_surfaces.reset();
}

void build_kill_volume(MovementMap& map, std::vector<qz::sim::CollisionTriangle> triangles) {
    // make_kill_volume requires at least one triangle.
    if (triangles.empty()) return;
    map.kill_volumes.push_back(qz::sim::make_kill_volume(std::move(triangles)));
}

}  // namespace qz::net
