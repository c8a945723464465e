#include "sim/abilities/ability_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz::sim {

namespace {

using nlohmann::json;

// Above this a rule value can overflow to infinity within a few ticks of
// arithmetic (products of two rule values, per-tick accumulation into a
// velocity), and an infinity turns into NaN in the movement step.
constexpr double kMaxRuleMagnitude = 1e9;
// The longest duration whose tick count fits an int32: 16777215 x 128 is
// 2147483520.
constexpr double kMaxRuleSeconds = 16777215.0;
constexpr double kInt32Min = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double kInt32Max = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// Reads keys with the JSON library's checked access, so a missing key or a
// wrong type throws the library's own error at once, in reading order. Range
// faults are only noted (the first one wins) and thrown once everything has
// been read, so that a document the library refuses always reports the
// library's error, whatever values it holds before the faulty key.
class RuleReader {
public:
    // `scope` names the object being read in messages ("gale.nimbus").
    RuleReader(const json& object, std::string_view scope, std::string* first_fault)
        : object_(object), scope_(scope), first_fault_(first_fault) {}

    RuleReader child(const char* key, std::string_view scope) const {
        return RuleReader(object_.at(key), scope, first_fault_);
    }

    bool boolean(const char* key) const { return object_.at(key).get<bool>(); }

    std::string text(const char* key) const { return object_.at(key).get<std::string>(); }

    double number(const char* key) const {
        // get<double> refuses booleans, unlike the integer conversion.
        const double value = object_.at(key).get<double>();
        check_magnitude(key, value);
        return value;
    }

    // A duration in seconds that the ability code turns into ticks where it
    // uses it.
    double seconds(const char* key) const {
        const double value = number(key);
        check_seconds(key, value);
        return value;
    }

    // A duration converted to ticks now.
    std::int32_t ticks(const char* key) const {
        const double value = seconds(key);
        return seconds_fit(value) ? ability_ticks(value) : 0;
    }

    // An int32: a JSON number (a real is cut toward zero) or a boolean (0, 1).
    std::int32_t integer(const char* key) const {
        const json& value = object_.at(key);
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                note(key, "must be a whole number within the 32-bit range");
                return 0;
            }
            return static_cast<std::int32_t>(u);
        }
        if (value.is_number_integer()) {
            const auto i = value.get<std::int64_t>();
            if (i < std::numeric_limits<std::int32_t>::min() ||
                i > std::numeric_limits<std::int32_t>::max()) {
                note(key, "must be a whole number within the 32-bit range");
                return 0;
            }
            return static_cast<std::int32_t>(i);
        }
        if (value.is_number_float()) {
            const double d = std::trunc(value.get<double>());
            // Converting a double outside the int32 range is undefined.
            if (!(d >= kInt32Min && d <= kInt32Max)) {
                note(key, "must be a whole number within the 32-bit range");
                return 0;
            }
            return static_cast<std::int32_t>(d);
        }
        return value.get<std::int32_t>();  // booleans; anything else is the library's type error
    }

    // "expandCurve" and "contractCurve": an array of [time, value, ...].
    AbilityCurve point_array(const char* key) const {
        const json& value = object_.at(key);
        if (!value.is_array()) {
            throw json::type_error::create(
                302, std::string("type must be array, but is ") + value.type_name(), &value);
        }
        AbilityCurve curve;
        for (const json& element : value) curve.push_back(point(key, element));
        return curve;
    }

    // "speedCurve": whatever the value holds when iterated (array elements,
    // object member values in key order, nothing for null, else itself).
    AbilityCurve point_items(const char* key) const {
        AbilityCurve curve;
        for (const json& element : object_.at(key)) curve.push_back(point(key, element));
        return curve;
    }

    std::vector<RocketSpeedKey> rocket_keys(const char* key) const {
        std::vector<RocketSpeedKey> keys;
        for (const json& element : object_.at(key)) {
            RocketSpeedKey k;
            k.time = element.at("time").get<double>();
            k.value = element.at("value").get<double>();
            k.cubic = element.at("cubic").get<bool>();
            k.arrive = element.at("arrive").get<double>();
            k.leave = element.at("leave").get<double>();
            check_magnitude(key, k.time);
            check_magnitude(key, k.value);
            check_magnitude(key, k.arrive);
            check_magnitude(key, k.leave);
            keys.push_back(k);
        }
        return keys;
    }

    // Notes a fault found by a check made after reading.
    void note(const char* key, std::string_view what) const {
        if (!first_fault_->empty()) return;
        *first_fault_ = "abilities.";
        first_fault_->append(scope_);
        if (!scope_.empty()) first_fault_->push_back('.');
        first_fault_->append(key);
        first_fault_->push_back(' ');
        first_fault_->append(what);
    }

    static bool seconds_fit(double value) { return value <= kMaxRuleSeconds; }

