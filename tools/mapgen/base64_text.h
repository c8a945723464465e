#pragma once
// A base64 encoder for generated content and test inputs (sidecar "runs",
// joint arrays): the standard alphabet (A-Z, a-z, 0-9, +, /), padded with "="
// to a multiple of four characters unless asked not to. Header-only so that
// the fuzz and benchmark programs can use it too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::mapgen {

inline std::string base64_text(std::string_view bytes, bool padded = true) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : bytes) {
        accumulator = (accumulator << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text.push_back(alphabet[(accumulator >> bits) & 63]);
        }
    }
    if (bits > 0) text.push_back(alphabet[(accumulator << (6 - bits)) & 63]);
    if (padded) {
        while (text.size() % 4 != 0) text.push_back('=');
    }
    return text;
}

inline std::string base64_text(const std::vector<std::uint8_t>& bytes, bool padded = true) {
    return base64_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), padded);
}

}  // namespace qz::mapgen
