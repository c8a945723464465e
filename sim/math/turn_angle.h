#pragma once
// The short way round between two angles, as std::remainder(x, 2 pi) gives
// it, without its division where the answer is already known.

#include <cmath>
#include <numbers>

namespace qz::sim {

// std::remainder(x, 2 pi), bit for bit, for every x (NaN and infinities
// included). Inside [-pi, pi] the remainder is x itself: the quotient x / 2 pi
// lies within one half, so it rounds to 0 (a tie of exactly one half rounds
// to the even 0 too, and 2 pi is exactly twice the pi below).
inline double short_turn(double x) {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    return std::fabs(x) <= std::numbers::pi ? x : std::remainder(x, kTwoPi);
}

}  // namespace qz::sim