private:
    CurvePoint point(const char* key, const json& element) const {
        CurvePoint p;
        p.time = element.at(0).get<double>();
        p.value = element.at(1).get<double>();
        check_magnitude(key, p.time);
        check_magnitude(key, p.value);
        return p;
    }

    void check_magnitude(const char* key, double value) const {
        if (!(std::fabs(value) <= kMaxRuleMagnitude)) {
            note(key, "must be a finite number no larger than 1e9 in magnitude");
        }
    }

    void check_seconds(const char* key, double value) const {
        if (!seconds_fit(value)) {
            note(key, "must be at most 16777215 seconds: a longer time overflows the tick count");
        }
    }

    const json& object_;
    std::string_view scope_;
    std::string* first_fault_;
};

NimbusRules read_nimbus(const RuleReader& r) {
    NimbusRules n;
    n.commitTicks = r.ticks("commitSeconds");
    n.castBlockTicks = r.ticks("castBlockSeconds");
    n.fuseTicks = r.ticks("fuseSeconds");
    n.expandTicks = r.ticks("expandSeconds");
    n.lifeTicks = r.ticks("lifeSeconds");
    n.telegraphTicks = r.ticks("telegraphSeconds");
    n.maxCharges = r.integer("maxCharges");
    n.speed = r.number("speed");
    n.gravityScale = r.number("gravityScale");
    n.arcDeg = r.number("arcDeg");
    n.shiftUp = r.number("shiftUp");
    n.shiftForward = r.number("shiftForward");
    n.normalOffset = r.number("normalOffset");
    n.bendGain = r.number("bendGain");
    n.bendCapDegPerSec = r.number("bendCapDegPerSec");
    n.radius = r.number("radius");
    n.expandCurve = r.point_array("expandCurve");
    n.contractCurve = r.point_array("contractCurve");
    return n;
}

SlipstreamRules read_slipstream(const RuleReader& r) {
    SlipstreamRules s;
    s.enabled = r.boolean("enabled");
    s.primingTicks = r.ticks("primingSeconds");
    s.primedTicks = r.ticks("primedSeconds");
    s.bonusTicks = r.ticks("bonusSeconds");
    s.stateTicks = r.ticks("stateSeconds");
    s.forceTicks = r.ticks("forceSeconds");
    s.brakingStart = r.number("brakingStart");
    s.stopSeconds = r.number("stopSeconds");  // a progress fraction despite its name
    s.baseSpeed = r.number("baseSpeed");
    s.accel = r.number("accel");
    s.stopAccel = r.number("stopAccel");
    s.stopLateralDecel = r.number("stopLateralDecel");
    s.minAngleToStopDeg = r.number("minAngleToStopDeg");
    s.maxCharges = r.integer("maxCharges");
    s.killsToRecharge = r.integer("killsToRecharge");
    s.gain = r.number("gain");
    s.speedCurve = r.point_items("speedCurve");
    return s;
}

