// The duel room's per-seat work within a tick: weapon slots and ability
// weapons, the movement step with and without abilities, first sight, cues,
// and the seat views: agents, ability views, hit-box frames, snapshots and
// the tick's event bodies.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "net/duel/duel_movement.h"
#include "net/duel/duel_room.h"
#include "net/duel/line_of_sight.h"
#include "net/duel/room_values.h"
#include "sim/abilities/ability_step.h"
#include "sim/abilities/ability_view.h"
#include "sim/abilities/nimbus.h"
#include "sim/movement/player_step.h"

namespace qz::net {

namespace {

constexpr std::uint32_t kButtonSlotShift = 6;  // bits 6 and 7: 1 to 3 select slot 0 to 2
constexpr std::uint32_t kGlideBit = 0x40;      // ability bit 6: button bit 22, glide held
constexpr std::uint32_t kNimbusBit = 0x01;     // ability bit 0: button bit 16

// One step takes 37.12 ticks of 1/128 s, so the first cue of a run comes on its 38th counted tick.
constexpr double kFootstepSeconds = 0.29;
constexpr double kTickSeconds = 0.0078125;

// The room's view cone for first sight.
constexpr SightCone kSightCone{90.0, 0.8988445647770796};

// Buttons 0x80 give 2, which means slot 1; 0 means that no slot key is held.
std::uint32_t slot_keys(std::uint32_t buttons) { return (buttons >> kButtonSlotShift) & 3U; }

}  // namespace

// A Result phase reached in another way, such as by running out of time, does not count, so no
// seat goes on moving in it.
bool DuelRoom::after_kill_phase() const {
    return state_.phase == DuelPhase::Death ||
           (state_.phase == DuelPhase::Result && state_.last_result.reason == DuelEndReason::Elimination);
}

bool DuelRoom::alive_after_kill(std::size_t seat) const { return after_kill_phase() && health_[seat] > 0; }

std::string_view DuelRoom::weapon_in_hand(std::size_t seat) const {
    const sim::WeaponDefinition* held = inventories_[seat].in_hand();
    return held != nullptr ? std::string_view(held->id) : std::string_view();
}

// While in_action_ is set the event joins action_events_, otherwise events_. A body that
// event_to_wire refuses is dropped without notice to the caller.
void DuelRoom::push_event(const GameEventBody& body) {
    // A body the receiver would refuse would hold back every later event of
    // the room in the snapshot encoder, so it never joins the list.
    WireEvent probe{};
    if (!event_to_wire(body, probe)) return;
    (in_action_ ? action_events_ : events_).push_back(body);
}

void DuelRoom::push_cue(std::size_t seat, std::uint8_t kind) {
    push_event(CueEvent{static_cast<std::uint8_t>(seat), kind, room::event_point(states_[seat].movement.position)});
}

// Keeps vesper's overheal in step with health: with full health 100, a value of 130 stores 30 and
// a value of 80 stores 0. Writing health_ directly would leave the old overheal behind.
void DuelRoom::set_health(std::size_t seat, double health) {
    health_[seat] = health;
    sim::AbilityState& ability = abilities_[seat];
    if (ability.agent == sim::Agent::vesper) ability.overheal = std::max(0.0, health - rules_->player_health);
}

// Steps both seats for one tick. Weapon handling comes before movement because move_seat takes its
// speed from the weapon in hand. In a phase after a kill only the seat with health left is
// handled.
void DuelRoom::duel_seats() {
    const DuelPhase phase = state_.phase;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const bool after_kill = alive_after_kill(seat);
        if (phase == DuelPhase::Freeze || phase == DuelPhase::Fight || after_kill) weapon_handling(seat);
        if (phase == DuelPhase::Freeze) {
            // Players may only look around until the fight starts.
            const sim::PlayerInput& input = inputs_[seat].frame.input;
            sim::MovementState& movement = states_[seat].movement;
            movement.yaw = input.yaw * room::kAngleUnit;
            // Pitch is held between straight down and straight up; yaw is taken as sent.
            movement.pitch = std::clamp(input.pitch * room::kAngleUnit, -room::kPi / 2, room::kPi / 2);
        } else if (phase == DuelPhase::Fight || after_kill) {
            // Saved here because move_seat overwrites the velocity.
            velocity_before_move_[seat] = states_[seat].movement.velocity;
            move_seat(seat);
        }
    }
    // Both seats have moved, so each sight test sees this tick's positions.
    if (state_.phase == DuelPhase::Fight) first_sight();
}

