#pragma once
// The seeded random source of weapon spread: the published mulberry32
// generator on a caller-held 32-bit state. The only randomness in shots.

#include <cstdint>

namespace qz::sim {

// Advances `state` and returns a number in [0, 1). Pure arithmetic.
inline double mulberry32_next(std::uint32_t& state) noexcept {
    state += 0x6D2B79F5u;
    std::uint32_t t = state;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
}

}  // namespace qz::sim
