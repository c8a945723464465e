#pragma once
// Outside text on its way to log lines, standard error and JSON writers:
// scene ids, smoke agent names and the error texts that quote them come from
// scene files, local or downloaded. These helpers cut such text without
// splitting a UTF-8 character and make it safe to print on one line and to
// hand to a JSON writer (which throws on invalid UTF-8).
//
// Pure functions; safe on any bytes, from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::net {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// well-formed UTF-8 character (a byte that starts no well-formed character
// counts as one character of its own).
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// The text made printable on one line and well-formed: control characters
// (U+0000 to U+001F, U+007F to U+009F) become \n, \r, \t or \xHH escapes
// (\u00HH for U+0080 to U+009F), a backslash stays as it is, and every byte
// that starts no well-formed character becomes U+FFFD.
std::string printable_text(std::string_view text);

// printable_text of the first `max_bytes` bytes (cut_utf8), followed by "..."
// when anything was cut.
std::string printable_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace qz::net