// Collects the spheres that block sight this tick, first the scene's smokes and then the nimbus
// smokes of active gale agents, and tests both seats against that one list. The list is a member
// that is cleared and refilled on each call.
void DuelRoom::first_sight() {
    sight_smokes_.clear();
    append_active_smokes(smokes_, rules_->smokes, now_, sight_smokes_);
    const sim::NimbusRules& nimbus = rules_->abilities.gale.nimbus;
    for (const sim::AbilityState& ability : abilities_) {
        if (ability.agent != sim::Agent::gale || !ability.active) continue;
        for (const sim::NimbusSmoke& smoke : ability.nimbus.smokes) {
            // A negative start marks an entry without a formation tick, so it has no age to work
            // out.
            if (smoke.start < 0) continue;
            const std::int64_t age = static_cast<std::int64_t>(now_) - smoke.start;
            // With a start of 1000 and a life of 500 ticks, a smoke blocks sight on ticks 1000 to
            // 1499. One that forms later does not block yet, although fill_view already shows it.
            if (age < 0 || age >= nimbus.lifeTicks) continue;
            sight_smokes_.push_back(SmokeSphere{{smoke.x, smoke.y, smoke.z}, sim::nimbus_scale(nimbus, age) * nimbus.radius});
        }
    }
    const sim::ProjectileBvh* solids = &map_.map->projectile_bvh;
    for (std::size_t i = 0; i < 2; ++i) {
        // Once recorded, the tick is kept and the seat's sight test is skipped from then on.
        if (first_sight_tick_[i]) continue;
        if (can_see(solids, movement_rules_, states_[i].movement, states_[1 - i].movement, kSightCone, sight_smokes_,
                    sight_memos_[i])) {
            first_sight_tick_[i] = now_;
        }
    }
}

// Runs the respawning practice mode for one tick. An empty seat is blanked, a dead player waits
// for respawn_tick_, and a new player or one whose wait is over is set up afresh. A seat set up
// here is also handled and moved in the same tick.
void DuelRoom::practice_seats() {
    for (std::size_t seat = 0; seat < 2; ++seat) {
        const SeatInput& input = inputs_[seat];
        PlayerState& state = states_[seat];
        if (input.player_id == 0) {
            state = PlayerState{};
            footstep_time_[seat] = 0;
            continue;
        }
        const bool dead = health_[seat] <= 0;
        // The wait binds only the player who died: someone new taking over the seat has another id
        // and spawns at once.
        if (state.player_id == input.player_id && dead && now_ < respawn_tick_[seat]) continue;
        if (state.player_id != input.player_id || dead) {
            state = PlayerState{};
            // Set again after the reset, since a blank id would make the next tick take the player
            // for a newcomer and respawn them.
            state.player_id = input.player_id;
            state.movement = map_.map->spawns[seat];
            inventories_[seat].equip(loadout_);
            // Health must be positive again by the end of this block, or the seat would still
            // count as dead on the next tick.
            set_health(seat, rules_->player_health);
            apply_armor(seat, loadout_);
            damage_dealt_[seat] = 0;
            footstep_time_[seat] = 0;
            push_cue(seat, 3);
        }
        weapon_handling(seat);
        move_seat(seat);
    }
}

// Handles slot choice and zoom. The order matters: an ability weapon is put away first, so that
// the slot key acts on the player's own weapons, and zoom is updated last, for the weapon then in
// hand.
void DuelRoom::weapon_handling(std::size_t seat) {
    const std::uint32_t buttons = inputs_[seat].frame.input.buttons;
    WeaponInventory& inventory = inventories_[seat];
    // An ability weapon goes away on any slot key or when its last round is spent.
    if (inventory_saved_[seat] && (slot_keys(buttons) != 0 || inventory.state.ammo < 1)) {
        restore_inventory(seat);
    }
    // Keys 1 to 3 become slots 0 to 2 and no key becomes -1. The cue is sent only when select_slot
    // reports true.
    if (inventory.select_slot(static_cast<std::int32_t>(slot_keys(buttons)) - 1)) push_cue(seat, 3);
    inventory.update_zoom(buttons);
}

