#include "net/duel/line_of_sight.h"

#include <array>
#include <bit>
#include <cstdint>

#include "sim/movement/player_step.h"

namespace qz::net {
namespace {

using qz::sim::Vec3;

// Surfaces up to this class (glass, screens, foliage) do not block sight.
constexpr std::uint8_t kSightThroughClass = 2;
// The target's feet point is raised this much above the ground.
constexpr double kFeetPointLift = 0.1;
constexpr double kTwoPi = 6.283185307179586;

struct SightRing {
    double reach;  // metres
    int bearings;
};
constexpr std::array<SightRing, 2> kSightRings = {{{5.0, 32}, {15.0, 64}}};
constexpr int kExtraSteps = 2;

Vec3 eye_of(const qz::sim::MovementRules& rules, const qz::sim::MovementState& state) {
    return still_eye(rules, state);
}

// The eye of a standing player (a fresh state) with its feet at `feet`.
Vec3 standing_eye(const qz::sim::MovementRules& rules, const Vec3& feet) {
    qz::sim::MovementState state;
    state.position = feet;
    return eye_of(rules, state);
}

// One capsule-radius step of the sight search from the feet point `feet`:
// the new feet point, or false when the step leaves the ground, touches
// something or ends in a kill volume.
bool walk_step(const MovementMap& world, const qz::sim::CapsuleParams& capsule, const Vec3& step, Vec3& feet) {
    const CapsuleMoveResult moved =
        world.move_capsule({feet.x, feet.y + capsule.half_height, feet.z}, step, capsule, true);
    if (moved.on_ground == 0 || moved.contact != 0) return false;
    const Vec3 next{moved.center.x, moved.center.y - capsule.half_height, moved.center.z};
    if (world.inside_kill_volume(next)) return false;
    feet = next;
    return true;
}

Vec3 find_sight_point(const Vec3& own, const Vec3& other, const MovementMap& world,
                      const qz::sim::MovementRules& rules) {
    const qz::sim::ProjectileBvh& solids = world.projectile_bvh;
    const Vec3 target = standing_eye(rules, other);
    if (sight_line_clear(solids, standing_eye(rules, own), target)) return own;

    const double r = rules.capsule.radius;
    for (const SightRing& ring : kSightRings) {
        // Walks end before `limit`; a found bearing lowers it, so a later
        // bearing wins only with a strictly shorter walk.
        double limit = r + ring.reach;
        bool found = false;
        Vec3 best_step;
        Vec3 best_point;
        for (int k = 0; k < ring.bearings; ++k) {
            const double angle = kTwoPi * static_cast<double>(k) / static_cast<double>(ring.bearings);
            const auto [sine, cosine] = qz::sim::sin_cos(angle);
            const Vec3 step{cosine * r, 0.0, sine * r};
            Vec3 p = own;
            for (int n = 1; static_cast<double>(n) * r < limit; ++n) {
                if (!walk_step(world, rules.capsule, step, p)) break;
                if (sight_line_clear(solids, standing_eye(rules, p), target)) {
                    limit = static_cast<double>(n) * r;
                    found = true;
                    best_step = step;
                    best_point = p;
                    break;
                }
            }
        }
        if (!found) continue;
        // Walking the winning bearing again reaches best_point (the walk is
        // a pure function of its inputs); go on while the view holds.
        Vec3 p = best_point;
        for (int extra = 0; extra < kExtraSteps; ++extra) {
            Vec3 next = p;
            if (!walk_step(world, rules.capsule, best_step, next)) break;
            if (!sight_line_clear(solids, standing_eye(rules, next), target)) break;
            p = next;
        }
        return p;
    }
    return {};
}

}  // namespace

namespace {

// sight_line_clear, with or without the hint of the line's last blocker.
template <class... Hint>
bool line_clear_of(const qz::sim::ProjectileBvh& solids, const Vec3& from, const Vec3& to, Hint&... hint) {
    const Vec3 d = to - from;
    const double distance = qz::sim::length(d);
    if (distance == 0.0) return true;
    return !solids.hits_class_above(from, d / distance, distance, kSightThroughClass, hint...);
}

}  // namespace

bool sight_line_clear(const qz::sim::ProjectileBvh& solids, const Vec3& from, const Vec3& to) {
    return line_clear_of(solids, from, to);
}

namespace {

// can_see over the sight lines `line_clear(slot, from, to)` and the angles
// `angle(slot, x)` give: the one body both forms share, so that they make
// the same tests in the same order.
template <typename LineClear, typename Angle>
bool can_see_with(const qz::sim::ProjectileBvh* solids, const qz::sim::MovementRules& rules,
                  const qz::sim::MovementState& viewer, const qz::sim::MovementState& target, const SightCone& cone,
                  std::span<const SmokeSphere> smokes, LineClear&& line_clear, Angle&& angle) {
    const Vec3 eye = eye_of(rules, viewer);
    const auto [sin_yaw, cos_yaw] = angle(0, viewer.yaw);
    const auto [sin_pitch, cos_pitch] = angle(1, viewer.pitch);
    const Vec3 view{-sin_yaw * cos_pitch, sin_pitch, -cos_yaw * cos_pitch};
    const double cone_cos = angle(2, cone.half_angle).second;

    const Vec3 target_eye = eye_of(rules, target);
    const Vec3 feet{target.position.x, target.position.y + kFeetPointLift, target.position.z};
    const std::array<Vec3, 3> points = {target_eye, feet, (target_eye + feet) * 0.5};
    for (std::size_t k = 0; k < points.size(); ++k) {
        const Vec3& point = points[k];
        const Vec3 to = point - eye;
        const double d = qz::sim::length(to);
        if (d == 0.0) return true;
        // Cheapest first: distance and cone, then the smokes, the geometry last.
        if (!(d <= cone.max_distance)) continue;
        if (!(cone_cos <= qz::sim::dot(to / d, view))) continue;
        if (!smokes.empty() && smoke_blocks_segment(smokes, eye, point)) continue;
        if (solids != nullptr && !line_clear(k, eye, point)) continue;
        return true;
    }
    return false;
}

}  // namespace

bool can_see(const qz::sim::ProjectileBvh* solids, const qz::sim::MovementRules& rules,
             const qz::sim::MovementState& viewer, const qz::sim::MovementState& target, const SightCone& cone,
             std::span<const SmokeSphere> smokes) {
    return can_see_with(
        solids, rules, viewer, target, cone, smokes,
        [&](std::size_t, const Vec3& from, const Vec3& to) { return sight_line_clear(*solids, from, to); },
        [](std::size_t, double x) { return qz::sim::sin_cos(x); });
}

bool can_see(const qz::sim::ProjectileBvh* solids, const qz::sim::MovementRules& rules,
             const qz::sim::MovementState& viewer, const qz::sim::MovementState& target, const SightCone& cone,
             std::span<const SmokeSphere> smokes, SightMemo& memo) {
    return can_see_with(
        solids, rules, viewer, target, cone, smokes,
        [&](std::size_t slot, const Vec3& from, const Vec3& to) { return memo.line_clear(*solids, slot, from, to); },
        [&](std::size_t slot, double x) { return memo.sin_cos(slot, x); });
}

bool SightMemo::line_clear(const qz::sim::ProjectileBvh& solids, std::size_t slot, const Vec3& from, const Vec3& to) {
    const std::array<std::uint64_t, 6> ends = {
        std::bit_cast<std::uint64_t>(from.x), std::bit_cast<std::uint64_t>(from.y), std::bit_cast<std::uint64_t>(from.z),
        std::bit_cast<std::uint64_t>(to.x),   std::bit_cast<std::uint64_t>(to.y),   std::bit_cast<std::uint64_t>(to.z)};
    Line& line = lines_[slot];
    if (line.solids == &solids) {
        if (line.ends == ends) return line.clear;
    } else {
        line.solids = &solids;
        line.blocker = {};
    }
    line.ends = ends;
    line.clear = line_clear_of(solids, from, to, line.blocker);
    return line.clear;
}

std::pair<double, double> SightMemo::sin_cos(std::size_t slot, double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    Angle& angle = angles_[slot];
    if (!angle.kept || angle.bits != bits) {
        angle.kept = true;
        angle.bits = bits;
        angle.value = qz::sim::sin_cos(x);
    }
    return angle.value;
}

void compute_sight_points(std::span<DuelScene> scenes, const MovementMap& world,
                          const qz::sim::MovementRules& rules) {
    for (DuelScene& scene : scenes) {
        const Vec3 attacker = scene.attacker.sight_point;
        const Vec3 defender = scene.defender.sight_point;
        scene.attacker.sight_point = find_sight_point(attacker, defender, world, rules);
        scene.defender.sight_point = find_sight_point(defender, attacker, world, rules);
    }
}

}  // namespace qz::net
