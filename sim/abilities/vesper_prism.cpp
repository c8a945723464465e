/*
 * Steps two ability kits, each driven by kills. step_vesper runs a siphon and a vanish that each
 * consume an orb left by a victim, while step_prism runs a focus window with a shield, during
 * which prism_on_kills places orbs of its own. The on_kills functions fill the orb lists and the
 * step functions drop what has expired. Vanish is handled before siphon, and its timers block the
 * siphon key and end a running siphon within the same tick. Prism orb placement takes its
 * randomness from the orb id and the tick alone, so equal inputs give equal positions.
 */
#include "sim/abilities/vesper_prism.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

namespace qz::sim {

namespace {

constexpr double kTickRate = 128.0;
constexpr double kSightMargin = 0.03;

constexpr int kSlotSiphon = 1;
// Vanish and focus both answer to key 2 in their own kits, hence the same slot number.
constexpr int kSlotVanish = 2;
constexpr int kSlotFocus = 2;

// Candidate offsets examined when placing a Prism orb; entries past this many
// are never looked at, so they are never computed either.
constexpr std::size_t kOrbCandidates = 64;

std::int64_t ticks(double seconds) { return ability_ticks(seconds); }

void emit(std::vector<AbilityEvent>& events, int kind, int slot, std::int32_t value,
          std::string_view name) {
    append_ability_event(events, kind, slot, value, name);
}

void remove_orbs_of(std::vector<EssenceOrb>& orbs, std::int32_t victim_id) {
    std::erase_if(orbs, [victim_id](const EssenceOrb& orb) { return orb.victim_id == victim_id; });
}

// Resets the stamps to what step_siphon reads as not running; siphon_target stays behind, unused
// until the next start overwrites it.
void end_siphon(AbilityState& state) {
    state.siphon_sight_lost = -1;
    state.siphon_end = 0;
    state.siphon_start = -1;
}

// Either heals for this tick, waits out a hidden orb, ends the siphon, or, when none is running,
// lets overheal decay once its hold time has passed.
void step_siphon(AbilityState& state, const VesperRules& rules, std::int64_t tick,
                 const Vec3& eye, const ProjectileBvh* world, AbilityStepResult& result) {
    const bool running = state.siphon_start >= 0 && state.siphon_end >= 1;
    const bool vanishing = tick < state.vanish_end;
    if (!running) {
        if (state.overheal > 0.0 && state.overheal_hold_end < tick) {
            result.health_add = result.health_add - rules.overhealDecayPerSecond / kTickRate;
        }
        return;
    }
    if (tick < state.siphon_end && !vanishing) {
        if (essence_orb_visible(eye, state.siphon_target, world)) {
            state.siphon_sight_lost = -1;
            // The heal is spread evenly: 50 over 2 seconds adds 50 / 2 / 128, about 0.195, each
            // tick.
            result.health_add = result.health_add + rules.siphonHeal / rules.siphonSeconds / kTickRate;
            result.health_cap = rules.overhealMax + 100.0;
            // Pushed forward on each healing tick, so the decay waits overhealSustainSeconds from
            // the last heal and not from the start.
            state.overheal_hold_end = tick + ticks(rules.overhealSustainSeconds);
            return;
        }
        // The heal pauses while the orb is hidden; only a long loss ends it.
        if (state.siphon_sight_lost < 0) state.siphon_sight_lost = tick;
        if (static_cast<double>(tick - state.siphon_sight_lost) / kTickRate >=
            rules.losGraceSeconds) {
            emit(result.events, 3, kSlotSiphon, state.siphon_charges, "lineOfSight");
            end_siphon(state);
        }
        return;
    }
    // Reached when the time is up or when a vanish has started.
    emit(result.events, 3, kSlotSiphon, state.siphon_charges, "siphon");
    end_siphon(state);
}

// Two while most of the vanish runs, then down to one along a Hermite ease.
double vanish_speed(const AbilityState& state, const VesperRules& rules, std::int64_t tick) {
    const double p = std::clamp(
        static_cast<double>(tick - state.vanish_start) / kTickRate / rules.vanishSeconds, 0.0, 1.0);
    if (p <= 0.6) return 2.0;
    // The ease covers the last 0.4 of the vanish, so its slopes are scaled by 0.4 to fit the
    // curve's own 0 to 1 range; p = 0.8 is its midpoint.
    return std::clamp(
        hermite_curve((p - 0.6) / 0.4, 2.0, 1.0, -0.12323897 * 0.4, -2.9888504 * 0.4), 1.0, 2.0);
}

std::uint32_t hash_mix(std::uint32_t s) { return (s ^ (s >> 13)) * 1274126177u; }

// Dividing by 2^32 keeps the result at 0 or above and below 1, since the largest 32-bit value is
// one less than the divisor.
double hash01(std::uint32_t s) {
    const std::uint32_t y = hash_mix(s);
    return static_cast<double>(y ^ (y >> 16)) / 4294967296.0;
}

// floor(x) as a 32-bit integer, saturating instead of overflowing: a zero or
// tiny angleInterval must not make the slot count undefined. NaN gives 0.
std::int32_t floor_to_int32(double x) {
    if (!(x == x)) return 0;
    const double f = std::floor(x);
    if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(f);
}

}  // namespace

bool essence_orb_visible(const Vec3& eye, const Vec3& point, const ProjectileBvh* world) {
    return world == nullptr || world->segment_clear(eye, point, kSightMargin);
}

// Returns a copy, so callers may erase the orb from the list and still use it. The distance tests
// come before the sight test, which spares the ray for orbs that could not win; of two visible
// orbs equally far away the later in the list is taken.
std::optional<EssenceOrb> nearest_essence_orb(std::span<const EssenceOrb> orbs, const Vec3& eye,
                                              const VesperRules& rules,
                                              const ProjectileBvh* world) {
    const double reach2 = rules.orbSearchMeters * rules.orbSearchMeters;
    std::optional<EssenceOrb> best;
    double best_d2 = 0.0;
    for (const EssenceOrb& orb : orbs) {
        const double dx = orb.x - eye.x;
        const double dy = orb.y - eye.y;
        const double dz = orb.z - eye.z;
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 > reach2 || (best && d2 > best_d2)) continue;
        if (!essence_orb_visible(eye, Vec3{orb.x, orb.y, orb.z}, world)) continue;
        best = orb;
        best_d2 = d2;
    }
    return best;
}

