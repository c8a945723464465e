/*
 * Validates, cuts and escapes text that may contain malformed UTF-8. The loops all step by the
 * length character_length returns, so they agree on where characters begin. At a malformed byte
 * validation stops, while cutting and escaping count it as one byte and go on.
 */
#include "net/duel/scene_text.h"

#include <cstdint>
#include <cstdio>

namespace qz::net {
namespace {

// The length of the well-formed UTF-8 character at text[at], or 0 when the
// byte there starts none (RFC 3629: shortest forms only, no surrogates, at
// most U+10FFFF).
std::size_t character_length(std::string_view text, std::size_t at) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // the ASCII test below.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t first = byte(at);
    if (first < 0x80) return 1;
    std::size_t length = 0;
    // These bounds apply to the second byte alone; later bytes take the full 0x80 to 0xBF. So E0
    // 80 80 fails, because 0x80 is below 0xA0.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0) low = 0xA0;   // no overlong forms
        if (first == 0xED) high = 0x9F;  // no surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0) low = 0x90;   // no overlong forms
        if (first == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads of the following bytes. Callers keep `at` below the size, so the
    // subtraction cannot wrap.
    if (text.size() - at < length) return 0;
    const std::uint8_t second = byte(at + 1);
    if (second < low || second > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

void append_escape(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = character_length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// The result is a view into the caller's bytes. With a limit of 3, "a" followed by a three-byte
// character gives just "a", since the next end would be 4.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = character_length(text, end);
        const std::size_t next = end + (length == 0 ? 1 : length);
        if (next > max_bytes) break;
        end = next;
    }
    return text.substr(0, end);
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = character_length(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Skips one byte only, so the bytes after it are tried afresh: E2 82 41 gives two
            // replacement characters, then "A".
            at += 1;
            continue;
        }
        const auto first = static_cast<std::uint8_t>(text[at]);
        if (length == 1 && (first < 0x20 || first == 0x7F)) {
            if (first == '\n') {
                out += "\\n";
            } else if (first == '\r') {
                out += "\\r";
            } else if (first == '\t') {
                out += "\\t";
            } else {
                append_escape(out, "\\x%02X", first);
            }
        } else if (length == 2 && first == 0xC2 && static_cast<std::uint8_t>(text[at + 1]) <= 0x9F) {
            // The C1 controls U+0080 to U+009F (terminals act on some of them).
            append_escape(out, "\\u%04X", static_cast<std::uint8_t>(text[at + 1]));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

// The limit counts input bytes, before escaping: 64 control bytes can become 256 characters, and
// the dots come on top.
std::string printable_prefix(std::string_view text, std::size_t max_bytes) {
    const std::string_view kept = cut_utf8(text, max_bytes);
    std::string out = printable_text(kept);
    if (kept.size() < text.size()) out += "...";
    return out;
}

}  // namespace qz::net
