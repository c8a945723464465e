/*
 * Attaches players to polyline ropes and moves them along. While detached, step_rope looks for a
 * rope under the view ray and attach_rope stores the nearest arc distance and the offset from it.
 * While attached, each tick advances the distance by the rope speed, shrinks the offset and
 * rebuilds the position from both. A true result means the rope placed the player; false hands the
 * tick back to the normal step, possibly with a new velocity. Rope speeds, forces and use distance
 * are divided by 100 on use, points and times are not.
 */
#include "sim/movement/rope.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/collision/movement_map.h"

namespace qz::sim {
namespace {

// Must equal kTickSeconds of the player step; rope_time_ticks uses the same rate as 128.0.
constexpr double kDt = 1.0 / 128.0;
// Offsets close no faster than the base run speed.
constexpr double kMaxOffsetSpeed = 6.75;

// Leaves velocity alone, so callers set it afterwards, from a copy of the rope speed where they
// need it, because rope_speed is zeroed here.
void detach(MovementState& state) {
    state.rope = -1;
    state.rope_ticks = 0;
    state.rope_speed = 0.0;
    state.rope_offset = Vec3{};
    state.rope_offset_speed = 0.0;
    state.on_ground = 0;
}

Vec3 view_direction(double yaw, double pitch) {
    const double cp = std::cos(pitch);
    return {-std::sin(yaw) * cp, std::sin(pitch), -std::cos(yaw) * cp};
}

}  // namespace

std::int64_t rope_time_ticks(double seconds) {
    const double ticks = seconds * 128.0;
    // NaN would pass through the clamp, and llround needs a value in range, so both are handled
    // before rounding. 0.25 s gives 32 ticks.
    if (std::isnan(ticks)) return 0;
    return std::llround(std::clamp(ticks, -max_rope_time_ticks, max_rope_time_ticks));
}

double rope_length(const Rope& rope) {
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < rope.points.size(); ++i) total += length(rope.points[i + 1] - rope.points[i]);
    return total;
}

std::pair<std::size_t, double> rope_segment_at(const Rope& rope, double distance) {
    double start = 0.0;
    const std::size_t segments = rope.points.size() < 2 ? 0 : rope.points.size() - 1;
    for (std::size_t i = 0; i < segments; ++i) {
        const double end = start + length(rope.points[i + 1] - rope.points[i]);
        if (distance >= start && distance <= end) return {i, start};
        start = end;
    }
    return {segments == 0 ? 0 : segments - 1, start};
}

Vec3 rope_point_at(const Rope& rope, double distance) {
    if (rope.points.size() < 2) return rope.points.empty() ? Vec3{} : rope.points.front();
    const auto [i, start] = rope_segment_at(rope, distance);
    const Vec3& p = rope.points[i];
    const Vec3 d = rope.points[i + 1] - p;
    const double len = length(d);
    const double t = len > 0.0 ? std::clamp((distance - start) / len, 0.0, 1.0) : 0.0;
    return p + d * t;
}

Vec3 rope_tangent_at(const Rope& rope, double distance) {
    if (rope.points.size() < 2) return {0.0, 1.0, 0.0};
    const std::size_t i = rope_segment_at(rope, distance).first;
    const Vec3 d = rope.points[i + 1] - rope.points[i];
    const double len = length(d);
    return len > 0.0 ? d / len : Vec3{0.0, 1.0, 0.0};
}

