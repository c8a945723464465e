#pragma once
// The rig's own base64 reader for the joint arrays of the drill rules.
//
// Standard alphabet (A-Z, a-z, 0-9, +, /). A "=" ends the text at once,
// whatever follows; leftover bits at the end are dropped; there is no check
// of the length or of padding. Any other character (whitespace and line
// breaks included) throws std::runtime_error "Invalid rig base64".
// Safe for untrusted input.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qz::sim {

std::vector<std::uint8_t> decode_base64(std::string_view text);

}  // namespace qz::sim