LiftoffRules read_liftoff(const RuleReader& r) {
    LiftoffRules l;
    l.enabled = r.boolean("enabled");
    l.recoverySeconds = r.seconds("recoverySeconds");
    l.startSeconds = r.number("startSeconds");
    l.endSeconds = r.number("endSeconds");
    l.groundSpeed = r.number("groundSpeed");
    l.airSpeed = r.number("airSpeed");
    l.heightMeters = r.number("heightMeters");
    l.maxImpulse = r.number("maxImpulse");
    l.horizontalForce = r.number("horizontalForce");
    l.maxCharges = r.integer("maxCharges");
    const RuleReader c = r.child("curve", "gale.liftoff.curve");
    l.curve.midTime = c.number("midTime");
    l.curve.midValue = c.number("midValue");
    l.curve.startTangent = c.number("startTangent");
    l.curve.endTangent = c.number("endTangent");
    if (l.heightMeters == 0.0) {
        r.note("heightMeters", "must not be 0: the take-off height is divided by it");
    }
    return l;
}

GlideRules read_glide(const RuleReader& r) {
    GlideRules g;
    g.enabled = r.boolean("enabled");
    g.gravityScale = r.number("gravityScale");
    g.maxSpeedRatio = r.number("maxSpeedRatio");
    g.baseSpeed = r.number("baseSpeed");
    g.maxDownwardSpeed = r.number("maxDownwardSpeed");
    g.maxAcceleration = r.number("maxAcceleration");
    g.response = r.number("response");
    g.minimumFloorDistance = r.number("minimumFloorDistance");
    g.wallDisableSeconds = r.seconds("wallDisableSeconds");
    g.floorRayMeters = r.number("floorRayMeters");
    g.floorRayOffset = r.number("floorRayOffset");
    g.floorRayMinNormal = r.number("floorRayMinNormal");
    return g;
}

GaleRules read_gale(const RuleReader& r) {
    GaleRules g;
    g.unlimited = r.boolean("unlimited");
    g.shardstorm = r.boolean("shardstorm");
    g.shardstormWeapon = r.text("shardstormWeapon");
    g.shardstormKnives = r.integer("shardstormKnives");
    g.nimbus = read_nimbus(r.child("nimbus", "gale.nimbus"));
    g.slipstream = read_slipstream(r.child("slipstream", "gale.slipstream"));
    g.liftoff = read_liftoff(r.child("liftoff", "gale.liftoff"));
    g.glide = read_glide(r.child("glide", "gale.glide"));
    return g;
}

VoltRules read_volt(const RuleReader& r) {
    VoltRules v;
    v.sprint = r.boolean("sprint");
    v.slide = r.boolean("slide");
    v.unlimited = r.boolean("unlimited");
    v.sprintSpeed = r.number("sprintSpeed");
    v.unarmedRunSpeed = r.number("unarmedRunSpeed");
    v.equipSeconds = r.seconds("equipSeconds");
    v.unequipSeconds = r.seconds("unequipSeconds");
    v.slideSpeed = r.number("slideSpeed");
    v.slideSeconds = r.seconds("slideSeconds");
    v.slideMinSpeed = r.number("slideMinSpeed");
    v.slideBufferSeconds = r.seconds("slideBufferSeconds");
    // A standing player would otherwise start a slide along 0 / 0.
    if (!(v.slideMinSpeed > 0.0)) {
        r.note("slideMinSpeed", "must be above 0: the slide direction is the velocity divided by its speed");
    }
    return v;
}

BaronRules read_baron(const RuleReader& r) {
    BaronRules b;
    b.sharpshot = r.boolean("sharpshot");
    b.finale = r.boolean("finale");
    b.unlimited = r.boolean("unlimited");
    b.sharpshotWeapon = r.text("sharpshotWeapon");
    b.finaleWeapon = r.text("finaleWeapon");
    return b;
}

