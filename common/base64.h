#pragma once
// Decoding base64 text of the standard alphabet (A-Z, a-z, 0-9, +, /), the
// one decoder behind the model reader's data uris, the surfaces sidecar's run
// tables and the rig's joint arrays. Padding is each caller's own rule: it
// trims its "=" first and hands over the rest.
//
// Safe for untrusted input; allocates only the output.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qz {

// Appends the bytes of `text` to `out`; the bits of an incomplete last byte
// are dropped, and the length is not checked against padding. Returns false
// at the first character outside the alphabet ("=" and whitespace included),
// with `out` holding the bytes decoded before it.
bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out);
bool base64_decode_into(std::string_view text, std::vector<std::byte>& out);

}  // namespace qz
