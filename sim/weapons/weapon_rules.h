#pragma once
// The weapon table of the duel simulation: one WeaponDefinition per weapon
// (ammunition, cadence, zoom, damage by distance, wall penetration and, for a
// weapon that can fire, its spread and recoil model) plus the penetration
// settings all weapons share.
//
// Built once by parse_weapon_rules from "upstream-weapons.json" and
// "upstream.json" and read-only afterwards; copies share the data. Distances
// are metres, speeds m/s, times seconds, angles degrees.
//
// The parser reads the server's own rule files. Any document, however
// malformed, ends in a complete table or an exception: it never reads out of
// bounds, and it refuses values that would make the firing state divide by
// zero, overflow a tick count or loop without end.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/weapons/fire_pattern.h"
#include "sim/weapons/move_state_table.h"
#include "sim/weapons/movement_error.h"
#include "sim/weapons/weapon_curve.h"

namespace qz::sim {

struct ZoomLevel {
    double zoomMultiplier = 0;  // always > 0; kept, not used by the firing state
    double fov1PDegrees = 0;
    bool scoped = false;        // fov1PDegrees below the simulation's "scopeFovThreshold"
};

// Damage of a hit in each zone at a distance below `endMeters`.
struct DamageRow {
    double endMeters = 0;
    double head = 0;
    double body = 0;
    double legs = 0;
};

struct WeaponPenetration {
    double stopping = 0;  // material the shots can cross, in cost units before the budget factor
    double power = 0;     // factor on the falloff curve
};

// Burst fire while zoomed; shotsPerEntry below 1 means no burst.
struct BurstRule {
    std::int32_t shotsPerEntry = 0;
    double internalRatePerSecond = 0;
    double recoverySeconds = 0;
};

struct ZoneDamage {
    double head = 0;
    double body = 0;
    double legs = 0;
};

// The alternate fire; usable only when `pellets` > 0 or `projectiles` is set.
struct AltFireRule {
    double spreadDegrees = 0;
    double maxRangeMeters = 0;     // reach of the first trace of an alternate shot
    double pumpgunWallOffset = 0;  // how far short of that trace's end the other pellets start
    bool builtIn = false;          // the built-in alternate fire of "piccolo"
    std::int32_t pellets = 0;
    ZoneDamage damageByZone;       // damage of a player hit by the first trace
    bool projectiles = false;      // fires the rounds left in the magazine, one pellet each
};

struct WeaponDefinition {
    // Spread and recoil model of a weapon that can fire.
    struct Model {
        FirePattern hipFire;
        std::optional<FirePattern> zoomedFire;
        std::optional<FirePattern> altPattern;          // built-in alternate fire only
        std::optional<MovementError> altMovementError;  // built-in alternate fire only
        double altFireRatePerSecond = 0;                // 2.22 for the built-in alternate fire
        MovementError movementError;
        std::optional<MovementError> zoomedMovementError;
        MoveStateTable modeSpeeds{};  // top speed in m/s per WeaponMoveState
        double walkSpeedEpsilon = 0;
        double walkDelay = 0;
        double runTrigger = 0;
        std::int32_t pelletsPerShot = 0;  // 1..16
        std::int32_t pelletErrorRetries = 0;  // at most 128; negative means no retries
        BurstRule burst;
        AltFireRule altFire;
    };

    std::string id;
    double baseRunSpeedMetersPerSecond = 0;
    std::int32_t magazineSize = 0;
    std::int32_t reserveAmmo = 0;
    double reloadSeconds = 0;
    double fireRatePerSecond = 0;
    double adsFireRatePerSecond = 0;
    double movementRatio = 1;
    double transitionSeconds = 0;
    double zoomOutSeconds = 0;
    double zoomSuccessiveSeconds = 0;  // kept, not used by the firing state
    double zoomLockAfterShotSeconds = 0;
    double followPitch = 0.5;  // copy of hipFire's; not used by the simulation
    double followYaw = 0.5;
    bool unscopeAfterShot = false;
    bool canFire = false;
    double equipReadySeconds = 0;
    std::vector<ZoomLevel> zoomLevels;  // zoom level n >= 1 is element n - 1
    std::vector<DamageRow> damageByDistance;
    WeaponPenetration penetration;
    std::shared_ptr<const Model> model;  // set exactly when canFire is true

