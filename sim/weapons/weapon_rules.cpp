/*
 * Loads weapon definitions from two JSON documents, refuses numbers that cannot become tick
 * counts, and answers lookup, damage and penetration queries. parse_weapon_rules reads both
 * documents into one shared data block, and parse_weapon_definition builds each entry, deriving
 * the movement speeds and the built-in alt fire on the way. validate runs last and throws before
 * the model is attached. The WeaponRules queries only read the shared block; apart from
 * find_weapon they dereference it unchecked, so the rules must hold data before they are called.
 */
#include "sim/weapons/weapon_rules.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/json_file.h"
#include "sim/weapons/rule_values.h"

namespace qz::sim {

namespace {

// Tick counts derived from rule seconds and rates stay within this magnitude,
// so converting them to int64 is defined and adding them to any reachable
// tick count cannot overflow.
constexpr double kTickLimit = 4611686018427387904.0;  // 2^62

// spread_pellets draws retries + 1 candidates for each of up to 16 pellets on
// the tick thread; this bounds one shot to a few thousand draws.
constexpr std::int32_t kMaxPelletErrorRetries = 128;

// Joins the pieces into one message, such as "Weapon rule out of range: reloadSeconds for
// piccolo". The texts passed in end with a colon and a space for that reason.
[[noreturn]] void refuse(const char* text, const char* key, const std::string& id) {
    std::string message(text);
    message += key;
    message += " for ";
    message += id;
    throw std::runtime_error(message);
}

// The comparison is negated so that NaN, which fails every comparison, is refused along with
// values that are too large. Rewriting it as a plain greater-than test would let NaN through.
void require_ticks_fit(double ticks, const char* key, const std::string& id) {
    if (!(std::fabs(ticks) <= kTickLimit)) refuse("Weapon rule out of range: ", key, id);
}

// A rate in shots per second that the firing state turns into
// llround(128 / rate) ticks.
void require_rate(double rate, const char* key, const std::string& id) {
    // The sign check comes first so that the division below never sees 0. A tiny positive rate
    // still fails the second check: 1e-20 gives 1.28e22 ticks, beyond 2^62.
    if (!(rate > 0)) refuse("Weapon rule must be positive: ", key, id);
    require_ticks_fit(128.0 / rate, key, id);
}

void require_tap_divisor(const FirePattern& pattern, const std::string& id) {
    // The tap-fire bonus divides by tapEff whenever a shot lands inside the
    // gun recovery window; 0 would make the spray position infinite.
    if (pattern.gunRecovery > 0 && pattern.tapEff == 0) refuse("Weapon rule must not be 0: ", "tapEff", id);
}

WeaponCurve keys(std::initializer_list<WeaponCurveKey> list) { return WeaponCurve(list); }

void validate(const WeaponDefinition& w, const WeaponDefinition::Model& m) {
    // The pellet bound of 16 matches the most that trace_shot takes in one request. An alt fire
    // with projectiles has no pellet count of its own here, so its magazine is held to the same
    // 16.
    const bool invalid = w.magazineSize < 1 || !(w.fireRatePerSecond > 0) || !(w.adsFireRatePerSecond > 0) ||
                         m.pelletsPerShot < 1 || m.pelletsPerShot > 16 || m.altFire.pellets > 16 ||
                         (m.altFire.projectiles && w.magazineSize > 16);
    if (invalid) throw std::runtime_error("Invalid weapon rules for " + w.id);

    // Beyond the checks above: values that would overflow a tick conversion
    // or divide by zero in the firing state.
    require_rate(w.fireRatePerSecond, "fireRatePerSecond", w.id);
    require_rate(w.adsFireRatePerSecond, "adsFireRatePerSecond", w.id);
    require_ticks_fit(w.reloadSeconds * 128, "reloadSeconds", w.id);
    if (w.unscopeAfterShot) require_ticks_fit(w.zoomLockAfterShotSeconds * 128, "zoomLockAfterShotSeconds", w.id);
    // Burst numbers are checked only when a burst exists. require_rate has to run before the sum,
    // which divides by the same rate: 4 shots per second with 0.25 s recovery gives (0.25 + 0.25)
    // * 128 = 64 ticks.
    if (m.burst.shotsPerEntry > 0) {
        require_rate(m.burst.internalRatePerSecond, "internalRatePerSecond", w.id);
        require_ticks_fit((1 / m.burst.internalRatePerSecond + m.burst.recoverySeconds) * 128, "recoverySeconds",
                          w.id);
    }
    if (m.pelletErrorRetries > kMaxPelletErrorRetries) {
        refuse("Weapon rule out of range: ", "pelletErrorRetries", w.id);
    }
    require_tap_divisor(m.hipFire, w.id);
    if (m.zoomedFire) require_tap_divisor(*m.zoomedFire, w.id);
}

}  // namespace

// Takes the first row whose end lies strictly beyond the distance, so rows must be in increasing
// endMeters. With ends at 30 and 50, a hit at 29 uses the first row and one at exactly 30 the
// second; a hit at 80 also gets the second, because the last row is the starting choice and has no
// far limit. An empty table or an unknown zone gives 0.
double WeaponDefinition::damage_at(std::int32_t zone, double distance) const noexcept {
    if (damageByDistance.empty()) return 0;
    const DamageRow* row = &damageByDistance.back();
    for (const DamageRow& candidate : damageByDistance) {
        if (candidate.endMeters > distance) {
            row = &candidate;
            break;
        }
    }
    switch (zone) {
        case 0: return row->head;
        case 1: return row->body;
        case 2: return row->legs;
        default: return 0;
    }
}

// Rules without data throw the same error as an unknown id. The returned reference points into the
// shared block, so it must not outlive the rules that hold it.
const WeaponDefinition& WeaponRules::find_weapon(std::string_view id) const {
    if (data) {
        const auto found = data->weapons.find(id);
        if (found != data->weapons.end()) return found->second;
    }
    throw std::invalid_argument("Unknown weapon " + std::string(id));
}

// The class is checked before it indexes the resistance table. The cost grows linearly with
// thickness: 0.5 thick at budget 2 and resistance 3 costs 3.
double WeaponRules::surface_cost(std::uint32_t penetration_class, double thickness) const {
    if (penetration_class > 7) throw std::out_of_range("invalid array<T, N> subscript");
    return thickness * data->penetrationBudget * data->surfaceResistance[penetration_class];
}

double WeaponRules::penetration_allowance(const WeaponPenetration& p) const noexcept {
    return data->penetrationBudget * p.stopping;
}

// The budget appears above and below the division, so the curve is in effect read at spent /
// stopping: budget 2, stopping 4 and spent 1 give 2 / 8 = 0.25. An allowance of 0 reads the curve
// at 0 instead of dividing by it. The result is capped at 1, so neither curve nor power can raise
// damage above its unpenetrated value.
double WeaponRules::penetration_falloff(const WeaponPenetration& p, double spent) const noexcept {
    const double budget = data->penetrationBudget;
    const double allowance = budget * p.stopping;
    const double fraction = allowance > 0 ? budget * spent / allowance : 0.0;
    const double multiplier = evaluate_weapon_curve(data->penetrationCurve, fraction) * p.power;
    return multiplier < 1 ? multiplier : 1.0;
}

double WeaponRules::surface_merge_meters() const noexcept { return data->surfaceMergeMeters; }

// Each of the first four speeds is the lower of two limits, the speed at which acceleration and
// friction balance and the mode's own cap, rescaled from maxSpeed to this weapon's run speed. With
// maxSpeed 250, run speed 5, a balance of 300 and a cap of 250, the entry is 5 / 250 * 250 = 5.
// The order of kModes fixes the table slots.
MoveStateTable weapon_movement_modes(const nlohmann::json& upstream, double run_speed, double rope_speed_scale) {
    const nlohmann::json& base = upstream.at("base");
    const nlohmann::json& modes = upstream.at("modes");
    const double max_speed = rule_number_at(base, "maxSpeed");
    // Every entry is scaled by run speed / maxSpeed.
    if (max_speed == 0) refuse_weapon_rule("Weapon rule must not be 0: ", "maxSpeed");
    MoveStateTable table{};
    static constexpr const char* kModes[] = {"walk", "run", "air", "crouch"};
    for (std::size_t i = 0; i < 4; ++i) {
        const nlohmann::json& mode = modes.at(kModes[i]);
        const double friction = rule_number_at(base, "friction") * rule_number_at(mode, "friction");
        // Without friction there is no balance speed; infinity loses the comparison below, so the
        // cap decides and nothing is divided by 0.
        double terminal = std::numeric_limits<double>::infinity();
        if (friction > 0) terminal = rule_number_at(base, "accel") * rule_number_at(mode, "accel") / friction;
        const double cap = rule_number_at(mode, "maxSpeed") * max_speed;
        table[i] = run_speed / max_speed * (terminal < cap ? terminal : cap);
    }
    // The rope speed scales the run speed directly, not through a mode. The last two slots copy
    // the run entry, so they must be set after the loop.
    table[4] = run_speed * rope_speed_scale;
    table[5] = table[1];
    table[6] = table[1];
    return table;
}

// Starts from copies of the hip-fire pattern and movement error and replaces only the parts named
// here, so both must already be parsed. Any other hip-fire value changed in the JSON carries over
// to the alt fire.
void derive_piccolo_alt_fire(WeaponDefinition::Model& model) {
    using I = CurveInterp;
    FirePattern alt = model.hipFire;
    // Constant segments make this a staircase: 1.9 below 1.0, 2.4 from 1.0 up to 1.4, then 6.0.
    // The Linear on the last key has no effect, since no segment follows it.
    alt.error.curve = keys({{0, 1.9, I::Constant, 0, 0}, {1.0, 2.4, I::Constant, 0, 0}, {1.4, 6.0, I::Linear, 0, 0}});
    alt.error.state = {1, 1, 1, 0.9, 1, 1, 1};
    alt.error.adsMult = {1, 1, 1, 1, 1, 1, 1};
    alt.error.adsAdd = {0, 0, 0, 0, 0, 0, 0};
    // Rises from 0 to 0.1 over the first 0.05 and then holds, so 0.025 gives 0.05.
    alt.recovery = keys({{0, 0, I::Linear, 0, 0}, {0.05, 0.1, I::Linear, 0, 0}});
    model.altPattern = std::move(alt);

    MovementError error = model.movementError;
    error.move[0] = keys({{0, 0, I::Linear, 0, 0}, {0.03, 0.1, I::Linear, 0, 0}});
    // A curve with one key has the same value everywhere, here 1.5, and 0.2 and 0 in the next two
    // lines. Their times, kinds and tangents do not affect the result.
    error.move[1] = keys({{0.601, 1.5, I::Constant, 3.6288788, 0}});
    error.move[2] = keys({{0, 0.2, I::Linear, 0, 0}});
    error.move[3] = keys({{0, 0, I::Cubic, 0, 0}});
    // An empty curve evaluates to 0, so clearing removes the copied tag error at every x.
    for (WeaponCurve& tag : error.tag) tag.clear();
    error.land.clear();
    model.altMovementError = std::move(error);

    // Set directly and not passed through require_rate by validate, so a new value must be kept
    // positive by hand. At 128 / 2.22 it comes to about 57.7 ticks.
    model.altFireRatePerSecond = 2.22;
}

// Fields are read with at(), so a missing key throws instead of leaving a default; optional parts
// must be present as null.
WeaponDefinition parse_weapon_definition(const nlohmann::json& weapon, const nlohmann::json& simulation,
                                         const nlohmann::json& upstream) {
    WeaponDefinition w;
    w.id = weapon.at("id").get<std::string>();
    w.baseRunSpeedMetersPerSecond = rule_number_at(weapon, "baseRunSpeedMetersPerSecond");
    w.canFire = rule_bool_at(weapon, "canFire");
    const nlohmann::json& penetration = weapon.at("penetration");
    w.penetration.stopping = rule_number_at(penetration, "stopping");
    w.penetration.power = rule_number_at(penetration, "power");
    const nlohmann::json& equip = weapon.at("viewmodelEquip");
    if (!equip.is_null()) w.equipReadySeconds = rule_number_at(equip, "readySeconds");
    // The duel room turns the ready time into ticks for every weapon, knife included.
    require_ticks_fit(w.equipReadySeconds * 128, "readySeconds", w.id);
    // A weapon that cannot fire stops here without a model, and the keys read below may be absent
    // from its JSON. Its damage table stays empty, so damage_at gives 0, and callers must not
    // expect a model.
    if (!w.canFire) return w;

    w.magazineSize = rule_int32_at(weapon, "magazineSize");
    w.reserveAmmo = rule_int32_at(weapon, "reserveAmmo");
    w.reloadSeconds = rule_number_at(weapon, "reloadSeconds");
    w.fireRatePerSecond = rule_number_at(weapon, "fireRatePerSecond");
    w.adsFireRatePerSecond = rule_number_at(weapon, "adsFireRatePerSecond");

    // File order is kept, and damage_at depends on it.
    for (const nlohmann::json& row : weapon.at("damageByDistance")) {
        DamageRow r;
        r.endMeters = rule_number_at(row, "endMeters");
        r.head = rule_number_at(row, "head");
        r.body = rule_number_at(row, "body");
        r.legs = rule_number_at(row, "legs");
        w.damageByDistance.push_back(r);
    }

    auto model = std::make_shared<WeaponDefinition::Model>();
    WeaponDefinition::Model& m = *model;
    m.hipFire = parse_fire_pattern(weapon.at("hipFire"));
    w.followPitch = m.hipFire.followPitch;
    w.followYaw = m.hipFire.followYaw;
    const nlohmann::json& zoomed_fire = weapon.at("zoomedFire");
    if (!zoomed_fire.is_null()) m.zoomedFire = parse_fire_pattern(zoomed_fire);

    const nlohmann::json& movement = weapon.at("movementError");
    m.movementError = parse_movement_error(movement);
    const nlohmann::json& zoomed_movement = movement.at("zoomed");
    if (!zoomed_movement.is_null()) m.zoomedMovementError = parse_movement_error(zoomed_movement);

    m.modeSpeeds = weapon_movement_modes(upstream, w.baseRunSpeedMetersPerSecond,
                                         rule_number_at(simulation, "ropeSpeedScale"));

    m.walkSpeedEpsilon = rule_number_at(simulation, "walkSpeedEpsilon");
    m.walkDelay = rule_number_at(movement, "walkDelay");
    m.runTrigger = rule_number_at(movement, "runTrigger");
    m.pelletsPerShot = rule_int32_at(weapon, "pelletsPerShot");
    m.pelletErrorRetries = rule_int32_at(weapon, "pelletErrorRetries");

    const nlohmann::json& ads = weapon.at("ads");
    if (!ads.is_null()) {
        for (const nlohmann::json& level : ads.at("levels")) {
            ZoomLevel z;
            z.zoomMultiplier = rule_number_at(level, "zoomMultiplier");
            z.fov1PDegrees = rule_number_at(level, "fov1PDegrees");
            if (!(z.zoomMultiplier > 0)) throw std::runtime_error("Invalid zoom level for " + w.id);
            // The comparison is strict: a field of view equal to the threshold does not count as
            // scoped.
            z.scoped = z.fov1PDegrees < rule_number_at(simulation, "scopeFovThreshold");
            w.zoomLevels.push_back(z);
        }
        w.movementRatio = rule_number_at(ads, "movementRatio");
        w.transitionSeconds = rule_number_at(ads, "transitionSeconds");
        w.zoomOutSeconds = rule_number_at(ads, "zoomOutSeconds");
        w.zoomSuccessiveSeconds = rule_number_at(ads, "zoomSuccessiveSeconds");
        w.zoomLockAfterShotSeconds = rule_number_at(ads, "zoomLockAfterShotSeconds");
        w.unscopeAfterShot = rule_bool_at(ads, "unscopeAfterShot");
        const nlohmann::json& burst = ads.at("burst");
        if (!burst.is_null()) {
            m.burst.shotsPerEntry = rule_int32_at(burst, "shotsPerEntry");
            m.burst.internalRatePerSecond = rule_number_at(burst, "internalRatePerSecond");
            m.burst.recoverySeconds = rule_number_at(burst, "recoverySeconds");
        }
    }

    const nlohmann::json& alt = weapon.at("altFire");
    if (!alt.is_null()) {
        m.altFire.spreadDegrees = rule_number_at(alt, "spreadDegrees");
        // Only the presence of the key matters, not its value. This form reads the spread alone;
        // the pellet form also needs a count, a range, a wall offset and flat damage per zone,
        // which has no distance rows.
        if (alt.contains("projectiles")) {
            m.altFire.projectiles = true;
        } else {
            m.altFire.projectiles = false;
            m.altFire.pellets = rule_int32_at(alt, "pellets");
            m.altFire.maxRangeMeters = rule_number_at(alt, "maxRangeMeters");
            m.altFire.pumpgunWallOffset = rule_number_at(simulation, "pumpgunWallOffset");
            const nlohmann::json& zones = alt.at("damageByZone");
            m.altFire.damageByZone.head = rule_number_at(zones, "head");
            m.altFire.damageByZone.body = rule_number_at(zones, "body");
            m.altFire.damageByZone.legs = rule_number_at(zones, "legs");
        }
    } else if (w.id == "piccolo") {
        // Reached only when altFire is null, so an altFire block in the JSON replaces this
        // built-in one entirely. The derivation relies on hipFire and movementError having been
        // filled above.
        m.altFire.builtIn = true;
        m.altFire.pellets = 3;
        m.altFire.spreadDegrees = 5;
        derive_piccolo_alt_fire(m);
    }

    // Must come after the last field is set, since it checks the alt fire and burst together with
    // the magazine and rates.
    validate(w, m);
    w.model = std::move(model);
    return w;
}

WeaponRules parse_weapon_rules(const std::filesystem::path& weapons_path, const std::filesystem::path& upstream_path) {
    const nlohmann::json weapons_doc = read_json_file(weapons_path);
    const nlohmann::json upstream = read_json_file(upstream_path);

    auto data = std::make_shared<WeaponRules::Data>();
    const nlohmann::json& simulation = weapons_doc.at("simulation");
    data->penetrationBudget = rule_number_at(simulation, "penetrationBudget");
    const nlohmann::json& resistance = simulation.at("surfaceResistance");
    // The table's size sets the count: a shorter JSON array throws from at(), and extra entries
    // are ignored.
    for (std::size_t i = 0; i < data->surfaceResistance.size(); ++i) {
        data->surfaceResistance[i] = rule_number(resistance.at(i), "surfaceResistance");
    }
    data->penetrationCurve = parse_weapon_curve(simulation.at("penetrationCurve"), "penetrationCurve");
    data->surfaceMergeMeters = rule_number_at(simulation, "surfaceMergeMeters");

    for (const nlohmann::json& weapon : weapons_doc.at("weapons")) {
        WeaponDefinition definition = parse_weapon_definition(weapon, simulation, upstream);
        // The key gets its own copy of the id because the definition is moved from in the same
        // call.
        std::string id = definition.id;
        // emplace keeps the first entry when the id exists, so its flag is checked to turn a
        // repeated id into an error instead of silently dropping the second weapon.
        if (!data->weapons.emplace(std::move(id), std::move(definition)).second) {
            throw std::runtime_error("Duplicate weapon id");
        }
    }
    return WeaponRules(std::move(data));
}

}  // namespace qz::sim