void step_vesper(AbilityState& state, const VesperRules& rules, std::int64_t tick,
                 const AbilityKeys& keys, const Vec3& eye, const ProjectileBvh* world,
                 AbilityStepResult& result) {
    std::erase_if(state.essence_orbs, [tick](const EssenceOrb& orb) { return orb.expiry <= tick; });

    // The equality makes the natural end fire once, and relies on this being called on each tick.
    // An early release sets vanish_end further down, after this test, so it does not report the
    // end a second time.
    if (state.vanish_start >= 0 && tick == state.vanish_end) {
        state.reequip_end = tick + ticks(rules.vanishRecoverySeconds);
        state.reequip_pending = true;
        emit(result.events, 3, kSlotVanish, 0, "vanish");
    }
    if (state.reequip_pending && tick >= state.vanish_end && tick >= state.reequip_end) {
        state.reequip_pending = false;
        emit(result.events, 3, kSlotVanish, 0, "reequip");
    }

    if (rules.vanish && keys.key2_pressed) {
        if (tick < state.vanish_end) {
            // A second press ends the vanish early, but before vanishReleaseAfterSeconds it is
            // ignored.
            if (static_cast<double>(tick - state.vanish_start) / kTickRate >=
                rules.vanishReleaseAfterSeconds) {
                // From here on tick < vanish_end is false, so the speed boost stops this tick and
                // only the recovery still blocks the weapon.
                state.vanish_end = tick;
                state.reequip_end = tick + ticks(rules.vanishRecoverySeconds);
                state.reequip_pending = true;
                emit(result.events, 3, kSlotVanish, 0, "release");
            }
        } else if (tick >= state.reequip_end) {
            const auto orb = nearest_essence_orb(state.essence_orbs, eye, rules, world);
            if (!orb) {
                emit(result.events, 1, kSlotVanish, 0, "noOrb");
            } else {
                remove_orbs_of(state.essence_orbs, orb->victim_id);
                state.vanish_start = tick;
                state.vanish_end = tick + ticks(rules.vanishSeconds);
                emit(result.events, 2, kSlotVanish, 0, "vanish");
            }
        }
    }

    // Refused during a vanish and its recovery, including a vanish begun just above. A press
    // during a running siphon spends another charge and orb and starts over on the new target.
    if (rules.siphon && keys.key1_pressed && tick >= state.vanish_end &&
        tick >= state.reequip_end && state.siphon_charges > 0) {
        const auto orb = nearest_essence_orb(state.essence_orbs, eye, rules, world);
        if (!orb) {
            emit(result.events, 1, kSlotSiphon, state.siphon_charges, "noOrb");
        } else {
            // The orb leaves the list now, so its position is kept for the sight test of the ticks
            // to come.
            state.siphon_target = Vec3{orb->x, orb->y, orb->z};
            remove_orbs_of(state.essence_orbs, orb->victim_id);
            state.siphon_charges -= 1;
            state.siphon_start = tick;
            state.siphon_end = tick + ticks(rules.siphonSeconds);
            state.siphon_sight_lost = -1;
            emit(result.events, 2, kSlotSiphon, state.siphon_charges, "siphon");
        }
    }

    // Runs after the keys, so a new siphon heals on the tick of its press and a new vanish ends
    // the old siphon at once.
    step_siphon(state, rules, tick, eye, world, result);

    if (tick < state.vanish_end) result.speed_scale = vanish_speed(state, rules, tick);
    result.weapon_blocked = tick < state.vanish_end || tick < state.reequip_end;
}

