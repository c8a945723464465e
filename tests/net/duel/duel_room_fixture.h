#pragma once
// Shared pieces of the duel room tests: the sample rules, the sample map
// "atrium" and a flat box map loaded once per program, scenes with point
// spawn areas, aiming, and a driver that steps a room the way Rooms does
// (tick, hit-box frame, shots against the current frame, hit resolution,
// events, one snapshot per seat).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/duel/duel_map.h"
#include "net/duel/duel_room.h"
#include "net/duel/duel_rules.h"
#include "net/duel/duel_scene.h"
#include "net/duel/duel_scene_lists.h"
#include "net/server_snapshot.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"

namespace qz::net::duel_test {

inline constexpr std::uint64_t kSeat0Id = 11;
inline constexpr std::uint64_t kSeat1Id = 22;
inline constexpr double kPi = 3.141592653589793;

// Button bits the tests press.
inline constexpr std::uint32_t kWalk = 1U << 2;
inline constexpr std::uint32_t kZoom = 1U << 4;

// The built-in movement rules (lent to rooms: lives for the program).
const sim::MovementRules& movement_rules();
// The sample rules of data/rulesets.
std::shared_ptr<const DuelRules> sample_rules();
// Rules from a copy of data/rulesets whose "duels.json" is `duels_json`.
std::shared_ptr<const DuelRules> rules_with_duels(const std::string& duels_json);

// The sample map "atrium" with its two practice spawns.
std::shared_ptr<const MovementMap> atrium();
// The sample scene list of atrium (data/duels/atrium.json), validated.
std::shared_ptr<const DuelSceneList> atrium_scenes();

// A flat ground with these boxes (see tests/support/box_map.h):
//   a metal wall (class 4) x -3..3, y 0..3, z -5.2..-4.8;
//   an impenetrable block (class 7) x 17..23, y 0..3, z -5.5..-4.5.
// Lanes across them run from z 0 to z -10 at x 0 and at x 20; the lane at
// x -20 is open.
std::shared_ptr<const MovementMap> box_map();
inline constexpr double kWallLaneX = 0.0;
inline constexpr double kBlockLaneX = 20.0;
inline constexpr double kOpenLaneX = -20.0;

// A scene whose spawn areas are single points; the attacker is seat 0
// (player side attacker) unless `player_side` says otherwise.
DuelScene point_scene(const std::string& id, const sim::Vec3& attacker, const sim::Vec3& defender,
                      double attacker_yaw, double defender_yaw, std::uint64_t freeze_ticks = 384,
                      std::uint64_t time_limit_ticks = 5120, std::optional<bool> player_side = true);
// Two seats facing each other down a lane: seat 0 at (x, 0, 0) facing -z,
// seat 1 at (x, 0, -distance) facing +z.
DuelScene lane_scene(const std::string& id, double x, double distance = 10.0, std::uint64_t time_limit_ticks = 5120);

std::shared_ptr<DuelSceneLists> holder(std::vector<DuelScene> scenes, std::uint64_t revision = 1);

// Yaw and pitch units (2 pi / 65536) that look from `eye` at `target`.
std::uint16_t yaw_units(double yaw);
std::int16_t pitch_units(double pitch);
void aim_at(sim::PlayerInput& input, const sim::Vec3& eye, const sim::Vec3& target);

// The eye point of a movement state.
sim::Vec3 eye_of(const sim::MovementState& state);

// Steps a room as Rooms does. Events of every step are kept.
class RoomDriver {
public:
    explicit RoomDriver(std::unique_ptr<RoomSimulation> room, std::uint64_t first_tick = 1);

    RoomSimulation& room() { return *room_; }
    const DuelState& duel() const { return *room_->duel_state(); }

    // One room step at tick `now`, then now + 1.
    void step();
    void steps(int count);
    // Steps until `done` holds (at most `limit` steps); false when it never did.
    bool step_until(const std::function<bool()>& done, int limit);

    // The room's actions with the duel state as the echo.
    void act(std::size_t seat, std::uint8_t action, std::string_view text = {});
    // Both seats confirm the map change in progress.
    void ready();
    // From a new room: the first tick, both confirmations and the round start;
    // with a zero freeze override, one more tick enters the fight.
    void start_duel();

    // The events of the last step, and those of the given type over all steps.
    const std::vector<GameEventBody>& last_events() const { return last_events_; }
    template <typename Body>
    std::vector<Body> all_of() const {
        std::vector<Body> out;
        for (const GameEventBody& body : all_events_) {
            if (const Body* b = std::get_if<Body>(&body)) out.push_back(*b);
        }
        return out;
    }
    template <typename Body>
    std::vector<Body> last_of() const {
        std::vector<Body> out;
        for (const GameEventBody& body : last_events_) {
            if (const Body* b = std::get_if<Body>(&body)) out.push_back(*b);
        }
        return out;
    }
    void clear_events() { all_events_.clear(); }

    std::array<SeatInput, 2> inputs{};
    std::uint64_t now = 1;
    std::array<PlayerState, 2> states{};
    std::array<ServerSnapshot, 2> snapshots{};
    std::array<bool, 2> shot_results{};

private:
    std::unique_ptr<RoomSimulation> room_;
    std::vector<GameEventBody> last_events_;
    std::vector<GameEventBody> all_events_;
};

// A duel room over `scenes` on `map` with rules, loadout and round limit;
// freeze of round 1 overridden when `freeze` is given.
std::unique_ptr<RoomSimulation> duel_room(std::shared_ptr<const MovementMap> map,
                                          std::shared_ptr<DuelSceneLists> scenes, std::string_view loadout = "raider",
                                          std::uint16_t round_limit = 0, std::optional<std::uint64_t> freeze = 0,
                                          DuelMapLoader loader = {}, std::shared_ptr<const DuelRules> rules = {},
                                          std::uint32_t seed = 7, PlayableMaps playable = {});

}  // namespace qz::net::duel_test
