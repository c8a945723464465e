/*
 * Settles the player capsule at grid points of a spawn area, turns the first failure into a
 * reason, and tries flattened and shrunken versions of an area that fails. probe_point judges one
 * point, check_spawn_area runs it over the grid and gathers the candidates, and fit_spawn_area
 * repeats that check on trial copies built from the heights collect_floor_heights finds. The
 * caller's extent changes only when a trial passes. The first check's result is kept throughout,
 * because it is what a failed fit reports and what spawn_rejection_text words.
 */
#include "net/duel/spawn_area.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace qz::net {
namespace {

using qz::sim::CapsuleParams;
using qz::sim::Vec3;

// A probe's first settle accepts a floor this close to the probe height; the
// retry from kRetryLift higher accepts kRetryTolerance.
constexpr double kSettleTolerance = 0.16;
// Starting the feet this much higher puts them clear of a floor that lies slightly above the probe
// height.
constexpr double kRetryLift = 0.45;
constexpr double kRetryTolerance = 0.5;
// The floor band the fitting searches around the centre height, and the
// figure the rejection text always names.
constexpr double kFitBand = 0.75;
// Used only for the nearest_floor figure, so a floor 3 m away can be reported although the fitting
// does not try it.
constexpr double kNearestFloorBand = 4.5;
// The upward ray starts this far above the floor and is shortened by the same amount, so it ends
// at the capsule's standing height. With a half height of 0.9 it covers 0.3 to 1.8 m above the
// floor.
constexpr double kCeilingStart = 0.3;

// The result is kept for a rejected settle too, because probe_point works out the reason from it.
struct Settle {
    CapsuleMoveResult result;
    bool accepted = false;
};

Settle settle(const MovementMap& world, const CapsuleParams& capsule, const Vec3& probe, double lift,
              double tolerance) {
    Settle s;
    // The probe is a feet height but the capsule is placed by its centre, so half_height is added
    // here and taken off again below.
    s.result = world.move_capsule({probe.x, probe.y + capsule.half_height + lift, probe.z}, Vec3{}, capsule, true);
    const double feet = s.result.center.y - capsule.half_height;
    // Height counts as well as ground contact: for a probe at 10.0, feet at 9.9 pass the first
    // tolerance of 0.16, while feet at 9.8 need the retry.
    s.accepted = s.result.on_ground != 0 && s.result.contact == 0 && std::abs(feet - probe.y) <= tolerance;
    return s;
}

// One probe: 0 when it passes (its floor point in `floor`), else the reason.
std::int32_t probe_point(const Vec3& probe, const MovementMap& world, const CapsuleParams& capsule,
                         const qz::sim::ProjectileBvh* solids, Vec3& floor) {
    const Settle first = settle(world, capsule, probe, 0.0, kSettleTolerance);
    Settle last = first;
    if (!first.accepted) last = settle(world, capsule, probe, kRetryLift, kRetryTolerance);
    const Vec3& center = last.result.center;
    // Filled in even for a rejected probe, since the kill volume test below needs the point;
    // callers use it only when the probe passes.
    floor = {center.x, center.y - capsule.half_height, center.z};

    // Both points are tested because settling can leave the floor point away from the probe.
    const bool killed = world.inside_kill_volume(probe) || world.inside_kill_volume(floor);
    if (!last.accepted) {
        if (killed) return kSpawnKillVolume;
        if (first.result.on_ground == 0) return kSpawnNoFloor;
        // The first settle stood on ground here, so without a contact only its height can have
        // failed.
        if (first.result.contact == 0 && last.result.contact == 0) return kSpawnFloorOutOfReach;
        return kSpawnWall;
    }
    if (killed) return kSpawnKillVolume;
    if (solids != nullptr &&
        solids->closest_hit({floor.x, floor.y + kCeilingStart, floor.z}, {0.0, 1.0, 0.0},
                            2.0 * capsule.half_height - kCeilingStart)) {
        return kSpawnCeiling;
    }
    // The raised and slimmer capsule keeps the floor it stands on, or a wall it merely touches,
    // from counting as an overlap. Its bottom ends up 0.02 m above the feet while its top stays at
    // the same height.
    if (world.capsule_overlaps({center.x, center.y + 0.01, center.z}, capsule.radius - 0.01,
                               capsule.half_height - capsule.radius)) {
        return kSpawnWall;
    }
    return kSpawnValid;
}

Vec3 centre_of(const DuelSpawnArea& area) { return (area.min + area.max) * 0.5; }

}  // namespace

SpawnCheck check_spawn_area(DuelSpawnArea& area, const MovementMap& world, const CapsuleParams& capsule,
                            const qz::sim::ProjectileBvh* solids) {
    area.candidates.clear();
    const Vec3 c = centre_of(area);
    const std::array<double, 3> xs = {area.min.x, c.x, area.max.x};
    const std::array<double, 3> ys = {area.min.y, c.y, area.max.y};
    const std::array<double, 3> zs = {area.min.z, c.z, area.max.z};
    // An area with equal minimum and maximum heights probes each column three times at the same
    // height, so it yields at most 9 distinct candidates.
    for (const double x : xs) {
        for (const double y : ys) {
            for (const double z : zs) {
                Vec3 floor;
                const std::int32_t reason = probe_point({x, y, z}, world, capsule, solids, floor);
                if (reason != kSpawnValid) {
                    area.candidates.clear();
                    return {reason, std::nullopt};
                }
                // The comparison is exact, so points that differ by a rounding error both stay in
                // the list.
                if (std::find(area.candidates.begin(), area.candidates.end(), floor) == area.candidates.end()) {
                    area.candidates.push_back(floor);
                }
            }
        }
    }
    return {};
}

