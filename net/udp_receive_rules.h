#pragma once
// The rules every datagram taken from the kernel passes before it is handed
// on, whichever call took it (UdpSocket::receive one at a time,
// UdpReceiveBatch::fill many at once), so both read datagrams alike.
//
// For the two receive paths only; everything else receives through them.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "net/udp_endpoint.h"
#include "net/udp_socket.h"

namespace qz::net {

// True for receive errors after which the next receive may well succeed:
// nothing waiting, a signal, an ICMP answer to an earlier send (port or
// host unreachable), or a momentary shortage of kernel memory. Anything
// else (a bad handle, a bad buffer) means the socket itself is unusable.
bool is_transient_receive_error(int code);

// One datagram the kernel wrote at `data`: `length` bytes, `truncated` when
// it did not fit the buffer (its tail is lost), from `from`. Returns the
// datagram (data, length) and writes `sender`, or returns a dropped one
// (data null, length 0) and leaves `sender` alone for a truncated datagram,
// a sender that is not IPv4, or one that drops_sender refuses.
UdpReceived check_received(std::uint8_t* data, std::size_t length, bool truncated, const sockaddr_in& from,
                           UdpEndpoint& sender);

}  // namespace qz::net
