// The duel room's shots and damage: one weapon update per seat and tick,
// shot tracing against the target's posed hit shapes and the map, shot
// events and queued hits, and their resolution through armor to health,
// with kills, statistics and the round's end.

#include <algorithm>
#include <cmath>

#include "net/duel/duel_room.h"
#include "net/duel/room_values.h"
#include "sim/movement/player_step.h"
#include "sim/rig/pose_request.h"

namespace qz::net {

namespace {

constexpr std::uint32_t kButtonAlternate = 1U << 5;
constexpr std::uint32_t kButtonReloadBit = 1U << 3;
// Tick counts rest on the 128 ticks per second that apply_shot divides by, so 384 ticks are 3
// seconds, and 0.078125 armor per tick comes to 10 per second.
constexpr std::uint64_t kArmorRegenDelayTicks = 384;
constexpr double kArmorRegenPerTick = 0.078125;
constexpr std::uint64_t kPracticeRespawnTicks = 256;
constexpr double kFarPelletMeters = 10.0;
constexpr double kCounterStrafeSpeed = 0.5;
constexpr double kCounterStrafeInput = 0.1;
// Compared with the input projected on the direction of travel. The input is not normalized, so
// half deflection straight against the motion gives -0.5 and passes, while a fifth gives -0.2 and
// does not.
constexpr double kCounterStrafeDot = -0.25;

ShotEvent shot_head(std::uint32_t shot_id, std::size_t seat, std::uint8_t slot, const EventVec3& origin,
                    const EventVec3& direction) {
    ShotEvent event;
    event.shot_id = shot_id;
    event.shooter_seat = static_cast<std::uint8_t>(seat);
    event.weapon_slot = slot;
    event.origin = origin;
    event.direction = direction;
    return event;
}

// A tick difference as the i32 a reaction time is.
std::int32_t reaction_ticks(std::uint64_t from, std::uint64_t to) {
    // The subtraction is unsigned, so a start later than the end yields 0 instead of wrapping to a
    // huge count.
    const std::uint64_t d = to >= from ? to - from : 0;
    return d > 2'147'483'647ULL ? 2'147'483'647 : static_cast<std::int32_t>(d);
}

}  // namespace

// Runs the seat's weapon update for this tick, from apply_shot with a click or from
// resolve_seat_hits without one; shot_taken_ keeps the two from both running. It edits a copy of
// the input frame, so inputs_ stays as received.
sim::FireResult DuelRoom::fire_weapon(std::size_t seat, bool click) {
    InputFrame frame = inputs_[seat].frame;
    if (!click) {
        frame.shot_count = 0;
        frame.input.buttons &= ~kButtonAlternate;
    } else if (!is_firing(seat)) {
        // When a zoomed burst or a due swing is already under way, the frame's own shot count
        // stands, so the click is not turned into a new pull.
        frame.shot_count = 1;  // one trigger pull
    }
    // The seed depends on the tick alone, through the same id that the shot events carry, so both
    // seats firing in one tick share it.
    const std::uint32_t seed = sim::spread_seed(room::shot_id_of(now_));
    const bool ability_weapon = inventory_saved_[seat];
    if (ability_weapon) frame.input.buttons &= ~kButtonReloadBit;
    const bool blocked = state_.phase == DuelPhase::Freeze || weapon_blocked_[seat] != 0;
    const sim::MovementState& movement = states_[seat].movement;
    // Interpolating the state with itself gives the eye of the current movement, with no blend
    // between ticks.
    const sim::Vec3 eye = sim::interpolate_player_state(movement_rules_, movement, movement, 1.0).eye;

    WeaponInventory& inventory = inventories_[seat];
    // Kept from before the update so that a reload starting now can be told from one already
    // running. An end tick going from 0 to 500 at tick 300 sends the cue; on later ticks 500
    // equals 500 and nothing is sent.
    const std::int64_t reload_before = inventory.state.reload_end_tick;
    sim::FireResult result = inventory.fire(frame, movement, eye, seed, blocked);

    // The inventory counts the ammo while an ability weapon is held, so the count is copied back
    // to the ability that owns the weapon, or the two would drift apart.
    if (ability_weapon) {
        const sim::AbilityRules& rules = rules_->abilities;
        sim::AbilityState& ability = abilities_[seat];
        const std::string_view held = weapon_in_hand(seat);
        const std::int32_t ammo = inventory.state.ammo;
        if (held == rules.gale.shardstormWeapon) {
            ability.shardstorm_knives = ammo;
        } else if (held == rules.baron.sharpshotWeapon) {
            ability.sharpshot_rounds = ammo;
        } else if (held == rules.baron.finaleWeapon) {
            ability.finale_rounds = ammo;
        }
    }
    const std::int64_t reload_end = inventory.state.reload_end_tick;
    if (reload_end > inventory.state.tick && reload_end != reload_before) push_cue(seat, 2);
    return result;
}

// Tells whether the weapon is already committed to a shot: a burst with rounds left while zoomed,
// or a swing due by the next weapon tick. With the weapon at tick 100, a swing resolving at 101
// counts and one at 102 does not.
bool DuelRoom::is_firing(std::size_t seat) {
    if (seat > 1 || states_[seat].player_id == 0) return false;
    if (state_.phase != DuelPhase::Fight && !alive_after_kill(seat)) return false;
    const sim::WeaponState& weapon = inventories_[seat].state;
    return (weapon.zoom_level > 0 && weapon.burst_remaining > 0) ||
           (weapon.swing_pending && weapon.swing_resolve_tick <= weapon.tick + 1);
}

// Traces with an empty target list and queues no hits, so the shot shows up as events but cannot
// change health once the round is decided.
void DuelRoom::trace_after_kill(std::size_t seat, const sim::FireResult& fired) {
    const sim::WeaponDefinition& held = *inventories_[seat].in_hand();
    const auto traces = tracer_.trace(map_.map->projectile_bvh, rules_->weapons, held, fired.request, {});
    const auto slot = static_cast<std::uint8_t>(inventories_[seat].current_slot + 1);
    for (const sim::ShotResult& trace : traces) {
        ShotEvent event = shot_head(room::shot_id_of(now_), seat, slot, room::event_point(trace.origin),
                                    room::event_point(trace.direction));
        if (trace.has_primary) {
            event.impact_point = room::event_point(trace.primary.point);
            event.has_impact = true;
        }
        push_event(event);
    }
}

// Fires one shot for the shooter and traces it against the other seat. Hits are only queued here;
// health and armor change later in resolve_hits, so both seats' shots of a tick are weighed
// together. Returns true when damage was queued, measured before armor.
bool DuelRoom::apply_shot(const SeatInput& shooter, std::uint16_t /*shot_code*/, const HitboxFrame& pose) {
    // An id that is not seat 0's is taken as seat 1 for now; the check against states_[s] below
    // turns away strangers.
    const std::size_t s = shooter.player_id != states_[0].player_id ? 1 : 0;
    if (state_.phase != DuelPhase::Fight && !alive_after_kill(s)) return false;
    if (shooter.player_id == 0 || shooter.player_id != states_[s].player_id || shot_taken_[s] != 0 ||
        !(health_[s] > 0)) {
        return false;
    }
    // Set before firing and kept even if the weapon does not fire, because resolve_seat_hits would
    // otherwise run a second weapon update this tick.
    shot_taken_[s] = 1;  // one shot per seat and tick

    const sim::FireResult fired = fire_weapon(s, true);
    if (!fired.fired) return false;
    if (after_kill_phase()) {
        // The round is decided: the survivor's shots hit only the world.
        trace_after_kill(s, fired);
        return false;
    }

    const bool first_shot = !shot_stats_[s].fired;
    if (first_shot) {
        ShotStats& stats = shot_stats_[s];
        stats.fired = true;
        const sim::MovementState& movement = states_[s].movement;
        const sim::Vec3& v = velocity_before_move_[s];
        const double speed = std::hypot(v.x, v.z);
        const double mx = inputs_[s].frame.input.move_x / 127.0;
        const double my = inputs_[s].frame.input.move_y / 127.0;
        const double c = std::cos(movement.yaw);
        const double sn = std::sin(movement.yaw);
        // Turns the stick input into world axes by yaw and projects the velocity on it. At yaw 0,
        // input (-1, 0) points to +z; with a velocity of -4 along z the result is -4 / 4 = -1, a
        // counter-strafe. The speed test comes first and so also guards the division.
        stats.counterStrafe = movement.on_ground != 0 && speed >= kCounterStrafeSpeed &&
                              std::hypot(mx, my) >= kCounterStrafeInput &&
                              ((-sn * my - mx * c) * v.z + (my * c - mx * sn) * v.x) / speed < kCounterStrafeDot;
        if (first_sight_tick_[s]) reaction_[s] = reaction_ticks(*first_sight_tick_[s], now_);
    }

    const std::size_t t = 1 - s;
    // A knife swing lands now: it is judged against the current frame.
    const bool melee = fired.request.melee_kind != 0;
    const PlayerHitboxes half = melee ? capture_hitboxes(states_).seats[t] : pose.seats[t];
    std::array<sim::ShotTarget, 1> target{};
    std::span<const sim::ShotTarget> targets;
    // The frame counts only if it belongs to the player now in that seat and that player is still
    // alive. Otherwise targets stays empty and the shot is still traced against the map.
    if (half.valid != 0 && half.player_id == states_[t].player_id && health_[t] > 0) {
        sim::PoseInput input;
        input.position = half.movement.position;
        input.velocity = half.movement.velocity;
        input.yaw = half.movement.yaw;
        input.crouch = half.movement.crouch;
        input.on_ground = half.movement.on_ground != 0;
        // The pose time follows the current tick even when position and yaw come from the passed
        // frame.
        input.time = static_cast<double>(now_) / 128.0;
        const sim::PoseRequest request = sim::make_pose_request(input);
        const sim::WeaponState& aim = inventories_[t].state;
        pose_settings_.weapon = weapon_in_hand(t);
        // Weapon and zoom come from the target's present state, not from the frame. pose_settings_
        // outlives the call, so the zoom must be reset or an earlier aimed pose would carry over.
        if (aim.zoom_level > 0 || aim.zoom_transition > 0.5) {
            pose_settings_.zoom = "ads";
        } else {
            pose_settings_.zoom.reset();
        }
        target[0].id = 1;
        target[0].shapes = rules_->drills.pose_for_shot(pose_settings_, request, pose_storage_);
        target[0].pass_through = true;
        target[0].position = half.movement.position;
        target[0].yaw = half.movement.yaw;
        target[0].yaw_known = true;
        targets = target;
    }

    const sim::WeaponDefinition& held = *inventories_[s].in_hand();
    const auto traces = tracer_.trace(map_.map->projectile_bvh, rules_->weapons, held, fired.request, targets);
    const std::uint32_t shot_id = room::shot_id_of(now_);
    const auto slot = static_cast<std::uint8_t>(inventories_[s].current_slot + 1);
    double total = 0.0;
    // Queues a player hit for the target seat and adds its raw damage to total. The kind later
    // selects the slow in start_tag_slow: a multiplier below 1 gives 2, even for a far pellet; a
    // full-strength pellet of a multi-trace shot at 15 m gives 1, and at 8 m it gives 0.
    auto queue_hit = [&](const sim::ShotHit& hit, const sim::ShotResult& trace) {
        if (!hit.is_player || !hit.has_zone || !(hit.damage > 0)) return;
        std::uint8_t kind = 0;
        if (hit.multiplier < 1) {
            kind = 2;
        } else if (traces.size() > 1 && hit.distance > kFarPelletMeters) {
            kind = 1;
        }
        queued_hits_[t].push_back(QueuedHit{shot_id, hit.zone, hit.damage, room::event_point(hit.point),
                                            room::event_point(trace.origin), kind});
        total += hit.damage;
    };

    for (const sim::ShotResult& trace : traces) {
        ShotEvent event =
            shot_head(shot_id, s, slot, room::event_point(trace.origin), room::event_point(trace.direction));
        if (trace.has_primary) {
            event.impact_point = room::event_point(trace.primary.point);
            event.has_impact = true;
        }
        std::size_t used = 0;
        if (!trace.crossings.empty()) {
            const sim::SurfaceCrossing& first = trace.crossings.front();
            // The first crossing is folded into the main event when nothing solid was hit or when
            // it lies no farther than a world impact; the small tolerance lets two computations of
            // the same surface point agree. If the primary hit is a player, the main event keeps
            // that point and the crossings all go out as follow-ups.
            const bool world_primary = trace.has_primary && !trace.primary.is_player &&
                                       sim::length(first.point - trace.origin) <= trace.primary.distance + 1e-6;
            if (!trace.has_primary || world_primary) {
                event.impact_point = room::event_point(first.point);
                event.normal = room::event_point(first.normal);
                event.surface_class = first.surface_class;
                event.has_impact = true;
                // Skips the folded crossing in the loop below, so it is not sent twice.
                used = 1;
            }
        }
        push_event(event);
        for (std::size_t i = used; i < trace.crossings.size(); ++i) {
            const sim::SurfaceCrossing& crossing = trace.crossings[i];
            ShotEvent follow = shot_head(shot_id, s, slot, event.origin, event.direction);
            follow.impact_point = room::event_point(crossing.point);
            follow.normal = room::event_point(crossing.normal);
            follow.surface_class = crossing.surface_class;
            follow.has_impact = true;
            follow.follow_up = true;
            push_event(follow);
        }
        if (trace.has_primary) queue_hit(trace.primary, trace);
        for (const sim::ShotHit& further : trace.further_hits) queue_hit(further, trace);
    }
    if (first_shot) shot_stats_[s].hit = total > 0;
    return total > 0;
}

// Advances the weapon if no click did, then regenerates armor, then takes the queued hits in
// order. Outside the fight phase it stops before the hits.
void DuelRoom::resolve_seat_hits(std::size_t v, bool fight, std::array<bool, 2>& headshot) {
    if (shot_taken_[v] == 0) fire_weapon(v, false);  // cadence, recovery and reload go on

    // A last damage tick of 0 means not yet hurt. Damage at tick 1000 lets regeneration start at
    // tick 1384.
    if (armor_regen_pool_[v] > 0 && last_damage_tick_[v] != 0 && last_damage_tick_[v] + kArmorRegenDelayTicks <= now_) {
        // The gain is limited by the room left, the rate and the pool that pays for it: capacity
        // 50 with armor 49.95 gains 0.05. The outer max keeps armor above its capacity from being
        // drained.
        const double g = std::max(0.0, std::min({armor_capacity_[v] - armor_[v], kArmorRegenPerTick,
                                                 armor_regen_pool_[v]}));
        armor_[v] += g;
        armor_regen_pool_[v] -= g;
    }
    if (!fight) return;

    sim::AbilityState& ability = abilities_[v];
    PlayerState& victim = states_[v];
    const std::size_t attacker = 1 - v;
    for (const QueuedHit& hit : queued_hits_[v]) {
        if (ability.vanish_active(static_cast<std::int64_t>(now_))) continue;
        // A blast with a negative or undefined strength heals no one.
        const double damage = hit.damage > 0 ? hit.damage : 0.0;
        // Only a hit with real damage uses up the shield. It sends no damage event, and the next
        // hit in the same queue goes through.
        if (ability.active && ability.prism.shield && damage > 0) {
            ability.prism.shield = false;  // the shield takes the whole hit
            continue;
        }
        const double h = health_[v];
        // Armor takes its share up to what is left, and health the rest. With 100 health, 25 armor
        // and a ratio of 0.5, a hit of 60 takes 25 armor and 35 health. After health reaches 0,
        // further hits take nothing, so overkill never enters the damage statistics.
        const double a = h > 0 ? std::min(damage * armor_ratio_[v], armor_[v]) : 0.0;
        const double loss = std::min(damage - a, h);
        set_health(v, h - loss);
        armor_[v] -= a;
        const double total = loss + a;
        damage_dealt_[attacker] += total;
        if (total > 0) {
            last_damage_tick_[v] = now_;
            if (health_[v] > 0) sim::start_tag_slow(victim.movement, hit.kind);
            if (hit.zone >= 0 && hit.zone < 3) {
                std::uint16_t& zone_hits = shot_stats_[attacker].zoneHits[static_cast<std::size_t>(hit.zone)];
                if (zone_hits < 65535) ++zone_hits;
            }
        }
        // True only for the hit that takes the last health, since later ones in the queue have no
        // loss; they cannot overwrite the kill details.
        if (loss > 0 && health_[v] <= 0) {
            headshot[v] = hit.zone == 0;
            state_.kill_zone[v] = static_cast<std::uint8_t>(std::clamp(hit.zone, 0, 255));
            // Records the hit's full damage, not the health it took, limited to one byte.
            state_.kill_damage[v] = static_cast<std::uint8_t>(std::clamp(room::saturating_round_i32(damage), 0, 255));
            const sim::Vec3& p = victim.movement.position;
            const double a0 = std::atan2(hit.origin.x - p.x, hit.origin.z - p.z) - (victim.movement.yaw + room::kPi);
            // Sine and cosine bring the angle into -pi to pi, so 3/2 pi becomes -1/2 pi. Half a
            // turn then maps to 127, which fits the signed byte.
            const double b = std::atan2(std::sin(a0), std::cos(a0));
            state_.kill_bearing[v] =
                static_cast<std::int8_t>(std::clamp(room::saturating_round_i32(b * 127.0 / room::kPi), -127, 127));
        }
        push_event(DamageEvent{hit.shot_id, static_cast<std::uint8_t>(attacker), static_cast<std::uint8_t>(v),
                               static_cast<std::uint8_t>(std::clamp(hit.zone, 0, 255)), wire_hundredths(total),
                               wire_hundredths(a), hit.point, hit.origin});
    }
}

// Settles both seats before announcing any kill, so two players can kill each other in the same
// tick. Weapon updates and armor regeneration also run in the freeze and after-kill phases, but
// damage and kills need the fight phase.
void DuelRoom::resolve_hits() {
    const DuelPhase phase = state_.phase;
    if (phase != DuelPhase::Freeze && phase != DuelPhase::Fight && !after_kill_phase()) return;
    const bool fight = phase == DuelPhase::Fight;

    std::array<bool, 2> died{};
    std::array<bool, 2> killed{};
    std::array<bool, 2> headshot{};
    for (std::size_t v = 0; v < 2; ++v) {
        if (states_[v].player_id == 0 || !(health_[v] > 0)) continue;
        resolve_seat_hits(v, fight, headshot);
        if (!fight) continue;
        died[v] = health_[v] <= 0;
        // A kill volume kills without a hit. died stays false then, which later leaves out the
        // headshot, the weapon and the ability reward.
        killed[v] = died[v] || states_[v].movement.in_kill_volume != 0;
        if (killed[v]) set_health(v, 0);
    }
    if (!fight) return;

    for (std::size_t v = 0; v < 2; ++v) {
        if (!killed[v]) continue;
        if (practice_) respawn_tick_[v] = now_ + kPracticeRespawnTicks;
        const std::size_t k = 1 - v;
        // Without an opponent there is nobody to credit, so no kill event is sent; the practice
        // respawn is already set.
        if (states_[k].player_id == 0) continue;
        if (abilities_[k].active && died[v]) {
            const sim::MovementState& killer = states_[k].movement;
            const sim::Vec3& p = states_[v].movement.position;
            const sim::KillVictim victim{static_cast<std::int32_t>(v + 1), p.x, p.y, p.z};
            const sim::Vec3 eye = sim::interpolate_player_state(movement_rules_, killer, killer, 1.0).eye;
            // dropped_events_ is scratch space: the kill is reported to the ability for its effect
            // on state, and the events it produces are discarded.
            dropped_events_.clear();
            abilities_[k].on_kills(rules_->abilities, static_cast<std::int64_t>(now_), 1, dropped_events_,
                                   std::span<const sim::KillVictim>(&victim, 1), eye, &map_.map->projectile_bvh);
            dropped_events_.clear();
        }
        KillEvent kill;
        kill.killer_seat = static_cast<std::uint8_t>(k);
        kill.victim_seat = static_cast<std::uint8_t>(v);
        // Read after both seats are settled, so in a mutual kill the killer's health is sent as 0.
        kill.health = wire_hundredths(health_[k]);
        kill.armor = wire_hundredths(armor_[k]);
        kill.headshot = died[v] && headshot[v];
        if (died[v]) {
            kill.weapon_id = weapon_in_hand(k);
            kill.profile_string = profiles_[k].strings[static_cast<std::size_t>(inventories_[k].current_slot)];
        }
        push_event(kill);
    }
    if (practice_) return;
    // The winner is given as seat plus one, with 0 for nobody: seat 0 killed alone passes 2. This
    // comes after the kill events so that they precede the round's end.
    if (killed[0] && killed[1]) {
        end_round(0, DuelEndReason::Elimination);
    } else if (killed[0] || killed[1]) {
        end_round(killed[0] ? 2 : 1, DuelEndReason::Elimination);
    }
}

}  // namespace qz::net
