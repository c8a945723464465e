#include "net/udp_receive_rules.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace qz::net {

bool is_transient_receive_error(int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENOMEM:
        case ENOBUFS:
            return true;
        default:
            return false;
    }
}

UdpReceived check_received(std::uint8_t* data, std::size_t length, bool truncated, const sockaddr_in& from,
                           UdpEndpoint& sender) {
    // A datagram cut short must not be handed on as if it were whole. A
    // sender that is not IPv4 cannot occur on these sockets; were it to, it
    // must not be reported as 0.0.0.0:0, the address of a room's bot. Nor may
    // a real datagram from address 0 or port 0 pose as the bot: each is
    // dropped like an oversize one.
    if (truncated || from.sin_family != AF_INET) return UdpReceived{nullptr, 0, true};
    const UdpEndpoint from_endpoint{from.sin_addr.s_addr, ntohs(from.sin_port)};
    if (drops_sender(from_endpoint)) return UdpReceived{nullptr, 0, true};
    sender = from_endpoint;
    return UdpReceived{data, static_cast<std::uint64_t>(length), true};
}

}  // namespace qz::net