void vesper_on_kills(AbilityState& state, const VesperRules& rules, std::int64_t tick,
                     std::span<const KillVictim> victims) {
    for (const KillVictim& victim : victims) {
        // Removing first leaves a victim with one orb, at the newest place and with a fresh
        // expiry.
        remove_orbs_of(state.essence_orbs, victim.victim_id);
        state.essence_orbs.push_back(EssenceOrb{victim.victim_id, victim.x,
                                                victim.y + rules.orbHeightMeters, victim.z,
                                                tick + ticks(rules.orbSeconds)});
    }
}

void step_prism(PrismState& prism, const PrismRules& rules, std::int64_t tick,
                const AbilityKeys& keys, AbilityStepResult& result) {
    // The events need the ids, so they go out before the expired orbs are erased.
    for (const PrismOrb& orb : prism.orbs) {
        if (orb.expiry <= tick) emit(result.events, 3, kSlotFocus, orb.id, "prismOrbTimeout");
    }
    std::erase_if(prism.orbs, [tick](const PrismOrb& orb) { return orb.expiry <= tick; });

    // The shield ends with the focus, and its timeout is reported only if it is still up. This
    // comes before the key test, so a press on the very tick the focus ends can open the next one.
    if (tick == prism.focus_end) {
        emit(result.events, 3, kSlotFocus, 0, "prismFocusEnd");
        if (prism.shield) {
            prism.shield = false;
            emit(result.events, 3, kSlotFocus, 0, "prismShieldTimeout");
        }
    }
    if (keys.key2_pressed && tick >= prism.focus_end && tick >= prism.busy_until &&
        prism.charges > 0) {
        prism.charges -= 1;
        prism.busy_until = tick + ticks(rules.castSeconds);
        prism.focus_end = tick + ticks(rules.focusSeconds);
        prism.shield = true;
        emit(result.events, 2, kSlotFocus, prism.charges, "focus");
    }
    // Only the cast blocks the weapon; the rest of the focus leaves it usable.
    result.weapon_blocked = tick < prism.busy_until;
}

void prism_on_kills(PrismState& prism, const PrismRules& rules, std::int64_t tick,
                    std::int32_t kills, std::vector<AbilityEvent>& events,
                    std::span<const KillVictim> victims, const Vec3& eye,
                    const ProjectileBvh* world) {
    prism.kills += kills;
    // A recharge earned with full charges is lost; its kills are still spent.
    while (prism.kills >= rules.killsToRecharge) {
        prism.kills -= rules.killsToRecharge;
        if (prism.charges < rules.charges) {
            prism.charges += 1;
            emit(events, 6, kSlotFocus, prism.charges, "prismReady");
        }
    }
    // The recharge counts at all times, but orbs appear only for kills made before focus_end.
    if (tick < prism.focus_end) {
        for (const KillVictim& victim : victims) {
            const PrismOrb orb = place_prism_orb(prism, rules, tick, victim, eye, world);
            emit(events, 2, kSlotFocus, orb.id, "prismOrbSpawn");
        }
    }
}

