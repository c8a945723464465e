// Fuzzes the profile decoder: what it accepts re-encodes to exactly the bytes
// it consumed, and decodes again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire/wire_profile.h"

using namespace qz::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WireProfile profile;
    std::uint64_t consumed = 0;
    if (!wire_decode_profile(WireSlice{data, size}, &profile, &consumed)) return 0;
    // The input may run on past the record, so consumed can be less than size; only the consumed
    // bytes are compared below.
    if (consumed < 4 || consumed > kProfileWireMax || consumed > size) std::abort();
    WireSlice s[4];
    for (int i = 0; i < 4; ++i) {
        if (profile.strings[i].length > kProfileStringMax) std::abort();
        // The slices point into profile, which has to stay alive and unchanged until the encoding
        // is done.
        s[i] = WireSlice{reinterpret_cast<const std::uint8_t*>(profile.strings[i].bytes), profile.strings[i].length};
    }
    WireBytes again = wire_encode_profile(s[0], s[1], s[2], s[3]);
    if (again.size != consumed || std::memcmp(again.data, data, consumed) != 0) std::abort();
    WireProfile twice;
    std::uint64_t twice_consumed = 0;
    if (!wire_decode_profile(WireSlice{again.data, again.size}, &twice, &twice_consumed) || twice_consumed != consumed)
        std::abort();
    // Compared string by string, length first, so that memcmp stays within both strings and
    // whatever lies after a string's end has no say in the result.
    for (int i = 0; i < 4; ++i) {
        if (twice.strings[i].length != profile.strings[i].length ||
            std::memcmp(twice.strings[i].bytes, profile.strings[i].bytes, profile.strings[i].length) != 0) {
            std::abort();
        }
    }
    wire_free_bytes(again);
    return 0;
}
