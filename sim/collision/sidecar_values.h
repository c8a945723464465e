#pragma once
// The placement budget of a collision sidecar's sets, and reading the
// unsigned integers of a collision sidecar (prim indices, vertex
// indices, counts) without undefined conversions: the JSON library turns a
// floating-point value into an integer with a plain cast, which is undefined
// for a value out of range. Integers convert as the library converts them (a
// negative one wraps to a huge value, which every later range check
// refuses); a floating-point value is truncated when it lies in
// [0, 2^64) and becomes the largest value otherwise. Other JSON types raise
// the library's type error.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim {

inline std::uint64_t sidecar_uint(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
        return std::numeric_limits<std::uint64_t>::max();
    }
    return value.get<std::uint64_t>();
}

// Triangles the sets of one load may place in all, as many as the GLB art may
// have; vertices read for them, three per triangle (unshared corners).
inline constexpr std::uint64_t max_sidecar_triangles = std::uint64_t{1} << 25;
inline constexpr std::uint64_t max_sidecar_vertices = 3 * max_sidecar_triangles;

// What the sets of one load have placed so far. The walk, kill and projectile
// sets of a load charge one budget: every instance re-reads and re-places its
// prim, so a small sidecar instancing a large prim many times would otherwise
// stall the load or fill memory.
struct SidecarBudget {
    std::uint64_t triangles = 0;
    std::uint64_t vertices = 0;
    std::uint64_t max_triangles = max_sidecar_triangles;
    std::uint64_t max_vertices = max_sidecar_vertices;
};

// Charges one placement of `prim` before it is read: the triangles of its
// "idx" and the vertices of its "pos", as far as they are arrays (any other
// shape fails in the prim's own checks). Throws std::runtime_error
// "Collision sidecar sets place more than N triangles" (or "... vertices").
inline void charge_sidecar_prim(SidecarBudget& budget, const nlohmann::json& prim) {
    const auto array_size = [&](const char* key) -> std::uint64_t {
        const auto it = prim.find(key);
        return it != prim.end() && it->is_array() ? it->size() : 0;
    };
    // Each sum stays far below 2^64: the totals never pass their caps.
    budget.triangles += array_size("idx") / 3;
    if (budget.triangles > budget.max_triangles) {
        throw std::runtime_error("Collision sidecar sets place more than " + std::to_string(budget.max_triangles) +
                                 " triangles");
    }
    budget.vertices += array_size("pos") / 3;
    if (budget.vertices > budget.max_vertices) {
        throw std::runtime_error("Collision sidecar sets place more than " + std::to_string(budget.max_vertices) +
                                 " vertices");
    }
}

inline std::vector<std::uint64_t> sidecar_uint_list(const nlohmann::json& value) {
    if (!value.is_array()) return value.get<std::vector<std::uint64_t>>();  // raises the library's error
    std::vector<std::uint64_t> out;
    out.reserve(value.size());
    for (const nlohmann::json& element : value) out.push_back(sidecar_uint(element));
    return out;
}

}  // namespace qz::sim
