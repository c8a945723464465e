/*
 * Builds curves from JSON rows and samples them. parse_weapon_curve keeps the rows in the order
 * given and does not sort them, so evaluate_weapon_curve carries its own guards. It settles points
 * outside the keys first, then finds the pair of keys around x and blends them by the left key's
 * kind.
 */
#include "sim/weapons/weapon_curve.h"

#include <algorithm>
#include <cmath>

#include "sim/math/bezier.h"
#include "sim/weapons/rule_values.h"

namespace qz::sim {

static CurveInterp interp_of(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (name == "Linear") return CurveInterp::Linear;
        if (name == "Cubic") return CurveInterp::Cubic;
    }
    return CurveInterp::Constant;
}

WeaponCurve parse_weapon_curve(const nlohmann::json& value, std::string_view key) {
    WeaponCurve curve;
    if (value.is_null()) return curve;
    for (const auto& element : value) {
        WeaponCurveKey k;
        k.interp = interp_of(element.at(2));
        k.time = rule_number(element.at(0), key);
        k.value = rule_number(element.at(1), key);
        k.arriveTangent = rule_number(element.at(3), key);
        k.leaveTangent = rule_number(element.at(4), key);
        curve.push_back(k);
    }
    return curve;
}

double evaluate_weapon_curve(const WeaponCurve& curve, double x) noexcept {
    if (curve.empty()) return 0;
    const WeaponCurveKey& first = curve.front();
    const WeaponCurveKey& last = curve.back();
    // These two exits also settle every one-key curve, so the search below has at least two keys
    // and k1 - 1 exists.
    if (x <= first.time) return first.value;
    if (x >= last.time) return last.value;
    // NaN fails every comparison; without this the search below could run
    // off the end.
    if (std::isnan(x)) return first.value;
    // Search the inner keys only, and keep the result inside them even when
    // unsorted keys break the partition the search assumes.
    auto k1 = std::upper_bound(curve.begin() + 1, curve.end(), x,
                               [](double v, const WeaponCurveKey& k) { return v < k.time; });
    if (k1 == curve.end()) k1 = curve.end() - 1;
    const WeaponCurveKey& right = *k1;
    const WeaponCurveKey& left = *(k1 - 1);
    // Keys at 0 and 0.05 with x = 0.025 give t = 0.5. Where sorted keys share a time, upper_bound
    // steps past all of them, so the last one becomes left; a span of 0 or less needs unsorted
    // keys.
    const double span = right.time - left.time;
    const double t = span > 0 ? (x - left.time) / span : 0.0;
    switch (left.interp) {
        case CurveInterp::Linear:
            return left.value + (right.value - left.value) * t;
        case CurveInterp::Cubic:
            return bezier_segment(left.value, left.leaveTangent, right.value, right.arriveTangent, span, t);
        default:
            return left.value;
    }
}

}  // namespace qz::sim
