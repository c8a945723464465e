/*
 * Wraps one IPv4 UDP descriptor from creation to close, and turns failed set-up calls into
 * exceptions that carry the error number. A socket comes from open, is optionally bound, and then
 * moves datagrams with receive and send. Endpoints keep their port in host order until to_sockaddr
 * swaps it just before a system call. What receive takes is judged by the shared rules in
 * check_received and is_transient_receive_error, so errors that may pass look like an empty queue.
 * The descriptor is the object's only state, and -1 means it owns none.
 */
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "net/udp_receive_rules.h"

namespace qz::net {
namespace {

sockaddr_in to_sockaddr(UdpEndpoint endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.address;  // already network order
    address.sin_port = htons(endpoint.port);
    return address;
}

// Shared by both bind methods, so their failures read alike. The port in the text is the requested
// one, which is 0 when the kernel was to choose.
void bind_to(int handle, UdpEndpoint endpoint) {
    const sockaddr_in address = to_sockaddr(endpoint);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw_socket_error("UDP bind on port " + std::to_string(endpoint.port), errno);
    }
}

}  // namespace

void throw_socket_error(std::string_view what, int code) {
    std::string text(what);
    text += " failed: ";
    text += std::to_string(code);
    throw std::runtime_error(text);
}

UdpSocket UdpSocket::open() {
    // Close-on-exec so that the download processes the server starts never
    // inherit its game or admin socket.
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle < 0) {
        throw_socket_error("UDP socket", errno);
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and
    // O_NONBLOCK is added to them.
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
        // No UdpSocket owns the descriptor yet, so it is closed by hand. The code is saved first
        // because close may overwrite errno.
        const int code = errno;
        ::close(handle);
        throw_socket_error("Nonblocking UDP", code);
    }
    // The default receive buffer (about 200 KiB) holds fewer move batches
    // than 256 players send in one tick, so a tick that runs long would lose
    // inputs. The kernel caps the request at its limit (net.core.rmem_max);
    // a refusal leaves the default, which still works.
    const int receive_bytes = static_cast<int>(kReceiveBufferBytes);
    ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
    return UdpSocket(handle);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this test, self-assignment would close the descriptor it is meant to keep. The
    // exchange leaves -1 in the source, so its destructor closes nothing.
    if (this != &other) {
        close_handle();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

UdpSocket::~UdpSocket() { close_handle(); }

void UdpSocket::close_handle() {
    // Descriptor 0 is valid, so only negative values count as empty.
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

void UdpSocket::bind_port(std::uint16_t port, bool loopback) {
    // The address is swapped here because UdpEndpoint holds it in network order; the port stays in
    // host order for to_sockaddr to swap.
    const std::uint32_t address = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    bind_to(handle_, UdpEndpoint{address, port});
}

void UdpSocket::bind_endpoint(UdpEndpoint endpoint) { bind_to(handle_, endpoint); }

// Asks the kernel rather than remembering the bind argument, so after binding to port 0 this gives
// the port actually assigned.
std::uint16_t UdpSocket::local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw_socket_error("UDP socket address", errno);
    }
    return ntohs(address.sin_port);
}

UdpReceived UdpSocket::receive(std::span<std::uint8_t> buffer, UdpEndpoint& sender) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    // The same capacity limits the read and decides truncation below: a 1,500-byte datagram read
    // into 1,200 bytes returns 1,500, which exceeds 1,200, and is dropped.
    const std::size_t capacity = buffer.size() < static_cast<std::size_t>(INT_MAX)
                                     ? buffer.size()
                                     : static_cast<std::size_t>(INT_MAX);
    // MSG_TRUNC makes the kernel report the datagram's real length, so a
    // datagram that did not fit (and whose tail is lost) is recognised rather
    // than handed on cut short.
    const ssize_t length = ::recvfrom(handle_, buffer.data(), capacity, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &from_size);
    // Zero is not an error here: it is an empty datagram, which goes through the same checks as
    // the others.
    if (length < 0) {
        const int code = errno;
        if (is_transient_receive_error(code)) {
            return {};
        }
        throw_socket_error("UDP receive", code);
    }
    return check_received(buffer.data(), static_cast<std::size_t>(length),
                          static_cast<std::size_t>(length) > capacity, from, sender);
}

bool UdpSocket::send(UdpEndpoint to, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxUdpPayload) {
        return false;
    }
    const sockaddr_in address = to_sockaddr(to);
    const ssize_t sent = ::sendto(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // An empty datagram counts as sent when the call returns 0, since 0 equals its size; the sign
    // test keeps -1 out of the unsigned conversion.
    return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
}

bool UdpSocket::send(UdpEndpoint to, std::string_view bytes) {
    return send(to, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                  bytes.size()));
}

UdpEndpoint resolve_ipv4(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (code != 0) {
        // The lookup reports failure through its return value, not errno, and there is no result
        // list to free on this path.
        throw_socket_error("IPv4 hostname lookup", code);
    }
    UdpEndpoint endpoint{0, port};
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            sockaddr_in address{};
            // Copying the bytes out avoids reading the generic address through another type. Only
            // the address is used; the port stays the caller's, as no service was looked up.
            std::memcpy(&address, entry->ai_addr, sizeof address);
            endpoint.address = address.sin_addr.s_addr;
            break;
        }
    }
    ::freeaddrinfo(results);
    return endpoint;
}

}  // namespace qz::net
