#include "net/weapon_wire_state.h"

#include <cmath>
#include <cstdint>

namespace qz::net {
namespace {

std::int64_t clamp_i64(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value < low ? low : (value > high ? high : value);
}

// lround of a value in (0, 65,535), without the library call: the integer
// part and the fraction left after it are both exact for such a value, and
// a fraction of one half or more rounds up, as lround's halves away from
// zero do for a positive value.
std::uint16_t round_positive_u16(double value) {
    const auto whole = static_cast<std::int32_t>(value);
    const double fraction = value - static_cast<double>(whole);
    return static_cast<std::uint16_t>(whole + (fraction >= 0.5 ? 1 : 0));
}

}  // namespace

std::uint16_t wire_ticks_until(std::int64_t until, std::int64_t now) {
    // Compared before subtracting: until - now could overflow for values
    // far apart, and an unsigned difference would wrap for a past tick.
    if (until <= now) {
        return 0;
    }
    const std::uint64_t span = static_cast<std::uint64_t>(until) - static_cast<std::uint64_t>(now);
    return static_cast<std::uint16_t>(span > 65'535u ? 65'535u : span);
}

std::uint16_t wire_shot_age(std::int64_t now, std::int64_t last_shot) {
    // now + 128 - last_shot, worked out without signed overflow: the reset
    // value of last_shot is -2^62, so the span can exceed 2^62.
    if (now >= INT64_MAX - 128) {
        return 65'535;
    }
    return wire_ticks_until(now + 128, last_shot);
}

std::uint16_t wire_hundredths(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double scaled = value * 100.0;
    if (scaled <= 0.0) {
        return 0;
    }
    if (scaled >= 65'535.0) {
        return 65'535;
    }
    return round_positive_u16(scaled);
}

std::uint16_t wire_zoom_blend(double transition) {
    if (std::isnan(transition) || transition <= 0.0) {
        return 0;
    }
    if (transition >= 1.0) {
        return 65'535;
    }
    return round_positive_u16(transition * 65'535.0);
}

std::uint32_t pack_slot_ammo(std::int32_t primary, std::int32_t secondary, std::int32_t melee) {
    const auto p = static_cast<std::uint32_t>(clamp_i64(primary, 0, 0xFF));
    const auto s = static_cast<std::uint32_t>(clamp_i64(secondary, 0, 0xFF));
    const auto m = static_cast<std::uint32_t>(clamp_i64(melee, 0, 0xFFFF));
    return p | (s << 8) | (m << 16);
}

std::uint16_t wire_u16_count(std::int64_t value) {
    return static_cast<std::uint16_t>(clamp_i64(value, 0, 0xFFFF));
}

std::uint8_t wire_u8_count(std::int64_t value) { return static_cast<std::uint8_t>(clamp_i64(value, 0, 0xFF)); }

}  // namespace qz::net
