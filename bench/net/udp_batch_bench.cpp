// The loopback UDP socket's two directions, one system call per datagram
// against batches:
//   BM_DrainOneReceiveEach, BM_DrainBatch/SLOTS: 256 datagrams of 64 bytes
//     (a move batch's size) queued on a socket, taken one recvfrom each
//     (UdpSocket::receive) or many per recvmmsg (UdpReceiveBatch at 16, 64
//     and 256 slots). The sending is outside the timing; each figure is one
//     drain of the 256 and its final empty call.
//   BM_SendOneEach, BM_SendBatch: 256 datagrams of 344 bytes (a typical
//     snapshot) to 8 receivers in turn, sent one sendto each
//     (UdpSocket::send) or through a UdpSendBatch (64 slots: four sendmmsg
//     calls), as a tick's snapshots leave. The receivers are drained outside
//     the timing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

#include "net/udp_receive_batch.h"
#include "net/udp_send_batch.h"
#include "net/udp_socket.h"

namespace {

using namespace qz::net;

constexpr std::size_t kDatagrams = 256;
constexpr std::size_t kDatagramBytes = 64;
constexpr std::size_t kBufferBytes = 1024;

struct Loopback {
    UdpSocket server = UdpSocket::open();
    UdpSocket client = UdpSocket::open();
    UdpSendBatch out{client};
    UdpEndpoint server_at;
    std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kDatagramBytes, 0x5A);

    Loopback() {
        server.bind_port(0, true);
        client.bind_port(0, true);
        server_at = UdpEndpoint{htonl(INADDR_LOOPBACK), server.local_port()};
    }

    // Queues the datagrams on the server socket: loopback delivery completes
    // within the send, so they all wait there when this returns.
    void queue_all() {
        for (std::size_t i = 0; i < kDatagrams; ++i) {
            payload[0] = static_cast<std::uint8_t>(i);
            out.queue(server_at, payload);
        }
        out.flush();
    }
};

// "per_datagram": the time of one datagram; "calls": system calls per pass.
void report(benchmark::State& state, std::uint64_t taken, std::uint64_t calls) {
    if (taken != kDatagrams * state.iterations()) state.SkipWithError("datagrams were lost on the loopback");
    state.counters["per_datagram"] =
        benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

void BM_DrainOneReceiveEach(benchmark::State& state) {
    Loopback loopback;
    std::array<std::uint8_t, kBufferBytes> buffer;
    std::uint64_t taken = 0;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        loopback.queue_all();
        state.ResumeTiming();
        for (;;) {
            UdpEndpoint sender;
            const UdpReceived received = loopback.server.receive(buffer, sender);
            ++calls;
            if (!received.received) break;
            benchmark::DoNotOptimize(received.data);
            ++taken;
        }
    }
    report(state, taken, calls);
}
BENCHMARK(BM_DrainOneReceiveEach)->Unit(benchmark::kMicrosecond);

void BM_DrainBatch(benchmark::State& state) {
    Loopback loopback;
    UdpReceiveBatch batch(static_cast<std::size_t>(state.range(0)), kBufferBytes);
    std::uint64_t taken = 0;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        loopback.queue_all();
        state.ResumeTiming();
        for (;;) {
            const std::size_t count = batch.fill(loopback.server, kDatagrams);
            ++calls;
            if (count == 0) break;
            for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(batch.received(i).data);
            taken += count;
        }
    }
    report(state, taken, calls);
}
BENCHMARK(BM_DrainBatch)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kSnapshotBytes = 344;
// A tick's snapshots go to many players; spread over a few receivers, they
// also stay within each receiver's socket buffer.
constexpr std::size_t kReceivers = 8;

struct Receivers {
    std::vector<UdpSocket> sockets;
    std::vector<UdpEndpoint> at;
    UdpReceiveBatch sink{kDatagrams, kBufferBytes};

    Receivers() {
        for (std::size_t i = 0; i < kReceivers; ++i) {
            sockets.push_back(UdpSocket::open());
            sockets.back().bind_port(0, true);
            at.push_back(UdpEndpoint{htonl(INADDR_LOOPBACK), sockets.back().local_port()});
        }
    }
    UdpEndpoint to(std::size_t datagram) const { return at[datagram % kReceivers]; }

    // Takes every datagram waiting on the receivers; how many there were.
    std::uint64_t drain() {
        std::uint64_t taken = 0;
        for (UdpSocket& socket : sockets) {
            while (const std::size_t count = sink.fill(socket, kDatagrams)) taken += count;
        }
        return taken;
    }
};

void BM_SendOneEach(benchmark::State& state) {
    Loopback loopback;
    Receivers receivers;
    const std::vector<std::uint8_t> snapshot(kSnapshotBytes, 0x3C);
    std::uint64_t arrived = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kDatagrams; ++i) loopback.client.send(receivers.to(i), snapshot);
        state.PauseTiming();
        arrived += receivers.drain();
        state.ResumeTiming();
    }
    report(state, arrived, kDatagrams * state.iterations());
}
BENCHMARK(BM_SendOneEach)->Unit(benchmark::kMicrosecond);

void BM_SendBatch(benchmark::State& state) {
    Loopback loopback;
    Receivers receivers;
    const std::vector<std::uint8_t> snapshot(kSnapshotBytes, 0x3C);
    std::uint64_t arrived = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kDatagrams; ++i) loopback.out.queue(receivers.to(i), snapshot);
        loopback.out.flush();
        state.PauseTiming();
        arrived += receivers.drain();
        state.ResumeTiming();
    }
    report(state, arrived, (kDatagrams + UdpSendBatch::kSlots - 1) / UdpSendBatch::kSlots * state.iterations());
}
BENCHMARK(BM_SendBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