    // Damage in zone 0 head, 1 body, 2 legs at `distance` metres: the first
    // row (file order) whose endMeters is greater than the distance, else the
    // last row; 0 without rows or for any other zone. Allocates nothing.
    double damage_at(std::int32_t zone, double distance) const noexcept;
};

class WeaponRules {
public:
    struct Data {
        std::map<std::string, WeaponDefinition, std::less<>> weapons;
        WeaponCurve penetrationCurve;  // damage multiplier over the spent part of the stopping value
        std::array<double, 8> surfaceResistance{};  // cost per metre per penetration class 0..7
        double penetrationBudget = 0;  // factor on every surface cost and every allowance
        double surfaceMergeMeters = 0;
    };

    WeaponRules() = default;
    explicit WeaponRules(std::shared_ptr<const Data> data) : data(std::move(data)) {}

    // The weapon with exactly this id (byte-wise); the reference lives as long
    // as the data. Throws std::invalid_argument "Unknown weapon " + id.
    const WeaponDefinition& find_weapon(std::string_view id) const;

    // The following are called per shot and per crossed surface; none allocates.
    // They need a table built by parse_weapon_rules (non-null data).
    // thickness x budget x resistance of the class; a class above 7 throws
    // std::out_of_range "invalid array<T, N> subscript".
    double surface_cost(std::uint32_t penetration_class, double thickness) const;
    // budget x stopping: the cost a shot may spend crossing material.
    double penetration_allowance(const WeaponPenetration& p) const noexcept;
    // Damage multiplier after spending `spent` of the allowance; at most 1
    // (also 1 when the curve gives NaN).
    double penetration_falloff(const WeaponPenetration& p, double spent) const noexcept;
    double surface_merge_meters() const noexcept;

    std::shared_ptr<const Data> data;
};

// Reads the weapons file, then "upstream.json", both with read_json_file, and
// builds the table. Errors: "Duplicate weapon id", "Invalid zoom level for " +
// id, "Invalid weapon rules for " + id (runtime errors); the JSON library's and
// read_json_file's errors unchanged. Values the firing state could not work
// with are refused too, as runtime errors naming the key:
// "Nonfinite weapon rule " + key, "Weapon rule out of range: " + key (an int32
// that does not fit), and, inside a weapon that can fire,
// "Weapon rule out of range: " + key + " for " + id (a second count or rate
// whose tick conversion overflows, a retry count whose + 1 overflows) and
// "Weapon rule must not be 0: " + key [+ " for " + id] / "Weapon rule must be
// positive: " + key + " for " + id (divisors the firing state would divide by).
WeaponRules parse_weapon_rules(const std::filesystem::path& weapons_path,
                               const std::filesystem::path& upstream_path);

// One weapon object, with the "simulation" object and the "upstream.json"
// document; the same errors.
WeaponDefinition parse_weapon_definition(const nlohmann::json& weapon, const nlohmann::json& simulation,
                                         const nlohmann::json& upstream);

// The weapon's top speed per WeaponMoveState from the movement factors of
// "upstream.json": Walk, Run, Air, Crouch from the modes, Rope = run speed x
// rope scale, entries 5 and 6 = Run.
MoveStateTable weapon_movement_modes(const nlohmann::json& upstream, double run_speed,
                                     double rope_speed_scale);

// Fills altPattern, altMovementError and altFireRatePerSecond of a model
// under construction from its own hipFire and movementError.
void derive_piccolo_alt_fire(WeaponDefinition::Model& model);

}  // namespace qz::sim
