/*
 * Turns tables of design values into two JSON texts with fixed formatting. On the weapon side,
 * arsenal lists the designs, weapon_json expands each one with the spread, recoil and movement
 * blocks, and weapons_document adds the shared simulation values. On the rig side, pose angles
 * become quantized joint poses, joint_arrays packs those into base64, and drills_document joins
 * them with shapes, clips and combat values. The rig code is tied together by joint indices, so
 * joints, kAnimated, Slot and the bare index numbers must change together. Json keeps keys in
 * insertion order, so the order of statements is part of the output.
 */
#pragma once
// The repetitive parts of the sample rulesets in data/rulesets, as code: the
// weapon table ("upstream-weapons.json": every weapon the duel code can
// reach, built from a few weapon classes) and the hit-box rig
// ("upstream-drills.json": a humanoid skeleton of our own, its 22 hit shapes,
// poses and animation tracks, encoded as the joint arrays the rig reader
// takes, and the combat values).
//
// tools/write_sample_rulesets.cpp writes these texts into the tree; a test
// checks that the committed files are exactly what this code produces, so an
// edit here must be followed by running the tool. Header-only so that the
// tool and the test share it. Pure: the same bytes on every build.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/movement/movement_rules.h"

namespace qz::tools {

using Json = nlohmann::ordered_json;

struct GeneratedFile {
    std::string name;  // below data/rulesets
    std::string text;
};

namespace sample_detail {

// A number as the files show it: integers without a fraction, everything
// else rounded to four decimals so that no arithmetic noise reaches a file.
inline Json num(double value) {
    // The last bits of a product depend on how it was computed; rounding here hides them. A
    // shotgun cone of 4.5 times 1.15 goes out as 5.175.
    const double rounded = std::round(value * 10000.0) / 10000.0;
    // Whole values become integers, so 4.0 is written as 4 and a negative zero as 0. The bound of
    // 1e15 keeps the cast within the range of int64.
    if (rounded == std::trunc(rounded) && std::fabs(rounded) < 1e15) return static_cast<std::int64_t>(rounded);
    return rounded;
}

// Writes a value, expanding objects and arrays over several lines only when
// their one-line form would be longer than a comfortable line.
inline void format_into(const Json& value, int indent, std::string& out) {
    // The limit covers the indent and the value, not the key before it or the comma after it, so a
    // finished line can run somewhat past 100 characters.
    constexpr std::size_t kLine = 100;
    // The one-line form, with a blank after each separator for readability
    // (the files' strings hold no quotes or backslashes).
    const std::string flat = value.dump();
    std::string spaced;
    bool in_string = false;
    for (const char c : flat) {
        spaced.push_back(c);
        // Each quote flips the state, which keeps commas and colons inside strings free of an
        // extra blank. An escaped quote would flip it wrongly, hence the condition on the strings
        // above.
        if (c == '"') in_string = !in_string;
        if (!in_string && (c == ',' || c == ':')) spaced.push_back(' ');
    }
    // Scalars and empty containers stay on one line at any length, as there is nothing to break
    // up. This is also where the recursion ends.
    if (!value.is_structured() || value.empty() || spaced.size() + static_cast<std::size_t>(indent) <= kLine) {
        out += spaced;
        return;
    }
    // Only the children and the closing bracket are indented here. The opening bracket goes where
    // the output stands, because the caller has already written the indent and the key.
    const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
    const bool object = value.is_object();
    out += object ? "{\n" : "[\n";
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        out += pad;
        if (object) out += Json(it.key()).dump() + ": ";
        format_into(*it, indent + 2, out);
        // JSON allows no comma after the last element, so the counter runs beside the iterator to
        // recognize it.
        if (i + 1 < value.size()) out += ',';
        out += '\n';
    }
    out += std::string(static_cast<std::size_t>(indent), ' ');
    out += object ? '}' : ']';
}

inline std::string format_json(const Json& value) {
    std::string out;
    format_into(value, 0, out);
    out += '\n';
    return out;
}

// ---- weapon building blocks ------------------------------------------------

// A table of the seven movement states: walk, run, air, crouch, rope and the
// two unused entries (which take the run value).
inline Json states(double walk, double run, double air, double crouch, double rope) {
    return Json::array({num(walk), num(run), num(air), num(crouch), num(rope), num(run), num(run)});
}
// Passing 1 for a table of factors or 0 for a table of additions makes it neutral in every state.
inline Json flat_states(double v) { return states(v, v, v, v, v); }

// A curve through (time, value) keys; every segment linear.
inline Json curve(std::initializer_list<std::pair<double, double>> keys) {
    // Keys go out in the order given, without sorting, so a design has to list them by ascending
    // time.
    Json out = Json::array();
    for (const auto& [t, v] : keys) out.push_back(Json::array({num(t), num(v), "Linear", 0, 0}));
    return out;
}

// The same output as curve. A std::initializer_list cannot be made from a vector, so the key lists
// stored in a PatternDesign need this second form.
inline Json curve_of(const std::vector<std::pair<double, double>>& keys) {
    Json out = Json::array();
    for (const auto& [t, v] : keys) out.push_back(Json::array({num(t), num(v), "Linear", 0, 0}));
    return out;
}

// One fire mode's spread and recoil, in degrees over the shots of a spray.
struct PatternDesign {
    // The first number of each pair is the position in the spray and the second is degrees.
    // Neighbouring keys are joined by straight lines: between {1, 0.9} and {4, 2.4}, position 2
    // lies at 1.4 degrees.
    std::vector<std::pair<double, double>> error;
    std::vector<std::pair<double, double>> pitch;
    std::vector<std::pair<double, double>> yaw;
    std::vector<std::pair<double, double>> recovery;  // seconds back to rest over the spray position
    double crouch_error = 0.85;  // error factor while crouched
    double ads_error = 1;        // error factor while zoomed
    double error_power = 1.2;
    double switch_chance = 0.12;  // yaw-direction switch chance gained per shot
    double protected_shots = 3;
    double gun_recovery = 0.25;
};

// One shape serves spread, pitch and yaw: the curve, a factor per movement state, and a zoom
// factor that is the same in all states. Nothing is added while zoomed, hence the zeros.
inline Json fire_axis(const std::vector<std::pair<double, double>>& keys, const Json& state, double ads) {
    return {{"curve", curve_of(keys)}, {"state", state}, {"adsMult", flat_states(ads)}, {"adsAdd", flat_states(0)}};
}

// Only the three axes, the recovery curve, the error power, the switch chance, the protected shots
// and the gun recovery come from the design; the rest is the same for every weapon. Pitch and yaw
// share one state table, higher in the air (1.3) and lower when crouched (0.9), whereas spread
// reacts only to crouching.
inline Json fire_pattern(const PatternDesign& p) {
    return {
        {"yawDir",
         {{"mult", flat_states(1)},
          {"increaseInterp", "Linear"},
          {"recoveryInterp", "QuadraticEaseOut"},
          {"overInterp", "QuadraticEaseInEaseOut"},
          {"baseChance", num(p.switch_chance)},
          {"timeToSwitch", 0.2},
          {"protected", num(p.protected_shots)}}},
        {"cam",
         {{"popPitch", nullptr},
          {"popYaw", nullptr},
          {"followPitch", 0.5},
          {"followYaw", 0.5},
          {"pitchMinPop", 0},
          {"pitchMaxPop", 2},
          {"yawMinPop", 0},
          {"yawMaxPop", 1}}},
        {"error", fire_axis(p.error, states(1, 1, 1, p.crouch_error, 1), p.ads_error)},
        {"pitch", fire_axis(p.pitch, states(1, 1.1, 1.3, 0.9, 1.1), 0.9)},
        {"yaw", fire_axis(p.yaw, states(1, 1.1, 1.3, 0.9, 1.1), 0.9)},
        {"recovery", curve_of(p.recovery)},
        {"errorPowers", flat_states(p.error_power)},
        {"pitchDecay", {{"curve", nullptr}, {"add", 2}, {"inc", 4}}},
        {"yawDecay", {{"curve", nullptr}, {"add", 2}, {"inc", 4}}},
        {"incInterp", "Linear"},
        {"recInterp", "QuadraticEaseOut"},
        {"recoveryEnabled", true},
        {"gunRecovery", num(p.gun_recovery)},
        {"tapEff", 2},
        {"tapDeduct", 0.1},
    };
}

// The spread that movement adds, in degrees at the top speed of each state.
struct MovementDesign {
    double walk = 0.4;
    double run = 4;
    double air = 8;
    double crouch = 0.2;
};

inline Json movement_block(const MovementDesign& m) {
    // The seven curves follow the order of the states table. Walk, run and crouch grow from 0 to
    // their value at full speed, while air and rope have a single key and so a constant. For a run
    // value of 4 the rope gets 2. The run key at 0.3 is 1.2, which lies on the straight line to 4,
    // so the last two curves describe the same line without it.
    Json move = Json::array({curve({{0, 0}, {1, m.walk}}), curve({{0, 0}, {0.3, m.run * 0.3}, {1, m.run}}),
                             curve({{0, m.air}}), curve({{0, 0}, {1, m.crouch}}), curve({{0, m.run * 0.5}}),
                             curve({{0, 0}, {1, m.run}}), curve({{0, 0}, {1, m.run}})});
    // One null for each of the seven states, to keep the same length as the move list.
    Json tag = Json::array();
    for (int i = 0; i < 7; ++i) tag.push_back(nullptr);
    return {{"move", move},
            {"tag", tag},
            {"land", curve({{0, 1}, {0.35, 0}})},
            {"decay", {{"curve", nullptr}, {"add", 40}, {"inc", 1000}}},
            {"tagMin", 0.5}};
}

// One distance band, ending at the given metres, with its damage by zone. Rows are listed from
// near to far: for piccolo a head hit does 78 in the band that ends at 20 m and 66 in the one that
// ends at 50 m.
struct DamageRow {
    double end;
    double head;
    double body;
    double legs;
};

// The defaults are those of a plain rifle zoom. Several levels mean several zoom steps, as lancer
// has, and burst_shots at 0 makes weapon_json write a null burst whatever the other two burst
// fields hold.
struct ZoomDesign {
    std::vector<std::pair<double, double>> levels{};  // (zoom multiplier, first-person field of view)
    double movement_ratio = 0.76;
    double transition = 0.15;
    double zoom_out = 0.1;
    double lock_after_shot = 0;
    bool unscope_after_shot = false;
    int burst_shots = 0;  // 0: no burst
    double burst_rate = 0;
    double burst_recovery = 0;
};

// Designated initializers must name fields in the order they are declared, so moving a field here
// breaks the entries in arsenal. MovementDesign and DamageRow are filled by position instead:
// swapping their fields would still compile and would silently change the weapons.
struct WeaponDesign {
    std::string_view id;
    std::int32_t magazine = 0;  // 0: a weapon that never fires
    std::int32_t reserve = 0;
    double reload = 0;
    double rate = 0;
    double ads_rate = 0;  // 0: the hip rate
    double equip_ready = 0;  // 0: no time of its own (the player loadout's applies)
    std::vector<DamageRow> damage{};
    PatternDesign hip{};
    std::optional<PatternDesign> zoomed{};
    MovementDesign movement{};
    std::optional<MovementDesign> zoomed_movement{};
    std::int32_t pellets = 1;
    std::optional<ZoomDesign> zoom{};
    double stopping = 0;
    double power = 1;
    Json alt_fire = nullptr;
};

// Each assignment adds a key, and keys keep this order in the file, so swapping two lines changes
// the committed bytes. A weapon that fires gets every key, with null for a part it lacks. The id
// must be the one the movement rules use, because the run speed is looked up by it.
inline Json weapon_json(const WeaponDesign& w, const sim::MovementRules& movement) {
    Json out;
    out["id"] = std::string(w.id);
    // The same run speed as the movement rules give the weapon.
    out["baseRunSpeedMetersPerSecond"] = num(sim::weapon_run_speed(movement, w.id));
    out["canFire"] = w.magazine > 0;
    out["penetration"] = {{"stopping", num(w.stopping)}, {"power", num(w.power)}};
    out["viewmodelEquip"] = w.equip_ready > 0 ? Json{{"readySeconds", num(w.equip_ready)}} : Json(nullptr);
    // A weapon without a magazine ends here with five keys and none for firing. This is the path
    // melee takes.
    if (w.magazine == 0) return out;

    out["magazineSize"] = w.magazine;
    out["reserveAmmo"] = w.reserve;
    out["reloadSeconds"] = num(w.reload);
    out["fireRatePerSecond"] = num(w.rate);
    // Hornet has 8 shots per second from the hip and 6 while zoomed; piccolo names no zoomed rate
    // and gets 6.75 for both.
    out["adsFireRatePerSecond"] = num(w.ads_rate > 0 ? w.ads_rate : w.rate);
    Json rows = Json::array();
    for (const DamageRow& r : w.damage) {
        rows.push_back({{"endMeters", num(r.end)}, {"head", num(r.head)}, {"body", num(r.body)}, {"legs", num(r.legs)}});
    }
    out["damageByDistance"] = rows;
    out["hipFire"] = fire_pattern(w.hip);
    // Independent of the zoom itself: wasp has an ads block but no zoomed pattern, so it goes out
    // with zoomedFire as null.
    out["zoomedFire"] = w.zoomed ? fire_pattern(*w.zoomed) : Json(nullptr);
    Json movement_error = movement_block(w.movement);
    // The zoomed block is nested inside the hip block and has the same shape. The two trigger
    // values that follow are set on the outer block only.
    movement_error["zoomed"] = w.zoomed_movement ? movement_block(*w.zoomed_movement) : Json(nullptr);
    movement_error["walkDelay"] = 0.25;
    movement_error["runTrigger"] = 0.5;
    out["movementError"] = movement_error;
    out["pelletsPerShot"] = w.pellets;
    // Only weapons with several pellets get retries; a single pellet gets 0.
    out["pelletErrorRetries"] = w.pellets > 1 ? 3 : 0;
    if (w.zoom) {
        const ZoomDesign& z = *w.zoom;
        Json levels = Json::array();
        for (const auto& [multiplier, fov] : z.levels) {
            levels.push_back({{"zoomMultiplier", num(multiplier)}, {"fov1PDegrees", num(fov)}});
        }
        // Starts as null, so a weapon without a burst still has the key.
        Json burst = nullptr;
        if (z.burst_shots > 0) {
            burst = {{"shotsPerEntry", z.burst_shots},
                     {"internalRatePerSecond", num(z.burst_rate)},
                     {"recoverySeconds", num(z.burst_recovery)}};
        }
        out["ads"] = {{"levels", levels},
                      {"movementRatio", num(z.movement_ratio)},
                      {"transitionSeconds", num(z.transition)},
                      {"zoomOutSeconds", num(z.zoom_out)},
                      {"zoomSuccessiveSeconds", 0.1},
                      {"zoomLockAfterShotSeconds", num(z.lock_after_shot)},
                      {"unscopeAfterShot", z.unscope_after_shot},
                      {"burst", burst}};
    } else {
        out["ads"] = nullptr;
    }
    out["altFire"] = w.alt_fire;
    return out;
}

// ---- the arsenal ---------------------------------------------------------

// Spread and recoil shared by the weapons of one class.
inline PatternDesign pistol_pattern() {
    PatternDesign p;
    // Wide growth for quick clicking: the spread is 0.4 degrees at the start of a spray and ten
    // times that, 4 degrees, at position 10.
    p.error = {{0, 0.4}, {1, 0.9}, {4, 2.4}, {10, 4}};
    p.pitch = {{0, 0}, {1, 1.1}, {4, 3.2}, {10, 4.5}};
    p.yaw = {{0, 0}, {3, 0.4}, {10, 1.2}};
    p.recovery = {{0, 0.12}, {5, 0.35}};
    return p;
}

// Starts looser than a pistol but grows more slowly: 2.4 degrees at position 10, where the pistol
// has 4. The last keys sit at 25 because these weapons are sprayed.
inline PatternDesign smg_pattern() {
    PatternDesign p;
    p.error = {{0, 0.5}, {3, 1.2}, {10, 2.4}, {25, 3.2}};
    p.pitch = {{0, 0}, {2, 0.7}, {8, 2.8}, {25, 4.2}};
    p.yaw = {{0, 0}, {5, 0.5}, {25, 2}};
    p.recovery = {{0, 0.1}, {15, 0.5}};
    return p;
}

// The cone is there from the first shot and hardly grows: 3.2 degrees become 3.68 at position 3.
// Recoil rises quickly instead, to 2.5 degrees of pitch after one shot.
inline PatternDesign shotgun_pattern(double cone) {
    PatternDesign p;
    p.error = {{0, cone}, {3, cone * 1.15}};
    p.pitch = {{0, 0}, {1, 2.5}, {3, 4}};
    p.yaw = {{0, 0}, {3, 0.8}};
    p.recovery = {{0, 0.3}, {3, 0.6}};
    p.error_power = 0.9;
    p.gun_recovery = 0.5;
    return p;
}

// The argument moves the first two spread keys only; those at 10 and 30 are fixed. With 0.25 the
// keys are 0.25, 0.65, 2 and 3 degrees. A value above 1.6 would put the key at 3 higher than the
// one at 10, and the spread would shrink during the spray.
inline PatternDesign rifle_pattern(double first_shot) {
    PatternDesign p;
    p.error = {{0, first_shot}, {3, first_shot + 0.4}, {10, 2}, {30, 3}};
    p.pitch = {{0, 0}, {1, 0.45}, {8, 3.6}, {16, 5}, {30, 5.6}};
    p.yaw = {{0, 0}, {5, 0.3}, {12, 1.6}, {30, 2.4}};
    p.recovery = {{0, 0.1}, {10, 0.45}, {30, 0.6}};
    return p;
}

inline PatternDesign rifle_zoomed_pattern(double first_shot) {
    PatternDesign p = rifle_pattern(first_shot * 0.6);
    p.ads_error = 0.8;
    return p;
}

// Five degrees before the first shot already, so an unzoomed shot is a matter of luck beyond close
// range.
inline PatternDesign sniper_hip_pattern() {
    PatternDesign p;
    p.error = {{0, 5}, {2, 7}};
    p.pitch = {{0, 0}, {1, 4}};
    p.yaw = {{0, 0}, {1, 0.5}};
    p.recovery = {{0, 0.6}};
    return p;
}

inline PatternDesign sniper_zoomed_pattern(double first_shot) {
    PatternDesign p;
    p.error = {{0, first_shot}, {1, first_shot + 1.5}};
    p.pitch = {{0, 0}, {1, 3.5}};
    p.yaw = {{0, 0}, {1, 0.3}};
    p.recovery = {{0, 0.7}};
    p.crouch_error = 0.7;
    return p;
}

// The keys reach to 60 because these magazines hold 40 to 100 rounds. Twice the default number of
// shots is protected from a switch of the yaw direction.
inline PatternDesign heavy_pattern() {
    PatternDesign p;
    p.error = {{0, 0.8}, {5, 1.6}, {20, 2.6}, {60, 3.4}};
    p.pitch = {{0, 0}, {3, 1.2}, {12, 3.5}, {60, 4.8}};
    p.yaw = {{0, 0}, {8, 0.8}, {60, 3}};
    p.recovery = {{0, 0.15}, {30, 0.8}};
    p.protected_shots = 6;
    return p;
}

// A slight zoom that is quick to enter and leave. The callers give the movement ratio; 0.9 is
// above the rifle default of 0.76.
inline ZoomDesign light_zoom(double movement_ratio) {
    ZoomDesign z;
    z.levels = {{1.15, 82}};
    z.movement_ratio = movement_ratio;
    z.transition = 0.12;
    z.zoom_out = 0.08;
    return z;
}

// Sets the single level and leaves the movement ratio and the times at the struct's defaults, so
// changing those defaults changes the rifles.
inline ZoomDesign rifle_zoom(double multiplier, double fov) {
    ZoomDesign z;
    z.levels = {{multiplier, fov}};
    return z;
}

// The lock and the unscoping separate slow rifles from ranger, which passes 0 and false. Longbow's
// lock of 0.6 s just fits into its 0.625 s between shots at 1.6 per second.
inline ZoomDesign sniper_zoom(std::vector<std::pair<double, double>> levels, double lock, bool unscope) {
    ZoomDesign z;
    z.levels = std::move(levels);
    z.movement_ratio = 0.5;
    z.transition = 0.2;
    z.zoom_out = 0.1;
    z.lock_after_shot = lock;
    z.unscope_after_shot = unscope;
    return z;
}

// Each weapon of a class differs in its magazine, cadence and damage.
inline std::vector<WeaponDesign> arsenal() {
    // Filled by position: walk, run, air, crouch. Shotguns suffer least from moving and heavy
    // weapons most among the unzoomed sets.
    const MovementDesign pistol_moving{0.3, 2.5, 6, 0.15};
    const MovementDesign smg_moving{0.3, 2, 5, 0.15};
    const MovementDesign shotgun_moving{0.2, 1.2, 3, 0.1};
    const MovementDesign rifle_moving{0.5, 5, 10, 0.25};
    const MovementDesign heavy_moving{0.7, 6.5, 12, 0.35};
    // Zooming on the run costs a sniper more than the hip set does: 8 degrees at full run against
    // 5 for rifle_moving.
    const MovementDesign sniper_zoomed_moving{0.6, 8, 14, 0.3};

    std::vector<WeaponDesign> w;
    // Sidearms.
    w.push_back({.id = "piccolo", .magazine = 12, .reserve = 36, .reload = 1.5, .rate = 6.75,
                 .damage = {{20, 78, 26, 22}, {50, 66, 22, 18}}, .hip = pistol_pattern(),
                 .movement = pistol_moving, .stopping = 1.5, .power = 0.8});
    // A sidearm by its place and magazine, but built from the shotgun blocks with a narrower cone
    // and 6 pellets.
    w.push_back({.id = "stubby", .magazine = 5, .reserve = 15, .reload = 1.75, .rate = 2.2,
                 .damage = {{8, 22, 18, 15}, {20, 12, 9, 8}, {50, 5, 4, 3}}, .hip = shotgun_pattern(3.2),
                 .movement = shotgun_moving, .pellets = 6, .stopping = 1, .power = 0.5});
    // The nested ZoomDesign leaves the transition times at their defaults. A burst rate of 20 per
    // second puts its three shots 0.05 s apart.
    w.push_back({.id = "hornet", .magazine = 20, .reserve = 60, .reload = 1.8, .rate = 8, .ads_rate = 6,
                 .damage = {{20, 55, 22, 18}, {50, 47, 19, 16}}, .hip = pistol_pattern(),
                 .movement = pistol_moving,
                 .zoom = ZoomDesign{.levels = {{1.15, 85}}, .movement_ratio = 0.9, .burst_shots = 3,
                                  .burst_rate = 20, .burst_recovery = 0.2},
                 .stopping = 1.5, .power = 0.8});
    w.push_back({.id = "whisper", .magazine = 15, .reserve = 45, .reload = 1.6, .rate = 5,
                 .damage = {{20, 75, 25, 21}, {50, 60, 20, 17}}, .hip = pistol_pattern(),
                 .movement = pistol_moving, .stopping = 1.5, .power = 0.8});
    // Takes the submachine gun pattern with pistol movement, as its 10 shots per second make it a
    // spray weapon.
    w.push_back({.id = "rogue", .magazine = 18, .reserve = 54, .reload = 1.7, .rate = 10,
                 .damage = {{20, 50, 20, 17}, {50, 40, 16, 13}}, .hip = smg_pattern(), .movement = pistol_moving,
                 .stopping = 1.5, .power = 0.8});
    w.push_back({.id = "magnum", .magazine = 6, .reserve = 24, .reload = 2.5, .rate = 2.5, .equip_ready = 0.9,
                 .damage = {{30, 160, 55, 47}, {50, 140, 48, 40}}, .hip = pistol_pattern(),
                 .movement = {0.4, 4, 8, 0.2}, .stopping = 3, .power = 1});
    // Submachine guns and the marksman carbine.
    w.push_back({.id = "sharpshot", .magazine = 8, .reserve = 24, .reload = 2.2, .rate = 3.2,
                 .damage = {{30, 150, 50, 42}, {60, 130, 44, 37}}, .hip = rifle_pattern(0.3),
                 .zoomed = rifle_zoomed_pattern(0.2), .movement = rifle_moving,
                 .zoom = rifle_zoom(1.5, 60), .stopping = 3, .power = 1});
    w.push_back({.id = "wasp", .magazine = 30, .reserve = 90, .reload = 2.25, .rate = 13,
                 .damage = {{20, 70, 26, 22}, {50, 58, 22, 18}}, .hip = smg_pattern(), .movement = smg_moving,
                 .zoom = light_zoom(0.9), .stopping = 2, .power = 1});
    w.push_back({.id = "rapier", .magazine = 25, .reserve = 75, .reload = 2.1, .rate = 12,
                 .damage = {{15, 76, 27, 23}, {40, 64, 22, 19}}, .hip = smg_pattern(), .movement = smg_moving,
                 .zoom = light_zoom(0.9), .stopping = 2, .power = 1});
    // Shotguns; pumpgun's alternate fire is a slug followed by a tight spread.
    w.push_back({.id = "pumpgun", .magazine = 5, .reserve = 10, .reload = 2.5, .rate = 1.1,
                 .damage = {{8, 26, 17, 14}, {15, 16, 11, 9}, {40, 8, 5, 4}}, .hip = shotgun_pattern(4),
                 .movement = shotgun_moving, .pellets = 12, .stopping = 2, .power = 1,
                 .alt_fire = {{"spreadDegrees", 2},
                              {"pellets", 6},
                              {"maxRangeMeters", 12},
                              {"damageByZone", {{"head", 90}, {"body", 45}, {"legs", 38}}}}});
    w.push_back({.id = "brawler", .magazine = 8, .reserve = 16, .reload = 2.8, .rate = 3.3,
                 .damage = {{8, 24, 14, 12}, {15, 14, 9, 8}, {40, 7, 4, 3}}, .hip = shotgun_pattern(4.5),
                 .movement = shotgun_moving, .pellets = 8, .stopping = 2, .power = 1});
    w.push_back({.id = "mastiff", .magazine = 7, .reserve = 14, .reload = 2.6, .rate = 2,
                 .damage = {{6, 30, 20, 17}, {12, 18, 12, 10}, {40, 6, 4, 3}}, .hip = shotgun_pattern(5),
                 .movement = shotgun_moving, .pellets = 10, .stopping = 2, .power = 1});
    // Rifles.
    w.push_back({.id = "sentry", .magazine = 20, .reserve = 60, .reload = 2.4, .rate = 5,
                 .damage = {{50, 150, 48, 40}, {100, 135, 43, 36}}, .hip = rifle_pattern(0.2),
                 .zoomed = rifle_zoomed_pattern(0.15), .movement = rifle_moving, .zoom = rifle_zoom(1.35, 70),
                 .stopping = 4, .power = 1});
    w.push_back({.id = "keeper", .magazine = 24, .reserve = 72, .reload = 2.5, .rate = 6, .ads_rate = 5,
                 .damage = {{50, 145, 42, 35}, {100, 130, 38, 32}}, .hip = rifle_pattern(0.25),
                 .zoomed = rifle_zoomed_pattern(0.2), .movement = rifle_moving,
                 .zoom = ZoomDesign{.levels = {{1.35, 70}}, .burst_shots = 3, .burst_rate = 12, .burst_recovery = 0.25},
                 .stopping = 4, .power = 1});
    w.push_back({.id = "mirage", .magazine = 25, .reserve = 75, .reload = 2.5, .rate = 9.75,
                 .damage = {{50, 140, 39, 33}, {100, 125, 35, 30}}, .hip = rifle_pattern(0.25),
                 .zoomed = rifle_zoomed_pattern(0.2), .movement = rifle_moving, .zoom = rifle_zoom(1.25, 75),
                 .stopping = 4, .power = 1});
    w.push_back({.id = "raider", .magazine = 30, .reserve = 90, .reload = 2.5, .rate = 10,
                 .damage = {{50, 160, 40, 34}, {100, 145, 36, 31}}, .hip = rifle_pattern(0.25),
                 .zoomed = rifle_zoomed_pattern(0.2), .movement = rifle_moving, .zoom = rifle_zoom(1.25, 75),
                 .stopping = 4, .power = 1});
    // Sniper rifles.
    w.push_back({.id = "longbow", .magazine = 7, .reserve = 14, .reload = 3, .rate = 1.6, .equip_ready = 1.1,
                 .damage = {{50, 255, 75, 64}, {150, 240, 70, 60}}, .hip = sniper_hip_pattern(),
                 .zoomed = sniper_zoomed_pattern(0.05), .movement = rifle_moving,
                 .zoomed_movement = sniper_zoomed_moving,
                 .zoom = sniper_zoom({{2.5, 30}}, 0.6, true), .stopping = 8, .power = 1});
    w.push_back({.id = "ranger", .magazine = 10, .reserve = 30, .reload = 2.8, .rate = 4,
                 .damage = {{50, 160, 60, 50}, {150, 150, 55, 46}}, .hip = sniper_hip_pattern(),
                 .zoomed = sniper_zoomed_pattern(0.1), .movement = rifle_moving,
                 .zoomed_movement = sniper_zoomed_moving,
                 .zoom = sniper_zoom({{2.5, 35}}, 0, false), .stopping = 6, .power = 1});
    // The only weapon with two zoom levels, and one whose single damage row reaches 150 m, so
    // there is no falloff within that distance.
    w.push_back({.id = "lancer", .magazine = 5, .reserve = 10, .reload = 3.7, .rate = 0.75, .equip_ready = 1.25,
                 .damage = {{150, 255, 150, 127}}, .hip = sniper_hip_pattern(),
                 .zoomed = sniper_zoomed_pattern(0), .movement = heavy_moving,
                 .zoomed_movement = sniper_zoomed_moving,
                 .zoom = sniper_zoom({{3.5, 25}, {5, 15}}, 0.8, true), .stopping = 10, .power = 1});
    // Machine guns and the heavy rifle.
    w.push_back({.id = "finale", .magazine = 40, .reserve = 80, .reload = 3.2, .rate = 8, .equip_ready = 1,
                 .damage = {{50, 150, 45, 38}, {100, 135, 40, 34}}, .hip = heavy_pattern(),
                 .zoomed = rifle_zoomed_pattern(0.4), .movement = heavy_moving, .zoom = rifle_zoom(1.25, 75),
                 .stopping = 6, .power = 1});
    // Zooms with the rifle level but has no zoomed pattern, unlike finale, so its zoomedFire is
    // null.
    w.push_back({.id = "thunder", .magazine = 50, .reserve = 100, .reload = 4, .rate = 12,
                 .damage = {{50, 114, 38, 32}, {100, 100, 33, 28}}, .hip = heavy_pattern(),
                 .movement = heavy_moving, .zoom = rifle_zoom(1.25, 75), .stopping = 6, .power = 1});
    w.push_back({.id = "titan", .magazine = 100, .reserve = 200, .reload = 5, .rate = 13, .equip_ready = 1.25,
                 .damage = {{50, 100, 33, 28}, {100, 90, 30, 25}}, .hip = heavy_pattern(),
                 .movement = heavy_moving, .zoom = rifle_zoom(1.25, 75), .stopping = 7, .power = 1});
    // The ability weapon of gale: five throwing blades, no reserve.
    w.push_back({.id = "shardstorm", .magazine = 5, .reserve = 0, .reload = 0, .rate = 4, .equip_ready = 0.35,
                 .damage = {{30, 150, 50, 42}, {60, 120, 40, 34}}, .hip = pistol_pattern(),
                 .movement = {0.2, 1, 2, 0.1}, .stopping = 1, .power = 0.5});
    // The knife: it swings instead of firing.
    w.push_back({.id = "melee", .stopping = 0, .power = 0});
    return w;
}

// The weapons appear in the file in the order of arsenal, so moving an entry there changes the
// committed text even when no value does. The movement rules pass through to weapon_json for the
// run speeds.
inline Json weapons_document(const sim::MovementRules& movement) {
    Json weapons = Json::array();
    for (const WeaponDesign& w : arsenal()) weapons.push_back(weapon_json(w, movement));
    return {{"simulation",
             {{"penetrationBudget", 1},
              // Cost per metre of each surface class; 0 and 1 cost nothing, 7 stops every shot.
              {"surfaceResistance", Json::array({0, 0, 2, 4, 8, 16, 32, 64})},
              {"penetrationCurve", curve({{0, 1}, {1, 0.3}})},
              {"surfaceMergeMeters", 0.02},
              {"ropeSpeedScale", 0.5},
              {"walkSpeedEpsilon", 0.1},
              {"scopeFovThreshold", 40},
              {"pumpgunWallOffset", 0.1}}},
            {"weapons", weapons}};
}

// ---- the rig -----------------------------------------------------------------

// Rig frame: centimetres, x forward, y right, z up, feet at the origin.
struct Joint {
    const char* name;
    // Index into the list in joints, or -1 for the root. Each parent stands before its children,
    // so one pass from the front can place the whole skeleton.
    int parent;
    // Offset from the parent in whole centimetres, not a position in the rig.
    std::array<std::int16_t, 3> t;
};

// Offsets add up along the chain: the head joint stands at 96 + 14 + 20 + 20 + 9 = 159 cm and the
// ankle at 96 - 4 - 44 - 42 = 6 cm. Other code uses the places in this list as bare numbers, so a
// joint inserted in the middle shifts kAnimated, pose_of, stride_track and the pitch bones. Hit
// shapes refer to joints by name and are not affected.
inline const std::vector<Joint>& joints() {
    static const std::vector<Joint> list = {
        {"root", -1, {0, 0, 0}},       {"pelvis", 0, {0, 0, 96}},       {"spine", 1, {0, 0, 14}},
        {"chest", 2, {0, 0, 20}},      {"neck", 3, {0, 0, 20}},         {"head", 4, {0, 0, 9}},
        {"upperarm_l", 3, {0, -19, 15}}, {"forearm_l", 6, {0, 0, -29}}, {"hand_l", 7, {0, 0, -26}},
        {"upperarm_r", 3, {0, 19, 15}}, {"forearm_r", 9, {0, 0, -29}},  {"hand_r", 10, {0, 0, -26}},
        {"thigh_l", 1, {0, -10, -4}},  {"shin_l", 12, {0, 0, -44}},     {"foot_l", 13, {0, 0, -42}},
        {"thigh_r", 1, {0, 10, -4}},   {"shin_r", 15, {0, 0, -44}},     {"foot_r", 16, {0, 0, -42}},
    };
    return list;
}

// The joints animation drives, in slot order.
inline constexpr std::array<int, 12> kAnimated = {1, 2, 6, 7, 9, 10, 12, 13, 14, 15, 16, 17};
// Names the positions in kAnimated, not joints: kSpine is 1, and kAnimated[1] is joint 2. The two
// lists must keep the same order. The root, chest, neck, head and both hands are not driven and
// have no slot.
enum Slot { kPelvis, kSpine, kUpperArmL, kForearmL, kUpperArmR, kForearmR, kThighL, kShinL, kFootL, kThighR, kShinR, kFootR };

// One joint relative to its parent, in the 16-bit form in which it is stored.
struct RawPose {
    std::array<std::int16_t, 3> t;
    std::array<std::int16_t, 4> q;  // x, y, z, w times 32767
};

// A rotation by `degrees` about the rig's y axis (right): positive tips the
// joint's z axis forward.
inline std::array<std::int16_t, 4> pitch_forward(double degrees) {
    // A quaternion holds the sine and cosine of half the angle, hence the division by 360 instead
    // of 180. For 90 degrees y and w both become 23170; for 0 degrees w is 32767 and the rest 0.
    // Neither product exceeds 32767, so the casts cannot overflow.
    const double half = degrees * 3.141592653589793 / 360.0;
    return {0, static_cast<std::int16_t>(std::lround(std::sin(half) * 32767)), 0,
            static_cast<std::int16_t>(std::lround(std::cos(half) * 32767))};
}

// Keeps the joint's own offset and replaces only the rotation, so bones never change length. In
// the bind pose every rotation is zero.
inline RawPose bind_of(int joint, double pitch_degrees = 0) {
    return {joints()[static_cast<std::size_t>(joint)].t, pitch_forward(pitch_degrees)};
}

// Angles of one animated pose, degrees about the rig's right axis: positive
// tips a bone that points up (the spine) forward and one that hangs down (an
// arm, a leg) back.
struct PoseAngles {
    // Equal to the pelvis offset in joints, which puts the ankles at 6 cm when the leg angles are
    // 0. Change both together.
    std::int16_t pelvis_height = 96;
    double spine = 0;
    double upper_arm = -60;  // both arms raised forward, holding a weapon
    double forearm = -50;
    double thigh_l = 0;
    double knee_l = 0;  // the shin relative to the thigh
    double thigh_r = 0;
    double knee_r = 0;
};

// Every slot first gets its bind pose, so a slot that the angles do not mention still holds a
// valid rotation and offset. The left sides below use slots, while bind_of takes joint numbers.
inline std::vector<RawPose> pose_of(const PoseAngles& a) {
    std::vector<RawPose> pose(kAnimated.size());
    for (std::size_t slot = 0; slot < kAnimated.size(); ++slot) pose[slot] = bind_of(kAnimated[slot]);
    // The one offset that a pose may change: crouching lowers the whole body through it, and the
    // children follow.
    pose[kPelvis].t = {0, 0, a.pelvis_height};
    pose[kSpine] = bind_of(2, a.spine);
    pose[kUpperArmL] = bind_of(6, a.upper_arm);
    pose[kUpperArmR] = bind_of(9, a.upper_arm);
    pose[kForearmL] = bind_of(7, a.forearm);
    pose[kForearmR] = bind_of(10, a.forearm);
    // A thigh tipped forward by -angle, the shin back, the foot level again.
    pose[kThighL] = bind_of(12, a.thigh_l);
    pose[kShinL] = bind_of(13, a.knee_l);
    // Rotations about the same axis add up along the chain, so the negated sum cancels them. In
    // the crouch the thigh is at -55 and the knee at about 114.1, which leaves the shin at 59.1
    // and needs -59.1 here.
    pose[kFootL] = bind_of(14, -(a.thigh_l + a.knee_l));
    pose[kThighR] = bind_of(15, a.thigh_r);
    pose[kShinR] = bind_of(16, a.knee_r);
    pose[kFootR] = bind_of(17, -(a.thigh_r + a.knee_r));
    return pose;
}

// The pelvis height that keeps the ankles at their standing height with the
// thighs tipped forward by `thigh` degrees and the shins brought back under
// the hips.
struct Crouch {
    double thigh;
    double knee;
    std::int16_t pelvis;
};

inline Crouch crouch_legs(double thigh_degrees) {
    constexpr double kPi = 3.141592653589793;
    const double a = thigh_degrees * kPi / 180;
    // 44 and 42 are the thigh and shin lengths in joints. The thigh carries the knee this far
    // forward, and the shin has to lean back by the same distance to bring the ankle under the
    // hip.
    const double knee_forward = 44 * std::sin(a);
    // The shin can only cover its own length, so the thigh angle must stay at about 72 degrees or
    // less; beyond that the quotient exceeds 1 and std::asin returns NaN. For 55 degrees the knee
    // is 36.0 cm forward and the lean 59.1 degrees.
    const double b = std::asin(knee_forward / 42);  // the shin's lean back from vertical
    // Adds the hip's 4 cm below the pelvis, the heights of both leg bones and the 6 cm of the
    // ankle. An angle of 0 gives 4 + 44 + 42 + 6 = 96, the standing height, and 55 degrees gives
    // 56.8, rounded to 57.
    const double drop = 4 + 44 * std::cos(a) + 42 * std::cos(b) + 6;
    // The thigh is negated because a hanging bone tips forward with a negative angle. The knee
    // counts from the thigh, so it first undoes that tilt and then adds the shin's lean.
    return {-thigh_degrees, thigh_degrees + b * 180 / kPi, static_cast<std::int16_t>(std::lround(drop))};
}

inline PoseAngles standing() { return {}; }

inline PoseAngles crouching() {
    const Crouch legs = crouch_legs(55);
    PoseAngles a;
    a.pelvis_height = legs.pelvis;
    a.spine = 12;
    a.thigh_l = a.thigh_r = legs.thigh;
    a.knee_l = a.knee_r = legs.knee;
    return a;
}

// The pelvis stays at standing height, so the feet are drawn up instead of the body sinking. With
// -30 and 50 the shin ends 20 degrees back from vertical, and pose_of levels the foot.
inline PoseAngles airborne(double thigh, double knee) {
    PoseAngles a;
    a.thigh_l = a.thigh_r = thigh;
    a.knee_l = a.knee_r = knee;
    return a;
}

// {"t", "q"} of a list of poses.
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Only the lowest bits, as many as the counter says, are still waiting. Older ones are shifted
    // out at the top, which is well defined for an unsigned type, and the mask of 63 hides them
    // until then.
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const std::uint8_t b : bytes) {
        accumulator = (accumulator << 8) | b;
        bits += 8;
        // Fewer than 6 bits are left after each byte, so a new byte brings at most 13, and one or
        // two characters leave per byte.
        while (bits >= 6) {
            bits -= 6;
            text.push_back(alphabet[(accumulator >> bits) & 63]);
        }
    }
    // Two or four bits can remain; zeros fill them up to a full character, and the padding
    // completes the group of four. A single byte of value 1 gives A, then Q, then two equal signs.
    if (bits > 0) text.push_back(alphabet[(accumulator << (6 - bits)) & 63]);
    while (text.size() % 4 != 0) text.push_back('=');
    return text;
}

