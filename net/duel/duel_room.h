#pragma once
// DuelRoom: the one RoomSimulation of the server, a two-seat duel on one map.
// A duel room (make_duel_room) plays rounds on scenes drawn from the map's
// scene list: a round state machine with freeze, fight, death and result
// phases, scores, results, pause, skip, scene flags and map changes. A
// practice room (make_practice_room) is free play on the map's two spawn
// points: always in the fight phase, no rounds, no duel state, and a killed
// player respawns after 256 ticks.
//
// Everything runs on the tick thread. Nothing a client sends (inputs, shots,
// actions and their texts) makes an operation throw, and a steady fight tick
// allocates nothing. What can still throw is content or a collaborator gone
// wrong: a map loader that throws anything but MapLoading, rules that lost a
// clip or weapon the room relies on. Such an exception leaves the operation;
// the room stays destructible and close() still ends it (see room_guard.h).
//
// Seats are 0 and 1; an operation given another seat does nothing (and
// returns a default value).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/duel/duel_map.h"
#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene.h"
#include "net/duel/line_of_sight.h"
#include "net/duel/room_simulation.h"
#include "net/duel/smokes.h"
#include "net/duel/weapon_inventory.h"
#include "net/duel_records.h"
#include "net/game_event.h"
#include "net/player_profile.h"
#include "net/player_state.h"
#include "sim/abilities/ability_state.h"
#include "sim/movement/movement_rules.h"
#include "sim/rig/hit_shape.h"
#include "sim/rig/hit_target_settings.h"
#include "sim/weapons/shot_trace.h"

namespace qz::net {

// Damage waiting to be applied to a seat this tick.
struct QueuedHit {
    std::uint32_t shot_id = 0;
    std::int32_t zone = 0;  // 0 head, 1 body, 2 legs
    double damage = 0.0;    // before armor
    EventVec3 point;        // on the victim
    EventVec3 origin;       // of the trace, or the blast centre
    std::uint8_t kind = 0;  // tagging slow: 0 plain, 1 far pellet, 2 through a wall
};

// The phase-change table: bit t of entry p is set when phase p may change to
// phase t. Every phase change of a room goes through it.
bool duel_phase_change_allowed(DuelPhase from, DuelPhase to);

// The weapon ids a player may choose (action 13); the room accepts only those
// of them that its weapon table and movement rules also know.
bool is_duel_weapon_choice(std::string_view id);

// Map names request_map accepts: 1 to 32 characters from a-z, 0-9 and "-".
bool valid_duel_map_name(std::string_view name);

// A duel room on the map's scene list. `map_name` is the map's name, `loader`
// the map cache's find_duel_map, `playable_maps` the maps a "random" map
// change chooses from (empty: none). Throws std::invalid_argument "Duel rooms
// require a map, rules and setups" without a movement map, rules, a scene
// holder or its current list, and "Unknown Duel loadout" for a loadout other
// than "any" that is neither a key of the rules' loadout_armor nor a random
// loadout with weapons. `movement_rules` must outlive the room.
std::unique_ptr<RoomSimulation> make_duel_room(DuelMap map, const sim::MovementRules& movement_rules,
                                               std::shared_ptr<const DuelRules> rules, std::uint32_t seed,
                                               std::string_view loadout, std::string_view map_name,
                                               DuelMapLoader loader, std::uint16_t round_limit,
                                               PlayableMaps playable_maps = {});

// A practice room on the map's two spawn points with the weapon "raider".
// No checks: the caller passes a map and rules.
std::unique_ptr<RoomSimulation> make_practice_room(std::shared_ptr<const MovementMap> map,
                                                   const sim::MovementRules& movement_rules,
                                                   std::shared_ptr<const DuelRules> rules);

class DuelRoom final : public RoomSimulation {
public:
    DuelRoom(DuelMap map, const sim::MovementRules& movement_rules, std::shared_ptr<const DuelRules> rules,
             std::uint32_t seed, std::string_view loadout, std::string_view map_name, DuelMapLoader loader,
             std::uint16_t round_limit, bool practice, PlayableMaps playable_maps);

