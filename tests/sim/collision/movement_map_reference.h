#pragma once
// The capsule move as it stood before the step-down's list was gathered
// first and answered the depenetration gathers on its axis: a literal copy
// of that code (the move region, the step-down and the depenetration),
// kept as the reference the move must agree with bit for bit.

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include "sim/collision/movement_map.h"

namespace qz::net::reference {

using qz::sim::CapsuleContact;
using qz::sim::CapsuleGather;
using qz::sim::CapsuleParams;
using qz::sim::kMaxCapsuleContacts;
using qz::sim::Vec3;


// Extra clearance added to every depenetration push so the next gather does
// not find the same contact again at zero depth.
inline constexpr double kSkin = 1e-4;

// The gather capsule_contacts runs.
inline CapsuleGather gather_for(const Vec3& center, double radius, double half_segment, CapsuleContact* contacts,
                         std::uint64_t& count) {
    CapsuleGather gather;
    gather.center = center;
    gather.lower = {center.x, center.y - half_segment, center.z};
    gather.upper = {center.x, center.y + half_segment, center.z};
    gather.radius = radius;
    gather.contacts = contacts;
    gather.count = &count;
    gather.half_segment = half_segment;
    return gather;
}

// Replaying a gather over listed leaves relies on every node's box holding
// its children's, which build_collision_bvh guarantees; its stored triangle
// boxes tell such a tree from one assembled by hand.
inline bool built(const qz::sim::CollisionBvh& bvh) { return bvh.bounds.size() == bvh.order.size(); }

inline bool supports(const CapsuleContact& c, double walkable_cos) {
    return c.slope >= walkable_cos && c.at_bottom && c.normal.y > 0.0;
}

// Room for records a query writes before anything reads them, left as it is:
// zeroing the contact and candidate arrays of every pass was a tenth of a
// step. The records are aggregates, which the bytes' storage holds as soon
// as they are written.
template <typename T, std::size_t N>
class Scratch {
public:
    T* data() { return std::launder(reinterpret_cast<T*>(bytes_)); }

private:
    alignas(T) std::byte bytes_[sizeof(T) * N];
};




// Does a triangle's box meet the closed box [lo, hi]? Compared in four
// float lanes with [lo, hi] rounded outward to floats: that may keep a
// triangle more, never one fewer, which is all a list that must keep every
// triangle near the box asks.
class NearBox {
public:
    NearBox(const Vec3& lo, const Vec3& hi)
        : hi_(qz::sim::NodeBoxTest::floats_at_least(hi.x, hi.y, hi.z, std::numeric_limits<double>::infinity())),
          lo_(qz::sim::NodeBoxTest::floats_at_most(-std::numeric_limits<double>::infinity(), lo.x, lo.y, lo.z)) {
        alignas(16) float h[4];
        alignas(16) float l[4];
        _mm_store_ps(h, hi_);
        _mm_store_ps(l, lo_);
        lo_x_ = l[1];
        lo_z_ = l[3];
        hi_x_ = h[0];
        hi_z_ = h[2];
    }

    // The column cell whose window holds the rounded box in x and z: a
    // triangle the cell leaves out lies clear of its window, so meets()
    // refuses it.
    bool cell(const qz::sim::LeafColumns& columns, qz::sim::LeafColumns::Cell& out) const {
        return columns.cell_holding(lo_x_, hi_x_, lo_z_, hi_z_, out);
    }

