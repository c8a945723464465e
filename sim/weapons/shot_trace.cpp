/*
 * Traces shots against player hit shapes and world surfaces. ShotTracer::trace branches on the
 * request: a melee swing goes to trace_melee, which looks for the nearest shape within a short
 * reach, while gun pellets go one by one through trace_ray. That sorts the players along the ray
 * and, for each, lets resolve_penetration charge the walls in front, then record_crossings stores
 * the surfaces met. The tracer's member buffers carry state between these steps, so one tracer
 * cannot serve two traces at once, and the returned span holds only until the next trace.
 */
#include "sim/weapons/shot_trace.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/rig/rig_math.h"

namespace qz::sim {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The conjugate equals the inverse only for a unit quaternion, so shape rotations must be
// normalised.
Quat conjugate(const Quat& q) { return {-q.x, -q.y, -q.z, q.w}; }

// The sphere test: the ray parameter of the first point of the ray inside
// the sphere at or after the origin (the far side when the ray starts inside).
std::optional<double> ray_sphere(const Vec3& origin, const Vec3& direction, const Vec3& center,
                                 double radius) {
    // direction must be unit length. a is the distance to the point nearest the centre and q the
    // squared half chord: a centre 5 ahead with radius 1 gives a = 5, s = 1 and a hit at 4.
    const Vec3 l = center - origin;
    const double a = dot(l, direction);
    const double q = radius * radius - (dot(l, l) - a * a);
    if (q < 0.0) return std::nullopt;
    const double s = std::sqrt(q);
    if (a + s < 0.0) return std::nullopt;
    return a - s >= 0.0 ? a - s : a + s;
}

double component(const Vec3& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

ShotHit wall_hit(const Vec3& origin, const Vec3& direction, double distance) {
    ShotHit hit;
    hit.point = origin + direction * distance;
    hit.distance = distance;
    return hit;
}

}  // namespace

// Boxes and capsules are tested in their own frame, with the ray turned by the inverse rotation.
// Rotation keeps lengths, so the result is still a distance along the world ray.
std::optional<double> ray_hit_shape(const Vec3& origin, const Vec3& direction,
                                    const HitShape& shape) {
    if (shape.kind == HitShapeKind::Sphere) {
        return ray_sphere(origin, direction, shape.center, shape.radius);
    }
    const Quat inverse = conjugate(shape.rotation);
    const Vec3 o = rotate(inverse, origin - shape.center);
    const Vec3 d = rotate(inverse, direction);

    if (shape.kind == HitShapeKind::Capsule) {
        const double h = shape.half_length;
        const double r = shape.radius;
        double best = kInfinity;
        const double a = d.x * d.x + d.z * d.z;
        // A ray parallel to the capsule's axis cannot cross its side, and the division by a would
        // fail; the end spheres settle that case.
        if (a > 1e-18) {
            const double b = 2.0 * (o.x * d.x + o.z * d.z);
            const double c = o.x * o.x + o.z * o.z - r * r;
            const double disc = b * b - 4.0 * a * c;
            if (disc >= 0.0) {
                const double root = std::sqrt(disc);
                for (const double t : {(-b - root) / (2.0 * a), (-b + root) / (2.0 * a)}) {
                    if (t >= 0.0 && std::fabs(o.y + t * d.y) <= h && t < best) best = t;
                }
            }
        }
        for (const double k : {-1.0, 1.0}) {
            const auto t = ray_sphere(o, d, Vec3{0.0, k * h, 0.0}, r);
            // A cap counts only beyond the end of the cylinder, since the inner half of the sphere
            // lies within the capsule.
            if (t && k * (o.y + *t * d.y) >= h && *t < best) best = *t;
        }
        if (best < kInfinity) return best;
        return std::nullopt;
    }

    // Each axis narrows the stretch of the ray that lies between two opposite faces. With half
    // extent 1, o = 5 and d = -1 on one axis, t1 is 6 and t2 is 4, so that stretch runs from 4 to
    // 6.
    double tmin = -kInfinity;
    double tmax = kInfinity;
    for (int axis = 0; axis < 3; ++axis) {
        const double oj = component(o, axis);
        const double dj = component(d, axis);
        const double ej = component(shape.half_extents, axis);
        if (std::fabs(dj) < 1e-9) {
            if (oj < -ej || oj > ej) return std::nullopt;
            continue;
        }
        const double t1 = (-ej - oj) / dj;
        const double t2 = (ej - oj) / dj;
        tmin = std::max(tmin, std::min(t1, t2));
        tmax = std::min(tmax, std::max(t1, t2));
        if (tmin > tmax) return std::nullopt;
    }
    if (tmax < 0.0) return std::nullopt;
    return tmin >= 0.0 ? tmin : tmax;
}

// Finds the earliest point of the swing that comes within the margin of a shape, keeping the
// nearest one not behind a wall. The direction comes from pellets[0] whatever pellet_count says. A
// kind other than 2 uses the primary swing's numbers.
ShotResult trace_melee(const ProjectileBvh& world, const ShotRequest& request,
                       std::span<const ShotTarget> targets) {
    const bool alternate = request.melee_kind == 2;
    const double reach = alternate ? 1.25 : 1.35;
    const double margin = alternate ? 0.3 : 0.4;
    const double base_damage = alternate ? 75.0 : 50.0;

    ShotResult result;
    result.origin = request.origin;
    result.direction = request.pellets[0].direction;
    const Vec3& dir = result.direction;
    double best = reach;

    for (const ShotTarget& target : targets) {
        for (const HitShape& shape : target.shapes) {
            const Quat inverse = conjugate(shape.rotation);
            const Vec3 o = rotate(inverse, request.origin - shape.center);
            const Vec3 d = rotate(inverse, dir);
            const double radius = shape.kind == HitShapeKind::Box ? 0.0 : shape.radius;
            // The closest point of the shape's core: the box itself, the capsule's middle segment
            // or the sphere's centre. Measuring from a core lets one radius test serve the three
            // kinds, with radius 0 for a box.
            const auto core = [&](const Vec3& p) -> Vec3 {
                switch (shape.kind) {
                    case HitShapeKind::Box:
                        return {std::clamp(p.x, -shape.half_extents.x, shape.half_extents.x),
                                std::clamp(p.y, -shape.half_extents.y, shape.half_extents.y),
                                std::clamp(p.z, -shape.half_extents.z, shape.half_extents.z)};
                    case HitShapeKind::Capsule:
                        return {0.0, std::clamp(p.y, -shape.half_length, shape.half_length), 0.0};
                    default:
                        return {};
                }
            };
            const auto point_at = [&](double u) { return o + d * u; };
            const auto gap_at = [&](double u) {
                const Vec3 p = point_at(u);
                return p - core(p);
            };
            const double reach2 = (radius + margin) * (radius + margin);

            double g = 0.0;
            if (length_squared(gap_at(0.0)) > reach2) {
                // Closest approach: the gap stops shrinking where it turns
                // away from the swing direction.
                double lo = 0.0;
                double hi = reach;
                // Halving works because the distance to a convex core falls and then rises along a
                // line. After 24 rounds the bracket is at most 1.35 / 2^24, about 8e-8.
                for (int i = 0; i < 24; ++i) {
                    const double mid = (lo + hi) / 2.0;
                    if (dot(gap_at(mid), d) < 0.0) {
                        lo = mid;
                    } else {
                        hi = mid;
                    }
                }
                if (length_squared(gap_at(hi)) > reach2) continue;
                // Entry into the reach, between the origin and the closest approach.
                lo = 0.0;
                // hi stays within reach throughout and lo moves only to points outside it, so hi
                // ends as the entry distance.
                for (int i = 0; i < 24; ++i) {
                    const double mid = (lo + hi) / 2.0;
                    if (length_squared(gap_at(mid)) <= reach2) {
                        hi = mid;
                    } else {
                        lo = mid;
                    }
                }
                g = hi;
            }
            // Equal distances keep the earlier shape, so target order decides ties.
            if (result.has_primary && g >= best) continue;

            const Vec3 n = rotate(shape.rotation, gap_at(g));
            const double l = length(n);
            const Vec3 swing_point = request.origin + dir * g;
            const Vec3 core_point = swing_point - n;
            // A wall between the eye and the shape's core stops the blade.
            if (!world.segment_clear(request.origin, core_point, 0.0)) continue;

            // l > radius also prevents a division by zero when a box contains the swing point,
            // where both are 0. Within a rounded shape the swing point itself is reported.
            const Vec3 point = l > radius ? core_point + n * (radius / l) : swing_point;
            // The target's forward direction dotted with the direction to the shooter is negative
            // behind it. At yaw 0 the target looks along -z, so a shooter one unit away on the +z
            // side gives -1 and the damage doubles.
            const bool from_behind =
                target.yaw_known && -std::sin(target.yaw) * (request.origin.x - target.position.x) -
                                            std::cos(target.yaw) *
                                                (request.origin.z - target.position.z) <
                                        0.0;
            ShotHit& hit = result.primary;
            hit.point = point;
            hit.distance = g;
            hit.target = target.id;
            hit.is_player = true;
            hit.zone = static_cast<std::int32_t>(HitZone::Body);
            hit.has_zone = true;
            hit.damage = base_damage * (from_behind ? 2.0 : 1.0);
            hit.multiplier = 1.0;
            result.has_primary = true;
            best = g;
        }
    }
    return result;
}

std::span<const ShotResult> ShotTracer::trace(const ProjectileBvh& world,
                                              const WeaponRules& rules,
                                              const WeaponDefinition& definition,
                                              const ShotRequest& request,
                                              std::span<const ShotTarget> targets) {
    const auto next_result = [&]() -> ShotResult& {
        // Growing the vector can move its elements, so a result reference must not be used after
        // the next call.
        if (result_count_ == results_.size()) results_.emplace_back();
        ShotResult& r = results_[result_count_++];
        r.has_primary = false;
        r.primary = ShotHit{};
        r.further_hits.clear();
        r.crossings.clear();
        return r;
    };
    result_count_ = 0;

    if (request.melee_kind != 0) {
        ShotResult& r = next_result();
        ShotResult swing = trace_melee(world, request, targets);
        r.origin = swing.origin;
        r.direction = swing.direction;
        r.primary = swing.primary;
        r.has_primary = swing.has_primary;
        return {results_.data(), result_count_};
    }

    const WeaponDefinition::Model* model = definition.model.get();
    const bool projectiles = model != nullptr && model->altFire.projectiles;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(request.pellet_count, kMaxPellets));
    Vec3 origin = request.origin;
    std::optional<std::int32_t> excluded;

