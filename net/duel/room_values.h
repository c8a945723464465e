#pragma once
// Conversions the duel room's source files share: record points, wire
// millimetres and tick ids. Each saturates instead of overflowing, so no
// value a map or a player's movement produces can make one undefined.

#include <cmath>
#include <cstdint>
#include <limits>

#include "net/game_event.h"
#include "sim/math/vec3.h"

namespace qz::net::room {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kAngleUnit = kTwoPi / 65536.0;  // radians per yaw or pitch unit

inline EventVec3 event_point(const sim::Vec3& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// lround(value) limited to the i32 range; NaN gives 0.
inline std::int32_t saturating_round_i32(double value) {
    if (!(value == value)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (value <= lo) return std::numeric_limits<std::int32_t>::min();
    if (value >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::lround(value));
}

// Metres to the duel state's millimetres.
inline std::int32_t millimetres(double metres) { return saturating_round_i32(metres * 1000.0); }

// The shot id of every shot and hit of tick `now`: never 0.
inline std::uint32_t shot_id_of(std::uint64_t now) {
    return static_cast<std::uint32_t>(now % 4294967295ULL) + 1U;
}

}  // namespace qz::net::room
