/*
 * Decodes standard Base64 into bytes appended to the caller's vector: a table built at compile
 * time maps each character to six bits, and an accumulator regroups them into eights.
 */
#include "common/base64.h"

#include <array>

namespace qz {
namespace {

// Real values stop at 63, so 0xFF cannot clash.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotInAlphabet);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

template <typename Byte>
bool decode_into(std::string_view text, std::vector<Byte>& out) {
    out.reserve(out.size() + text.size() / 4 * 3 + 3);
    std::uint32_t accumulator = 0;  // only the low bits are read; older ones may shift out
    int bits = 0;
    for (const char c : text) {
        // The cast keeps characters above 127 from becoming negative indexes.
        const std::uint8_t value = kValues[static_cast<unsigned char>(c)];
        // Padding '=' and whitespace fail here too; bytes already decoded stay in out.
        if (value == kNotInAlphabet) return false;
        accumulator = (accumulator << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<Byte>((accumulator >> bits) & 0xFFu));
        }
    }
    // Leftover bits are dropped: "QQ" holds 12 bits and yields one byte, 0x41.
    return true;
}

}  // namespace

bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out) { return decode_into(text, out); }
bool base64_decode_into(std::string_view text, std::vector<std::byte>& out) { return decode_into(text, out); }

}  // namespace qz
