#pragma once
// Reading the unsigned integers of a collision sidecar (prim indices, vertex
// indices, counts) without undefined conversions: the JSON library turns a
// floating-point value into an integer with a plain cast, which is undefined
// for a value out of range. Integers convert as the library converts them (a
// negative one wraps to a huge value, which every later range check
// refuses); a floating-point value is truncated when it lies in
// [0, 2^64) and becomes the largest value otherwise. Other JSON types raise
// the library's type error.

#include <cstdint>
#include <limits>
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

inline std::vector<std::uint64_t> sidecar_uint_list(const nlohmann::json& value) {
    if (!value.is_array()) return value.get<std::vector<std::uint64_t>>();  // raises the library's error
    std::vector<std::uint64_t> out;
    out.reserve(value.size());
    for (const nlohmann::json& element : value) out.push_back(sidecar_uint(element));
    return out;
}

}  // namespace qz::sim