    bool meets(const qz::sim::TriangleBounds& b) const {
        // [min.x min.y min.z -] <= hi and [- max.x max.y max.z] >= lo: the
        // second load starts at min.z, so neither reads past the box.
        const __m128 mins = _mm_loadu_ps(&b.min.x);
        const __m128 maxs = _mm_loadu_ps(&b.min.z);
        return (_mm_movemask_ps(_mm_cmple_ps(mins, hi_)) & 7) == 7 &&
               (_mm_movemask_ps(_mm_cmpge_ps(maxs, lo_)) & 14) == 14;
    }

private:
    __m128 hi_;
    __m128 lo_;
    float lo_x_;
    float lo_z_;
    float hi_x_;
    float hi_z_;
};

// The leaves (of static_bvh, then walk_bvh) whose box meets one box around a
// capsule move, in traversal order, listed once so the move's many queries
// need not walk the trees again. A gather whose query box lies inside that
// box enters exactly the listed leaves its own box meets (a node's box holds
// its children's, so every ancestor of such a leaf is met too), in the same
// order: replaying the list with the traversal's own leaf test visits the
// same triangles in the same order. Queries reaching outside the box, or a
// list that did not fit, use the trees. In the air the list waits for a
// third query, as such a move mostly needs one or two.
//
// Listed leaves are often far larger than the box (a wall's or a floor's),
// and most of their triangles lie clear of it. Those are left out of the
// list as it is made: a triangle whose box lies clear of the region's box by
// more than clear_margin() on some axis is refused by the box test of every
// gather, and of every step-down sweep, whose own box the region's holds,
// so leaving it out changes no answer and no order. A leaf left with no
// triangle is left out too: a replay would enter it and find nothing.
class MoveRegion {
public:
    // `eager` lists the leaves for the first query already.
    MoveRegion(const MovementMap& map, const Vec3& lo, const Vec3& hi, bool eager)
        : map_(map), lo_(lo), hi_(hi), unlisted_queries_(eager ? 0 : 2) {}

    // capsule_contacts, answered from the list when it covers the gather.
    bool contacts(const Vec3& center, double radius, double half_segment, CapsuleContact* contacts,
                  std::uint64_t& count) const {
        if (contacts != nullptr && count >= kMaxCapsuleContacts) return true;
        const CapsuleGather gather = gather_for(center, radius, half_segment, contacts, count);
        const qz::sim::CapsuleGatherBox box(gather);
        if (!covers(box.lo, box.hi)) return map_.capsule_contacts(center, radius, half_segment, contacts, count);
        // Both trees are built whenever the list is (covers() checks it), so
        // every listed triangle has its box.
        const qz::sim::CapsuleTriangleTest test(gather);
        if (leaf_count_ >= kLanesFrom) {
            // Many leaves (clutter): the float-lane forms of both box tests
            // pay for their rounding. They answer as the double ones do.
            const qz::sim::ReachBoxLanes reach(test);
            if (reach.valid()) {
                const qz::sim::NodeBoxTest leaf_box(box.lo, box.hi);
                return replay(
                    gather, [&](const qz::sim::CollisionBvhNode& n) { return leaf_box.meets(n); },
                    [&](const qz::sim::TriangleBounds& b) { return reach.may_touch(b); });
            }
        }
        return replay(
            gather, [&](const qz::sim::CollisionBvhNode& n) { return box.meets(n); },
            [&](const qz::sim::TriangleBounds& b) { return test.may_touch(b); });
    }

