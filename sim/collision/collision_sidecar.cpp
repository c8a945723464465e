#include "sim/collision/collision_sidecar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "common/json_file.h"
#include "common/json_parse.h"

namespace qz::sim {
namespace {

using nlohmann::json;

// Where an open container stands in the document, as far as the reader
// cares: the top-level object, its "prims" array and their objects, its
// "sets" object and theirs.
enum class Role : std::uint8_t { other, root, prims, prim, sets, set };

// The keys the roles depend on.
enum class Key : std::uint8_t { other, prims, sets, pos, idx, m, prim };

Key key_of(const std::string& key) {
    if (key == "pos") return Key::pos;
    if (key == "idx") return Key::idx;
    if (key == "m") return Key::m;
    if (key == "prim") return Key::prim;
    if (key == "prims") return Key::prims;
    if (key == "sets") return Key::sets;
    return Key::other;
}

// Where the library's lexer reads next. The reader moves it past a flat
// array it has read itself, so the lexer sees "[]" in its place.
struct SidecarCursor {
    const char* current = nullptr;
    const char* end = nullptr;
};

// The library's input, read through the cursor; yields the bytes as its
// pointer input yields them.
class SidecarInput {
public:
    using char_type = char;

    explicit SidecarInput(SidecarCursor& cursor) : cursor_(&cursor) {}

    std::char_traits<char>::int_type get_character() {
        if (cursor_->current != cursor_->end) return std::char_traits<char>::to_int_type(*cursor_->current++);
        return std::char_traits<char>::eof();
    }

private:
    SidecarCursor* cursor_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One element of a flat array with both of its conversions: the double
// get<double>() gives and the integer sidecar_uint gives.
struct FlatNumber {
    double number = 0.0;
    std::uint64_t integer = 0;
};

// 10^0 to 10^22, every one exact in a double.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Reads the JSON number that starts at `p` (before `end`) as the library
// reads it: a token without fraction or exponent is a 64-bit integer
// (signed when it starts with '-') if it fits, anything else the correctly
// rounded double. Returns the token's end, or null when the text there is
// not a number of the grammar or would not parse as a finite double (the
// library then reads the array and raises its own error).
const char* read_number(const char* p, const char* end, FlatNumber& out) {
    const char* q = p;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q == end) return nullptr;
    // The digits as one integer while they fit: up to 19 from the first
    // that is not zero, below 10^19 < 2^64.
    std::uint64_t mantissa = 0;
    int significant = 0;
    bool long_mantissa = false;
    const auto take = [&](char c) {
        if (significant < 19) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            if (mantissa != 0) ++significant;
        } else {
            long_mantissa = true;
        }
    };
    if (*q == '0') {
        ++q;
    } else if (*q >= '1' && *q <= '9') {
        while (q != end && is_digit(*q)) take(*q++);
    } else {
        return nullptr;
    }
    bool integer = true;
    int fraction_digits = 0;
    if (q != end && *q == '.') {
        integer = false;
        ++q;
        if (q == end || !is_digit(*q)) return nullptr;
        while (q != end && is_digit(*q)) {
            take(*q++);
            // A longer fraction leaves the fast path anyway; the count stays small.
            if (fraction_digits < 100000) {
                ++fraction_digits;
            } else {
                long_mantissa = true;
            }
        }
    }
    int exponent = 0;
    bool long_exponent = false;
    if (q != end && (*q == 'e' || *q == 'E')) {
        integer = false;
        ++q;
        bool exponent_negative = false;
        if (q != end && (*q == '+' || *q == '-')) exponent_negative = *q++ == '-';
        if (q == end || !is_digit(*q)) return nullptr;
        while (q != end && is_digit(*q)) {
            if (exponent < 100000) {
                exponent = exponent * 10 + (*q - '0');
            } else {
                long_exponent = true;
            }
            ++q;
        }
        if (exponent_negative) exponent = -exponent;
    }
    if (integer) {
        // Out of range, the token is read as a double, as the library reads it.
        if (!long_mantissa) {
            if (!negative) {
                out = {static_cast<double>(mantissa), mantissa};
                return q;
            }
            constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
            if (mantissa <= kMagnitudeOfMin) {
                const std::int64_t value = mantissa == kMagnitudeOfMin ? std::numeric_limits<std::int64_t>::min()
                                                                        : -static_cast<std::int64_t>(mantissa);
                out = {static_cast<double>(value), static_cast<std::uint64_t>(value)};
                return q;
            }
        } else if (!negative) {
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(p, q, value);
            if (ec == std::errc{} && ptr == q) {
                out = {static_cast<double>(value), value};
                return q;
            }
        }
    }
    // A mantissa below 2^53 and a power of ten up to 10^22 are both exact,
    // so one multiplication or division rounds the exact value once:
    // correctly, as strtod does.
    const int scale = exponent - fraction_digits;
    if (!long_mantissa && !long_exponent && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        const double m = static_cast<double>(mantissa);
        const double value = scale >= 0 ? m * kPowersOfTen[scale] : m / kPowersOfTen[-scale];
        out = {negative ? -value : value, sidecar_uint_of_float(negative ? -value : value)};
        return q;
    }
    // from_chars rounds correctly, as the library's strtod does; what it
    // refuses (past the range) is left to the library.
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(p, q, value);
    if (ec != std::errc{} || ptr != q || !std::isfinite(value)) return nullptr;
    out = {value, sidecar_uint_of_float(value)};
    return q;
}

// Reads the elements of a flat array from just past its '[' when they are
// all numbers, as the library would hand them over, into `a` (empty and of
// its kind). Returns the array's ']', or null, leaving `a` empty, when the
// array holds anything else or is malformed: the library reads it then.
const char* read_flat_numbers(const char* p, const char* end, SidecarArray& a) {
    // Reserving the elements up front keeps the vector from doubling (and
    // from being copied by the shrink at the array's end). The first ']' is
    // the array's end whenever the array is all numbers.
    const auto* close = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(end - p)));
    if (close == nullptr) return nullptr;
    const std::size_t capacity = static_cast<std::size_t>(std::count(p, close, ',')) + 1;
    const auto fail = [&]() -> const char* {
        a.size = 0;
        a.numbers = {};
        a.integers = {};
        a.indices = {};
        return nullptr;
    };
    switch (a.kind) {
        case SidecarArray::Kind::numbers: a.numbers.reserve(capacity); break;
        case SidecarArray::Kind::integers: a.integers.reserve(capacity); break;
        case SidecarArray::Kind::indices: a.indices.reserve(capacity); break;
    }
    const char* q = p;
    while (q != close && is_space(*q)) ++q;
    if (q == close) return close;
    while (true) {
        FlatNumber value;
        q = read_number(q, close, value);
        if (q == nullptr) return fail();
        switch (a.kind) {
            case SidecarArray::Kind::numbers:
                a.numbers.push_back(value.number);
                break;
            case SidecarArray::Kind::integers:
                a.integers.push_back(value.integer);
                break;
            case SidecarArray::Kind::indices:
                a.indices.push_back(static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(value.integer, std::numeric_limits<std::uint32_t>::max())));
                break;
        }
        ++a.size;
        while (q != close && is_space(*q)) ++q;
        if (q == close) return close;
        if (*q != ',') return fail();
        ++q;
        while (q != close && is_space(*q)) ++q;
        if (q == close) return fail();  // a trailing comma
    }
}