// Returns the distance along the ray and the smallest gap to the polyline. For each segment it
// solves for the closest points of two lines, s on the ray and t on the segment. direction must
// have unit length for s to be a distance. Fewer than two points give an infinite gap, which fails
// find_rope_to_attach's limit.
std::pair<double, double> ray_polyline_approach(std::span<const Vec3> polyline, const Vec3& origin,
                                                const Vec3& direction, double max_length) {
    std::pair<double, double> result{0.0, std::numeric_limits<double>::infinity()};
    if (polyline.size() < 2) return result;
    for (std::size_t i = 0; i + 1 < polyline.size(); ++i) {
        const Vec3& p = polyline[i];
        const Vec3 d = polyline[i + 1] - p;
        const Vec3 w = origin - p;
        const double a = dot(direction, direction);
        const double b = dot(direction, d);
        const double c = dot(d, d);
        const double e1 = dot(direction, w);
        const double e2 = dot(d, w);
        const double denom = a * c - b * b;
        // Nearly parallel lines have no single closest pair, so s starts at 0.
        double s = denom > 1e-12 ? (b * e2 - c * e1) / denom : 0.0;
        s = std::clamp(s, 0.0, max_length);
        double t = c > 0.0 ? (b * s + e2) / c : 0.0;
        // Clamping t moves the point on the segment, so s must be solved again for the new point.
        if (t < 0.0 || t > 1.0) {
            t = std::clamp(t, 0.0, 1.0);
            s = a > 0.0 ? std::clamp((b * t - e1) / a, 0.0, max_length) : 0.0;
        }
        const double gap = length((origin + direction * s) - (p + d * t));
        if (gap < result.second) result = {s, gap};
    }
    return result;
}

// Tests the capsule against a rotated box: it finds the smallest squared distance from the
// capsule's inner axis to the box and compares it with the squared radius. u runs from 0 at the
// bottom sphere centre to 1 at the top one. The box axes must be orthonormal for these distances
// to hold.
bool capsule_in_attach_volume(const MovementState& state, double radius, double half_height, const Rope& rope) {
    if (!rope.hasAttachVolume) return true;
    const RopeAttachVolume& box = rope.attachVolume;
    const Vec3 center{state.position.x, state.position.y + half_height, state.position.z};
    // Half the length of the inner axis: half_height 0.9 and radius 0.3 give 0.6.
    const double h = std::max(half_height - radius, 0.0);
    const double halves[3] = {box.half.x, box.half.y, box.half.z};
    double base[3];
    double slope[3];
    for (int k = 0; k < 3; ++k) {
        const Vec3& axis = box.axes[k];
        base[k] = dot(center - box.center, axis) - h * axis.y;
        slope[k] = 2.0 * h * axis.y;
    }
    const auto coordinate = [&](int k, double u) { return base[k] + slope[k] * u; };
    const auto distance_squared = [&](double u) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double outside = std::max(std::abs(coordinate(k, u)) - halves[k], 0.0);
            sum += outside * outside;
        }
        return sum;
    };

    // D(u) is piecewise quadratic along the axis; its pieces meet where the
    // axis crosses a face plane of the box.
    double breaks[8];
    std::size_t count = 0;
    breaks[count++] = 0.0;
    breaks[count++] = 1.0;
    for (int k = 0; k < 3; ++k) {
        // An axis parallel to a pair of faces does not cross them, and dividing by its slope would
        // blow up. The two ends plus two faces on three axes fill at most the eight slots.
        if (std::abs(slope[k]) <= 1e-12) continue;
        for (const double face : {-halves[k], halves[k]}) {
            const double u = (face - base[k]) / slope[k];
            if (u > 0.0 && u < 1.0) breaks[count++] = u;
        }
    }
    // Insertion sort: at most eight entries.
    for (std::size_t i = 1; i < count; ++i) {
        const double v = breaks[i];
        std::size_t j = i;
        for (; j > 0 && breaks[j - 1] > v; --j) breaks[j] = breaks[j - 1];
        breaks[j] = v;
    }

    double best = std::min(distance_squared(1.0), distance_squared(0.0));
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const double lo = breaks[i];
        const double hi = breaks[i + 1];
        const double mid = (lo + hi) * 0.5;
        double numerator = 0.0;
        double denominator = 0.0;
        // Within one piece the same faces stay exceeded, so the midpoint decides which count. With
        // half 1, base 1.5 and slope -1 the first piece is 0 to 0.5; its minimum is at -(0.5 x -1)
        // / 1 = 0.5, where the distance is 0.
        for (int k = 0; k < 3; ++k) {
            const double x = coordinate(k, mid);
            if (x >= -halves[k] && x <= halves[k]) continue;
            const double face = x > 0.0 ? halves[k] : -halves[k];
            numerator += (base[k] - face) * slope[k];
            denominator += slope[k] * slope[k];
        }
        const double u = denominator > 0.0 ? std::clamp(-numerator / denominator, lo, hi) : mid;
        best = std::min(best, distance_squared(u));
    }
    return radius * radius + 1e-10 >= best;
}