    std::array<PlayerState, 2> tick(std::uint64_t now, const std::array<SeatInput, 2>& inputs) override;
    HitboxFrame capture_hitboxes(const std::array<PlayerState, 2>& states) override;
    // The capture leaves every shape slot empty.
    bool captures_without_shapes() const override { return true; }
    bool apply_shot(const SeatInput& shooter, std::uint16_t shot_code, const HitboxFrame& pose) override;
    bool is_firing(std::size_t seat) override;
    void set_agent(std::size_t seat, std::uint8_t agent) override;
    std::uint8_t ability_keys(std::size_t seat) override;
    sim::AbilityView ability_state(std::size_t seat) override;
    void set_profile(std::size_t seat, const PlayerProfile& profile) override;
    void resolve_hits() override;
    std::span<const GameEventBody> events() override;
    void fill_snapshot(ServerSnapshot& snapshot, std::size_t seat) override;
    // Shares the players' weapon blocks.
    void fill_snapshot_sharing(ServerSnapshot& snapshot, std::size_t seat, SnapshotViewShare& share) override;
    std::uint32_t round() override;
    bool is_complete() override;
    const DuelState* duel_state() override;
    void reset(std::uint64_t now) override;
    void close(std::uint64_t now) override;
    bool request_map(std::string_view map) override;
    void player_action(std::size_t seat, std::uint8_t action, const DuelState& echo, std::uint64_t now,
                       std::string_view text) override;
    std::vector<DuelFlag> take_flags() override;
    void flag_failed(const DuelFlag& flag) override;
    void set_solo(bool solo) override;
    bool set_round_timing(const RoundTiming& timing) override;
    std::size_t object_size() override;
    std::string_view scene_id() override;
    const sim::ProjectileBvh* projectile_bvh() override;
    void prefetch() const override;

private:
    // What a tick reads of a seat's state from before the seats move: the
    // body the other seat moves against and its blasts reach.
    struct BodyBefore {
        std::uint64_t player_id = 0;
        sim::Vec3 position;
        double crouch = 0;
    };

    // Round state machine (duel_round.cpp).
    bool enter(DuelPhase phase);
    void end_round(std::uint8_t winner, DuelEndReason reason);
    void abort_round(std::uint64_t t);
    void start_round();
    void sync_deck();
    void schedule_smokes();
    void begin_map_change();
    void clear_map_change();
    void resume_from_pause();
    sim::MovementState spawn_state(std::size_t seat, const sim::MovementState* other_spawn);
    double uniform_real();
    double uniform_between(double p, double q);
    std::size_t uniform_index(std::size_t count);
    void shuffle_deck();

    // Seat simulation (duel_seat.cpp).
    void duel_seats();
    void practice_seats();
    void weapon_handling(std::size_t seat);
    void move_seat(std::size_t seat);
    void step_seat(std::size_t seat, std::span<const sim::ObstacleCylinder> obstacles);
    void take_ability_weapon(std::size_t seat, std::uint8_t request);
    void restore_inventory(std::size_t seat);
    void first_sight();
    // fill_snapshot but for the players' weapon blocks; true when the view
    // shows them (a practice room, or a duel past its first round's start).
    bool fill_view(ServerSnapshot& snapshot, std::size_t seat);
    void push_cue(std::size_t seat, std::uint8_t kind);
    void push_event(const GameEventBody& body);
    void set_health(std::size_t seat, double health);
    std::string_view weapon_in_hand(std::size_t seat) const;
    bool alive_after_kill(std::size_t seat) const;
    bool after_kill_phase() const;

    // Shots and damage (duel_shots.cpp).
    sim::FireResult fire_weapon(std::size_t seat, bool click);
    void trace_after_kill(std::size_t seat, const sim::FireResult& fired);
    void resolve_seat_hits(std::size_t victim, bool fight, std::array<bool, 2>& headshot);

    // Actions and map change (duel_actions.cpp).
    void step_map_change();
    void apply_armor(std::size_t seat, std::string_view weapon_id);
    void reset_choices(std::size_t seat);
    void choose_weapon(std::size_t seat, std::string_view text);
    void choose_armor(std::size_t seat, std::string_view text);
    void change_map(std::string_view text);
    bool weapon_known(std::string_view id) const;

