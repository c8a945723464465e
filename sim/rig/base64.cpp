#include "sim/rig/base64.h"

#include <stdexcept>

#include "common/base64.h"

namespace qz::sim {

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    // The first "=" ends the text, whatever follows it.
    std::vector<std::uint8_t> out;
    if (!base64_decode_into(text.substr(0, text.find('=')), out)) throw std::runtime_error("Invalid rig base64");
    return out;
}

}  // namespace qz::sim
