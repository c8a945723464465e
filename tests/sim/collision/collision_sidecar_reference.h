#pragma once
// The collision sidecar's reader as first written: every number through the
// JSON library's lexer, each flat array grown element by element. Kept word
// for word so the tests and the fuzz target can check parse_collision_sidecar
// against it: the same document and arrays, value for value, or the same
// error. same_sidecar compares two reads.
//
// Free of GoogleTest.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_parse.h"
#include "sim/collision/collision_sidecar.h"

namespace qz::sim::reference {
namespace sidecar_detail {

using nlohmann::json;

// Where an open container stands in the document, as far as the reader
// cares: the top-level object, its "prims" array and their objects, its
// "sets" object and theirs.
enum class Role : std::uint8_t { other, root, prims, prim, sets, set };

// The keys the roles depend on.
enum class Key : std::uint8_t { other, prims, sets, pos, idx, m, prim };

inline Key key_of(const std::string& key) {
    if (key == "pos") return Key::pos;
    if (key == "idx") return Key::idx;
    if (key == "m") return Key::m;
    if (key == "prim") return Key::prim;
    if (key == "prims") return Key::prims;
    if (key == "sets") return Key::sets;
    return Key::other;
}

// The library's DOM builder for everything but the flat arrays, which it
// receives as binary placeholders; the reader's own nesting count covers
// both.
class SidecarReader {
public:
    explicit SidecarReader(CollisionSidecar& out) : out_(out), dom_(out.document, true) {}

    bool too_deep() const { return depth_.too_deep(); }

    bool null() { return collecting() ? element_not_number("null") : dom_.null(); }
    // The library converts no boolean to a double or a 64-bit unsigned.
    bool boolean(bool value) { return collecting() ? element_not_number("boolean") : dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) {
        if (collecting()) return element(static_cast<double>(value), static_cast<std::uint64_t>(value));
        return dom_.number_integer(value);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        if (collecting()) return element(static_cast<double>(value), value);
        return dom_.number_unsigned(value);
    }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        if (collecting()) {
            // sidecar_uint's rule for a floating-point value.
            const std::uint64_t integer = value >= 0.0 && value < 18446744073709551616.0
                                              ? static_cast<std::uint64_t>(value)
                                              : std::numeric_limits<std::uint64_t>::max();
            return element(value, integer);
        }
        return dom_.number_float(value, text);
    }
    bool string(json::string_t& value) { return collecting() ? element_not_number("string") : dom_.string(value); }
    bool binary(json::binary_t& value) { return collecting() ? element_not_number("binary") : dom_.binary(value); }

    bool key(json::string_t& value) {
        if (collecting()) return true;
        key_ = key_of(value);
        return dom_.key(value);
    }

    bool start_object(std::size_t length) {
        if (!depth_.enter()) return false;
        if (collecting()) return nested_container("object");
        frames_.push_back(child_role(true));
        return dom_.start_object(length);
    }
    bool end_object() {
        depth_.leave();
        if (collecting()) return end_nested();
        frames_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t length) {
        if (!depth_.enter()) return false;
        if (collecting()) return nested_container("array");
        const Role parent = frames_.empty() ? Role::other : frames_.back();
        if ((parent == Role::prim && (key_ == Key::pos || key_ == Key::idx)) ||
            (parent == Role::set && (key_ == Key::m || key_ == Key::prim))) {
            return start_flat(key_ == Key::idx ? SidecarArray::Kind::indices
                              : key_ == Key::prim ? SidecarArray::Kind::integers
                                                  : SidecarArray::Kind::numbers);
        }
        frames_.push_back(child_role(false));
        return dom_.start_array(length);
    }
    bool end_array() {
        depth_.leave();
        if (collecting()) return end_nested();
        frames_.pop_back();
        return dom_.end_array();
    }

    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    bool collecting() const { return array_ != nullptr; }

    // The role of a container opening now (an object when `object`).
    Role child_role(bool object) const {
        if (frames_.empty()) return object ? Role::root : Role::other;
        switch (frames_.back()) {
            case Role::root:
                if (key_ == Key::prims && !object) return Role::prims;
                if (key_ == Key::sets && object) return Role::sets;
                return Role::other;
            case Role::prims:
                return object ? Role::prim : Role::other;
            case Role::sets:
                return object ? Role::set : Role::other;
            default:
                return Role::other;
        }
    }

