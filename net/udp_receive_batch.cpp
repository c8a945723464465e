#include "net/udp_receive_batch.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "net/udp_receive_rules.h"

namespace qz::net {

struct UdpReceiveBatch::Storage {
    std::vector<mmsghdr> messages;
    std::vector<iovec> pieces;
    std::vector<sockaddr_in> addresses;
    std::unique_ptr<std::uint8_t[]> bytes;
};

UdpReceiveBatch::UdpReceiveBatch(std::size_t slots, std::size_t datagram_bytes)
    : slots_(slots),
      datagram_bytes_(datagram_bytes),
      storage_(std::make_unique<Storage>()),
      received_(std::make_unique<UdpReceived[]>(slots)),
      senders_(std::make_unique<UdpEndpoint[]>(slots)) {
    Storage& storage = *storage_;
    storage.messages.resize(slots);
    storage.pieces.resize(slots);
    storage.addresses.resize(slots);
    // Only what the kernel writes is ever read, so the buffers need no
    // clearing.
    storage.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(slots * datagram_bytes);
    for (std::size_t i = 0; i < slots; ++i) {
        storage.pieces[i] = iovec{storage.bytes.get() + i * datagram_bytes, datagram_bytes};
        msghdr& header = storage.messages[i].msg_hdr;
        header.msg_iov = &storage.pieces[i];
        header.msg_iovlen = 1;
        header.msg_name = &storage.addresses[i];
    }
}

UdpReceiveBatch::~UdpReceiveBatch() = default;

std::size_t UdpReceiveBatch::fill(UdpSocket& socket, std::uint64_t limit) {
    count_ = 0;
    const std::size_t wanted = limit < slots_ ? static_cast<std::size_t>(limit) : slots_;
    if (wanted == 0) return 0;

    Storage& storage = *storage_;
    for (std::size_t i = 0; i < wanted; ++i) {
        // The kernel rewrites the name length, and leaves the address as it
        // was when it has none to give: start each from what receive starts
        // with, so such a datagram reads as a non-IPv4 sender here too.
        storage.addresses[i] = sockaddr_in{};
        storage.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    // No MSG_WAITFORONE and no timeout: the call takes what waits now and
    // returns. Were an error to cut it short after some datagrams, the
    // kernel keeps that error for the next call, where it is judged as a
    // single receive would judge it.
    const int taken = ::recvmmsg(socket.handle_, storage.messages.data(), static_cast<unsigned int>(wanted),
                                 MSG_DONTWAIT, nullptr);
    if (taken < 0) {
        const int code = errno;
        if (is_transient_receive_error(code)) return 0;
        throw_socket_error("UDP receive", code);
    }

    count_ = static_cast<std::size_t>(taken);
    for (std::size_t i = 0; i < count_; ++i) {
        const mmsghdr& message = storage.messages[i];
        // Without MSG_TRUNC among the call's flags, msg_len is what was
        // copied; the message flags say whether anything was cut off.
        senders_[i] = UdpEndpoint{};
        received_[i] = check_received(storage.bytes.get() + i * datagram_bytes_, message.msg_len,
                                      (message.msg_hdr.msg_flags & MSG_TRUNC) != 0, storage.addresses[i],
                                      senders_[i]);
    }
    return count_;
}

}  // namespace qz::net