// Copies the whole inventory back, so the player's own weapons return with the ammunition they had
// when the ability weapon came out. Both flags are cleared because either kind may have been out.
void DuelRoom::restore_inventory(std::size_t seat) {
    inventories_[seat] = saved_inventories_[seat];
    inventory_saved_[seat] = false;
    abilities_[seat].shardstorm_out = false;
    abilities_[seat].baron_weapon_out = false;
}

// Brings out the ability weapon that the ability step asked for, or puts it away when it is
// already in hand. Request 1 is shardstorm, 2 sharpshot and 3 finale; any other value, 0 included,
// does nothing.
void DuelRoom::take_ability_weapon(std::size_t seat, std::uint8_t request) {
    const sim::AbilityRules& rules = rules_->abilities;
    sim::AbilityState& ability = abilities_[seat];
    const std::string* id = nullptr;
    bool enabled = false;
    std::int32_t remaining = 0;
    switch (request) {
        case 1:
            id = &rules.gale.shardstormWeapon;
            enabled = rules.gale.shardstorm;
            remaining = ability.shardstorm_knives;
            break;
        case 2:
            id = &rules.baron.sharpshotWeapon;
            enabled = rules.baron.sharpshot;
            remaining = ability.sharpshot_rounds;
            break;
        case 3:
            id = &rules.baron.finaleWeapon;
            enabled = rules.baron.finale;
            remaining = ability.finale_rounds;
            break;
        default:
            return;
    }
    if (!enabled) return;
    bool& saved = inventory_saved_[seat];
    if (saved && weapon_in_hand(seat) == *id) {
        restore_inventory(seat);  // the same key puts it away
        return;
    }
    // Tested after the put-away branch, so a weapon with nothing remaining can still be put away.
    if (remaining <= 0) return;
    // Going straight from one ability weapon to another must not save again: the copy would then
    // hold the first ability weapon, and the player's own weapons would be lost.
    if (!saved) {
        saved_inventories_[seat] = inventories_[seat];
        saved = true;
    }
    WeaponInventory& inventory = inventories_[seat];
    inventory.equip(*id);
    // The ability's own count replaces whatever ammunition equip set, so taking the weapon out
    // again does not refill it.
    inventory.state.ammo = remaining;
    // The weapon rules bound the seconds; the clamp keeps the tick count
    // defined whatever a hand-built table holds.
    const double ready = std::ceil(inventory.in_hand()->equipReadySeconds * 128.0 - 1e-9);
    // An equip time of 0.75 s gives 96 ticks and 1.1 s gives 141. The 1e-9 taken off before
    // rounding up keeps floating-point noise just above a whole number from adding a tick.
    inventory.state.ready_tick = static_cast<std::int64_t>(std::clamp(ready, 0.0, 1e12));
    if (request == 1) {
        ability.shardstorm_out = true;
    } else {
        ability.baron_weapon_out = true;
    }
    push_cue(seat, 3);
}

