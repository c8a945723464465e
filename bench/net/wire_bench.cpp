// Wire library figures: mac16, seal and open at 45, 256, 344 (a typical
// snapshot datagram, whose tag covers 328 bytes) and 1,024 datagram bytes
// beside one raw OpenSSL HMAC call, an OpenSSL HMAC whose keyed state is
// reused and one bare SHA-256 over the same bytes, and the move batch decoder
// at the largest batch.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Counts C++ heap allocations (the bindings' strings and containers). Kept
// out of line so the compiler never pairs an inlined malloc with a delete.
static std::atomic<std::uint64_t> g_new_calls{0};

__attribute__((noinline)) void* operator new(std::size_t size) {
    g_new_calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#include "net/move_batch.h"
#include "net/wire/mac16.h"
#include "net/wire/sealing.h"
#include "net/wire/wire_move_batch.h"

using namespace qz::net;

namespace {

// Counts libcrypto's own allocations, so each figure can report how many heap
// blocks a call costs inside OpenSSL (the library's own buffers come on top:
// one per returned WireBytes). Installed before main, ahead of any OpenSSL use.
std::atomic<std::uint64_t> g_crypto_allocations{0};

void* count_malloc(std::size_t size, const char*, int) {
    g_crypto_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void* count_realloc(void* p, std::size_t size, const char*, int) {
    g_crypto_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, size);
}
void count_free(void* p, const char*, int) { std::free(p); }

const bool g_counting = CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) == 1;

void report_allocations(benchmark::State& state, std::uint64_t before) {
    if (!g_counting) return;
    state.counters["crypto_allocs_per_op"] = static_cast<double>(g_crypto_allocations.load() - before) /
                                             static_cast<double>(state.iterations());
}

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
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        HMAC(EVP_sha256(), kKey, sizeof kKey, message.data(), message.size(), out, &size);
        benchmark::DoNotOptimize(out);
    }
    report_allocations(state, before);
}

// The hash alone (one SHA-256 over the same bytes, digest fetched once): the
// floor below which no HMAC can go.
void BM_RawSha256(benchmark::State& state) {
    const auto message = bytes_of(static_cast<std::size_t>(state.range(0)) - 16);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        EVP_Digest(message.data(), message.size(), out, &size, sha256, nullptr);
        benchmark::DoNotOptimize(out);
    }
    report_allocations(state, before);
}

// The anchor of the keyed figures: OpenSSL's own HMAC keyed once, each call
// restarting from the keyed state (EVP_MAC_init without a key) rather than
// hashing the key pads again.
void BM_KeyedStateHmac(benchmark::State& state) {
    const auto message = bytes_of(static_cast<std::size_t>(state.range(0)) - 16);
    EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(algorithm);
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (context == nullptr || EVP_MAC_init(context, kKey, sizeof kKey, params) != 1) {
        state.SkipWithError("no HMAC-SHA-256");
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        EVP_MAC_init(context, nullptr, 0, nullptr);
        EVP_MAC_update(context, message.data(), message.size());
        EVP_MAC_final(context, out, &size, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    report_allocations(state, before);
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(algorithm);
}

void BM_Mac16(benchmark::State& state) {
    const auto message = bytes_of(static_cast<std::size_t>(state.range(0)) - 16);
    std::uint8_t tag[16];
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        wire_mac16(tag, WireSlice{kKey, sizeof kKey}, WireSlice{message.data(), message.size()});
        benchmark::DoNotOptimize(tag);
    }
    report_allocations(state, before);
}

// mac16 from the key prepared once, as a session keeps it.
void BM_Mac16Keyed(benchmark::State& state) {
    const auto message = bytes_of(static_cast<std::size_t>(state.range(0)) - 16);
    WireMacKey key;
    wire_mac16_prepare(&key, WireSlice{kKey, sizeof kKey});
    std::uint8_t tag[16];
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        wire_mac16_keyed(tag, &key, WireSlice{message.data(), message.size()});
        benchmark::DoNotOptimize(tag);
    }
    report_allocations(state, before);
}

void BM_Seal(benchmark::State& state) {
    const auto payload = bytes_of(static_cast<std::size_t>(state.range(0)) - kWireSealOverhead);
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        WireBytes sealed{};
        wire_seal(6, PacketStamp{1, 2, 3}, WireSlice{payload.data(), payload.size()}, kKey, &sealed);
        benchmark::DoNotOptimize(sealed.data);
        wire_free_bytes(sealed);
    }
    report_allocations(state, before);
}