// The library's DOM builder for everything but the flat arrays, which it
// receives as binary placeholders; the reader's own nesting count covers
// both.
class SidecarReader {
public:
    // With a cursor, the reader reads the flat arrays' numbers itself and
    // moves the cursor past them.
    SidecarReader(CollisionSidecar& out, SidecarCursor* cursor)
        : out_(out), dom_(out.document, true), cursor_(cursor) {}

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
        // The lexer has read the '[' and nothing past it.
        if (cursor_ != nullptr && cursor_->current[-1] == '[') {
            if (const char* close = read_flat_numbers(cursor_->current, cursor_->end, *array_)) cursor_->current = close;
        }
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
    SidecarCursor* cursor_ = nullptr;
};

// The library reads everything, positions and errors its own.
CollisionSidecar parse_plain(std::string_view text) {
    CollisionSidecar out;
    {
        SidecarReader reader(out, nullptr);
        json::sax_parse(text.data(), text.data() + text.size(), &reader, json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
        if (reader.too_deep()) throw qz::json_too_deep_error();
    }
    return out;
}

// The flat arrays of numbers read here; the positions the library counts
// leave them out, so its errors are only good for knowing there is one.
CollisionSidecar parse_fast(std::string_view text) {
    CollisionSidecar out;
    {
        SidecarCursor cursor{text.data(), text.data() + text.size()};
        SidecarReader reader(out, &cursor);
        nlohmann::detail::parser<json, SidecarInput>(SidecarInput(cursor), nullptr, /*allow_exceptions_=*/true,
                                                      /*skip_comments=*/false)
            .sax_parse(&reader, /*strict=*/true);
        if (reader.too_deep()) throw qz::json_too_deep_error();
    }
    return out;
}

}  // namespace

CollisionSidecar parse_collision_sidecar(std::string_view text) {
    try {
        return parse_fast(text);
    } catch (const json::exception&) {
        // A broken sidecar: read again for the library's own error.
    }
    return parse_plain(text);
}

CollisionSidecar read_collision_sidecar(const std::filesystem::path& path) {
    return parse_collision_sidecar(qz::read_json_file_text(path));
}

}  // namespace qz::sim