VesperRules read_vesper(const RuleReader& r) {
    VesperRules v;
    v.siphon = r.boolean("siphon");
    v.vanish = r.boolean("vanish");
    v.orbSeconds = r.seconds("orbSeconds");
    v.orbSearchMeters = r.number("orbSearchMeters");
    v.orbHeightMeters = r.number("orbHeightMeters");
    v.siphonCharges = r.integer("siphonCharges");
    v.siphonHeal = r.number("siphonHeal");
    v.siphonSeconds = r.seconds("siphonSeconds");
    v.losGraceSeconds = r.number("losGraceSeconds");
    v.overhealMax = r.number("overhealMax");
    v.overhealSustainSeconds = r.seconds("overhealSustainSeconds");
    v.overhealDecayPerSecond = r.number("overhealDecayPerSecond");
    v.vanishSeconds = r.seconds("vanishSeconds");
    v.vanishRecoverySeconds = r.seconds("vanishRecoverySeconds");
    v.vanishReleaseAfterSeconds = r.number("vanishReleaseAfterSeconds");
    v.fastEquipRatio = r.number("fastEquipRatio");
    v.gunBackSeconds = r.number("gunBackSeconds");
    return v;
}

PrismRules read_prism(const RuleReader& r) {
    PrismRules p;
    p.focusSeconds = r.seconds("focusSeconds");
    p.castSeconds = r.seconds("castSeconds");
    p.orbSeconds = r.seconds("orbSeconds");
    p.orbHitRadius = r.number("orbHitRadius");
    p.orbSize = r.number("orbSize");
    p.orbMinMeters = r.number("orbMinMeters");
    p.orbMaxMeters = r.number("orbMaxMeters");
    p.victimHeight = r.number("victimHeight");
    p.angleRange = r.number("angleRange");
    p.extraAngles = r.integer("extraAngles");
    p.angleInterval = r.number("angleInterval");
    p.centerProbability = r.number("centerProbability");
    p.charges = r.integer("charges");
    p.killsToRecharge = r.integer("killsToRecharge");
    // The orb placement turns floor((180 - angleRange) / angleInterval) into
    // an int32; a zero or tiny interval makes that infinite or out of range.
    const double slots = std::floor((180.0 - p.angleRange) / p.angleInterval);
    if (!(slots >= kInt32Min && slots <= kInt32Max)) {
        r.note("angleInterval",
               "must not be 0 and must leave (180 - angleRange) / angleInterval within the 32-bit range");
    }
    // The recharge loop subtracts killsToRecharge until the count is below it.
    if (p.killsToRecharge < 1) {
        r.note("killsToRecharge", "must be at least 1: a smaller value never ends the recharge count");
    }
    // Every candidate angle costs one ray cast per kill, and whole-degree steps
    // round a half circle give no more than 180 distinct directions.
    if (p.extraAngles > 180) {
        r.note("extraAngles", "must be at most 180: each angle costs a ray cast per kill");
    }
    return p;
}