    // The triangles of the leaves meeting [lo, hi] that `keep` keeps, in
    // the order collect_box_triangles over both trees would list them;
    // false when the list does not cover that box (or `out` is too small).
    // `keep` refuses every triangle that a box test of a capsule or sweep
    // within [lo, hi] refuses (the step-down keeps by its sweep's).
    template <typename Keep>
    bool box_triangles(const Vec3& lo, const Vec3& hi, qz::sim::BoxCandidate* out, std::size_t capacity,
                       std::size_t& count, const Keep& keep) const {
        if (!covers(lo, hi)) return false;
        const qz::sim::NodeBoxTest box(lo, hi);
        for (std::size_t j = 0; j < leaf_count_; ++j) {
            const qz::sim::CollisionBvhNode& n = *leaves_[j];
            if (!box.meets(n)) continue;
            const qz::sim::CollisionBvh& bvh = *trees_[j];
            for (std::uint32_t e = begins_[j]; e < begins_[j + 1]; ++e) {
                const std::uint32_t k = kept_[e];
                const qz::sim::BoxCandidate candidate{&bvh.triangles[bvh.order[k]], &n, &bvh.bounds[k]};
                if (!keep(candidate)) continue;
                if (count >= capacity) return false;
                out[count++] = candidate;
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kCapacity = 256;
    // Room for the kept triangles of kCapacity leaves of a built tree, which
    // holds at most four in a leaf.
    static constexpr std::size_t kKeptCapacity = kCapacity * 4;
    // Listed leaves from which a gather's replay takes the float-lane box tests.
    static constexpr std::size_t kLanesFrom = 12;

    // The gather over the listed leaves that `meets` enters, each triangle
    // whose box `may_touch` passes tested in full; true when it stopped.
    template <typename Meets, typename MayTouch>
    bool replay(const CapsuleGather& gather, const Meets& meets, const MayTouch& may_touch) const {
        for (std::size_t j = 0; j < leaf_count_; ++j) {
            const qz::sim::CollisionBvhNode& leaf = *leaves_[j];
            if (!meets(leaf)) continue;
            const qz::sim::CollisionBvh& bvh = *trees_[j];
            for (std::uint32_t e = begins_[j]; e < begins_[j + 1]; ++e) {
                const std::uint32_t k = kept_[e];
                if (may_touch(bvh.bounds[k]) &&
                    qz::sim::capsule_contact_past_box(gather, bvh.triangles[bvh.order[k]])) {
                    return true;
                }
            }
        }
        return false;
    }

    bool covers(const Vec3& lo, const Vec3& hi) const {
        if (!listed_) {
            if (unlisted_queries_ > 0) {
                --unlisted_queries_;
                return false;
            }
            listed_ = true;
            filled_ = list();
        }
        return filled_ && lo.x >= lo_.x && lo.y >= lo_.y && lo.z >= lo_.z && hi.x <= hi_.x && hi.y <= hi_.y &&
               hi.z <= hi_.z;
    }

    // The margin past the region's box, on an axis whose bounds are a and
    // b, beyond which a triangle's box is refused by every box test of a
    // gather or sweep the region covers. Those tests reach 1e-7 past the
    // radius, and their bounds are sums of the capsule's centre, half
    // segment and radius (each no larger in size than the region's bounds
    // on that axis) rounded in a few steps, so they lie within a few ulps of
    // that size of the box the region holds: far less than 1e-12 of it.
    static double clear_margin(double a, double b) { return 1e-6 + 1e-12 * std::max(std::abs(a), std::abs(b)); }

    // Lists the leaves meeting the region's box and, of each, the triangles
    // whose box does not lie clear of it; false when the trees are not
    // both built or the leaves do not fit.
    bool list() const {
        const qz::sim::CollisionBvh* const trees[2] = {&map_.static_bvh, &map_.walk_bvh};
        if (!built(*trees[0]) || !built(*trees[1])) return false;
        const double mx = clear_margin(lo_.x, hi_.x);
        const double my = clear_margin(lo_.y, hi_.y);
        const double mz = clear_margin(lo_.z, hi_.z);
        const NearBox near({lo_.x - mx, lo_.y - my, lo_.z - mz}, {hi_.x + mx, hi_.y + my, hi_.z + mz});
        std::size_t kept = 0;
        leaf_count_ = 0;
        begins_[0] = 0;
        for (const qz::sim::CollisionBvh* bvh : trees) {
            qz::sim::LeafColumns::Cell cell;
            if (near.cell(bvh->columns, cell)) {
                // The walk below would find the cell's leaves that meet the
                // box, in its order, and keep of each the triangles the cell
                // lists that meet the near box: those it leaves out are
                // refused by that test.
                const qz::sim::NodeBoxTest box(lo_, hi_);
                for (const qz::sim::ColumnLeaf* leaf = cell.begin; leaf != cell.end; ++leaf) {
                    const qz::sim::CollisionBvhNode& node = bvh->nodes[leaf->node];
                    if (!box.meets(node)) continue;
                    if (leaf[1].first - leaf->first > kKeptCapacity - kept || leaf_count_ >= kCapacity) return false;
                    const std::size_t first_kept = kept;
                    for (std::uint32_t e = leaf->first; e < leaf[1].first; ++e) {
                        const std::uint32_t k = cell.triangles[e];
                        if (near.meets(bvh->bounds[k])) kept_[kept++] = k;
                    }
                    if (kept == first_kept) continue;
                    leaves_[leaf_count_] = &node;
                    trees_[leaf_count_] = bvh;
                    begins_[++leaf_count_] = static_cast<std::uint32_t>(kept);
                }
                continue;
            }
            const qz::sim::CollisionBvhNode* found[kCapacity];
            std::size_t found_count = 0;
            if (!bvh->collect_box_leaves(lo_, hi_, found, kCapacity - leaf_count_, found_count)) return false;
            for (std::size_t i = 0; i < found_count; ++i) {
                const qz::sim::CollisionBvhNode& n = *found[i];
                if (n.end - n.first > kKeptCapacity - kept) return false;
                const std::size_t first_kept = kept;
                for (std::uint32_t k = n.first; k < n.end; ++k) {
                    if (near.meets(bvh->bounds[k])) kept_[kept++] = k;
                }
                if (kept == first_kept) continue;
                leaves_[leaf_count_] = &n;
                trees_[leaf_count_] = bvh;
                begins_[++leaf_count_] = static_cast<std::uint32_t>(kept);
            }
        }
        return true;
    }

    const MovementMap& map_;
    Vec3 lo_;
    Vec3 hi_;
    // The kept leaves, each with its tree and its kept triangles'
    // positions in the tree's order: kept_[begins_[j], begins_[j + 1]).
    mutable const qz::sim::CollisionBvhNode* leaves_[kCapacity];
    mutable const qz::sim::CollisionBvh* trees_[kCapacity];
    mutable std::uint32_t begins_[kCapacity + 1];
    mutable std::uint32_t kept_[kKeptCapacity];
    mutable std::size_t leaf_count_ = 0;
    mutable int unlisted_queries_;  // queries still left to the trees before listing
    mutable bool listed_ = false;
    mutable bool filled_ = false;
};

// Runs the queries of one move through its region, or through the trees
// when there is none.
struct Queries {
    const MovementMap& map;
    const MoveRegion* region = nullptr;

    bool contacts(const Vec3& center, double radius, double half_segment, CapsuleContact* contacts,
                  std::uint64_t& count) const {
        return region != nullptr ? region->contacts(center, radius, half_segment, contacts, count)
                                 : map.capsule_contacts(center, radius, half_segment, contacts, count);
    }
    bool overlaps(const Vec3& center, double radius, double half_segment) const {
        std::uint64_t count = 0;
        return contacts(center, radius, half_segment, nullptr, count);
    }
    // The same from the trees when the region does not cover the box; the
    // trees' list is filtered after it is gathered.
    template <typename Keep>
    bool box_triangles(const Vec3& lo, const Vec3& hi, qz::sim::BoxCandidate* out, std::size_t capacity,
                       std::size_t& count, const Keep& keep) const {
        if (region != nullptr && region->box_triangles(lo, hi, out, capacity, count, keep)) return true;
        count = 0;
        if (!(built(map.static_bvh) && built(map.walk_bvh) &&
              map.static_bvh.collect_box_triangles(lo, hi, out, capacity, count) &&
              map.walk_bvh.collect_box_triangles(lo, hi, out, capacity, count))) {
            return false;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (keep(out[i])) out[kept++] = out[i];
        }
        count = kept;
        return true;
    }
};

inline CapsuleMoveResult depenetrate_with(const Queries& queries, const Vec3& center, const CapsuleParams& capsule) {
    CapsuleMoveResult result;
    result.center = center;
    Vec3 sum;
    const double r = capsule.radius;
    const double half_segment = capsule.half_height - r;
    Scratch<CapsuleContact, kMaxCapsuleContacts> scratch;
    CapsuleContact* const contacts = scratch.data();
    for (int pass = 0; pass < 4; ++pass) {
        std::uint64_t count = 0;
        queries.contacts(result.center, r, half_segment, contacts, count);
        if (count == 0) break;
        const CapsuleContact* deepest = nullptr;
        double deepest_depth = 0.0;
        for (std::uint64_t i = 0; i < count; ++i) {
            const CapsuleContact& c = contacts[i];
            if (supports(c, capsule.walkable_cos)) result.on_ground = 1;
            if (c.normal.y < capsule.walkable_cos) {
                result.contact = 1;
                sum += c.normal * c.depth;
            }
            if (c.depth > deepest_depth) {
                deepest = &c;
                deepest_depth = c.depth;
            }
        }
        if (deepest == nullptr) break;
        const double k = deepest->depth + kSkin;
        const Vec3& n = deepest->normal;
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
    result.normal = len > 1e-9 ? sum / len : Vec3{};
    return result;
}

// Does the triangle's plan (x, z) hold the point? A guess that orders the
// step-down's triangles, no answer.
inline bool plan_holds(const qz::sim::CollisionTriangle& t, double x, double z) {
    const auto side = [&](const qz::sim::Vec3f& u, const qz::sim::Vec3f& v) {
        return (static_cast<double>(v.x) - u.x) * (z - u.z) - (static_cast<double>(v.z) - u.z) * (x - u.x);
    };
    const double ab = side(t.a, t.b);
    const double bc = side(t.b, t.c);
    const double ca = side(t.c, t.a);
    return (ab >= 0.0 && bc >= 0.0 && ca >= 0.0) || (ab <= 0.0 && bc <= 0.0 && ca <= 0.0);
}

// The step-down's first frame homes: slot i's frame in place i.
inline constexpr std::array<std::uint8_t, 32> kFrameHomes = [] {
    std::array<std::uint8_t, 32> homes{};
    for (std::size_t i = 0; i < homes.size(); ++i) homes[i] = static_cast<std::uint8_t>(i);
    return homes;
}();

inline CapsuleMoveResult step_down_with(const Queries& queries, const Vec3& center, const CapsuleParams& capsule,
                                 double drop) {
    const double r = capsule.radius;
    const double half_segment = capsule.half_height - r;
    const auto lowered = [&](double d) { return Vec3{center.x, center.y - d, center.z}; };
    // Every capsule of the search lies in the box swept from `center` down to
    // the full drop, so the leaves that box meets hold every triangle any
    // round can touch. Gathering them once spares ten traversals. A round
    // still tests only the triangles of the leaves its own gather would enter
    // (a leaf box test is exact, unlike the margins of the triangle tests),
    // and whether it touches anything does not depend on the order. The
    // triangles whose box test refuses the whole sweep are dropped at once:
    // they are refused in every round.
    constexpr std::size_t kCandidates = 256;
    Scratch<qz::sim::BoxCandidate, kCandidates> scratch;
    qz::sim::BoxCandidate* const candidates = scratch.data();
    std::size_t count = 0;
    const Vec3 lo{center.x - r, center.y - drop - (half_segment + r), center.z - r};
    const Vec3 hi{center.x + r, center.y + (half_segment + r), center.z + r};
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
    CapsuleGather sweep = gather_at(0.0);
    sweep.lower = gather_at(drop).lower;
    const qz::sim::CapsuleTriangleTest sweep_test(sweep);
    // A triangle without a stored box is tested by the box it would be
    // given, as capsule_triangle_contact does.
    const auto bounds_of = [](const qz::sim::BoxCandidate& candidate) {
        return candidate.bounds != nullptr ? *candidate.bounds : qz::sim::triangle_bounds(*candidate.triangle);
    };
    // The box holds the rounds' capsules only for a drop downward (a NaN or
    // negative one is searched through the plain queries).
    const bool cached =
        drop >= 0.0 && queries.box_triangles(lo, hi, candidates, kCandidates, count,
                                             [&](const qz::sim::BoxCandidate& candidate) {
                                                 return sweep_test.may_touch(bounds_of(candidate));
                                             });
    // Every round meets the same triangles on the same axis, so each of the
    // first kFrames kept ones is widened once, when a round first tests it
    // past its box, with the parts of the contact test's products that
    // depend on the axis alone (each what the round's own test would
    // compute, so the bits stay the same); any beyond are widened per round
    // as the trees' gather does.
    constexpr std::size_t kFrames = 32;
    static_assert(kFrames == kFrameHomes.size());
    // Slot i's frame lives in frames[home[i]]: a triangle moving between
    // slots takes its frame's place along, not its bytes.
    Scratch<qz::sim::VerticalOverlapTriangle, kFrames> frame_scratch;
    qz::sim::VerticalOverlapTriangle* const frames = frame_scratch.data();
    bool framed[kFrames] = {};
    std::array<std::uint8_t, kFrames> home = kFrameHomes;
    const auto frame_of = [&](std::size_t i) -> const qz::sim::VerticalOverlapTriangle& {
        const std::size_t at = home[i];
        if (!framed[at]) {
            new (&frames[at]) qz::sim::VerticalOverlapTriangle(qz::sim::TriangleFrame(*candidates[i].triangle),
                                                               center.x, center.z, r);
            framed[at] = true;
        }
        return frames[at];
    };
    static_assert(kCandidates <= qz::sim::VerticalBoxLanes::kCapacity);
    qz::sim::VerticalBoxLanes boxes;
    if (cached) {
        for (std::size_t i = 0; i < count; ++i) {
            boxes.set(i, *candidates[i].leaf, bounds_of(candidates[i]), center.x, center.z);
        }
        boxes.close(count);
        // The triangles whose boxes span the axis (the floor under the
        // capsule) are the likeliest to touch: they go first, so the first
        // round mostly settles on one before widening the others. The order
        // changes no answer.
        std::size_t front = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!boxes.spans_axis(i)) continue;
            if (i != front) {
                std::swap(candidates[front], candidates[i]);
                boxes.swap(front, i);
            }
            ++front;
        }
        // Of those, one whose plan holds the axis (not its cell's other half)
        // goes first of all: the first round then mostly settles on slot 0.
        for (std::size_t i = 1; i < front; ++i) {
            if (!plan_holds(*candidates[0].triangle, center.x, center.z) &&
                plan_holds(*candidates[i].triangle, center.x, center.z)) {
                std::swap(candidates[0], candidates[i]);
                boxes.swap(0, i);
                break;
            }
        }
    }
    // The triangle that touched is the likeliest to touch in the next,
    // shallower round: it moves to the front. Its frame goes with it; one
    // from past the frames leaves the front slot to be widened afresh, and
    // the front's triangle, moved past them, is widened per round.
    const auto to_front = [&](std::size_t i) {
        if (i == 0) return;
        if (i < kFrames) {
            // Slot i has its frame (it was just tested); slot 0 may have
            // none yet, and slot i then has none either.
            std::swap(home[0], home[i]);
        } else {
            framed[home[0]] = false;
        }
        std::swap(candidates[0], candidates[i]);
        boxes.swap(0, i);
    };
    static_assert(kFrames <= 32, "the open slots are one 32-bit mask");
    bool front_searched = false;
    using Early = qz::sim::VerticalOverlapTriangle::Early;
    // The reach every round's triangle test squares, as CapsuleTriangleTest
    // works it out for the round's gather.
    const double reach = r + 1e-7;
    const double reach_squared = reach * reach;
    const auto touches = [&](double d) {
        if (!cached) return queries.overlaps(lowered(d), r, half_segment);
        // The box tests and the early outs need the round gather's heights
        // alone; the gather itself is made only for a full test.
        const qz::sim::VerticalGatherHeights heights(lowered(d).y, half_segment, r);
        const qz::sim::VerticalBoxLanes::Round bounds(heights, reach_squared);
        const auto full = [&](const auto& triangle) {
            CapsuleGather gather = gather_at(d);
            std::uint64_t unused = 0;
            gather.count = &unused;
            return qz::sim::capsule_contact_past_box(gather, triangle);
        };
        // Whether anything touches does not depend on the order the
        // triangles are tested in, and each test is pure: the early outs of
        // every framed triangle go first, so a round that one of them
        // settles skips the full searches of the others. When the last
        // round's touch (now in front) took the full search, it is likely
        // to again: that one is tested in full before the others. A
        // triangle passing the box tests meets the full contact test past
        // them, which its frame answers with the same bits.
        std::uint32_t open = 0;
        const std::size_t framed_count = std::min(count, kFrames);
        int skip = 0;
        if (front_searched && framed_count > 0) {
            skip = 1;
            if ((boxes.passes(bounds, 0) & 1) != 0) {
                const qz::sim::VerticalOverlapTriangle& front = frame_of(0);
                const Early early = front.early(heights.lower, heights.upper);
                if (early == Early::kOpen ? full(front.frame()) : early == Early::kTouches) return true;
            }
        }
        for (std::size_t pair = 0; pair < framed_count; pair += 2) {
            // The lane past framed_count is past count, and closed.
            int near = boxes.passes(bounds, pair) & ~skip;
            skip = 0;
            for (; near != 0; near &= near - 1) {
                const std::size_t i = pair + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(near)));
                switch (frame_of(i).early(heights.lower, heights.upper)) {
                    case qz::sim::VerticalOverlapTriangle::Early::kTouches:
                        to_front(i);
                        front_searched = false;
                        return true;
                    case qz::sim::VerticalOverlapTriangle::Early::kOpen:
                        open |= std::uint32_t{1} << i;
                        break;
                    case qz::sim::VerticalOverlapTriangle::Early::kClear:
                        break;
                }
            }
        }
        for (std::size_t i = 0; open != 0; ++i, open >>= 1) {
            if ((open & 1) != 0 && full(frames[home[i]].frame())) {
                to_front(i);
                front_searched = true;
                return true;
            }
        }
        // kFrames is even, so these pairs start on a pair of their own.
        static_assert(kFrames % 2 == 0);
        for (std::size_t pair = framed_count; pair < count; pair += 2) {
            for (int near = boxes.passes(bounds, pair); near != 0; near &= near - 1) {
                const std::size_t i = pair + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(near)));
                if (full(*candidates[i].triangle)) {
                    to_front(i);
                    front_searched = true;
                    return true;
                }
            }
        }
        return false;
    };

    // The capsule lowered by the whole drop lies in the box as well: whether
    // it touches anything is asked of the kept triangles as a round's
    // question, and widens the frames the rounds go on with.
    if (!touches(drop)) return depenetrate_with(queries, lowered(drop), capsule);
    double low = 0.0;
    double high = drop;
    // A round whose front triangle (the last touch) touches by its early
    // outs is settled there, as touches() would settle it first, and nothing
    // is moved: round after round on a floor the capsule follows, only that
    // slot is tested, and in line.
    const auto front_touches = [&](double d) {
        if (!cached || count == 0) return false;
        const qz::sim::VerticalGatherHeights heights(lowered(d).y, half_segment, r);
        return boxes.passes_one(heights, reach_squared, 0) &&
               frame_of(0).early(heights.lower, heights.upper) == Early::kTouches;
    };
    // On a level floor the capsule follows, the front triangle (the floor)
    // touches every round's capsule by its lower end, which front_touches()
    // settles: each round halves the drop, and the rounds' drops are the
    // ten halvings, each no larger than the one before. Where the lower end
    // touches a level triangle is one interval of drops: every bound the
    // slot's box tests compare is a rounded sum of the round's height and
    // constants, which keeps the height's order, so each comparison holds
    // on a half-line and the gaps' sum (whose y gap falls, then rises) is
    // within reach on an interval; the plane distance is a rounded affine
    // function of the height, so its square is below the bound on an
    // interval; and a level triangle's edge sides give one answer at every
    // finite height (finite at two heights, finite between). So when it
    // touches at the first and the last halving it touches at each between,
    // and the rounds end as they would one by one.
    constexpr int kRounds = 10;
    bool halved = false;
    if (cached && count > 0 && frame_of(0).level()) {
        // The first and the last halving's drops, each from the one before.
        const double first_mid = (low + high) * 0.5;
        double last_mid = first_mid;
        for (int round = 1; round < kRounds; ++round) last_mid = (low + last_mid) * 0.5;
        const auto lower_touches = [&](double d) {
            const qz::sim::VerticalGatherHeights heights(lowered(d).y, half_segment, r);
            return std::isfinite(heights.lower) && boxes.passes_one(heights, reach_squared, 0) &&
                   frame_of(0).lower_touches(heights.lower);
        };
        if (lower_touches(first_mid) && lower_touches(last_mid)) {
            high = last_mid;
            halved = true;
        }
    }
    for (int round = 0; round < kRounds && !halved; ++round) {
        const double mid = (low + high) * 0.5;
        if (front_touches(mid) || touches(mid)) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return depenetrate_with(queries, lowered(high), capsule);
}



