// The duel room on a generated flat map with the sample rules:
// - fight_tick: one whole fight-phase room tick as Rooms runs it (tick,
//   hit-box frame, one apply_shot per seat, resolve_hits, events, both
//   seats' snapshots into reused records) with two strafing, shooting seats
//   and two active smokes; ns per room tick and heap allocations per tick.
// - shot_16_pellets: apply_shot + resolve_hits of a 16-pellet weapon (the
//   sample pump gun given 16 pellets) through a penetrable wooden wall at a
//   target 6 m away; the ticks between shots run untimed.
// - room_memory: the bytes of one DuelRoom object and the heap it holds
//   once its first round runs (the map, rules and scene list are shared and
//   not counted).
//
// The maps come from the test-map generator, compiled in here.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net/duel/duel_room.h"
#include "net/duel/duel_scene_lists.h"
#include "sim/movement/player_step.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/box_map.h"
#include "tests/support/loaded_map.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_map.h"

namespace {

using namespace qz::net;
namespace sim = qz::sim;

const std::filesystem::path kRulesets = std::filesystem::path(QZ_SOURCE_DIR) / "data" / "rulesets";
constexpr double kPi = 3.141592653589793;

const sim::MovementRules& movement_rules() {
    static const sim::MovementRules rules = sim::embedded_movement_rules();
    return rules;
}

// The sample rules; with `edit`, a copy of the folder whose documents it changes first.
std::shared_ptr<const DuelRules> rules(void (*edit)(const std::filesystem::path&) = nullptr) {
    if (edit == nullptr) return std::make_shared<const DuelRules>(kRulesets, movement_rules());
    const qz::test::TempDir dir;
    for (const auto& entry : std::filesystem::directory_iterator(kRulesets)) {
        std::filesystem::copy_file(entry.path(), dir.path() / entry.path().filename());
    }
    edit(dir.path());
    return std::make_shared<const DuelRules>(dir.path(), movement_rules());
}

nlohmann::json read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}
void write(const std::filesystem::path& path, const nlohmann::json& doc) { std::ofstream(path) << doc.dump(); }

// A 16-pellet pump gun, and players of 500 health so that a shot rarely kills.
void sixteen_pellets(const std::filesystem::path& folder) {
    nlohmann::json weapons = read(folder / "upstream-weapons.json");
    for (auto& weapon : weapons.at("weapons")) {
        if (weapon.at("id") == "pumpgun") weapon["pelletsPerShot"] = 16;
    }
    write(folder / "upstream-weapons.json", weapons);
    nlohmann::json drills = read(folder / "upstream-drills.json");
    drills["combat"]["playerHealth"] = 500;
    write(folder / "upstream-drills.json", drills);
}

DuelScene lane(double distance, std::vector<DuelSmoke> smokes) {
    DuelScene scene;
    scene.id = "lane";
    scene.attacker.min = scene.attacker.max = scene.attacker.sight_point = {0.0, 0.0, 0.0};
    scene.defender.min = scene.defender.max = scene.defender.sight_point = {0.0, 0.0, -distance};
    scene.attacker.yaw_min = scene.attacker.yaw_max = 0.0;
    scene.defender.yaw_min = scene.defender.yaw_max = kPi;
    scene.freeze_ticks = 0;
    scene.time_limit_ticks = 64'000;
    scene.player_side = true;
    scene.smokes = std::move(smokes);
    return scene;
}

std::shared_ptr<DuelSceneLists> holder(DuelScene scene) {
    auto list = std::make_shared<DuelSceneList>();
    list->scenes.push_back(std::move(scene));
    auto out = std::make_shared<DuelSceneLists>();
    out->current = std::move(list);
    return out;
}

std::uint16_t yaw_units(double yaw) {
    double turns = yaw / (2.0 * kPi);
    turns -= std::floor(turns);
    return static_cast<std::uint16_t>(std::llround(turns * 65536.0) & 0xFFFF);
}

// A room with both seats in, steered through the map confirmation into the fight.
struct Room {
    std::unique_ptr<RoomSimulation> sim;
    std::array<SeatInput, 2> inputs{};
    std::array<PlayerState, 2> states{};
    std::array<ServerSnapshot, 2> snapshots{};
    std::uint64_t now = 1;

    Room(std::shared_ptr<const MovementMap> map, std::shared_ptr<const DuelRules> rules, DuelScene scene,
         std::string_view loadout) {
        sim = make_duel_room(DuelMap{std::move(map), holder(std::move(scene))}, movement_rules(), std::move(rules), 5,
                             loadout, "boxes", {}, 0);
        RoundTiming timing;
        timing.freeze = 0;
        sim->set_round_timing(timing);
        inputs[0].player_id = 11;
        inputs[1].player_id = 22;
        step();
        for (std::size_t seat = 0; seat < 2; ++seat) sim->player_action(seat, 1, *sim->duel_state(), now, {});
        step();
        step();
    }

    void step() {
        states = sim->tick(now, inputs);
        const HitboxFrame frame = sim->capture_hitboxes(states);
        for (std::size_t seat = 0; seat < 2; ++seat) {
            if (inputs[seat].frame.shot_count != 0 || sim->is_firing(seat)) sim->apply_shot(inputs[seat], 0, frame);
        }
        sim->resolve_hits();
        benchmark::DoNotOptimize(sim->events().data());
        for (std::size_t seat = 0; seat < 2; ++seat) {
            snapshots[seat].tick = now;
            snapshots[seat].players = states;
            sim->fill_snapshot(snapshots[seat], seat);
        }
        ++now;
    }

    bool fighting() const { return sim->duel_state()->phase == DuelPhase::Fight; }
};

