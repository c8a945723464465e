#pragma once
// UdpSendBatch: datagrams for one UdpSocket, queued and handed to the kernel
// together (sendmmsg), so that a tick's many small replies cost a few system
// calls rather than one each.
//
// Each queued datagram is copied, with its endpoint, into storage allocated
// once by the constructor: up to kSlots datagrams and kStorageBytes of
// payload. A queue that would overflow either sends what is queued first, so
// datagrams always leave in the order they were queued. Queuing and flushing
// never allocate and never raise. As with UdpSocket::send, a datagram the
// kernel refuses (a full buffer, an unreachable destination) is dropped;
// the ones after it are still sent.
//
// The socket must outlive the batch. Use from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/udp_endpoint.h"
#include "net/udp_socket.h"

namespace qz::net {

class UdpSendBatch {
public:
    static constexpr std::size_t kSlots = 64;
    // Room for any single datagram, and for a full batch of typical ones.
    static constexpr std::size_t kStorageBytes = 128 * 1024;
    static_assert(kStorageBytes >= kMaxUdpPayload);

    explicit UdpSendBatch(UdpSocket& socket);
    UdpSendBatch(const UdpSendBatch&) = delete;
    UdpSendBatch& operator=(const UdpSendBatch&) = delete;
    // Sends whatever is still queued.
    ~UdpSendBatch();

    // Copies the datagram in, sending the queue first when it is full.
    // False for more than kMaxUdpPayload bytes, exactly where UdpSocket::send
    // refuses: nothing is queued and the queue is unchanged.
    bool queue(UdpEndpoint to, std::span<const std::uint8_t> bytes);

    // Sends every queued datagram in order and empties the queue; returns how
    // many the kernel took. Nothing queued: no system call, 0.
    std::size_t flush();

    std::size_t queued() const { return count_; }

private:
    struct Storage;

    UdpSocket& socket_;
    std::unique_ptr<Storage> storage_;
    std::size_t count_ = 0;
    std::size_t used_bytes_ = 0;
};

}  // namespace qz::net
