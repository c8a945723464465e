/*
 * Sizes, reads, encodes and decodes a profile as a row of texts, each a length byte followed by
 * its characters. Lengths are limited the same way when sizing and writing, so buffers reserved
 * from the computed size fit.
 */
#include "net/wire/src/profiles/profile_codec.h"

#include <algorithm>
#include <cstring>

namespace qz::net {
namespace {

std::size_t cut(std::uint8_t length) { return std::min<std::size_t>(length, kProfileStringMax); }

}  // namespace

// An empty string still costs its length byte.
std::size_t profile_wire_size(const WireProfile& profile) {
    std::size_t size = 0;
    for (const WireProfileString& s : profile.strings) {
        size += 1 + cut(s.length);
    }
    return size;
}

bool read_profile(WireReader& in, WireProfile& profile) {
    for (WireProfileString& s : profile.strings) {
        std::uint8_t length = 0;
        if (!in.prefixed_text(s.bytes, length, kProfileStringMax)) {
            return false;
        }
        // Clears the tail so that a shorter string leaves no characters of an earlier one in a
        // reused record.
        std::memset(s.bytes + length, 0, kProfileStringMax - length);
        s.length = length;
    }
    return true;
}

WireBytes wire_encode_profile(WireSlice primary, WireSlice secondary, WireSlice melee,
                              WireSlice model) noexcept {
    const WireSlice strings[kProfileStrings] = {primary, secondary, melee, model};
    std::size_t lengths[kProfileStrings];
    std::size_t total = 0;
    for (std::size_t i = 0; i < kProfileStrings; ++i) {
        // The limit is applied in 64 bits before narrowing; longer slices are shortened, not
        // refused.
        lengths[i] = static_cast<std::size_t>(std::min<std::uint64_t>(wire_slice_size(strings[i]), kProfileStringMax));
        total += 1 + lengths[i];
    }
    WireWriter out(total);
    for (std::size_t i = 0; i < kProfileStrings; ++i) {
        out.u8(static_cast<std::uint8_t>(lengths[i]));
        out.bytes(strings[i].data, lengths[i]);
    }
    return out.release();
}

// Bytes after the profile are allowed, and *consumed tells where it ended.
bool wire_decode_profile(WireSlice bytes, WireProfile* profile, std::uint64_t* consumed) noexcept {
    WireReader in(bytes);
    WireProfile decoded{};
    if (!read_profile(in, decoded)) {
        return false;
    }
    if (profile != nullptr) *profile = decoded;
    if (consumed != nullptr) *consumed = in.consumed();
    return true;
}

}  // namespace qz::net
