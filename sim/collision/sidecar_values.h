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
//
// The large numeric arrays of a sidecar read from its file (each prim's
// "pos" and "idx", each set's "m" and "prim") are held flat (SidecarArray,
// see collision_sidecar.h); the document holds a binary value in their place
// naming the array. The readers below take such a value and the arrays as
// well as a plain JSON value, and give the same values and the same errors
// for both.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim {

// One large numeric array of a sidecar, converted element by element as the
// reader of its key converts it: "pos" and "m" as get<double>() does, "prim"
// as sidecar_uint, "idx" as sidecar_uint held at most at 2^32 - 1 (every such
// index lies past any prim's vertices, which the sidecar budget keeps below
// that). An element of another type (booleans too) makes converting the
// array raise the library's type error for it.
struct SidecarArray {
    enum class Kind : std::uint8_t { numbers, integers, indices };
    Kind kind = Kind::numbers;
    std::size_t size = 0;              // elements, numbers or not
    const char* not_number = nullptr;  // type name of the first element that is not a number
    std::vector<double> numbers;       // when no element is anything else
    std::vector<std::uint64_t> integers;
    std::vector<std::uint32_t> indices;
};

// The array `value` stands for, or null for a plain JSON value.
inline const SidecarArray* flat_sidecar_array(const nlohmann::json& value, std::span<const SidecarArray> arrays) {
    if (!value.is_binary() || !value.get_binary().has_subtype()) return nullptr;
    const std::uint64_t id = value.get_binary().subtype();
    return id < arrays.size() ? &arrays[id] : nullptr;
}

// The values of a numeric array, held in place for a flat array and
// converted into a vector of its own for a plain JSON value.
template <typename T>
class SidecarList {
public:
    explicit SidecarList(std::vector<T> owned) : owned_(std::move(owned)), view_(owned_) {}
    explicit SidecarList(std::span<const T> view) : view_(view) {}
    SidecarList(const SidecarList&) = delete;
    SidecarList& operator=(const SidecarList&) = delete;

    std::span<const T> values() const { return view_; }
    std::size_t size() const { return view_.size(); }
    const T& operator[](std::size_t i) const { return view_[i]; }

private:
    std::vector<T> owned_;
    std::span<const T> view_;
};

namespace detail {

// The library's error for an element that is not a number, as its
// conversions raise it.
[[noreturn]] inline void throw_not_number(const char* type_name) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + type_name, nullptr);
}

}  // namespace detail

// The integer a floating-point sidecar value stands for: truncated, and
// 2^64 - 1 for anything negative, past the range or NaN.
inline std::uint64_t sidecar_uint_of_float(double d) {
    if (d >= 0.0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    return std::numeric_limits<std::uint64_t>::max();
}

inline std::uint64_t sidecar_uint(const nlohmann::json& value) {
    if (value.is_number_float()) return sidecar_uint_of_float(value.get<double>());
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
// "idx" and the vertices of its "pos", as far as they are arrays, flat or
// plain (any other shape fails in the prim's own checks). Throws std::runtime_error
// "Collision sidecar sets place more than N triangles" (or "... vertices").
inline void charge_sidecar_prim(SidecarBudget& budget, const nlohmann::json& prim,
                                std::span<const SidecarArray> arrays = {}) {
    const auto array_size = [&](const char* key) -> std::uint64_t {
        const auto it = prim.find(key);
        if (it == prim.end()) return 0;
        if (const SidecarArray* flat = flat_sidecar_array(*it, arrays)) return flat->size;
        return it->is_array() ? it->size() : 0;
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

// sidecar_uint_list of a "prim" list, flat or plain.
inline SidecarList<std::uint64_t> sidecar_uint_list(const nlohmann::json& value, std::span<const SidecarArray> arrays) {
    if (const SidecarArray* flat = flat_sidecar_array(value, arrays)) {
        if (flat->not_number != nullptr) detail::throw_not_number(flat->not_number);
        return SidecarList<std::uint64_t>(std::span<const std::uint64_t>(flat->integers));
    }
    return SidecarList<std::uint64_t>(sidecar_uint_list(value));
}

// sidecar_uint_list of an "idx" list, each value held at most at 2^32 - 1.
inline SidecarList<std::uint32_t> sidecar_index_list(const nlohmann::json& value, std::span<const SidecarArray> arrays) {
    if (const SidecarArray* flat = flat_sidecar_array(value, arrays)) {
        if (flat->not_number != nullptr) detail::throw_not_number(flat->not_number);
        return SidecarList<std::uint32_t>(std::span<const std::uint32_t>(flat->indices));
    }
    const std::vector<std::uint64_t> wide = sidecar_uint_list(value);
    std::vector<std::uint32_t> out;
    out.reserve(wide.size());
    for (const std::uint64_t v : wide) {
        out.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max())));
    }
    return SidecarList<std::uint32_t>(std::move(out));
}

// value.get<std::vector<double>>() of a "pos" or "m" list, flat or plain.
inline SidecarList<double> sidecar_double_list(const nlohmann::json& value, std::span<const SidecarArray> arrays) {
    if (const SidecarArray* flat = flat_sidecar_array(value, arrays)) {
        if (flat->not_number != nullptr) detail::throw_not_number(flat->not_number);
        return SidecarList<double>(std::span<const double>(flat->numbers));
    }
    return SidecarList<double>(value.get<std::vector<double>>());
}

}  // namespace qz::sim