// Moves one seat, through step_seat when its abilities apply and through step_duel_movement
// otherwise, then compares the ground contact before and after to raise landing, jump and footstep
// cues.
void DuelRoom::move_seat(std::size_t seat) {
    const sim::WeaponDefinition* held = inventories_[seat].in_hand();
    if (held == nullptr) return;  // nothing equipped yet: the seat has not spawned
    const std::uint32_t buttons = inputs_[seat].frame.input.buttons;
    const bool walk = (buttons & sim::kButtonWalk) != 0;
    const bool crouch = (buttons & sim::kButtonCrouch) != 0;
    // Read now because the step overwrites it; the cues below need both values.
    const bool was_on_ground = states_[seat].movement.on_ground != 0;

    const std::size_t other = 1 - seat;
    std::array<sim::ObstacleCylinder, 1> obstacle{};
    std::span<const sim::ObstacleCylinder> obstacles;
    // The opponent's body comes from bodies_before_ and not from states_, which seat 0 has already
    // changed by the time seat 1 moves. Otherwise the result would depend on the seat order.
    const BodyBefore& body = bodies_before_[other];
    // An absent or dead opponent leaves the span empty and blocks nobody.
    if (body.player_id != 0 && health_[other] > 0) {
        obstacle[0] = obstacle_from_body(movement_rules_, body.position, body.crouch);
        obstacles = obstacle;
    }

    const bool ability_phase = state_.phase == DuelPhase::Fight || after_kill_phase();
    // Practice takes the plain movement path even for a seat with active abilities.
    if (abilities_[seat].active && !practice_ && ability_phase) {
        step_seat(seat, obstacles);
    } else {
        step_duel_movement(states_[seat].movement, inputs_[seat].frame.input, movement_rules_, *map_.map, held->id,
                           inventories_[seat].state.zoom_move_factor(*held), obstacles);
    }

    const sim::MovementState& moved = states_[seat].movement;
    const bool on_ground = moved.on_ground != 0;
    if (!was_on_ground && on_ground) push_cue(seat, 1);
    // The upward velocity tells a jump from walking off a ledge, which also leaves the ground but
    // makes no sound here. Walking or crouching silences the jump, though not the landing above.
    if (!walk && !crouch && was_on_ground && !on_ground && moved.velocity.y > 0) push_cue(seat, 0);

    // The weapon in hand may have changed in the ability step.
    const double run = inventories_[seat].in_hand()->baseRunSpeedMetersPerSecond;
    // Horizontal speed only, so vertical motion on slopes does not count towards footsteps.
    const double speed = std::hypot(moved.velocity.x, moved.velocity.z);
    // The threshold works out at 0.8 of the weapon's run speed: 4 m/s for a weapon that runs at 5.
    // Failing any condition restarts the timer, so a player who slows down briefly needs a full
    // interval before the next step sounds.
    if (walk || crouch || !was_on_ground || !on_ground || moved.crouch > 0.5 || speed < (run * 0.6 + run) * 0.5) {
        footstep_time_[seat] = 0;
    } else {
        footstep_time_[seat] += kTickSeconds;
        if (footstep_time_[seat] >= kFootstepSeconds) {
            // Subtracting keeps the remainder: 38 ticks are 0.296875 s, so 0.006875 s counts
            // towards the next step and the average rhythm stays at 0.29 s.
            footstep_time_[seat] -= kFootstepSeconds;
            push_cue(seat, 4);
        }
    }
}

