#pragma once
// One seat's ability state: the agent, whether its abilities run, and the
// timers, charges and objects of every agent's abilities, with the hooks the
// duel room calls after the movement step (after_move), on a kill (on_kills)
// and when it resolves hits (vanish_active).
//
// Plain value records owned by the duel room, one per seat; a fresh state
// holds the defaults below (the room then sets the agent and its charges).
// Tick stamps are room tick counts, -1 meaning unset where noted. Members
// written by the room rather than the ability code are marked "room".
//
// Tick-thread code: nothing here throws; after_move allocates nothing and
// on_kills allocates only when it appends events or orbs.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sim/abilities/ability_rules.h"
#include "sim/abilities/agent.h"
#include "sim/math/vec3.h"

namespace qz::sim {

struct ProjectileBvh;

// What happened during a step, for tests and tools; the room drops events.
// code = kind + 256 x slot; kinds: 0 charge count after a use, 1 refused,
// 2 began, 3 ended, 4 fired, 6 charge gained, 7 re-equipped, 8 charge spent
// or armed. The slot is the index of the ability key that starts the ability.
struct AbilityEvent {
    std::int16_t code = 0;
    std::int32_t value = 0;
    std::string_view name;  // static text; empty for the unnamed charge events
};

inline constexpr std::int16_t ability_event_code(int kind, int slot) {
    return static_cast<std::int16_t>(kind + 256 * slot);
}

// Appends one event. The first append reserves room for a tick's worth of
// events, so a step that emits any allocates once.
void append_ability_event(std::vector<AbilityEvent>& events, int kind, int slot, std::int32_t value,
                          std::string_view name = {});

struct NimbusSmoke {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::int64_t start = -1;  // tick it formed; -1 for an empty slot
};

struct NimbusState {
    std::int32_t phase = 0;  // 0 idle, 1 committed, 2 in flight
    std::int32_t charges = 2;
    std::int64_t phase_start = 0;       // tick of the key press (1) or of the launch (2)
    std::int64_t cast_block_until = 0;  // the seat counts as busy before this tick
    bool bending = false;               // the flight still bends toward the aim
    double x = 0.0;  // projectile position
    double y = 0.0;
    double z = 0.0;
    double vx = 0.0;  // projectile velocity, m/s
    double vy = 0.0;
    double vz = 0.0;
    std::array<NimbusSmoke, 3> smokes;
};

struct EssenceOrb {
    std::int32_t victim_id = 0;  // the victim's seat + 1; at most one orb per victim
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::int64_t expiry = 0;  // gone from this tick on
};

struct PrismOrb {
    std::int32_t id = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::int64_t expiry = 0;
};

struct PrismState {
    std::int32_t charges = 1;  // the agent starts with one whatever the rules say
    std::int32_t kills = 0;    // kills counted toward the next charge
    std::int64_t focus_end = -1;
    bool shield = false;  // room clears it when it absorbs a hit
    std::vector<PrismOrb> orbs;  // in order of placement
    std::int32_t orb_counter = 0;
    std::int64_t busy_until = -1;  // the weapon is blocked before this tick
};

struct TorchKnockback {
    std::uint8_t kind = 0;  // 0 satchel, 1 rocket
    std::int64_t start = 0;
};

// At most four remembered pushes, oldest first, kept inline so that a push
// never allocates on the tick thread.
struct TorchKnockbacks {
    static constexpr std::size_t kCapacity = 4;
    std::array<TorchKnockback, kCapacity> items;
    std::size_t count = 0;

    std::span<TorchKnockback> active() { return {items.data(), count}; }
    std::span<const TorchKnockback> active() const { return {items.data(), count}; }
    // Appends; a fifth entry drops the oldest.
    void push(const TorchKnockback& knockback);
    // Keeps the entries for which keep(entry) is true, in order.
    template <typename Keep>
    void keep_if(Keep keep) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (keep(items[i])) items[kept++] = items[i];
        }
        count = kept;
    }
};

