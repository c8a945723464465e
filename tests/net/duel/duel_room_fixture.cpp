/*
 * Builds the data the duel room tests run on and drives a room through whole ticks. The maps, the
 * sample rules and the sample scene list go through `once`, so tests in one program share single
 * objects, while scenes, holders and rooms are built anew on each call. A test passes scenes
 * through `holder` to `duel_room`, gives the room to a RoomDriver, writes into `inputs`, steps,
 * and then reads `states`, `snapshots` and the events. Room actions are sent between steps and
 * carry the tick of the step to come.
 */
#include "tests/net/duel/duel_room_fixture.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/json_file.h"
#include "sim/movement/player_step.h"
#include "tests/support/box_map.h"
#include "tests/support/loaded_map.h"
#include "tests/support/temp_dir.h"

namespace qz::net::duel_test {

namespace {

const std::filesystem::path kSource = QZ_SOURCE_DIR;
const std::filesystem::path kRulesets = kSource / "data" / "rulesets";

// Each call site passes a lambda of its own type, so each gets its own flag and value even where T
// is the same. The object is never deleted, which keeps the returned reference valid until the
// program ends. If `make` throws, the flag stays unset and the next call tries again.
template <typename T, typename Make>
const T& once(Make make) {
    static std::once_flag flag;
    static T* value = nullptr;
    std::call_once(flag, [&] { value = new T(make()); });
    return *value;
}

}  // namespace

const sim::MovementRules& movement_rules() {
    return once<sim::MovementRules>([] { return sim::embedded_movement_rules(); });
}

std::shared_ptr<const DuelRules> sample_rules() {
    return once<std::shared_ptr<const DuelRules>>(
        [] { return std::make_shared<const DuelRules>(kRulesets, movement_rules()); });
}

// Not cached: each call builds new rules from its own temporary directory.
std::shared_ptr<const DuelRules> rules_with_duels(const std::string& duels_json) {
    const test::TempDir dir;
    for (const auto& entry : std::filesystem::directory_iterator(kRulesets)) {
        std::filesystem::copy_file(entry.path(), dir.path() / entry.path().filename());
    }
    // Written after the copying, because copy_file refuses a target that already exists.
    dir.write("duels.json", duels_json);
    return std::make_shared<const DuelRules>(dir.path(), movement_rules());
}

std::shared_ptr<const MovementMap> atrium() {
    return once<std::shared_ptr<const MovementMap>>([] {
        auto map = std::make_shared<MovementMap>(
            test::load_map(kSource / "assets-local" / "server-maps" / "atrium" / "atrium.collision.json"));
        // Overwrites two spawns the loaded map must already have. They face each other along x:
        // yaw -pi/2 looks towards +x from x -27, yaw pi/2 towards -x from x 27.
        map->spawns[0].position = {-27.0, 0.0, 0.0};
        map->spawns[0].yaw = -kPi / 2;
        map->spawns[1].position = {27.0, 0.0, 0.0};
        map->spawns[1].yaw = kPi / 2;
        return std::shared_ptr<const MovementMap>(std::move(map));
    });
}

std::shared_ptr<const DuelSceneList> atrium_scenes() {
    return once<std::shared_ptr<const DuelSceneList>>([] {
        const nlohmann::json doc = read_json_file(kSource / "data" / "duels" / "atrium.json");
        // atrium() runs inside this initialiser; that cannot deadlock, since it waits on a
        // different flag. The callback ignores whatever it is told.
        return std::make_shared<const DuelSceneList>(
            scene_list_from_json(doc, "atrium", *atrium(), movement_rules(), [](std::string_view, std::string_view) {}));
    });
}

std::shared_ptr<const MovementMap> box_map() {
    return once<std::shared_ptr<const MovementMap>>([] {
        const std::vector<test::MapBox> boxes = {
            {{-3.0, 0.0, -5.2}, {3.0, 3.0, -4.8}, 4},
            {{17.0, 0.0, -5.5}, {23.0, 3.0, -4.5}, 7},
        };
        return std::make_shared<const MovementMap>(test::load_box_map(boxes));
    });
}

DuelScene point_scene(const std::string& id, const sim::Vec3& attacker, const sim::Vec3& defender,
                      double attacker_yaw, double defender_yaw, std::uint64_t freeze_ticks,
                      std::uint64_t time_limit_ticks, std::optional<bool> player_side) {
    DuelScene scene;
    scene.id = id;
    // With min equal to max, a position picked from the area can only be this point, so tests can
    // rely on exact coordinates.
    scene.attacker.min = scene.attacker.max = scene.attacker.sight_point = attacker;
    scene.attacker.yaw_min = scene.attacker.yaw_max = attacker_yaw;
    scene.defender.min = scene.defender.max = scene.defender.sight_point = defender;
    scene.defender.yaw_min = scene.defender.yaw_max = defender_yaw;
    scene.freeze_ticks = freeze_ticks;
    scene.time_limit_ticks = time_limit_ticks;
    scene.player_side = player_side;
    return scene;
}

DuelScene lane_scene(const std::string& id, double x, double distance, std::uint64_t time_limit_ticks) {
    // Forward is (-sin yaw, -cos yaw): yaw 0 faces -z, yaw pi faces +z.
    return point_scene(id, {x, 0.0, 0.0}, {x, 0.0, -distance}, 0.0, kPi, 384, time_limit_ticks);
}

std::shared_ptr<DuelSceneLists> holder(std::vector<DuelScene> scenes, std::uint64_t revision) {
    // The holder stays writable for the caller, who can point `current` at another list while a
    // room is using it.
    auto list = std::make_shared<DuelSceneList>();
    list->revision = revision;
    list->scenes = std::move(scenes);
    auto out = std::make_shared<DuelSceneLists>();
    out->current = std::move(list);
    return out;
}

std::uint16_t yaw_units(double yaw) {
    double turns = yaw / (2.0 * kPi);
    // Wraps into [0, 1): yaw -pi/2 is -0.25 turns, becomes 0.75 and gives 49152. The mask below
    // turns a value that rounds up to 65536 into 0.
    turns -= std::floor(turns);
    return static_cast<std::uint16_t>(std::llround(turns * 65536.0) & 0xFFFF);
}

std::int16_t pitch_units(double pitch) {
    // Signed and not wrapped: pi/2 gives 16384 and -pi/2 gives -16384. The angle must stay below
    // pi, which would already be 32768.
    return static_cast<std::int16_t>(std::llround(pitch / (2.0 * kPi) * 65536.0));
}

void aim_at(sim::PlayerInput& input, const sim::Vec3& eye, const sim::Vec3& target) {
    const sim::Vec3 d = target - eye;
    // Inverts the forward vector (-sin yaw, -cos yaw). A target straight along +x gives atan2(-1,
    // 0), which is -pi/2. Buttons and movement in `input` are left alone.
    input.yaw = yaw_units(std::atan2(-d.x, -d.z));
    input.pitch = pitch_units(std::atan2(d.y, std::hypot(d.x, d.z)));
}

sim::Vec3 eye_of(const sim::MovementState& state) {
    // Both ends of the interpolation are the same state, so the fraction 1.0 has no influence on
    // the eye point.
    return sim::interpolate_player_state(movement_rules(), state, state, 1.0).eye;
}

RoomDriver::RoomDriver(std::unique_ptr<RoomSimulation> room, std::uint64_t first_tick)
    : now(first_tick), room_(std::move(room)) {
    inputs[0].player_id = kSeat0Id;
    inputs[1].player_id = kSeat1Id;
}

void RoomDriver::step() {
    states = room_->tick(now, inputs);
    // Captured after the tick, so shots meet the players where this tick has put them.
    const HitboxFrame frame = room_->capture_hitboxes(states);
    shot_results = {false, false};
    for (std::size_t seat = 0; seat < 2; ++seat) {
        if (inputs[seat].player_id == 0) continue;
        std::size_t shots = inputs[seat].frame.shot_count;
        // A seat that sent no shot still gets one, with its first shot code, while the room
        // reports it as firing.
        if (shots == 0 && room_->is_firing(seat)) shots = 1;
        for (std::size_t i = 0; i < shots; ++i) {
            // apply_shot stands left of the `||` so that it runs for every shot; the other way
            // round, the first success would skip the rest. Codes repeat after four: shot 4 uses
            // code 0 again.
            shot_results[seat] = room_->apply_shot(inputs[seat], inputs[seat].frame.shot_codes[i % 4], frame) ||
                                 shot_results[seat];
        }
    }
    // Runs once, after the shots of both seats have been applied.
    room_->resolve_hits();
    const auto events = room_->events();
    last_events_.assign(events.begin(), events.end());
    all_events_.insert(all_events_.end(), events.begin(), events.end());
    for (std::size_t seat = 0; seat < 2; ++seat) {
        // Starts from an empty snapshot so nothing of the last step remains. The room then adapts
        // it to the viewing seat.
        snapshots[seat] = ServerSnapshot{};
        snapshots[seat].tick = now;
        snapshots[seat].players = states;
        room_->fill_snapshot(snapshots[seat], seat);
    }
    // Afterwards the tick just played is `now - 1`, which the tests use in their deadline checks.
    ++now;
}

void RoomDriver::steps(int count) {
    for (int i = 0; i < count; ++i) step();
}

bool RoomDriver::step_until(const std::function<bool()>& done, int limit) {
    for (int i = 0; i < limit; ++i) {
        // Checked before each step and once more after the last, so a condition that already holds
        // costs no step.
        if (done()) return true;
        step();
    }
    return done();
}

void RoomDriver::act(std::size_t seat, std::uint8_t action, std::string_view text) {
    // A copy, because duel() refers to the room's own state, which the action may change. Only for
    // rooms with a duel state: a practice room has none.
    const DuelState echo = duel();
    room_->player_action(seat, action, echo, now, text);
}

void RoomDriver::ready() {
    act(0, 1);
    act(1, 1);
}

void RoomDriver::start_duel() {
    step();  // both seats present: the loading phase for the room's own map
    ready();
    step();  // the first round starts
}

std::unique_ptr<RoomSimulation> duel_room(std::shared_ptr<const MovementMap> map,
                                          std::shared_ptr<DuelSceneLists> scenes, std::string_view loadout,
                                          std::uint16_t round_limit, std::optional<std::uint64_t> freeze,
                                          DuelMapLoader loader, std::shared_ptr<const DuelRules> rules,
                                          std::uint32_t seed, PlayableMaps playable) {
    // The map is called "boxes" whichever map is passed, and missing rules mean the sample rules.
    auto room = make_duel_room(DuelMap{std::move(map), std::move(scenes)}, movement_rules(),
                               rules != nullptr ? std::move(rules) : sample_rules(), seed, loadout, "boxes",
                               std::move(loader), round_limit, std::move(playable));
    RoundTiming timing;
    // An empty `freeze` overrides nothing. Zero is a real override and removes the wait of round
    // 1.
    timing.freeze = freeze;
    room->set_round_timing(timing);
    return room;
}

}  // namespace qz::net::duel_test
