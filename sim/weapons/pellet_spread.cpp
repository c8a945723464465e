/*
 * Places pellet directions inside a spread cone. spread_pellets picks a pair of random numbers for
 * each pellet by comparing candidates on a fixed reference cone, and cone_sample then turns the
 * winning pair into a direction around the aim. The caller's seed advances by two draws per
 * candidate, so the draw order and the retry count decide what later shots get.
 */
#include "sim/weapons/pellet_spread.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/weapons/mulberry32.h"

namespace qz::sim {

static Vec3 normalize(const Vec3& v) { return v / length(v); }

Vec3 view_forward(double yaw, double pitch) noexcept {
    const double cos_pitch = std::cos(pitch);
    return {-std::sin(yaw) * cos_pitch, std::sin(pitch), -std::cos(yaw) * cos_pitch};
}

Vec3 cone_sample(const Vec3& axis, double angle_degrees, double power, double a, double b) noexcept {
    if (angle_degrees <= 0) return axis;
    constexpr double pi = std::numbers::pi;
    const double theta = std::pow(b, power) * angle_degrees * pi / 180;
    const double phi = 2 * pi * a;
    // A reference parallel to the axis would give a zero cross product and a division by zero in
    // normalize, so near-vertical axes use x.
    const Vec3 reference = std::fabs(axis.y) >= 0.99 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    const Vec3 u = normalize(cross(axis, reference));
    const Vec3 w = cross(axis, u);
    const Vec3 offset = std::cos(phi) * u + std::sin(phi) * w;
    return normalize(axis + std::tan(theta) * offset);
}

void spread_pellets(ShotRequest& request, const Vec3& aim, double power, std::int32_t retries,
                    std::uint32_t& seed) noexcept {
    constexpr double pi = std::numbers::pi;
    const std::size_t count = std::min<std::uint64_t>(request.pellet_count, kMaxPellets);
    std::array<Vec3, kMaxPellets> chosen{};
    for (std::size_t i = 0; i < count; ++i) {
        Pellet& pellet = request.pellets[i];
        if (request.spread_degrees <= 0) {
            pellet = {aim, 0, 0};
            continue;
        }
        pellet.azimuth_draw = 0;
        pellet.radius_draw = 0;
        // Starting below zero lets the first candidate win. Pellet 0 keeps that one, since its m
        // stays 0, yet its retries still advance the seed.
        double best = -1;
        // A 64-bit count: retries + 1 cannot overflow whatever the rules say.
        for (std::int64_t k = 0; k <= static_cast<std::int64_t>(retries); ++k) {
            const double a = mulberry32_next(seed);
            const double b = mulberry32_next(seed);
            // Candidates are compared on a one-degree cone, so the choice does not depend on the
            // actual spread.
            const double rho = std::pow(b, power) * pi / 180;
            const double phi = 2 * pi * a;
            const Vec3 p{std::cos(rho), std::cos(phi) * std::sin(rho), std::sin(phi) * std::sin(rho)};
            double m = 0;
            if (i > 0) {
                m = length_squared(p - chosen[0]);
                for (std::size_t j = 1; j < i; ++j) m = std::min(m, length_squared(p - chosen[j]));
            }
            if (m > best) {
                best = m;
                pellet.azimuth_draw = a;
                pellet.radius_draw = b;
                chosen[i] = p;
            }
        }
        pellet.direction = cone_sample(aim, request.spread_degrees, power, pellet.azimuth_draw, pellet.radius_draw);
    }
}

}  // namespace qz::sim