std::shared_ptr<const MovementMap> open_map() {
    static const auto map = std::make_shared<const MovementMap>(qz::test::load_box_map({
        {{-3.0, 0.0, -5.2}, {3.0, 3.0, -4.8}, 4},
        {{-30.0, 0.0, -30.0}, {30.0, 4.0, -29.0}, 5},
    }));
    return map;
}

std::shared_ptr<const MovementMap> wood_wall_map() {
    static const auto map = std::make_shared<const MovementMap>(qz::test::load_box_map({
        {{-3.0, 0.0, -3.05}, {3.0, 3.0, -2.95}, 3},
    }));
    return map;
}

// Both seats strafe to and fro, turn and keep the trigger down, aiming a
// little wide so that the fight goes on; two smokes stand beside the lane.
void steer(Room& room) {
    for (std::size_t seat = 0; seat < 2; ++seat) {
        sim::PlayerInput& in = room.inputs[seat].frame.input;
        const auto phase = static_cast<std::int64_t>(room.now / 48 + seat);
        in.move_y = static_cast<std::int8_t>(phase % 2 == 0 ? 127 : -127);
        const sim::Vec3& self = room.states[seat].movement.position;
        const sim::Vec3& other = room.states[1 - seat].movement.position;
        in.yaw = yaw_units(std::atan2(-(other.x - self.x), -(other.z - self.z)) + 0.2);
        room.inputs[seat].frame.shot_count = 1;
    }
}

void BM_DuelRoomFightTick(benchmark::State& state) {
    const auto duel_rules = rules();
    const std::vector<DuelSmoke> smokes = {{0, 4.0, 1.0, -5.0, 0.0}, {1, -4.0, 1.0, -6.0, 0.0}};
    auto room = std::make_unique<Room>(open_map(), duel_rules, lane(10.0, smokes), "raider");
    const auto warm = [&] {
        // Long enough for the smokes to form and for every buffer to reach
        // its steady size (the first shots, reloads and slot changes).
        for (int i = 0; i < 512; ++i) {
            steer(*room);
            room->step();
        }
    };
    warm();
    std::size_t untimed = 0;
    const std::size_t before = qz::test::allocations();
    for (auto _ : state) {
        const std::size_t tick_start = qz::test::allocations();
        steer(*room);
        room->step();
        if (!room->fighting()) {
            // The tick that ended the round is no steady tick: its
            // allocations are not counted either.
            state.PauseTiming();
            const std::size_t at = tick_start;
            room = std::make_unique<Room>(open_map(), duel_rules, lane(10.0, smokes), "raider");
            warm();
            untimed += qz::test::allocations() - at;
            state.ResumeTiming();
        }
    }
    const auto allocations = static_cast<double>(qz::test::allocations() - before - untimed);
    state.counters["allocs/tick"] = benchmark::Counter(allocations / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DuelRoomFightTick);

void BM_DuelRoomShotSixteenPellets(benchmark::State& state) {
    const auto duel_rules = rules(sixteen_pellets);
    auto fresh = [&] { return std::make_unique<Room>(wood_wall_map(), duel_rules, lane(6.0, {}), "pumpgun"); };
    auto room = fresh();
    std::size_t traces = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed: a living target with health to spare and a weapon that
        // can fire this tick.
        for (;;) {
            if (!room->fighting() || room->snapshots[0].players[1].weapon.health < 25'000) room = fresh();
            const WeaponWireState& w = room->snapshots[0].players[0].weapon;
            if (w.ammo > 0 && w.reload_ticks == 0 && w.ready_ticks == 0 && w.shot_age > 128 + 120) break;
            room->inputs[0].frame.shot_count = 0;
            room->step();
        }
        sim::PlayerInput& in = room->inputs[0].frame.input;
        in.yaw = 0;
        in.pitch = static_cast<std::int16_t>(std::llround(-0.03 / (2 * kPi) * 65536));
        room->inputs[0].frame.shot_count = 1;
        room->states = room->sim->tick(room->now, room->inputs);
        const HitboxFrame frame = room->sim->capture_hitboxes(room->states);
        state.ResumeTiming();

        room->sim->apply_shot(room->inputs[0], 0, frame);
        room->sim->resolve_hits();

        state.PauseTiming();
        for (const GameEventBody& body : room->sim->events()) {
            traces += std::holds_alternative<ShotEvent>(body) && !std::get<ShotEvent>(body).follow_up ? 1 : 0;
            hits += std::holds_alternative<DamageEvent>(body) ? 1 : 0;
        }
        for (std::size_t seat = 0; seat < 2; ++seat) {
            room->snapshots[seat].players = room->states;
            room->sim->fill_snapshot(room->snapshots[seat], seat);
        }
        room->inputs[0].frame.shot_count = 0;
        ++room->now;
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["pellets/shot"] = benchmark::Counter(static_cast<double>(traces) / n);
    state.counters["hits/shot"] = benchmark::Counter(static_cast<double>(hits) / n);
}
BENCHMARK(BM_DuelRoomShotSixteenPellets);

void BM_DuelRoomMemory(benchmark::State& state) {
    const auto duel_rules = rules();
    const auto map = open_map();
    for (auto _ : state) {
        const std::size_t heap_before = mallinfo2().uordblks;
        auto room = std::make_unique<Room>(map, duel_rules, lane(10.0, {}), "raider");
        for (int i = 0; i < 256; ++i) {
            steer(*room);
            room->step();
        }
        const std::size_t heap_after = mallinfo2().uordblks;
        state.counters["object_bytes"] = static_cast<double>(room->sim->object_size());
        // The driver's own snapshots are part of the measure; they are small.
        state.counters["heap_bytes"] = static_cast<double>(heap_after - heap_before);
    }
}
BENCHMARK(BM_DuelRoomMemory)->Iterations(1);

}  // namespace