// MovementMap::depenetrate and step_down as they stood.
inline CapsuleMoveResult reference_depenetrate(const MovementMap& map, const Vec3& center,
                                               const CapsuleParams& capsule) {
    return depenetrate_with({map}, center, capsule);
}

inline CapsuleMoveResult reference_step_down(const MovementMap& map, const Vec3& center,
                                             const CapsuleParams& capsule, double drop) {
    return step_down_with({map}, center, capsule, drop);
}

inline CapsuleMoveResult reference_move_capsule(const MovementMap& map, const Vec3& center, const Vec3& displacement,
                                                const CapsuleParams& capsule, bool was_on_ground) {
    const Vec3& d = displacement;
    // One box around every capsule this move may test: the start and the
    // displaced centre, the step up, both step downs and the wider final
    // gather, with room for the depenetration pushes; a query outside it
    // falls back to the trees.
    constexpr double kRoom = 0.03;
    const double side = capsule.radius + kRoom;
    const double reach_y = capsule.half_height + capsule.step_height + kRoom;
    const MoveRegion region(map,
                            {std::min(center.x, center.x + d.x) - side, center.y + std::min(d.y, 0.0) - reach_y,
                             std::min(center.z, center.z + d.z) - side},
                            {std::max(center.x, center.x + d.x) + side, center.y + std::max(d.y, 0.0) + reach_y,
                             std::max(center.z, center.z + d.z) + side},
                            was_on_ground);
    const Queries queries{map, &region};
    const CapsuleMoveResult first = depenetrate_with(queries, center + d, capsule);
    CapsuleMoveResult result = first;
    bool stepped = false;

    const double horizontal = std::sqrt(d.x * d.x + d.z * d.z);
    if (d.y <= 0.0 && first.contact && horizontal > 0.0) {
        bool ledge = false;
        if (horizontal >= 1e-12) {
            const double feet = center.y - capsule.half_height;
            const double reach = capsule.radius + 0.05;
            const Vec3 origin{center.x + d.x / horizontal * reach, feet + capsule.step_height,
                              center.z + d.z / horizontal * reach};
            const double max_distance = capsule.step_height + 0.02;
            double best = max_distance;
            map.static_bvh.cast_down(origin, best, capsule.walkable_cos);
            map.walk_bvh.cast_down(origin, best, capsule.walkable_cos);
            ledge = best < max_distance && origin.y - best > feet + 1e-4;
        }
        if (ledge || first.normal.y > 0.05) {
            const CapsuleMoveResult up =
                depenetrate_with(queries, {center.x, center.y + capsule.step_height, center.z}, capsule);
            if (!up.contact) {
                const CapsuleMoveResult across = depenetrate_with(queries, up.center + Vec3{d.x, 0.0, d.z}, capsule);
                const CapsuleMoveResult down =
                    step_down_with(queries, across.center, capsule, std::max(-d.y, 0.0) + capsule.step_height);
                if (down.on_ground) {
                    const Vec3 flat{d.x, 0.0, d.z};
                    if (dot(down.center - center, flat) > dot(first.center - center, flat)) {
                        result = down;
                        stepped = true;
                    }
                }
            }
        }
    }

    if (d.y > 0.0) {
        result.on_ground = 0;
    } else {
        if (!result.on_ground && was_on_ground) {
            const CapsuleMoveResult ground = step_down_with(queries, result.center, capsule, capsule.step_height);
            if (ground.on_ground) result = ground;
        }
        if (!result.on_ground) {
            Scratch<CapsuleContact, kMaxCapsuleContacts> scratch;
            CapsuleContact* const contacts = scratch.data();
            std::uint64_t count = 0;
            queries.contacts(result.center, capsule.radius + 0.01, capsule.half_height - capsule.radius, contacts,
                             count);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (supports(contacts[i], capsule.walkable_cos)) {
                    result.on_ground = 1;
                    break;
                }
            }
        }
    }

    if (stepped) {
        result.contact = 0;
        result.normal = Vec3{};
    } else if (!result.contact) {
        result.contact = first.contact;
        result.normal = first.normal;
    }
    return result;
}

}  // namespace qz::net::reference