// Runs one tick of a seat with abilities. step_abilities decides first; its result may swap the
// weapon, change health, queue blast damage and alter the input, and only then does step_player
// move the body. What depends on the finished move, after_move and the nimbus casting, follows it.
// The seat must have a weapon in hand, which move_seat checks.
void DuelRoom::step_seat(std::size_t seat, std::span<const sim::ObstacleCylinder> obstacles) {
    const sim::AbilityRules& rules = rules_->abilities;
    sim::AbilityState& ability = abilities_[seat];
    sim::MovementState& movement = states_[seat].movement;
    const sim::PlayerInput& input = inputs_[seat].frame.input;
    const sim::ProjectileBvh* world = &map_.map->projectile_bvh;
    const auto tick = static_cast<std::int64_t>(now_);

    sim::DecodedInput decoded = sim::decode_player_input(movement_rules_, input);
    const std::uint32_t k = sim::ability_bits(input.buttons);
    // Compares this tick's bits with the previous tick's, so ability_keys_ may be overwritten only
    // after this call.
    sim::AbilityKeys keys = sim::decode_ability_keys(k, ability_keys_[seat]);
    keys.glide_held = (k & kGlideBit) != 0;
    keys.slot_key = slot_keys(input.buttons) != 0;
    ability_keys_[seat] = static_cast<std::uint8_t>(k);

    // Infinity tells the ability step that no floor lies within the ray's reach.
    double glide_floor = std::numeric_limits<double>::infinity();
    // The floor is probed only for a falling player who holds glide, which saves the ray in other
    // ticks.
    if ((k & kGlideBit) != 0 && movement.on_ground == 0 && movement.velocity.y < 0) {
        const sim::GlideRules& glide = rules.gale.glide;
        const sim::Vec3 probe{movement.position.x, movement.position.y + glide.floorRayOffset, movement.position.z};
        const double d = map_.map->floor_distance(probe, glide.floorRayMeters, glide.floorRayMinNormal);
        // The ray starts above the player's position by the offset, so that part is taken off
        // again: an offset of 0.5 and a hit at 2.0 leave 1.5. A hit within the offset gives 0 and
        // not a negative height.
        if (d < glide.floorRayMeters) glide_floor = std::max(0.0, d - glide.floorRayOffset);
    }

    const sim::Vec3 eye = sim::interpolate_player_state(movement_rules_, movement, movement, 1.0).eye;
    // The run speed of the weapon held on entering the step; a swap requested by this same step
    // comes later.
    const double base_run = inventories_[seat].in_hand()->baseRunSpeedMetersPerSecond;
    sim::AbilityStepResult result = sim::step_abilities(ability, rules, tick, keys, decoded, movement,
                                                        movement.on_ground != 0, glide_floor, base_run, eye, world);

    // Done before held is read below, so the move already uses the speed and zoom of the new
    // weapon.
    take_ability_weapon(seat, result.weapon_request);

    if (result.health_add != 0) {
        const double h = health_[seat];
        // Healing stops at the cap but does not pull down health already above it: 95 plus 10 with
        // a cap of 100 gives 100, while 130 plus 10 stays at 130. A negative amount stops at 0.
        set_health(seat, std::min(std::max(h + result.health_add, 0.0), std::max(result.health_cap, h)));
    }

    // Blasts hurt only during the fight and only the other seat, measured against its body from
    // bodies_before_, so seat order does not change the distance.
    if (state_.phase == DuelPhase::Fight) {
        const std::size_t other = 1 - seat;
        const sim::Vec3& p = bodies_before_[other].position;
        const double r = movement_rules_.capsule.radius;
        const double c = movement_rules_.capsule.half_height;
        for (const sim::AbilityBlast& blast : result.blasts) {
            // Measures to the capsule's surface, with p.y as its middle. With radius 0.3 and half
            // height 0.9, a blast 1.0 above and 0.3 to the side has a gap of 0.4, an axis distance
            // of 0.5 and a final distance of 0.2. A blast inside the capsule gives 0.
            const double gap = std::max(0.0, std::abs(blast.y - p.y) - c + r);
            const double distance = std::max(0.0, std::hypot(blast.x - p.x, gap, blast.z - p.z) - r);
            // Written as a negation so that a distance that is not a number is skipped too.
            if (!(distance <= blast.outer_radius)) continue;
            // Damage falls linearly between the radii: with radii 1 and 3 and damage 60 and 20, a
            // distance of 2 gives t = 0.5 and 40 damage. When the outer radius is not larger, t
            // stays 0, which avoids dividing by zero and deals the full inner damage.
            const double t = blast.outer_radius <= blast.inner_radius
                                 ? 0.0
                                 : std::clamp((distance - blast.inner_radius) / (blast.outer_radius - blast.inner_radius),
                                              0.0, 1.0);
            const double damage = blast.inner_damage + (blast.outer_damage - blast.inner_damage) * t;
            // The hit is only queued. Changing the opponent's health here would let seat 0's blast
            // affect seat 1's own step in the same tick.
            queued_hits_[other].push_back(QueuedHit{room::shot_id_of(now_), 1, damage, room::event_point(p),
                                                    room::event_point({blast.x, blast.y, blast.z}), 0});
        }
    }

    // The ability overrides the player's keys in the decoded input, so this has to precede
    // step_player.
    if (result.force_crouch) decoded.crouch = 1;
    if (result.suppress_jump) decoded.jump = 0;

    const sim::WeaponDefinition& held = *inventories_[seat].in_hand();
    sim::MoveModifiers modifiers;
    // A positive override replaces the weapon's speed, and the scale applies to either: a weapon
    // at 5 with scale 1.5 runs at 7.5, and an override of 8 at 12.
    modifiers.run_speed = (result.run_speed_override > 0 ? result.run_speed_override
                                                         : held.baseRunSpeedMetersPerSecond) *
                          result.speed_scale;
    modifiers.speed_factor = inventories_[seat].state.zoom_move_factor(held);
    modifiers.gravity_scale = result.gravity_scale;
    modifiers.skip_move = result.skip_move;
    modifiers.glide = result.gliding;
    modifiers.glide_steer = result.glide_steering;
    modifiers.glide_speed_cap = result.glide_speed_cap;
    modifiers.glide_speed_ratio = result.glide_speed_ratio;
    modifiers.glide_max_fall = result.glide_max_down_speed;
    modifiers.glide_max_accel = result.glide_max_accel;
    modifiers.glide_response = result.glide_response;
    modifiers.accel_multiplier = result.accel_mult;
    modifiers.friction_multiplier = result.friction_mult;
    modifiers.braking_multiplier = result.braking_mult;
    // Left unset otherwise, so that step_player keeps the modifiers' default.
    if (result.has_decay_override) modifiers.decay_override = result.decay_override;
    modifiers.obstacles = obstacles;
    sim::step_player(movement_rules_, movement, decoded, *map_.map, modifiers);

    // Needs the contact that the move has just found, so it cannot run earlier.
    ability.after_move(rules, tick, movement.contact != 0, movement.contact_normal);

    if (ability.agent == sim::Agent::gale) {
        // The move has shifted the eye, so it is worked out again; the earlier one would place the
        // cast where the player stood before. Recoil is added to the aim.
        const sim::Vec3 moved_eye = sim::interpolate_player_state(movement_rules_, movement, movement, 1.0).eye;
        const auto& recoil = inventories_[seat].state.aim_recoil;
        sim::step_nimbus(ability.nimbus, rules.gale.nimbus, rules.gale.unlimited, tick, keys.key0_pressed,
                         (k & kNimbusBit) != 0, moved_eye, movement.yaw + recoil[0], movement.pitch + recoil[1],
                         movement_rules_.gravity, world);
    }

    // Comes after step_nimbus, which may have changed the cast block. A cast_block_until of 500
    // still blocks on tick 499 and no longer on tick 500.
    weapon_blocked_[seat] = (result.weapon_blocked || ability.nimbus.cast_block_until > tick) ? 1 : 0;
}

