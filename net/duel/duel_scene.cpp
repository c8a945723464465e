/*
 * Turns a map's scene file into playable scenes and drops the setups that do not fit the map.
 * build_scene_list settles the file-level fields first, then sends each setup through
 * accept_setup: parsing, fitting both spawn areas, and only then the overlap test, which needs the
 * candidates that fitting leaves in the scene. An exception inside a setup costs that setup alone,
 * while one raised before the loop ends the whole build. The set of accepted ids is the only thing
 * one setup passes on to the next.
 */
#include "net/duel/duel_scene.h"

#include <cmath>
#include <exception>
#include <set>
#include <stdexcept>

#include "net/duel/duel_rules.h"
#include "net/duel/scene_text.h"
#include "net/duel/smokes.h"
#include "net/duel/spawn_area.h"

namespace qz::net {
namespace {

using nlohmann::json;
using qz::sim::Vec3;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMaxCoordinate = 10'000.0;
constexpr double kMaxPhaseSeconds = 500.0;
constexpr double kMaxSmokeDelay = 120.0;
// Smokes need a floor within this distance below them.
constexpr double kSmokeFloorReach = 6.0;
// Agent names quoted in errors are cut to this many bytes.
constexpr std::size_t kQuotedNameBytes = 24;

// ceil(seconds x 128): 0.01 s is 2 ticks, 1/128 s exactly 1.
std::uint64_t phase_ticks(double seconds) { return static_cast<std::uint64_t>(std::ceil(seconds * 128.0)); }

bool capsules_can_overlap(const DuelSpawnArea& attacker, const DuelSpawnArea& defender,
                          const qz::sim::CapsuleParams& capsule) {
    // The half height includes the round cap, so the radius comes off before doubling.
    const double segment = 2.0 * (capsule.half_height - capsule.radius);
    for (const Vec3& a : attacker.candidates) {
        for (const Vec3& d : defender.candidates) {
            const double gap = std::max(std::abs(a.y - d.y) - segment, 0.0);
            const double dx = a.x - d.x;
            const double dz = a.z - d.z;
            // The comparison is strict: capsules that exactly touch are accepted.
            if (std::sqrt(dx * dx + dz * dz + gap * gap) < 2.0 * capsule.radius) return true;
        }
    }
    // An empty candidate list also ends here as "no overlap", so the areas have to be fitted
    // before this is asked.
    return false;
}

// Validates and accepts one setup; throws the reason it is left out.
DuelScene accept_setup(const json& setup, const MovementMap& world, const qz::sim::ProjectileBvh* solids,
                       const qz::sim::MovementRules& rules, const std::set<std::string, std::less<>>& accepted) {
    DuelScene scene = parse_duel_scene(setup);
    const qz::sim::CapsuleParams& capsule = rules.capsule;

    // Both sides are fitted before either result is tested, so one report can name the faults of
    // both.
    const SpawnCheck attacker = fit_spawn_area(scene.attacker, world, capsule, solids);
    const SpawnCheck defender = fit_spawn_area(scene.defender, world, capsule, solids);
    if (!attacker.valid() || !defender.valid()) {
        std::string text = "Spawn rejected:";
        if (!attacker.valid()) text += " attacker " + spawn_rejection_text(attacker);
        if (!attacker.valid() && !defender.valid()) text += ";";
        if (!defender.valid()) text += " defender " + spawn_rejection_text(defender);
        throw std::runtime_error(text);
    }
    if (capsules_can_overlap(scene.attacker, scene.defender, capsule)) {
        throw std::runtime_error("Spawn capsules can overlap");
    }
    for (const DuelSmoke& smoke : scene.smokes) {
        const Vec3 point{smoke.x, smoke.y, smoke.z};
        // A distance equal to the reach counts as no floor, so a smoke exactly 6.0 above the
        // ground is refused.
        if (world.floor_distance(point, kSmokeFloorReach, capsule.walkable_cos) >= kSmokeFloorReach ||
            world.inside_kill_volume(point)) {
            throw std::runtime_error("Smoke " + std::string(kSmokeAgentNames[smoke.agent]) + " is outside the map");
        }
    }
    // Checked last, and the caller records an id only after acceptance, so a setup rejected for
    // another reason does not reserve its id. Of two good setups with the same id, the first in
    // the file wins.
    if (accepted.count(scene.id) != 0) throw std::runtime_error("Duplicate scene ID");
    return scene;
}

}  // namespace

// The result refers into doc, so doc must outlive it.
const json& check_scene_file(const json& doc, std::string_view map) {
    const json& setups = doc.at("setups");
    const std::string& name = doc.at("map").get_ref<const std::string&>();
    if (name != map || !setups.is_array() || setups.size() > kMaxSceneSetups) {
        throw std::runtime_error("Invalid duel setup file");
    }
    return setups;
}

DuelSceneList build_scene_list(const json& doc, std::string_view map, const MovementMap& world,
                               const qz::sim::ProjectileBvh* solids, const qz::sim::MovementRules& rules,
                               const SceneReporter& reporter) {
    DuelSceneList list;
    // A document that is not an object skips this block and fails in check_scene_file, where the
    // key lookup throws.
    if (doc.is_object() && doc.contains("revision")) {
        // Parsed text holds a non-negative integer as unsigned; a document
        // built in code may hold it signed.
        const json& revision = doc["revision"];
        // A revision of 7 passes; -1 and 7.0 do not, the latter because it is stored as floating
        // point.
        const bool non_negative = revision.is_number_unsigned() ||
                                  (revision.is_number_integer() && revision.get<std::int64_t>() >= 0);
        if (!non_negative) throw std::runtime_error("Invalid scene revision");
        list.revision = revision.get<std::uint64_t>();
    }
    const json& setups = check_scene_file(doc, map);

    std::set<std::string, std::less<>> accepted;
    for (const json& setup : setups) {
        try {
            DuelScene scene = accept_setup(setup, world, solids, rules, accepted);
            // The id is copied into the set before the scene is moved away; afterwards scene.id
            // could no longer be relied on.
            accepted.insert(scene.id);
            list.scenes.push_back(std::move(scene));
        } catch (const std::exception& error) {
            std::string_view id = kMissingSceneId;
            // An exception thrown in this handler would leave the loop and lose the whole list, so
            // the types are tested before the id is read.
            if (setup.is_object()) {
                const auto found = setup.find("id");
                if (found != setup.end() && found->is_string()) id = found->get_ref<const std::string&>();
            }
            if (reporter) reporter(printable_prefix(id, kMaxSceneIdBytes), printable_text(error.what()));
        }
    }
    return list;
}

DuelScene parse_duel_scene(const json& setup) {
    DuelScene scene;
    scene.id = setup.at("id").get<std::string>();
    // Ids reach log lines and JSON records: well-formed UTF-8 only.
    if (scene.id.empty() || scene.id.size() > kMaxSceneIdBytes || !valid_utf8(scene.id)) {
        throw std::runtime_error("Invalid scene ID");
    }
    const json& sides = setup.at("sides");
    // Without the key player_side stays empty, which is distinct from false, the defender.
    if (setup.contains("playerSide")) {
        const std::string& side = setup["playerSide"].get_ref<const std::string&>();
        if (side == "attacker") {
            scene.player_side = true;
        } else if (side == "defender") {
            scene.player_side = false;
        } else {
            throw std::runtime_error("Invalid playerSide");
        }
    }
    scene.attacker = parse_spawn_area(sides.at("attacker"));
    scene.defender = parse_spawn_area(sides.at("defender"));
    scene.freeze_ticks = phase_ticks(read_duel_number(setup.at("freezeSeconds"), 0.0, kMaxPhaseSeconds));
    // The lower bound of 1/128 s makes the limit at least one tick, whereas a freeze may be 0. The
    // upper bound of 500 s gives 64,000 ticks.
    scene.time_limit_ticks = phase_ticks(read_duel_number(setup.at("timeLimit"), 1.0 / 128.0, kMaxPhaseSeconds));
    // The default goes through the same bounded reader as an authored weight; zero and negative
    // weights are refused.
    scene.weight = read_duel_number(setup.value("weight", json(1)), 1e-6, 1e6);
    scene.smokes = parse_scene_smokes(setup);
    return scene;
}

DuelSpawnArea parse_spawn_area(const json& side) {
    const json& spawn = side.at("spawn");
    const json& area = spawn.at("area");
    const json& yaw = spawn.at("yaw");
    DuelSpawnArea result;
    result.min = read_spawn_point(area.at(0));
    result.max = read_spawn_point(area.at(1));
    result.yaw_min = read_duel_number(yaw.at(0), -kTwoPi, kTwoPi);
    result.yaw_max = read_duel_number(yaw.at(1), -kTwoPi, kTwoPi);
    // Each axis is compared by itself, so corners (1, 0, 2) and (3, 0, 1) fail on z alone. Equal
    // values pass: an area may be a single point and the yaw a single direction.
    if (result.min.x > result.max.x || result.min.y > result.max.y || result.min.z > result.max.z ||
        result.yaw_min > result.yaw_max) {
        throw std::runtime_error("Reversed duel spawn range");
    }
    result.sight_point = (result.min + result.max) * 0.5;
    return result;
}

Vec3 read_spawn_point(const json& point) {
    // The size is tested before indexing because reading past the end of a const JSON array is
    // undefined.
    if (!point.is_array() || point.size() != 3) throw std::runtime_error("Expected a duel spawn coordinate");
    return {read_duel_number(point[0], -kMaxCoordinate, kMaxCoordinate),
            read_duel_number(point[1], -kMaxCoordinate, kMaxCoordinate),
            read_duel_number(point[2], -kMaxCoordinate, kMaxCoordinate)};
}

std::vector<DuelSmoke> parse_scene_smokes(const json& setup) {
    std::vector<DuelSmoke> smokes;
    if (!setup.contains("smokes")) return smokes;
    // Indexing a const object by a missing key is undefined, so the contains test above has to
    // come first.
    const json& list = setup["smokes"];
    if (!list.is_array() || list.size() > kMaxSceneSmokes) {
        throw std::runtime_error("A scene holds at most " + std::to_string(kMaxSceneSmokes) + " smokes");
    }
    for (const json& entry : list) {
        if (!entry.is_object() || !entry.contains("agent") || !entry["agent"].is_string()) {
            throw std::runtime_error("Invalid smoke");
        }
        const std::string& name = entry["agent"].get_ref<const std::string&>();
        // The index found here is what the scene keeps; accept_setup later uses it to look the
        // name up again for its error text.
        const std::optional<std::uint8_t> agent = smoke_agent_index(name);
        if (!agent) {
            throw std::runtime_error("Unknown smoke agent " + std::string(cut_utf8(name, kQuotedNameBytes)));
        }
        DuelSmoke smoke;
        smoke.agent = *agent;
        smoke.x = read_duel_number(entry.at("x"), -kMaxCoordinate, kMaxCoordinate);
        smoke.y = read_duel_number(entry.at("y"), -kMaxCoordinate, kMaxCoordinate);
        smoke.z = read_duel_number(entry.at("z"), -kMaxCoordinate, kMaxCoordinate);
        smoke.delay_seconds = read_duel_number(entry.value("delay", json(0)), 0.0, kMaxSmokeDelay);
        smokes.push_back(smoke);
    }
    return smokes;
}

}  // namespace qz::net