    bool start_flat(SidecarArray::Kind kind) {
        const std::uint64_t id = out_.arrays.size();
        out_.arrays.emplace_back();
        out_.arrays.back().kind = kind;
        json::binary_t placeholder(std::vector<std::uint8_t>{}, id);
        if (!dom_.binary(placeholder)) return false;
        array_ = &out_.arrays.back();
        nested_ = 0;
        return true;
    }

    // One element of the flat array, with both of its conversions.
    bool element(double number, std::uint64_t integer) {
        if (nested_ != 0) return true;
        SidecarArray& a = *array_;
        ++a.size;
        if (a.not_number != nullptr) return true;
        switch (a.kind) {
            case SidecarArray::Kind::numbers:
                a.numbers.push_back(number);
                break;
            case SidecarArray::Kind::integers:
                a.integers.push_back(integer);
                break;
            case SidecarArray::Kind::indices:
                a.indices.push_back(static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(integer, std::numeric_limits<std::uint32_t>::max())));
                break;
        }
        return true;
    }

    bool element_not_number(const char* type_name) {
        if (nested_ != 0) return true;
        SidecarArray& a = *array_;
        ++a.size;
        if (a.not_number == nullptr) {
            // Converting the array now only raises the error: drop its values.
            a.not_number = type_name;
            a.numbers = {};
            a.integers = {};
            a.indices = {};
        }
        return true;
    }

    bool nested_container(const char* type_name) {
        element_not_number(type_name);
        ++nested_;
        return true;
    }

    bool end_nested() {
        if (nested_ > 0) {
            --nested_;
            return true;
        }
        // The flat array itself ends.
        array_->numbers.shrink_to_fit();
        array_->integers.shrink_to_fit();
        array_->indices.shrink_to_fit();
        array_ = nullptr;
        return true;
    }

    CollisionSidecar& out_;
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    qz::JsonDepthLimit depth_;
    std::vector<Role> frames_;  // the containers the DOM builder holds open
    Key key_ = Key::other;      // the last key read, for the value that follows it
    SidecarArray* array_ = nullptr;  // the flat array being read
    std::size_t nested_ = 0;         // containers open inside it
};

}  // namespace sidecar_detail

inline CollisionSidecar parse_collision_sidecar(std::string_view text) {
    CollisionSidecar out;
    {
        sidecar_detail::SidecarReader reader(out);
        nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader, nlohmann::json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
        if (reader.too_deep()) throw qz::json_too_deep_error();
    }
    return out;
}

// Where two reads of a sidecar differ ("" when they do not): the documents,
// placeholders and all, and each flat array's kind, size, first non-number
// and values, doubles compared as bits (so -0 differs from 0).
inline std::string same_sidecar(const CollisionSidecar& a, const CollisionSidecar& b) {
    if (a.document != b.document) return "documents differ";
    if (a.arrays.size() != b.arrays.size()) return "array counts differ";
    for (std::size_t i = 0; i < a.arrays.size(); ++i) {
        const SidecarArray& x = a.arrays[i];
        const SidecarArray& y = b.arrays[i];
        const std::string at = "array " + std::to_string(i) + ": ";
        if (x.kind != y.kind) return at + "kinds differ";
        if (x.size != y.size) return at + "sizes differ";
        if ((x.not_number == nullptr) != (y.not_number == nullptr) ||
            (x.not_number != nullptr && std::strcmp(x.not_number, y.not_number) != 0)) {
            return at + "non-numbers differ";
        }
        if (x.numbers.size() != y.numbers.size() || x.integers != y.integers || x.indices != y.indices) {
            return at + "values differ";
        }
        for (std::size_t k = 0; k < x.numbers.size(); ++k) {
            if (std::memcmp(&x.numbers[k], &y.numbers[k], sizeof(double)) != 0) {
                return at + "element " + std::to_string(k) + " differs";
            }
        }
    }
    return "";
}

}  // namespace qz::sim::reference