void collect_floor_heights(const MovementMap& world, const CapsuleParams& capsule, double x, double z, double low,
                           double high, std::vector<double>& out) {
    // The search starts 0.1 above high, so a floor exactly at high is still met, and the first
    // cast ends 0.4 below low. For a band of 9.25 to 10.75 it runs from 10.85 down to 8.85.
    const double reach = high - low + 0.5;
    double y = high + 0.1;
    for (int cast = 0; cast < 8; ++cast) {
        const double d = world.floor_distance({x, y, z}, reach, capsule.walkable_cos);
        // A distance of reach or more is taken to mean that no floor was found.
        if (d >= reach) return;
        y -= d;
        if (y < low) return;
        const bool known = std::any_of(out.begin(), out.end(), [y](double h) { return std::abs(h - y) <= 0.01; });
        // A floor above the band or already listed is not added, but it still uses up one of the
        // eight casts.
        if (y <= high && !known) out.push_back(y);
        // Continue below the floor just found.
        y -= 0.05;
    }
}

SpawnCheck fit_spawn_area(DuelSpawnArea& area, const MovementMap& world, const CapsuleParams& capsule,
                          const qz::sim::ProjectileBvh* solids) {
    SpawnCheck first = check_spawn_area(area, world, capsule, solids);
    const Vec3 c = centre_of(area);

    std::vector<double> heights;
    // Runs before the validity test, so an area that passes at once also carries nearest_floor.
    collect_floor_heights(world, capsule, c.x, c.z, c.y - kNearestFloorBand, c.y + kNearestFloorBand, heights);
    for (const double h : heights) {
        // Strictly nearer only, so the first found wins a tie.
        if (!first.nearest_floor || std::abs(h - c.y) < std::abs(*first.nearest_floor)) first.nearest_floor = h - c.y;
    }
    if (first.valid()) return first;

    // The first factor keeps the full width and only flattens. Scaling is about the centre of the
    // untouched area, so factors do not compound: with min.x 2 and centre 4, a factor of 0.5 gives
    // 3.
    for (const double s : {1.0, 0.75, 0.5, 0.25}) {
        DuelSpawnArea trial = area;
        trial.min.x = c.x + (area.min.x - c.x) * s;
        trial.max.x = c.x + (area.max.x - c.x) * s;
        trial.min.z = c.z + (area.min.z - c.z) * s;
        trial.max.z = c.z + (area.max.z - c.z) * s;

        heights.clear();
        const double low = c.y - kFitBand;
        const double high = c.y + kFitBand;
        // The centre and the four corners share one list, so a floor that only a corner column
        // meets is tried too.
        collect_floor_heights(world, capsule, c.x, c.z, low, high, heights);
        collect_floor_heights(world, capsule, trial.min.x, trial.min.z, low, high, heights);
        collect_floor_heights(world, capsule, trial.min.x, trial.max.z, low, high, heights);
        collect_floor_heights(world, capsule, trial.max.x, trial.min.z, low, high, heights);
        collect_floor_heights(world, capsule, trial.max.x, trial.max.z, low, high, heights);
        // Nearest first; equal distances keep the order they were found in.
        std::stable_sort(heights.begin(), heights.end(),
                         [&c](double a, double b) { return std::abs(a - c.y) < std::abs(b - c.y); });

        for (const double h : heights) {
            // Equal minimum and maximum make every probe of the trial start at this floor's
            // height.
            trial.min.y = h;
            trial.max.y = h;
            trial.sight_point = {c.x, h, c.z};
            if (check_spawn_area(trial, world, capsule, solids).valid()) {
                // Moving from trial is fine because the function returns at once.
                area = std::move(trial);
                return {};
            }
        }
    }
    area.candidates.clear();
    return first;
}

std::string spawn_rejection_text(const SpawnCheck& check) {
    char figure[64];
    switch (check.reason) {
        case kSpawnValid:
            return {};
        case kSpawnNoFloor:
        case kSpawnFloorOutOfReach: {
            std::snprintf(figure, sizeof figure, "%.2f m", kFitBand);
            std::string text = std::string("has no floor within ") + figure + " of its height";
            if (check.nearest_floor) {
                std::snprintf(figure, sizeof figure, "%.2f m", std::abs(*check.nearest_floor));
                // The sign picks the word: -1.234 reads "1.23 m below", and an exact 0 reads "0.00
                // m above".
                text += std::string(" (nearest floor ") + figure + (*check.nearest_floor < 0.0 ? " below)" : " above)");
            }
            return text;
        }
        case kSpawnWall:
            return "touches a wall";
        case kSpawnKillVolume:
            return "is inside a kill volume";
        case kSpawnCeiling:
            return "has a ceiling or solid mesh over its head";
        // The reason is a plain integer, so a value outside the enumeration can arrive here.
        default:
            return "is refused";
    }
}

}  // namespace qz::net