    for (std::size_t i = 0; i < count; ++i) {
        // A slug needs the alternate fire's rules; a definition without a
        // fire model (which cannot fire) traces its pellets plainly.
        const bool slug = request.slug_first && i == 0 && model != nullptr;
        // With no allowance any solid stops the ray, and a player passed
        // first leaves a falloff of power 0.
        const WeaponPenetration pen = slug || projectiles ? WeaponPenetration{0.0, 0.0}
                                                          : definition.penetration;
        const double range = slug ? model->altFire.maxRangeMeters : kInfinity;
        const Vec3& direction = request.pellets[i].direction;
        ShotResult& r = next_result();
        trace_ray(world, rules, definition, pen, origin, direction, targets, range, excluded,
                  !slug, r);
        if (!slug) continue;

        double advance = range;
        if (r.has_primary && r.primary.is_player) {
            const ZoneDamage& by_zone = model->altFire.damageByZone;
            // This replaces the damage that trace_ray worked out with distance, so a slug does
            // flat damage per zone. Zones other than 0 and 1 count as legs.
            r.primary.damage = r.primary.zone == 0   ? by_zone.head
                               : r.primary.zone == 1 ? by_zone.body
                                                     : by_zone.legs;
            advance = r.primary.distance;
            excluded = r.primary.target;
        } else if (r.has_primary) {
            // A wall 5 away with an offset of 0.1 gives 4.9; the floor of 0 keeps the start from
            // falling behind the eye. Later hit distances are measured from this new origin.
            advance = std::max(r.primary.distance - model->altFire.pumpgunWallOffset, 0.0);
        }
        // The other pellets start where the slug ended (just short of a
        // wall) and never hit the player it hit.
        origin = origin + direction * advance;
    }
    return {results_.data(), result_count_};
}

