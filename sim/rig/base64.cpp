#include "sim/rig/base64.h"

#include <stdexcept>

namespace qz::sim {
namespace {

int alphabet_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t accumulator = 0;  // only the low bits matter; wrapping is harmless
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int index = alphabet_index(c);
        if (index < 0) throw std::runtime_error("Invalid rig base64");
        accumulator = accumulator * 64u + static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFFu));
        }
    }
    return out;
}

}  // namespace qz::sim