    // By what a tick reads and writes: DuelRoom::prefetch asks for the
    // ranges of members a fight tick uses, so what only a round's start, an
    // action or an ability weapon reads lies outside them.
    std::array<sim::AbilityState, 2> abilities_;
    // The seats' inventories while an ability weapon is out; whether one is
    // out is inventory_saved_, which the hot members hold.
    std::array<WeaponInventory, 2> saved_inventories_;
    std::array<std::uint8_t, 2> ability_keys_{};
    std::array<std::uint8_t, 2> weapon_blocked_{};
    std::array<bool, 2> inventory_saved_{};
    std::uint8_t ready_mask_ = 0;
    DuelMap map_;
    const sim::MovementRules& movement_rules_;
    std::shared_ptr<const DuelRules> rules_;
    DuelMapLoader map_loader_;
    std::optional<DuelMap> pending_map_;
    std::string pending_map_name_;
    std::shared_ptr<const DuelSceneList> scene_list_;
    std::vector<std::string> deck_;
    std::set<std::string, std::less<>> played_;
    std::array<std::string, 2> weapon_choice_;
    std::array<std::uint64_t, 2> choice_owner_{};
    std::array<std::string, 2> armor_choice_;
    DuelScene scene_;
    RoundTiming timing_;
    std::mt19937 rng_;
    std::string loadout_;
    bool free_choice_ = false;
    std::array<std::string, 2> weapon_;
    std::array<BodyBefore, 2> bodies_before_{};
    bool practice_ = false;
    sim::HitTargetSettings pose_settings_;
    std::uint64_t attacker_seat_ = 0;
    DuelState state_;
    std::uint64_t now_ = 0;
    std::uint64_t fight_start_tick_ = 0;
    std::uint16_t scene_index_ = 0;
    bool duel_over_ = false;
    bool solo_ = false;
    DuelPhase phase_before_pause_ = DuelPhase::Waiting;
    std::uint64_t pause_start_tick_ = 0;
    std::uint64_t paused_remaining_ = 0;
    std::array<SeatInput, 2> inputs_{};
    std::array<PlayerState, 2> states_{};
    std::array<std::uint64_t, 2> duel_players_{};
    std::array<WeaponInventory, 2> inventories_;
    std::array<PlayerProfile, 2> profiles_;
    std::array<double, 2> health_{};
    std::array<double, 2> armor_{};
    std::array<double, 2> damage_dealt_{};
    std::array<double, 2> armor_capacity_{};
    std::array<double, 2> armor_ratio_{};
    std::array<double, 2> armor_regen_pool_{};
    std::array<std::uint64_t, 2> last_damage_tick_{};
    std::array<std::uint64_t, 2> respawn_tick_{};
    std::array<double, 2> footstep_time_{};
    std::array<ShotStats, 2> shot_stats_{};
    std::array<sim::Vec3, 2> velocity_before_move_{};
    std::array<std::vector<QueuedHit>, 2> queued_hits_;
    std::vector<GameEventBody> events_;
    std::vector<DuelFlag> flags_;
    std::array<std::uint8_t, 2> shot_taken_{};
    std::vector<ScheduledSmoke> smokes_;
    std::array<std::array<std::int32_t, 2>, 2> hint_points_{};
    std::array<std::optional<std::uint64_t>, 2> first_sight_tick_{};
    std::array<std::optional<std::int32_t>, 2> reaction_{};

    // Not in the room's record: the seam for "random" map changes, and
    // scratch the tick reuses so that a steady tick allocates nothing.
    PlayableMaps playable_maps_;
    sim::ShotTracer tracer_;
    std::array<sim::HitShape, sim::kHitShapeCount> pose_storage_{};
    std::vector<SmokeSphere> sight_smokes_;
    std::vector<sim::AbilityEvent> dropped_events_;
    // Events made by player actions, which arrive between ticks: they are
    // handed over with the next tick's events instead of being cleared with
    // the list at the tick's start.
    std::vector<GameEventBody> action_events_;
    bool in_action_ = false;
    // Each seat's first-sight test of the previous tick, so that a seat and
    // target holding still walk no tree; forgotten at a round's start and
    // with the map. Last, out of the lines prefetch() asks for: only the
    // fight ticks before both seats have seen each other read it.
    std::array<SightMemo, 2> sight_memos_{};
};

}  // namespace qz::net