// Gives a seat a fresh ability state. Clearing inventory_saved_ drops any stored weapons, so a
// later restore cannot bring back an inventory from before the change; the inventory in hand is
// left alone.
void DuelRoom::set_agent(std::size_t seat, std::uint8_t agent) {
    if (seat > 1) return;
    // Only the six agents exist; any other value plays without one.
    if (agent > static_cast<std::uint8_t>(sim::Agent::torch)) agent = 0;
    sim::AbilityState& ability = abilities_[seat];
    ability = sim::AbilityState{};
    inventory_saved_[seat] = false;
    weapon_blocked_[seat] = 0;
    ability_keys_[seat] = 0;
    if (agent == 0) return;
    const sim::AbilityRules& rules = rules_->abilities;
    ability.agent = static_cast<sim::Agent>(agent);
    // With abilities disabled in the rules the agent is still recorded, but move_seat then takes
    // the plain movement path.
    ability.active = rules.enabled;
    // The charges of all agents are filled whichever was chosen, so no case per agent is needed.
    ability.nimbus.charges = rules.gale.nimbus.maxCharges;
    ability.slipstream_charges = rules.gale.slipstream.maxCharges;
    ability.liftoff_charges = rules.gale.liftoff.maxCharges;
    ability.shardstorm_knives = rules.gale.shardstormKnives;
    ability.siphon_charges = rules.vesper.siphonCharges;
    ability.torch.satchel_charges = rules.torch.charges;
    // The duel rules hold both weapons, so neither lookup throws.
    ability.sharpshot_rounds = rules_->weapons.find_weapon(rules.baron.sharpshotWeapon).magazineSize;
    ability.finale_rounds = rules_->weapons.find_weapon(rules.baron.finaleWeapon).magazineSize;
}

// An invalid seat or one without active abilities gets a blank view. The busy flag repeats what
// the seat's last ability step stored in weapon_blocked_.
sim::AbilityView DuelRoom::ability_state(std::size_t seat) {
    if (seat > 1 || !abilities_[seat].active) return sim::AbilityView{};
    sim::AbilityView view = sim::ability_view(abilities_[seat], rules_->abilities, static_cast<std::int64_t>(now_));
    view.busy = weapon_blocked_[seat] != 0;
    // A saved inventory means that the weapon in hand is an ability weapon; otherwise its name is
    // left as ability_view gave it.
    if (inventory_saved_[seat]) {
        view.ability_weapon = weapon_in_hand(seat);
        if (view.baron_weapon_out) view.baron_weapon = view.ability_weapon;
    }
    return view;
}

// Pairs the given states with the current health_. Outside the fight, and for an empty or dead
// seat, the entry keeps its default values, so readers must look at valid first.
HitboxFrame DuelRoom::capture_hitboxes(const std::array<PlayerState, 2>& states) {
    HitboxFrame frame;
    if (state_.phase != DuelPhase::Fight) return frame;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        if (states[seat].player_id == 0 || !(health_[seat] > 0)) continue;
        PlayerHitboxes& half = frame.seats[seat];
        half.player_id = states[seat].player_id;
        half.movement = states[seat].movement;
        half.valid = 1;
    }
    return frame;
}