struct TorchState {
    std::int32_t satchel_charges = 2;
    std::int32_t satchel_id = 0;
    std::int64_t throw_tick = 0;
    double satchel_x = 0.0;
    double satchel_y = 0.0;
    double satchel_z = 0.0;
    double satchel_vx = 0.0;
    double satchel_vy = 0.0;
    double satchel_vz = 0.0;
    Vec3 stick_normal;  // (0, 1, 0) once thrown, until it sticks
    bool stuck = false;
    std::int64_t stick_tick = 0;
    bool armed = false;
    bool satchel_live = false;
    std::int32_t rocket_id = 0;
    std::int64_t rocket_fire_tick = 0;
    double rocket_age = 0.0;  // seconds of flight
    double rocket_x = 0.0;
    double rocket_y = 0.0;
    double rocket_z = 0.0;
    Vec3 rocket_dir;
    bool rocket_live = false;
    std::int64_t last_throw = -1;
    std::int64_t last_boom = -1;
    TorchKnockbacks knockbacks;
    std::int64_t ult_end = -1;         // end of the open launcher window
    std::int64_t launcher_equip = -1;  // tick the launcher was taken out; -1 when put away
    bool launcher_quick = false;       // taken out again inside the window
    std::int64_t rocket_fired = -1;
    std::int64_t launcher_cooldown_end = -1;
    bool fire_was_held = false;
    std::int32_t projectile_counter = 0;
    bool reequip_pending = false;  // a throw put the launcher away inside an open window
    std::int64_t fire_press = -1;
    std::int64_t ult_start = -1;
    bool ult_used = false;
};

// True while torch's launcher is out or cooling down, or a throw's unequip
// delay runs.
bool torch_busy(const TorchState& torch, const TorchRules& rules, std::int64_t tick);

// A player killed by the state's owner, as on_kills receives it.
struct KillVictim {
    std::int32_t victim_id = 0;  // the victim's seat + 1
    double x = 0.0;              // the victim's feet
    double y = 0.0;
    double z = 0.0;
};

struct AbilityState {
    Agent agent = Agent::none;
    bool active = false;  // abilities run only when set
    NimbusState nimbus;

    // Gale.
    std::int32_t slipstream_phase = 0;  // 0 idle, 1 priming, 2 primed, 3 dash
    std::int64_t slipstream_phase_start = 0;
    std::int32_t slipstream_charges = 1;
    std::int32_t slipstream_kills = 0;
    double dash_dir_x = 0.0;  // horizontal unit direction of the dash
    double dash_dir_z = 0.0;
    double dash_brake_from = -1.0;  // progress at which braking began; below 0 not braking
    bool dash_active = false;       // the dash push runs
    std::int64_t liftoff_last_use = -1;
    std::int64_t liftoff_recovery_end = 0;
    std::int32_t liftoff_charges = 1;
    double liftoff_speed = 11.5;  // target upward speed of the current lift, m/s
    bool gliding = false;
    bool glide_steering = false;
    std::int64_t glide_blocked_until = 0;
    bool shardstorm_out = false;          // room
    std::int32_t shardstorm_knives = 5;   // room

    // Volt.
    bool sprinting = false;
    std::int64_t sprint_start = 0;
    std::int64_t volt_unequip_end = -1;
    std::int64_t slide_start = -1;    // -1: no slide
    std::int64_t slide_request = -1;  // -1: none
    double slide_dir_x = 0.0;
    double slide_dir_z = 0.0;

    // Baron.
    bool baron_weapon_out = false;      // room
    std::int32_t sharpshot_rounds = 8;  // room
    std::int32_t finale_rounds = 5;     // room

    // Vesper.
    std::vector<EssenceOrb> essence_orbs;  // insertion order
    std::int32_t siphon_charges = 2;
    std::int64_t siphon_start = -1;
    std::int64_t siphon_end = 0;
    Vec3 siphon_target;
    std::int64_t siphon_sight_lost = -1;
    std::int64_t vanish_start = -1;
    std::int64_t vanish_end = 0;
    std::int64_t reequip_end = 0;
    bool reequip_pending = false;
    double overheal = 0.0;  // room
    std::int64_t overheal_hold_end = 0;

    PrismState prism;
    TorchState torch;

    // Post-movement timers: gale's Slipstream phases, its wall stop and the
    // glide block after a wall contact. Nothing for other agents or an
    // inactive state. `wall_contact` and `contact_normal` are the movement
    // state's contact and contact_normal after the move.
    void after_move(const AbilityRules& rules, std::int64_t tick, bool wall_contact,
                    const Vec3& contact_normal);

    // Kill rewards of the state's owner, appending events: nothing when not
    // active or kills <= 0; gale restores Slipstream, vesper leaves essence
    // orbs, prism recharges and places orbs. `world` may be null (no map).
    void on_kills(const AbilityRules& rules, std::int64_t tick, std::int32_t kills,
                  std::vector<AbilityEvent>& events, std::span<const KillVictim> victims,
                  const Vec3& eye, const ProjectileBvh* world);

    // A vesper player's vanish runs: damage against the player is skipped.
    bool vanish_active(std::int64_t tick) const;
};

}  // namespace qz::sim