// Takes the players hit in order of distance and checks the walls up to each. It ends at a
// blocking wall, at a player the shot does not pass through, or at the range. The first thing hit
// becomes the primary, so a wall is primary only when no player came before it.
void ShotTracer::trace_ray(const ProjectileBvh& world, const WeaponRules& rules,
                           const WeaponDefinition& definition, const WeaponPenetration& pen,
                           const Vec3& origin, const Vec3& direction,
                           std::span<const ShotTarget> targets, double range,
                           std::optional<std::int32_t> excluded, bool continue_through_players,
                           ShotResult& result) {
    result.origin = origin;
    result.direction = direction;

    // Hit shapes: the nearest shape of each target, Head when any shape hit
    // is a head shape.
    shape_hits_.clear();
    for (const ShotTarget& target : targets) {
        if (excluded && target.id == *excluded) continue;
        bool found = false;
        bool head = false;
        double nearest = 0.0;
        HitZone zone = HitZone::Body;
        for (const HitShape& shape : target.shapes) {
            const auto t = ray_hit_shape(origin, direction, shape);
            if (!t || !(*t <= range)) continue;
            if (!found || *t < nearest) {
                nearest = *t;
                zone = shape.zone;
            }
            found = true;
            // With a body shape at 9.8 and a head shape at 10.0 the hit lies at 9.8 but counts as
            // Head.
            head = head || shape.zone == HitZone::Head;
        }
        if (!found) continue;
        shape_hits_.push_back({nearest, target.id,
                               static_cast<std::int32_t>(head ? HitZone::Head : zone),
                               target.pass_through});
    }
    // Stable insertion sort: equal distances keep the target order, and a
    // handful of entries needs no temporary buffer.
    for (std::size_t i = 1; i < shape_hits_.size(); ++i) {
        const ShapeHit moving = shape_hits_[i];
        std::size_t j = i;
        while (j > 0 && moving.distance < shape_hits_[j - 1].distance) {
            shape_hits_[j] = shape_hits_[j - 1];
            --j;
        }
        shape_hits_[j] = moving;
    }

    // One query serves the whole ray. resolve_penetration stops at the first surface at or past
    // its limit, so it relies on ascending distances.
    world.ray_hits_into(origin, direction, range, world_hits_);
    passed_.clear();

    for (const ShapeHit& h : shape_hits_) {
        const PenetrationResult p = resolve_penetration(rules, pen, h.distance);
        if (p.blocked) {
            if (!result.has_primary) {
                result.primary = wall_hit(origin, direction, p.blocking.distance);
                result.has_primary = true;
            }
            record_crossings(p, origin, direction, result);
            return;
        }
        // p.penetrated is also set by a player passed, so a second player can lose damage with no
        // wall between.
        const double m = p.penetrated ? rules.penetration_falloff(pen, p.spent) : 1.0;
        ShotHit hit;
        hit.point = origin + direction * h.distance;
        hit.distance = h.distance;
        hit.target = h.target;
        hit.is_player = true;
        hit.zone = h.zone;
        hit.has_zone = true;
        hit.damage = definition.damage_at(h.zone, h.distance) * m;
        hit.multiplier = m;
        if (!result.has_primary) {
            result.primary = hit;
            result.has_primary = true;
        } else {
            result.further_hits.push_back(hit);
        }
        record_crossings(p, origin, direction, result);
        if (!(h.pass_through && continue_through_players)) return;
        // Players arrive sorted, so passed_ is ascending, as the single index k in
        // resolve_penetration needs.
        passed_.push_back(h.distance);
    }

    const PenetrationResult p = resolve_penetration(rules, pen, range);
    record_crossings(p, origin, direction, result);
    if (!result.has_primary && p.blocked) {
        result.primary = wall_hit(origin, direction, p.blocking.distance);
        result.has_primary = true;
    }
}