// Picks the rope the view ray passes closest to, within 0.5 of it and at least 0.3 along the ray;
// -1 means none. On a tie the lower index stays.
std::int32_t find_rope_to_attach(const MovementRules& rules, const MovementState& state, std::span<const Rope> ropes,
                                 const DecodedInput& input) {
    const Vec3 origin{state.position.x, state.position.y + rules.capsule.half_height, state.position.z};
    const Vec3 view = view_direction(input.yaw, input.pitch);
    std::int32_t chosen = -1;
    double chosen_miss = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < ropes.size(); ++i) {
        const Rope& rope = ropes[i];
        if (rope.points.size() < 2) continue;
        if (!capsule_in_attach_volume(state, rules.capsule.radius, rules.capsule.half_height, rope)) continue;
        const std::vector<Vec3>& line = rope.interactionPoints.size() >= 2 ? rope.interactionPoints : rope.points;
        const auto [along, miss] =
            ray_polyline_approach(line, origin, view, std::max(rope.useDistance / 100.0, 0.0));
        if (miss <= 0.5 && along >= 0.3 && miss < chosen_miss) {
            chosen = static_cast<std::int32_t>(i);
            chosen_miss = miss;
        }
    }
    return chosen;
}

// Projects the feet onto each segment and keeps the nearest point, as arc length from the first
// point. Zero-length segments are skipped, since they would divide by zero. Earlier momentum is
// dropped.
void attach_rope(MovementState& state, std::int32_t index, const Rope& rope) {
    state.rope = index;
    double arc = 0.0;
    double distance = 0.0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i + 1 < rope.points.size(); ++i) {
        const Vec3& p = rope.points[i];
        const Vec3 d = rope.points[i + 1] - p;
        const double len2 = dot(d, d);
        const double len = std::sqrt(len2);
        if (len > 0.0) {
            const double t = std::clamp(dot(state.position - p, d) / len2, 0.0, 1.0);
            const double gap2 = length_squared(state.position - (p + d * t));
            if (gap2 < best) {
                best = gap2;
                distance = arc + t * len;
            }
        }
        arc += len;
    }
    state.rope_distance = distance;
    state.rope_speed = 0.0;
    state.rope_ticks = 0;
    // The player is not moved: the offset closes over the following ticks.
    state.rope_offset = state.position - rope_point_at(rope, distance);
    state.rope_offset_speed = 0.0;
    state.velocity = Vec3{};
    state.on_ground = 0;
}

