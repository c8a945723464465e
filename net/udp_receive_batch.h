#pragma once
// UdpReceiveBatch: datagrams taken from a UdpSocket many at a time
// (recvmmsg), so that draining a tick's many small datagrams costs a few
// system calls rather than one each.
//
// The constructor allocates all storage once: `slots` datagram buffers of
// `datagram_bytes` each, with their endpoints. Each fill replaces what the
// last one took. Every datagram passes exactly the checks of
// UdpSocket::receive with a buffer of `datagram_bytes` (see UdpReceived): one
// that does not fit, or whose sender is not IPv4 or fails drops_sender, is
// reported as dropped, in its place among the others. Filling never
// allocates; it raises only where UdpSocket::receive does, with its text.
//
// One batch may serve several sockets in turn; the sockets must outlive each
// fill. Use from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/udp_endpoint.h"
#include "net/udp_socket.h"

namespace qz::net {

class UdpReceiveBatch {
public:
    // Precondition: slots >= 1 and datagram_bytes >= 1.
    UdpReceiveBatch(std::size_t slots, std::size_t datagram_bytes);
    UdpReceiveBatch(const UdpReceiveBatch&) = delete;
    UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;
    ~UdpReceiveBatch();

    // Takes, without blocking, the datagrams waiting on the socket in their
    // order of arrival, at most min(limit, slots()) of them, in one system
    // call; any further ones stay queued in the kernel. Returns how many it
    // took, dropped ones included. 0 when limit is 0 (no system call), when
    // nothing waits, and for the errors UdpSocket::receive counts as
    // "nothing received". Raises "UDP receive failed: N" for the others.
    std::size_t fill(UdpSocket& socket, std::uint64_t limit);

    // The last fill's datagrams, index < size(), in their order of arrival.
    // A datagram handed on points into this batch's storage and stays valid
    // until the next fill; its sender is written. A dropped one has data
    // null, and its sender reads 0.0.0.0:0, which must not be answered.
    std::size_t size() const { return count_; }
    const UdpReceived& received(std::size_t index) const { return received_[index]; }
    UdpEndpoint sender(std::size_t index) const { return senders_[index]; }

    std::size_t slots() const { return slots_; }
    std::size_t datagram_bytes() const { return datagram_bytes_; }

private:
    struct Storage;

    std::size_t slots_;
    std::size_t datagram_bytes_;
    std::unique_ptr<Storage> storage_;  // what the kernel reads and writes
    std::unique_ptr<UdpReceived[]> received_;
    std::unique_ptr<UdpEndpoint[]> senders_;
    std::size_t count_ = 0;
};

}  // namespace qz::net
