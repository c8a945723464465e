/*
 * Turns one trigger pull into a request with a ray direction per pellet. It picks the recoil
 * channel and fire pattern, settles the pellet count, moves the view by the recoil, and then
 * scatters pellets around the new aim. A slug-first shot places its pellets here; other shots
 * leave that to spread_pellets. Random draws advance the shared seed, so their number and order
 * decide the outcome of later draws too.
 */
#include "sim/weapons/aim_shot.h"

#include <algorithm>

#include "sim/weapons/mulberry32.h"
#include "sim/weapons/pellet_spread.h"

namespace qz::sim {

void aim_shot(ShotRequest& request, WeaponState& state, const WeaponDefinition::Model& model,
              const TriggerInput& trigger, double& yaw, double& pitch, const Vec3& eye, double interval_seconds,
              std::uint32_t& seed) noexcept {
    const bool zoomed = state.zoom_level > 0;
    const AltFireRule& alt = model.altFire;
    const bool alternate_pellets = trigger.alternate_fire && alt.pellets > 0;
    const bool built_in = alternate_pellets && alt.builtIn && model.altPattern.has_value();

    RecoilChannel* channel = &state.hip_channel;
    const FirePattern* pattern = &model.hipFire;
    double movement_spread = state.move_error;
    // A built-in alternate fire takes precedence over zoom, so it uses its own channel and pattern
    // even while zoomed.
    if (built_in) {
        channel = &state.alt_channel;
        pattern = &*model.altPattern;
        movement_spread = state.alt_move_error;
    } else if (zoomed && model.zoomedFire) {
        channel = &state.zoomed_channel;
        pattern = &*model.zoomedFire;
    }
    const bool projectiles_weapon = alt.projectiles;

    request = ShotRequest{};
    request.slug_first = alternate_pellets && !built_in;
    request.alternate_projectile = projectiles_weapon && trigger.alternate_fire;
    request.origin = eye;

    std::int64_t count = model.pelletsPerShot;
    if (alternate_pellets) {
        count = alt.pellets;
        // A built-in alternate fire cannot send more pellets than rounds left: 5 pellets with 3
        // rounds gives 3.
        if (alt.builtIn && state.ammo < count) count = state.ammo;
    } else if (request.alternate_projectile) {
        count = state.ammo;
    }
    // The magazine can hold more rounds than a request has pellets (an ability
    // weapon is equipped with its count as magazine); never write past them.
    request.pellet_count = static_cast<std::uint64_t>(std::clamp<std::int64_t>(count, 0, kMaxPellets));

    const WeaponMoveState s = state.move_state;
    if (!projectiles_weapon) {
        // Recoil and pattern error are taken before on_shot is told of this shot. on_shot also
        // gets the seed ahead of the pellets, so moving it can change the random sequence.
        const auto [recoil_yaw, recoil_pitch] = channel->view_recoil();
        yaw += recoil_yaw;
        pitch += recoil_pitch;
        request.pattern_error = channel->pattern_error(*pattern, s, zoomed);
        channel->on_shot(*pattern, s, interval_seconds, seed);
    }

    if (projectiles_weapon) {
        request.spread_degrees = request.alternate_projectile ? alt.spreadDegrees : 0.0;
    } else if (request.slug_first) {
        request.spread_degrees = std::max(alt.spreadDegrees + movement_spread, 0.0);
    } else {
        request.spread_degrees = std::max(request.pattern_error + movement_spread, 0.0);
    }

    // Computed after the recoil has been added, so the kick already counts for this shot.
    const Vec3 aim = view_forward(yaw, pitch);
    if (request.slug_first) {
        Pellet& slug = request.pellets[0];
        slug = {aim, 0, 0};
        // Pellet 0 strays from the aim by the movement spread alone, and the rest scatter around
        // it instead of the aim. Without spread nothing is drawn and the seed stays as it was.
        if (movement_spread > 0) {
            // r1 is drawn first but passed and stored second. Swapping the two draws would change
            // the directions for a given seed.
            const double r1 = mulberry32_next(seed);
            const double r2 = mulberry32_next(seed);
            slug = {cone_sample(aim, movement_spread, 0.5, r2, r1), r2, r1};
        }
        for (std::size_t i = 1; i < request.pellet_count; ++i) {
            Pellet& pellet = request.pellets[i];
            pellet = {slug.direction, 0, 0};
            if (request.spread_degrees > 0) {
                const double r1 = mulberry32_next(seed);
                const double r2 = mulberry32_next(seed);
                pellet = {cone_sample(slug.direction, request.spread_degrees, 0.5, r2, r1), r2, r1};
            }
        }
        return;
    }

    double power = at_state(pattern->errorPowers, s);
    // A single pellet gets no retries by default; the built-in and projectile cases below set
    // their own count and power.
    std::int32_t retries = request.pellet_count > 1 ? model.pelletErrorRetries : 0;
    if (built_in) {
        retries = 5;
        power = at_state(model.altPattern->errorPowers, s);
    } else if (projectiles_weapon) {
        retries = model.pelletErrorRetries;
        power = 0.5;
    }
    spread_pellets(request, aim, power, retries, seed);
}

}  // namespace qz::sim