// Picks a pseudo-random starting angle, fans out candidates from it over a half circle above the
// victim, and takes the first one the killer can see. If none qualifies the orb sits at the centre
// itself.
PrismOrb place_prism_orb(PrismState& prism, const PrismRules& rules, std::int64_t tick,
                         const KillVictim& victim, const Vec3& eye, const ProjectileBvh* world) {
    const std::int32_t id = prism.orb_counter + 1;
    prism.orb_counter = id;
    const Vec3 centre{victim.x, victim.y + rules.victimHeight, victim.z};

    // Unsigned arithmetic wraps, so large ids and ticks are fine here. The draws below shift h by
    // different constants to get separate numbers from the same seed.
    const std::uint32_t h = static_cast<std::uint32_t>(id) * 668265263u +
                            static_cast<std::uint32_t>(tick) * 374761393u;
    double offset = 0.0;
    // The offset is half of angleRange with centerProbability, and otherwise 0 or the full range
    // at even odds.
    if (rules.centerProbability >= hash01(h + 0x7FFFFFFFu)) {
        offset = rules.angleRange / 2.0;
    } else if (hash01(h - 2u) > 0.5) {
        offset = rules.angleRange;
    }
    // With angleRange 60 and angleInterval 10, n is 12 and k is 11, so slot runs from 1 to 11 and
    // base from 10 to 110 before the offset. Holding n in 64 bits keeps n - 1 from overflowing at
    // the saturated minimum.
    const std::int64_t n = floor_to_int32((180.0 - rules.angleRange) / rules.angleInterval);
    const std::int64_t k = std::max<std::int64_t>(1, n - 1);
    const auto pick = static_cast<std::int64_t>(
        std::floor(static_cast<double>(k) * hash01(h + 0x7FFFFFFDu)));
    const std::int64_t slot = std::min(pick, k - 1) + 1;
    const double base = static_cast<double>(slot) * rules.angleInterval + offset;
    // The spacing of the fan in whole degrees, at least 1: a range of 60 with 4 extra angles gives
    // 15.
    const double step = std::max(
        1.0, std::floor(rules.angleRange / static_cast<double>(std::max(1, rules.extraAngles))));

    // Candidates lie on a half circle standing across the killer's line of
    // sight to the victim, from one side over the top to the other.
    double sx = victim.x - eye.x;
    double sz = victim.z - eye.z;
    const double across = std::sqrt(sx * sx + sz * sz);
    // Seen from straight above or below, the victim has no horizontal direction, so +z stands in
    // for it.
    if (across > 1e-6) {
        sx /= across;
        sz /= across;
    } else {
        sx = 0.0;
        sz = 1.0;
    }

    std::array<Vec3, kOrbCandidates> candidates;
    std::size_t count = 0;
    for (std::int32_t i = 0; i <= rules.extraAngles && count < kOrbCandidates; ++i) {
        // Angles wrap within the half circle, and phi 0 is straight up: 185 wraps to 5 and gives
        // -85 degrees, close to one side.
        const double phi = (std::fmod(static_cast<double>(i) * step + base, 180.0) - 90.0) *
                           std::numbers::pi / 180.0;
        const Vec3 dir{-sz * std::sin(phi), std::cos(phi), sx * std::sin(phi)};
        double reach = rules.orbMaxMeters;
        if (world != nullptr) {
            if (const auto hit = world->closest_hit(centre, dir, rules.orbMaxMeters)) {
                reach = hit->distance;
            }
        }
        // Stopping orbSize short of the wall leaves room for the orb; directions with less than
        // orbMinMeters left are dropped.
        reach = reach - rules.orbSize;
        if (reach >= rules.orbMinMeters) candidates[count++] = dir * reach;
    }

    Vec3 position = centre;
    // count can grow while this loop runs, because blocked candidates are queued again at the end.
    // It still terminates: the array holds at most kOrbCandidates entries.
    for (std::size_t i = 0; i < count; ++i) {
        const Vec3 o = candidates[i];
        const Vec3 point = centre + o;
        if (world == nullptr || world->segment_clear(eye, point, kSightMargin)) {
            position = point;
            break;
        }
        // Blocked from the killer's eye: try the same direction a little
        // closer in, after the others.
        const double len = length(o);
        const double shorter = len - rules.orbSize;
        // With orbSize 0.25 and orbMinMeters 1, a blocked candidate at 1.6 is tried again at 1.35
        // and 1.1, then given up because 0.85 is too close.
        if (shorter >= rules.orbMinMeters && count < kOrbCandidates) {
            candidates[count++] = o * shorter / len;
        }
    }

    const PrismOrb orb{id, position.x, position.y, position.z, tick + ticks(rules.orbSeconds)};
    prism.orbs.push_back(orb);
    return orb;
}

}  // namespace qz::sim
