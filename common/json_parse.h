#pragma once
// Strict JSON parsing with a nesting limit, for every document read from a
// file or a datagram. The library parses iteratively, but copying, comparing
// and writing a document recurse once per level: a file of a few hundred
// thousand nested arrays would overflow the stack later, far from the read.
// Documents nested deeper than max_json_depth levels are refused here.
//
// Strict: no comments, and nothing but whitespace after the one value.

#include <cstddef>
#include <istream>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qz {

// Arrays and objects nested inside one another; a top-level array is level 1.
inline constexpr std::size_t max_json_depth = 256;

// Parses `text`. Throws the library's parse errors, and for a document nested
// deeper than max_json_depth nlohmann::json::parse_error 101 "parse error:
// JSON nests deeper than 256 levels".
nlohmann::json parse_json(std::string_view text);
nlohmann::json parse_json(std::istream& stream);

// The same without exceptions for malformed input: returns a discarded value
// (is_discarded()) and sets *too_deep when the nesting was the reason.
nlohmann::json parse_json_or_discard(std::string_view text, bool* too_deep = nullptr);

// The nesting limit for readers with a SAX handler of their own, counted as
// parse_json counts it: enter() at every start_object and start_array, false
// past max_json_depth (the handler then returns false, which stops the
// parse, and its reader throws json_too_deep_error()); leave() at every end.
class JsonDepthLimit {
public:
    bool enter() {
        if (depth_ >= max_json_depth) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() { --depth_; }
    bool too_deep() const { return too_deep_; }

private:
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

// parse_json's error for a document nested too deeply.
nlohmann::json::parse_error json_too_deep_error();

}  // namespace qz