// Offsets and rotations go into separate streams, 6 and 8 bytes per joint, in the order of the
// list. No count is stored, so the number of joints and frames has to be known from the rest of
// the rig.
inline Json joint_arrays(const std::vector<RawPose>& poses) {
    std::vector<std::uint8_t> t;
    std::vector<std::uint8_t> q;
    // The low byte goes first by arithmetic, so the result does not depend on the machine's byte
    // order. Going through uint16 gives negative values their two's complement: -19 becomes ED FF.
    const auto put = [](std::vector<std::uint8_t>& out, std::int16_t v) {
        const auto u = static_cast<std::uint16_t>(v);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (const RawPose& p : poses) {
        for (const std::int16_t v : p.t) put(t, v);
        for (const std::int16_t v : p.q) put(q, v);
    }
    return {{"t", base64(t)}, {"q", base64(q)}};
}

// A stride track over the thighs and shins: neutral, left leg forward,
// neutral, right leg forward, and the first frame again (a moving track
// repeats its first frame last).
inline Json stride_track(const PoseAngles& base, double swing, double knee_bend) {
    // Must match the order of the four push_back calls below, since this list tells which joint
    // each stored pose belongs to.
    const std::array<int, 4> slots = {kThighL, kShinL, kThighR, kShinR};
    // Five entries for the frames value of 5 in the moving clips. Adding a phase here means
    // changing that number too.
    const double phases[5] = {0, 1, 0, -1, 0};
    std::vector<RawPose> poses;
    for (const double phase : phases) {
        // A negative angle brings a thigh forward, so at phase 1 the left leg leads. With a swing
        // of 18 on a standing base, the left thigh is at -18 and the right one at 18.
        const double left = -swing * phase;
        const double right = swing * phase;
        poses.push_back(bind_of(12, base.thigh_l + left));
        // Only the leading leg bends further, and at phase 0 neither does. The crouched walk
        // passes 0 and keeps the knees of its base.
        poses.push_back(bind_of(13, base.knee_l + (phase > 0 ? knee_bend : 0)));
        poses.push_back(bind_of(15, base.thigh_r + right));
        poses.push_back(bind_of(16, base.knee_r + (phase < 0 ? knee_bend : 0)));
    }
    const Json arrays = joint_arrays(poses);
    // Twenty poses, frame by frame with four joints each. The pelvis, spine, arms and feet are not
    // in the track.
    return {{"moving", Json::array({slots[0], slots[1], slots[2], slots[3]})}, {"t", arrays["t"]}, {"q", arrays["q"]}};
}

// The kind decides which sizes count: a radius for spheres, radius and half length for capsules,
// the three half extents for boxes. The centre is in centimetres in the frame of the bone, while
// all sizes are in metres.
struct ShapeDesign {
    const char* kind;
    const char* zone;
    const char* bone;
    std::array<double, 3> centre_cm;
    double radius = 0;
    double half_length = 0;
    std::array<double, 3> half{};  // boxes: forward, side, up
};

// Limb capsules are centred on their bone, and radius plus half length is half the bone: 0.055 +
// 0.09 = 0.145 m for the upper arm of 29 cm, 0.08 + 0.14 = 0.22 m for the thigh of 44 cm. A change
// of bone length in joints therefore calls for new numbers here. Arms and hands count as body.
inline std::vector<ShapeDesign> hit_shapes() {
    return {
        {"sphere", "head", "head", {0, 0, 13}, 0.11},
        {"sphere", "head", "head", {7, 0, 7}, 0.075},
        {"sphere", "head", "head", {5, 0, 0}, 0.06},
        {"capsule", "body", "neck", {0, 0, 3}, 0.06, 0.03},
        {"box", "body", "chest", {0, 0, 8}, 0, 0, {0.12, 0.18, 0.07}},
        {"box", "body", "chest", {0, 0, -6}, 0, 0, {0.11, 0.16, 0.07}},
        {"box", "body", "spine", {0, 0, -1}, 0, 0, {0.1, 0.15, 0.08}},
        {"box", "body", "pelvis", {0, 0, -4}, 0, 0, {0.11, 0.17, 0.09}},
        {"sphere", "body", "upperarm_l", {0, 0, 0}, 0.07},
        {"capsule", "body", "upperarm_l", {0, 0, -14.5}, 0.055, 0.09},
        {"capsule", "body", "forearm_l", {0, 0, -13}, 0.045, 0.085},
        {"sphere", "body", "hand_l", {0, 0, -6}, 0.05},
        {"sphere", "body", "upperarm_r", {0, 0, 0}, 0.07},
        {"capsule", "body", "upperarm_r", {0, 0, -14.5}, 0.055, 0.09},
        {"capsule", "body", "forearm_r", {0, 0, -13}, 0.045, 0.085},
        {"sphere", "body", "hand_r", {0, 0, -6}, 0.05},
        {"capsule", "legs", "thigh_l", {0, 0, -22}, 0.08, 0.14},
        {"capsule", "legs", "shin_l", {0, 0, -21}, 0.06, 0.15},
        {"box", "legs", "foot_l", {5, 0, -1}, 0, 0, {0.12, 0.05, 0.05}},
        {"capsule", "legs", "thigh_r", {0, 0, -22}, 0.08, 0.14},
        {"capsule", "legs", "shin_r", {0, 0, -21}, 0.06, 0.15},
        {"box", "legs", "foot_r", {5, 0, -1}, 0, 0, {0.12, 0.05, 0.05}},
    };
}

// Shapes and attachments are two lists read side by side: entry i of one belongs to entry i of the
// other, so both are filled in the same pass.
inline Json drills_document() {
    Json shapes = Json::array();
    Json attachments = Json::array();
    for (const ShapeDesign& s : hit_shapes()) {
        Json shape = {{"kind", s.kind}, {"zone", s.zone}};
        // Sizes that do not apply stay out of the file: a sphere has no halfLength and a box no
        // radius.
        if (s.radius > 0) shape["radius"] = num(s.radius);
        if (s.half_length > 0) shape["halfLength"] = num(s.half_length);
        // Comparing the const char pointer directly would compare addresses, not text.
        if (std::string_view(s.kind) == "box") {
            shape["half"] = Json::array({num(s.half[0]), num(s.half[1]), num(s.half[2])});
        }
        shapes.push_back(shape);
        // The bone is given by name and must be one from joints; nothing here checks it. The
        // rotation is the identity, so boxes lie along the axes of their bone.
        attachments.push_back({{"bone", s.bone},
                               {"centerCm", Json::array({num(s.centre_cm[0]), num(s.centre_cm[1]),
                                                         num(s.centre_cm[2])})},
                               {"quaternion", Json::array({0, 0, 0, 1})},
                               {"kind", s.kind}});
    }

    Json names = Json::array();
    Json parents = Json::array();
    std::vector<RawPose> bind;
    // The bind pose covers all 18 joints, unlike the bases, which hold just the 12 animated ones
    // in slot order.
    for (std::size_t j = 0; j < joints().size(); ++j) {
        names.push_back(joints()[j].name);
        parents.push_back(joints()[j].parent);
        bind.push_back(bind_of(static_cast<int>(j)));
    }
    Json animated = Json::array();
    for (const int joint : kAnimated) animated.push_back(joint);

    const PoseAngles stand = standing();
    const PoseAngles crouch = crouching();
    // Running differs from standing only in the forward lean of the spine; the legs get their
    // movement from the stride track.
    PoseAngles run = stand;
    run.spine = 8;
    // The clips below refer to these entries, and to the tracks, by name, so renaming one means
    // changing its clips as well.
    Json bases = {
        {"stand", joint_arrays(pose_of(stand))},
        {"crouch", joint_arrays(pose_of(crouch))},
        {"run", joint_arrays(pose_of(run))},
        {"jump", joint_arrays(pose_of(airborne(-30, 50)))},
        {"fall", joint_arrays(pose_of(airborne(-15, 25)))},
    };
    Json tracks = {
        {"walkStride", stride_track(stand, 18, 20)},
        {"runStride", stride_track(run, 32, 45)},
        {"crouchWalkStride", stride_track(crouch, 10, 0)},
    };

    const auto still = [](const char* base) {
        return Json{{"frames", 1}, {"duration", 1}, {"ground", 0}, {"base", base}};
    };
    // A clip is a base pose plus a track that overrides its thighs and shins. The track should be
    // built from the same base, as each one below is, since its angles already contain those of
    // the base.
    const auto moving = [](const char* base, const char* track, double duration) {
        return Json{{"frames", 5}, {"duration", num(duration)}, {"ground", 0}, {"base", base}, {"track", track}};
    };
    Json clips = Json::object();
    clips["stand"] = still("stand");
    clips["crouch"] = still("crouch");
    clips["jump"] = still("jump");
    // Crouched in the air, the body keeps the ground crouch; there is no tucked pose of its own.
    clips["crouchJump"] = still("crouch");
    clips["fall"] = still("fall");
    clips["crouchFall"] = still("crouch");
    // The ten walk clips differ in name only: they share one base, one track and one duration.
    for (const char* suffix : {"S", "SW", "WSW", "W", "NW", "", "NE", "E", "ESE", "SE"}) {
        clips[std::string("walk") + suffix] = moving("stand", "walkStride", 1);
    }
    for (const char* suffix : {"S", "W", "", "E"}) {
        clips[std::string("run") + suffix] = moving("run", "runStride", 0.7);
        clips[std::string("crouchWalk") + suffix] = moving("crouch", "crouchWalkStride", 1.2);
    }

    // The pitch bones are the spine, chest and neck by joint number, and their shares of 0.3, 0.4
    // and 0.3 add up to 1.
    Json rig = {{"names", names},
                {"parents", parents},
                {"animated", animated},
                {"bind", joint_arrays(bind)},
                {"bases", bases},
                {"tracks", tracks},
                {"clips", clips},
                {"pitchBones", Json::array({Json::array({2, 0.3}), Json::array({3, 0.4}), Json::array({4, 0.3})})}};
    return {{"combat",
             {{"playerHealth", 100},
              // name: [armor points, share of damage absorbed, points that may regenerate in a round]
              {"armor", {{"light", Json::array({25, 0.5, 0})},
                         {"heavy", Json::array({50, 0.66, 0})},
                         {"regen", Json::array({50, 0.66, 25})}}}}},
            {"hitboxes", {{"sphereRadius", 0.45}, {"shapes", shapes}, {"rig", rig}, {"attachments", attachments}}}};
}

}  // namespace sample_detail

// The generated files, in a fixed order.
inline std::vector<GeneratedFile> sample_ruleset_files() {
    // Only the weapon document depends on these rules, for its run speeds. A change of a weapon's
    // speed there changes upstream-weapons.json as well, and the file has to be written again.
    const sim::MovementRules movement = sim::embedded_movement_rules();
    return {
        {"upstream-weapons.json", sample_detail::format_json(sample_detail::weapons_document(movement))},
        {"upstream-drills.json", sample_detail::format_json(sample_detail::drills_document())},
    };
}

}  // namespace qz::tools
