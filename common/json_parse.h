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

}  // namespace qz