TorchRules read_torch(const RuleReader& r) {
    TorchRules t;
    t.charges = r.integer("charges");
    t.throwSpeed = r.number("throwSpeed");
    t.throwGravity = r.number("throwGravity");
    t.throwArcDeg = r.number("throwArcDeg");
    t.throwOffset = r.number("throwOffset");
    t.throwInherit = r.number("throwInherit");
    t.radius = r.number("radius");
    t.unequipDelay = r.seconds("unequipDelay");
    t.throttle = r.seconds("throttle");
    t.armSeconds = r.seconds("armSeconds");
    t.satchelLife = r.seconds("satchelLife");
    t.blastRadius = r.number("blastRadius");
    t.damageInner = r.number("damageInner");
    t.damageBase = r.number("damageBase");
    t.damageMin = r.number("damageMin");
    t.forceSeconds = r.number("forceSeconds");
    t.strength = r.number("strength");
    t.horizontal = r.number("horizontal");
    t.knockUp = r.number("knockUp");
    t.knockUpFadeHeight = r.number("knockUpFadeHeight");
    t.equipSeconds = r.seconds("equipSeconds");
    t.quickEquipSeconds = r.seconds("quickEquipSeconds");
    t.ultSeconds = r.seconds("ultSeconds");
    t.fireSeconds = r.seconds("fireSeconds");
    t.afterFireSeconds = r.seconds("afterFireSeconds");
    t.timeoutSeconds = r.seconds("timeoutSeconds");
    t.ultStrength = r.number("ultStrength");
    t.ultKnockUp = r.number("ultKnockUp");
    t.ultForceSeconds = r.number("ultForceSeconds");
    t.rocketLife = r.number("rocketLife");
    t.rocketInner = r.number("rocketInner");
    t.rocketRadius = r.number("rocketRadius");
    t.rocketMax = r.number("rocketMax");
    t.rocketMin = r.number("rocketMin");
    t.runSpeed = r.number("runSpeed");
    t.capsuleHalf = r.number("capsuleHalf");
    t.capsuleRadius = r.number("capsuleRadius");
    t.rocketSpeed = r.rocket_keys("rocketSpeed");
    // The launcher stays out for ticks(fireSeconds + afterFireSeconds).
    if (!RuleReader::seconds_fit(t.fireSeconds + t.afterFireSeconds)) {
        r.note("afterFireSeconds",
               "plus fireSeconds must be at most 16777215 seconds: a longer time overflows the tick count");
    }
    // Push speeds are divided by these; 0 turns the pushed velocity into NaN.
    if (t.strength == 0.0) r.note("strength", "must not be 0: the push speed is divided by it");
    if (t.ultStrength == 0.0) r.note("ultStrength", "must not be 0: the recoil speed is divided by it");
    if (t.knockUpFadeHeight == 0.0) {
        r.note("knockUpFadeHeight", "must not be 0: the thrower's height is divided by it");
    }
    return t;
}

}  // namespace

std::int32_t ability_ticks(double seconds) {
    const double scaled = seconds * kAbilityTicksPerSecond;
    // llround of a value outside the long long range is unspecified, so both
    // ends are cut before it; NaN fails the first test and gives 0.
    if (!(scaled >= 0.5)) return 0;
    if (scaled >= kInt32Max) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::llround(scaled));
}

AbilityRules parse_ability_rules(const nlohmann::json& document) {
    if (!document.is_object() || !document.contains("abilities")) {
        throw std::invalid_argument(
            "abilities rules are required: the ruleset has no \"abilities\" object");
    }
    std::string first_fault;
    const RuleReader abilities(document.at("abilities"), "", &first_fault);
    AbilityRules rules;
    rules.enabled = abilities.boolean("enabled");
    rules.gale = read_gale(abilities.child("gale", "gale"));
    rules.volt = read_volt(abilities.child("volt", "volt"));
    rules.baron = read_baron(abilities.child("baron", "baron"));
    rules.vesper = read_vesper(abilities.child("vesper", "vesper"));
    rules.prism = read_prism(abilities.child("prism", "prism"));
    rules.torch = read_torch(abilities.child("torch", "torch"));
    if (!first_fault.empty()) throw std::invalid_argument(first_fault);
    return rules;
}

double hermite_curve(double t, double p0, double p1, double m0, double m1) {
    const double s = std::clamp(t, 0.0, 1.0);
    const double s2 = s * s;
    const double s3 = s2 * s;
    return (2.0 * s3 - 3.0 * s2 + 1.0) * p0 + (s3 - 2.0 * s2 + s) * m0 +
           (3.0 * s2 - 2.0 * s3) * p1 + (s3 - s2) * m1;
}

double linear_curve_value(const AbilityCurve& points, double x) {
    if (points.empty()) return 1.0;
    if (x <= points.front().time) return points.front().value;
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (points[i].time >= x) {
            // Point i - 1 is before x (it is the first point, which x is past,
            // or it was not at or after x), so the span is never empty even
            // when the points are out of order.
            const CurvePoint& a = points[i - 1];
            const CurvePoint& b = points[i];
            return a.value + (b.value - a.value) * ((x - a.time) / (b.time - a.time));
        }
    }
    return points.back().value;
}

}  // namespace qz::sim