// Sealing from the prepared key into the caller's buffer: no allocation.
void BM_SealIntoKeyed(benchmark::State& state) {
    const auto payload = bytes_of(static_cast<std::size_t>(state.range(0)) - kWireSealOverhead);
    WireMacKey key;
    wire_mac16_prepare(&key, WireSlice{kKey, sizeof kKey});
    std::uint8_t datagram[1024];
    std::uint64_t size = 0;
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        wire_seal_into(6, PacketStamp{1, 2, 3}, WireSlice{payload.data(), payload.size()}, &key, datagram,
                       sizeof datagram, &size);
        benchmark::DoNotOptimize(datagram);
    }
    report_allocations(state, before);
}

void BM_OpenKeyed(benchmark::State& state) {
    const auto payload = bytes_of(static_cast<std::size_t>(state.range(0)) - kWireSealOverhead);
    WireBytes sealed{};
    wire_seal(5, PacketStamp{1, 2, 3}, WireSlice{payload.data(), payload.size()}, kKey, &sealed);
    WireMacKey key;
    wire_mac16_prepare(&key, WireSlice{kKey, sizeof kKey});
    PacketStamp stamp{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        bool ok = wire_open_keyed(5, WireSlice{sealed.data, sealed.size}, &key, &stamp, &offset, &length);
        benchmark::DoNotOptimize(ok);
    }
    report_allocations(state, before);
    wire_free_bytes(sealed);
}

void BM_Open(benchmark::State& state) {
    const auto payload = bytes_of(static_cast<std::size_t>(state.range(0)) - kWireSealOverhead);
    WireBytes sealed{};
    wire_seal(5, PacketStamp{1, 2, 3}, WireSlice{payload.data(), payload.size()}, kKey, &sealed);
    PacketStamp stamp{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const std::uint64_t before = g_crypto_allocations.load();
    for (auto _ : state) {
        bool ok = wire_open(5, WireSlice{sealed.data, sealed.size}, kKey, &stamp, &offset, &length);
        benchmark::DoNotOptimize(ok);
    }
    report_allocations(state, before);
    wire_free_bytes(sealed);
}

BENCHMARK(BM_RawSha256)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_RawOpensslHmac)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_KeyedStateHmac)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_Mac16)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_Mac16Keyed)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_Seal)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_SealIntoKeyed)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_Open)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);
BENCHMARK(BM_OpenKeyed)->Arg(45)->Arg(256)->Arg(344)->Arg(1024);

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

// The server binding on the same largest batch: the library decode plus the
// conversion to MoveBatch, whose profile strings and map name (48 and 32
// bytes, beyond the small-string buffer) are the only heap blocks. A batch
// without profile or name allocates nothing (second figure).
void decode_binding(benchmark::State& state, bool largest) {
    qz::net::MoveBatch batch;
    batch.count = 4;
    batch.frames[0].input.tick = 1000;
    for (auto& frame : batch.frames) frame.shot_count = 4;
    for (auto& rewind : batch.rewinds) rewind = qz::net::ShotRewind{990, 5, 20, 19};
    if (largest) {
        batch.action = kActionMapChange;
        batch.map_name = std::string(32, 'm');
        batch.profile = qz::net::PlayerProfile{{std::string(48, 'a'), std::string(48, 'b'), std::string(48, 'c'),
                                                std::string(48, 'd')}};
    }
    const qz::net::Bytes bytes = qz::net::encode_move_batch(batch);
    const std::uint64_t before = g_new_calls.load();
    for (auto _ : state) {
        qz::net::ByteReader reader(bytes);
        auto decoded = qz::net::decode_move_batch(reader);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["allocs_per_op"] =
        static_cast<double>(g_new_calls.load() - before) / static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeMoveBatchBindingLargest(benchmark::State& state) { decode_binding(state, true); }
void BM_DecodeMoveBatchBindingPlain(benchmark::State& state) { decode_binding(state, false); }

BENCHMARK(BM_DecodeMoveBatchBindingLargest);
BENCHMARK(BM_DecodeMoveBatchBindingPlain);

}  // namespace