// Fills the duel part of one viewer's snapshot. Returns false in a duel whose first round has not
// begun, and the callers then add no weapon blocks.
bool DuelRoom::fill_view(ServerSnapshot& snapshot, std::size_t seat) {
    const std::size_t other = 1 - seat;
    const bool started = state_.round > 0;
    if (!practice_) {
        if (!snapshot.duel) snapshot.duel.emplace();
        DuelState& view = *snapshot.duel;
        // Has to come first: it resets whatever the last use left, and the lines below overwrite
        // fields or append smokes. Without it the nimbus smokes would pile up from snapshot to
        // snapshot.
        view = state_;  // assignment keeps the snapshot's own buffers
        view.viewer_seat = static_cast<std::uint8_t>(seat);
        view.viewer_attacker = started && seat == attacker_seat_ ? 1 : 0;
        view.free_weapon_choice = free_choice_ ? 1 : 0;
        if (started) {
            // Assigned in place, so that the view's strings keep their buffers
            // and no temporary string is made.
            const auto weapon_of = [&](std::size_t s, std::string& out) {
                // While an ability weapon is out, its id is shown in place of the weapon chosen
                // for the round.
                if (inventory_saved_[s]) {
                    out.assign(weapon_in_hand(s));
                } else {
                    out = weapon_[s];
                }
            };
            weapon_of(seat, view.own_weapon);
            weapon_of(other, view.opponent_weapon);
            const sim::NimbusRules& nimbus = rules_->abilities.gale.nimbus;
            for (const sim::AbilityState& ability : abilities_) {
                if (ability.agent != sim::Agent::gale || !ability.active) continue;
                for (const sim::NimbusSmoke& smoke : ability.nimbus.smokes) {
                    // The limit covers the smokes copied from state_ and the nimbus smokes
                    // together; once it is reached, further ones are left out.
                    if (view.smokes.size() >= kMaxSceneSmokes) break;
                    // A smoke that forms later is shown already.
                    if (smoke.start < 0 || static_cast<std::int64_t>(now_) - smoke.start >= nimbus.lifeTicks) continue;
                    // 3 is gale in the agent numbering of DuelSmoke.
                    view.smokes.push_back(SmokeView{3, room::millimetres(smoke.x), room::millimetres(smoke.y),
                                                    room::millimetres(smoke.z),
                                                    static_cast<std::uint32_t>(smoke.start)});
                }
            }
            // Only the viewer's own side is read, so the snapshot does not give away the
            // opponent's sight point.
            const DuelSpawnArea& side = view.viewer_attacker != 0 ? scene_.attacker : scene_.defender;
            view.sight_point_mm = {room::millimetres(side.sight_point.x), room::millimetres(side.sight_point.z)};
            view.hint_point_mm = hint_points_[seat];
        } else {
            // The opponent stays hidden until the first round starts.
            snapshot.players[other] = PlayerState{};
        }
    }
    return practice_ || started;
}

void DuelRoom::fill_snapshot(ServerSnapshot& snapshot, std::size_t seat) {
    if (seat > 1) return;
    if (!fill_view(snapshot, seat)) return;
    for (std::size_t slot = 0; slot < 2; ++slot) {
        PlayerState& player = snapshot.players[slot];
        // Skips empty seats; their weapon block stays as it is.
        if (player.player_id == 0) continue;
        player.weapon = inventories_[slot].wire_state();
        player.weapon.health = wire_hundredths(health_[slot]);
        player.weapon.armor = wire_hundredths(armor_[slot]);
    }
}

// Gives the same result as fill_snapshot but builds each weapon block once for both viewers. The
// share must start empty for each tick, or the views would carry old health and ammunition.
void DuelRoom::fill_snapshot_sharing(ServerSnapshot& snapshot, std::size_t seat, SnapshotViewShare& share) {
    if (seat > 1) return;
    if (!fill_view(snapshot, seat)) return;
    // A player's weapon block is the same in every view of the tick.
    for (std::size_t slot = 0; slot < 2; ++slot) {
        PlayerState& player = snapshot.players[slot];
        if (player.player_id == 0) continue;
        std::optional<WeaponWireState>& block = share.weapons[slot];
        // The first view that shows this player builds the block. If that player is absent from
        // one view, the block stays empty and the other view can still fill it.
        if (!block) {
            block = inventories_[slot].wire_state();
            block->health = wire_hundredths(health_[slot]);
            block->armor = wire_hundredths(armor_[slot]);
        }
        player.weapon = *block;
    }
}

}  // namespace qz::net
