// Wire library figures: mac16, seal and open at 45, 256 and 1,024 datagram
// bytes beside one raw OpenSSL HMAC call and one bare SHA-256 over the same
// bytes, and the move batch decoder at the largest batch.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "net/wire/mac16.h"
#include "net/wire/sealing.h"
#include "net/wire/wire_move_batch.h"

using namespace qz::net;

namespace {

const std::uint8_t kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

std::vector<std::uint8_t> bytes_of(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return out;
}

// The argument is the sealed datagram's size; the MAC covers all but its tag.
void BM_RawOpensslHmac(benchmark::State& state) {
    const auto message = bytes_of(static_cast<std::size_t>(state.range(0)) - 16);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        HMAC(EVP_sha256(), kKey, sizeof kKey, message.data(), message.size(), out, &size);
        benchmark::DoNotOptimize(out);
    }
}

// The hash alone (one SHA-256 over the same bytes, digest fetched once): the
// floor below which no HMAC can go.
void BM_RawSha256(benchmark::State& state) {
    const auto message = bytes_of(static_cast<std::size_t>(state.range(0)) - 16);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(message.data(), message.size(), out, &size, sha256, nullptr);
        benchmark::DoNotOptimize(out);
    }
}

void BM_Mac16(benchmark::State& state) {
    const auto message = bytes_of(static_cast<std::size_t>(state.range(0)) - 16);
    std::uint8_t tag[16];
    for (auto _ : state) {
        wire_mac16(tag, WireSlice{kKey, sizeof kKey}, WireSlice{message.data(), message.size()});
        benchmark::DoNotOptimize(tag);
    }
}

void BM_Seal(benchmark::State& state) {
    const auto payload = bytes_of(static_cast<std::size_t>(state.range(0)) - kWireSealOverhead);
    for (auto _ : state) {
        WireBytes sealed{};
        wire_seal(6, PacketStamp{1, 2, 3}, WireSlice{payload.data(), payload.size()}, kKey, &sealed);
        benchmark::DoNotOptimize(sealed.data);
        wire_free_bytes(sealed);
    }
}

void BM_Open(benchmark::State& state) {
    const auto payload = bytes_of(static_cast<std::size_t>(state.range(0)) - kWireSealOverhead);
    WireBytes sealed{};
    wire_seal(5, PacketStamp{1, 2, 3}, WireSlice{payload.data(), payload.size()}, kKey, &sealed);
    PacketStamp stamp{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    for (auto _ : state) {
        bool ok = wire_open(5, WireSlice{sealed.data, sealed.size}, kKey, &stamp, &offset, &length);
        benchmark::DoNotOptimize(ok);
    }
    wire_free_bytes(sealed);
}

BENCHMARK(BM_RawSha256)->Arg(45)->Arg(256)->Arg(1024);
BENCHMARK(BM_RawOpensslHmac)->Arg(45)->Arg(256)->Arg(1024);
BENCHMARK(BM_Mac16)->Arg(45)->Arg(256)->Arg(1024);
BENCHMARK(BM_Seal)->Arg(45)->Arg(256)->Arg(1024);
BENCHMARK(BM_Open)->Arg(45)->Arg(256)->Arg(1024);

// The largest batch: a profile of four 48-byte strings, four frames of four
// shots with rewind references, and a 32-byte map name (740 bytes).
void BM_DecodeMoveBatchLargest(benchmark::State& state) {
    WireMoveBatch batch;
    std::memset(&batch, 0, sizeof batch);
    batch.count = 4;
    batch.action = kActionMapChange;
    batch.frames[0].tick = 1000;
    batch.has_profile = 1;
    for (auto& s : batch.profile.strings) s.length = 48;
    batch.map_name_length = 32;
    for (int i = 0; i < 4; ++i) {
        batch.frames[i].shot_count = 4;
        for (int j = 0; j < 4; ++j) batch.rewinds[4 * i + j] = WireShotRewind{990, 5, 20, 19, 1};
    }
    WireBytes bytes{};
    wire_encode_move_batch(&batch, &bytes);
    if (bytes.size != kMoveBatchMaxSize) state.SkipWithError("not the largest batch");
    WireMoveBatch decoded;
    for (auto _ : state) {
        bool ok = wire_decode_move_batch(WireSlice{bytes.data, bytes.size}, &decoded, nullptr);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size));
    wire_free_bytes(bytes);
}

BENCHMARK(BM_DecodeMoveBatchLargest);

}  // namespace
