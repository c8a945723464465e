#pragma once
// Keyed weapon curves: constant, linear and cubic (Bezier) segments, read from
// the weapon rule JSON and evaluated every tick by the firing state.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim {

enum class CurveInterp : std::int32_t { Constant = 0, Linear = 1, Cubic = 2 };

struct WeaponCurveKey {
    double time = 0;
    double value = 0;
    CurveInterp interp = CurveInterp::Constant;  // fills the segment from this key to the next
    double arriveTangent = 0;                     // slope into this key (cubic segments)
    double leaveTangent = 0;                      // slope out of this key (cubic segments)
};

// Keys in file order; evaluation expects increasing `time` but never relies on it
// for memory safety.
using WeaponCurve = std::vector<WeaponCurveKey>;

// Null gives an empty curve; otherwise an array (or an object, taken in key
// order) of keys [time, value, interpolation, arrive, leave], extra elements
// ignored. An interpolation other than exactly "Linear" or "Cubic" is Constant.
// Throws the JSON library's errors for a wrong shape, and
// "Nonfinite weapon rule " + key for a non-finite number; `key` names the JSON
// key the curve was read from.
WeaponCurve parse_weapon_curve(const nlohmann::json& value, std::string_view key = "curve");

// The curve at x: 0 for an empty curve, the end values outside the keys, the
// left key's segment kind inside. Pure, allocates nothing. Unsorted keys give
// some value of the curve's segments; x = NaN gives the first key's value.
double evaluate_weapon_curve(const WeaponCurve& curve, double x) noexcept;

}  // namespace qz::sim
