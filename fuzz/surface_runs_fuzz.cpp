// Fuzzes the run-length decoder of the surfaces sidecar.
//
// The first two bytes give the expected triangle count (0 to 65535). Odd
// first bytes decode the rest as the "runs" text itself; even ones encode the
// rest as runs (length byte, class byte pairs), decode them and check the
// round trip, then decode once more with one character of the text replaced.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/collision/surfaces_sidecar.h"
#include "tools/mapgen/base64_text.h"

namespace {

std::string base64(const std::string& bytes) { return qz::mapgen::base64_text(bytes, false); }

std::vector<std::uint8_t> decode(std::size_t expected, const std::string& runs) {
    return qz::sim::decode_surface_runs({{"tris", expected}, {"runs", runs}}, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] & 1) {
        const std::size_t expected = data[1];
        try {
            if (decode(expected, rest).size() != expected) __builtin_trap();
        } catch (const std::runtime_error&) {
        }
        return 0;
    }
    std::string runs;
    std::vector<std::uint8_t> classes;
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
        const auto length = static_cast<std::uint8_t>(rest[i] & 0x7F);
        const auto value = static_cast<std::uint8_t>(rest[i + 1] & 7);
        runs.push_back(static_cast<char>(length));
        runs.push_back(static_cast<char>(value));
        classes.insert(classes.end(), length, value);
    }
    const std::string text = base64(runs);
    if (decode(classes.size(), text) != classes) __builtin_trap();
    if (!text.empty()) {
        std::string corrupt = text;
        corrupt[data[1] % corrupt.size()] = rest.empty() ? '!' : rest[0];
        try {
            if (decode(classes.size(), corrupt).size() != classes.size()) __builtin_trap();
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