// Charges the surfaces before limit against the allowance, starting afresh from the origin on each
// call. It pairs entering and leaving faces into solids and leaves the surfaces passed in crossed_
// for record_crossings.
ShotTracer::PenetrationResult ShotTracer::resolve_penetration(const WeaponRules& rules,
                                                              const WeaponPenetration& pen,
                                                              double limit) {
    // Surfaces closer than the merge distance with the same facing are one
    // surface (coplanar layers of one wall), measured from the run's first.
    const double merge = rules.surface_merge_meters();
    merged_.clear();
    for (const ProjectileHit& x : world_hits_) {
        if (!(x.distance < limit)) break;
        if (!merged_.empty()) {
            ProjectileHit& last = merged_.back();
            // With a merge distance of 0.01, like-facing surfaces at 2.000, 2.006 and 2.012 become
            // two, as the third lies 0.012 from the first. The merged one keeps the first distance
            // and the highest class.
            if (x.distance - last.distance < merge && x.front_face == last.front_face) {
                last.surface_class = std::max(last.surface_class, x.surface_class);
                continue;
            }
        }
        merged_.push_back(x);
    }

    PenetrationResult p;
    crossed_.clear();
    const double allowance = rules.penetration_allowance(pen);
    // depth counts the solids the ray is inside. Overlapping solids are charged as one, from the
    // outermost entry and at the highest class met.
    int depth = 0;
    std::uint8_t cls = 0;
    ProjectileHit entry;
    double last_exit = -1.0;
    std::uint8_t last_class = 0;
    std::size_t k = 0;

    // The cost of leaving the current solid at `exit`; the gap since the
    // previous solid is charged at that solid's class.
    const auto leaving_cost = [&](double exit) {
        if (cls < 2) return 0.0;
        double cost = rules.surface_cost(cls, exit - entry.distance);
        // For solids of class 2 or above at 2.0 to 2.1 and 2.5 to 2.6, the second pays for 0.1 at
        // its own class and 0.4 at the first's.
        if (last_exit >= 0.0) {
            cost += rules.surface_cost(last_class, std::max(entry.distance - last_exit, 0.0));
        }
        return cost;
    };

    for (std::size_t index = 0; index < merged_.size(); ++index) {
        const ProjectileHit& x = merged_[index];
        while (k < passed_.size() && x.distance > passed_[k]) {
            if (depth == 0) p.penetrated = true;
            ++k;
        }
        // Class 7 stops the shot whatever the allowance. Inside a solid the block is placed at
        // that solid's entry, because the way out was never paid for.
        if (x.surface_class == 7) {
            p.blocking = depth > 0 ? entry : x;
            p.blocked = true;
            return p;
        }
        if (x.front_face != 0) {
            if (depth == 0) {
                entry = x;
                cls = x.surface_class;
            } else {
                cls = std::max(cls, x.surface_class);
            }
            ++depth;
            continue;
        }
        if (depth == 0) continue;  // leaving a solid never entered
        cls = std::max(cls, x.surface_class);
        --depth;
        // Two entries and one exit followed by a third entry close the solid at that exit. On an
        // unbounded ray with no more surfaces it stays open and is settled against the infinite
        // limit after the loop.
        if (depth > 0) {
            // Unbalanced faces: the solids end when the next surface enters
            // again, or at the last surface of a bounded segment.
            const bool leave = index + 1 < merged_.size() ? merged_[index + 1].front_face != 0
                                                          : std::isfinite(limit);
            if (!leave) continue;
            depth = 0;
        }
        const double cost = leaving_cost(x.distance);
        // The strict comparison means an allowance of 0 is blocked even by a solid that costs 0.
        if (allowance > p.spent + cost) {
            p.spent += cost;
            p.penetrated = true;
            crossed_.push_back(entry);
            crossed_.push_back(x);
            if (cls >= 2) {
                last_exit = x.distance;
                last_class = cls;
            }
        } else {
            p.blocking = entry;
            p.blocked = true;
            return p;
        }
    }

    // The limit lies inside a solid, such as a player standing in one, so the part up to the limit
    // is charged and no exit surface is recorded.
    if (depth > 0) {
        const double cost = leaving_cost(limit);
        if (allowance > p.spent + cost) {
            p.spent += cost;
            p.penetrated = true;
            crossed_.push_back(entry);
        } else {
            p.blocking = entry;
            p.blocked = true;
        }
    } else if (k < passed_.size() && limit > passed_[k]) {
        p.penetrated = true;
    }
    return p;
}

// p must come from the latest resolve_penetration call, since crossed_ holds the surfaces of that
// call alone.
void ShotTracer::record_crossings(const PenetrationResult& p, const Vec3& origin,
                                  const Vec3& direction, ShotResult& result) const {
    // Every call walks the world hits from the origin, so the last one
    // describes the whole ray.
    result.crossings.clear();
    for (const ProjectileHit& c : crossed_) {
        result.crossings.push_back({origin + direction * c.distance, c.normal, c.surface_class});
    }
    if (p.blocked) {
        const Vec3 normal = p.blocking.front_face != 0 ? p.blocking.normal : -p.blocking.normal;
        result.crossings.push_back(
            {origin + direction * p.blocking.distance, normal, p.blocking.surface_class});
    }
}

// The results are copied out because the tracer that owns them ends with this call.
std::vector<ShotResult> trace_shot(const ProjectileBvh& world, const WeaponRules& rules,
                                   const WeaponDefinition& definition, const ShotRequest& request,
                                   std::span<const ShotTarget> targets) {
    ShotTracer tracer;
    const auto results = tracer.trace(world, rules, definition, request, targets);
    return {results.begin(), results.end()};
}

}  // namespace qz::sim
