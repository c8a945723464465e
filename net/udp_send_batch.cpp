#include "net/udp_send_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstring>

namespace qz::net {
namespace {

void clear_pending_error(int handle) {
    int code = 0;
    socklen_t size = sizeof code;
    ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &code, &size);
}

}  // namespace

struct UdpSendBatch::Storage {
    std::array<mmsghdr, kSlots> messages{};
    std::array<iovec, kSlots> pieces{};
    std::array<sockaddr_in, kSlots> addresses{};
    std::array<std::uint8_t, kStorageBytes> bytes{};
};

UdpSendBatch::UdpSendBatch(UdpSocket& socket) : socket_(socket), storage_(std::make_unique<Storage>()) {}

UdpSendBatch::~UdpSendBatch() { flush(); }

bool UdpSendBatch::queue(UdpEndpoint to, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxUdpPayload) return false;
    if (count_ == kSlots || kStorageBytes - used_bytes_ < bytes.size()) flush();

    Storage& storage = *storage_;
    std::uint8_t* const copy = storage.bytes.data() + used_bytes_;
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    used_bytes_ += bytes.size();

    sockaddr_in& address = storage.addresses[count_];
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = to.address;  // already network order
    address.sin_port = htons(to.port);

    storage.pieces[count_] = iovec{copy, bytes.size()};
    mmsghdr& message = storage.messages[count_];
    message = mmsghdr{};
    message.msg_hdr.msg_name = &address;
    message.msg_hdr.msg_namelen = sizeof address;
    message.msg_hdr.msg_iov = &storage.pieces[count_];
    message.msg_hdr.msg_iovlen = 1;
    ++count_;
    return true;
}

std::size_t UdpSendBatch::flush() {
    std::size_t sent = 0;
    std::size_t next = 0;
    while (next < count_) {
        const int taken = ::sendmmsg(socket_.handle_, storage_->messages.data() + next,
                                     static_cast<unsigned int>(count_ - next), MSG_NOSIGNAL);
        if (taken > 0) {
            sent += static_cast<std::size_t>(taken);
            next += static_cast<std::size_t>(taken);
            // A call cut short by an error may leave that error pending on
            // the socket, where the next receive would take it for a broken
            // socket. Clear it; the datagram it belongs to is tried again
            // first in the next call and dropped there if it fails again.
            if (next < count_) clear_pending_error(socket_.handle_);
        } else {
            // The error belongs to the first datagram not yet sent: drop it,
            // as a single send would, and go on with the rest.
            ++next;
        }
    }
    count_ = 0;
    used_bytes_ = 0;
    return sent;
}

}  // namespace qz::net
