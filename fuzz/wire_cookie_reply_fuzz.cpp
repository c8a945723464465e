// Fuzzes the cookie reply path: header, then exactly the nonce and cookie,
// then cookie verification. A reply rebuilt from the input's nonce with a
// freshly made cookie must verify; with one cookie bit changed it must not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/wire/cookie.h"
#include "net/wire/header.h"

using namespace qz::net;

namespace {
const std::uint8_t kSecret[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr WireSlice kSecretSlice{kSecret, sizeof kSecret};
constexpr std::uint32_t kAddress = 0x0100007F;
constexpr std::uint16_t kPort = 7000;
constexpr std::uint64_t kTick = 123456;

void check_reply(const std::uint8_t* data, std::size_t size) {
    std::uint8_t kind = 0;
    std::uint64_t header = 0;
    if (!wire_read_header(WireSlice{data, size}, &kind, &header)) return;
    std::uint8_t both[32];
    if (!wire_take_nonce_and_cookie(WireSlice{data + header, size - header}, both)) return;
    // The take is expected to accept a slice of exactly 32 bytes, so an accepted reply has nothing
    // after its cookie.
    if (size != header + 32) std::abort();
    // Kind 9 is checked against hello kind 8 and every other accepted kind against 1. The verdict
    // is dropped, since an arbitrary cookie may fail; the call only has to run without fault.
    const std::uint8_t hello_kind = kind == 9 ? 8 : 1;
    (void)wire_verify_cookie(kSecretSlice, kAddress, kPort, both, both + 16, kTick, hello_kind);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_reply(data, size);
    // One byte of choices plus a 16-byte nonce.
    if (size < 17) return 0;
    const std::uint8_t hello_kind = (data[0] & 1) ? 8 : 1;
    const std::uint8_t* nonce = data + 1;
    // Nonce and cookie take 32 of the 37 bytes, which leaves 5 for the header.
    std::uint8_t reply[37];
    const std::size_t header = wire_header_bytes(hello_kind == 8 ? 9 : 2, reply);
    std::memcpy(reply + header, nonce, 16);
    wire_make_cookie(reply + header + 16, kSecretSlice, kAddress, kPort, nonce, kTick, hello_kind);
    std::uint8_t kind = 0;
    std::uint64_t length = 0;
    std::uint8_t both[32];
    // Checked 511 ticks after the cookie was made, so it must still hold at that age.
    if (!wire_read_header(WireSlice{reply, header + 32}, &kind, &length) || length != header ||
        !wire_take_nonce_and_cookie(WireSlice{reply + length, 32}, both) ||
        !wire_verify_cookie(kSecretSlice, kAddress, kPort, both, both + 16, kTick + 511, hello_kind)) {
        std::abort();
    }
    // Bytes 16 to 31 are the cookie. With data[0] = 43 this flips bit 3 of both[27]. The check
    // below uses the tick of making, so age cannot be what refuses it.
    both[16 + data[0] % 16] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
    if (wire_verify_cookie(kSecretSlice, kAddress, kPort, both, both + 16, kTick, hello_kind)) std::abort();
    return 0;
}