bool step_rope(const MovementRules& rules, MovementState& state, const DecodedInput& input,
               const qz::net::MovementMap& map) {
    const std::vector<Rope>& ropes = map.ropes;
    if (ropes.empty()) return false;

    if (state.rope < 0) {
        // Stops at the fresh value, so the counter cannot overflow.
        state.rope_ticks = std::min(state.rope_ticks + 1, kRopeTicksFresh);
        if (!input.use) return false;
        const std::int32_t index = find_rope_to_attach(rules, state, ropes, input);
        if (index < 0) return false;
        if (state.rope_ticks < rope_time_ticks(ropes[static_cast<std::size_t>(index)].minimumDetachTime)) {
            return false;
        }
        // Falls through, so the tick that attaches also takes its first step on the rope.
        attach_rope(state, index, ropes[static_cast<std::size_t>(index)]);
    } else if (static_cast<std::size_t>(state.rope) >= ropes.size()) {
        detach(state);
        state.velocity = Vec3{};
        return false;
    }

    const Rope& rope = ropes[static_cast<std::size_t>(state.rope)];
    state.rope_ticks += 1;
    // The player stands up while on a rope; the 0.01 floor prevents division by zero.
    state.crouch = std::max(state.crouch - kDt / std::max(rules.crouch_transition, 0.01), 0.0);
    const Vec3 t0 = rope_tangent_at(rope, state.rope_distance);
    double s = state.rope_speed;

    // Tested before the use button, so a jump wins if both are held. Only the horizontal part of
    // the rope motion carries over. detach clears on_ground, so step_player does not jump a second
    // time but applies gravity in this same tick.
    if (input.jump) {
        // The jump-off pushes toward the view's right-hand side, the direction
        // the right axis moves the player.
        state.jump_start_y = state.apex_y = state.position.y;
        state.land_slow = 0.0;
        detach(state);
        state.velocity = {std::cos(input.yaw) * rope.runSpeed / 100.0 + t0.x * s, rules.jump_velocity,
                          -std::sin(input.yaw) * rope.runSpeed / 100.0 + t0.z * s};
        return false;
    }
    if (input.use && rope.allowDetachAnywhere && state.rope_ticks >= rope_time_ticks(rope.minimumAttachTime)) {
        detach(state);
        state.velocity = t0 * s;
        return false;
    }

    const Vec3 view = view_direction(input.yaw, input.pitch);
    const Vec3 right{std::cos(input.yaw), 0.0, -std::sin(input.yaw)};
    // Only the sign counts. On a vertical rope with a level view the dot product is 0 and the 0.5
    // term moves forward input towards the last point; looking 45 degrees down gives -0.707 + 0.5,
    // which reverses it.
    const double drive = dot(view * input.forward + right * input.right, t0) + 0.5 * input.forward;
    const double magnitude = (input.walk ? rope.walkSpeed : rope.runSpeed) / 100.0;
    const double target = drive > 1e-12 ? magnitude : (drive < -1e-12 ? -magnitude : 0.0);
    const double rate = (target != 0.0 ? rope.accelerationForce : rope.brakingForce) / 100.0;
    // Changes the speed by at most rate x dt and stops at the target without overshooting.
    s += std::clamp(target - s, -rate * kDt, rate * kDt);

    const double total = rope_length(rope);
    const double distance = std::clamp(state.rope_distance + s * kDt, 0.0, total);

    const double offset = length(state.rope_offset);
    if (offset > 0.0) {
        state.rope_offset_speed = std::min(state.rope_offset_speed + rope.lateralForce / 100.0 * kDt, kMaxOffsetSpeed);
        const double shrink = state.rope_offset_speed * kDt;
        // The small margin ends the closing at exactly zero and keeps the scaling below from
        // turning the offset around.
        if (offset <= shrink + 1e-4) {
            state.rope_offset = Vec3{};
            state.rope_offset_speed = 0.0;
        } else {
            state.rope_offset = state.rope_offset * ((offset - shrink) / offset);
        }
    }

    // Set straight from the rope without a capsule move, so the map's collision does not act here.
    state.position = rope_point_at(rope, distance) + state.rope_offset;
    const Vec3 t1 = rope_tangent_at(rope, distance);
    state.velocity = t1 * s;
    state.rope_distance = distance;
    state.rope_speed = s;
    state.on_ground = 0;
    state.still_ticks = s == 0.0 ? state.still_ticks + 1 : 0;

    // The sign of s matters: a player resting at an end stays attached, and only moving onto it
    // detaches. The last point lets go with the horizontal speed kept, the first one with none.
    if (s > 0.0 && distance >= total - 1e-6) {
        detach(state);
        state.velocity = {t1.x * s, 0.0, t1.z * s};
    } else if (s < 0.0 && distance <= 1e-6) {
        detach(state);
        state.velocity = Vec3{};
    }
    return true;
}

}  // namespace qz::sim
