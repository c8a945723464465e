#pragma once
// UdpSocket: the owner of one non-blocking IPv4 UDP socket. The server loop
// drains its sockets every tick without ever blocking and sends every reply
// through them; the status query client uses one for its single request.
//
// Set-up (open, bind, local_port, resolve_ipv4) raises std::runtime_error
// with the text what + " failed: " + the decimal error code. Receiving raises
// only when the socket itself is broken; sending never raises. Use from one
// thread at a time.
//
// No socket option that shares an address is ever set (SO_REUSEADDR,
// SO_REUSEPORT), so a bound address and port belong to this socket alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/udp_endpoint.h"

namespace qz::net {

// The outcome of one UdpSocket::receive call.
// - received false: nothing is waiting (or the call was interrupted); stop
//   draining for this tick.
// - received true, data null, length 0: a datagram arrived and was dropped
//   (larger than the buffer, or from a sender that `drops_sender` refuses);
//   go on with the next one.
// - received true, data non-null: the datagram is data[0 .. length), inside
//   the caller's buffer; an empty datagram has length 0.
struct UdpReceived {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    bool received = false;
};

// The largest payload one IPv4 UDP datagram can carry.
inline constexpr std::size_t kMaxUdpPayload = 65'507;

// True for a sender whose datagrams receive drops: address 0.0.0.0 or port 0.
// 0.0.0.0:0 stands for a room's in-process bot client, so no datagram from
// the network may arrive under it (or half of it); no reply could reach such
// a sender anyway.
constexpr bool drops_sender(UdpEndpoint sender) { return sender.address == 0 || sender.port == 0; }

class UdpSocket {
public:
    // The receive buffer open asks for: several ticks of every player's move
    // batches. The kernel may grant less (its own limit) and never fails it.
    static constexpr std::size_t kReceiveBufferBytes = std::size_t{4} << 20;

    // Creates an IPv4 datagram socket in non-blocking mode, asking for a
    // kReceiveBufferBytes receive buffer.
    // Raises "UDP socket failed: N" or "Nonblocking UDP failed: N".
    static UdpSocket open();

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // Binds to 127.0.0.1 when loopback is true, else to 0.0.0.0, at the port
    // (0 picks an ephemeral port). Raises "UDP bind on port P failed: N".
    void bind_port(std::uint16_t port, bool loopback);

    // Binds to the endpoint's address and port. Raises as bind_port does.
    void bind_endpoint(UdpEndpoint endpoint);

    // The bound port in host order. Raises "UDP socket address failed: N".
    std::uint16_t local_port() const;

    // Reads at most one datagram into the buffer without blocking (see
    // UdpReceived). The sender is written only for a datagram that is handed
    // on: one that fits and whose sender passes drops_sender.
    // Raises "UDP receive failed: N" only for errors that mean the socket is
    // unusable; would-block, interrupted, an ICMP answer to an earlier send
    // (connection refused, host or network unreachable) and a momentary lack
    // of kernel memory are "nothing received". UdpReceiveBatch takes many
    // datagrams per call under the same rules.
    UdpReceived receive(std::span<std::uint8_t> buffer, UdpEndpoint& sender);

    // Sends one datagram. False for more than 65,507 bytes (nothing is sent),
    // any error or a short send; true only when the whole datagram went out.
    bool send(UdpEndpoint to, std::span<const std::uint8_t> bytes);
    bool send(UdpEndpoint to, std::string_view bytes);

private:
    friend class UdpSendBatch;     // hands its queued datagrams to this handle
    friend class UdpReceiveBatch;  // takes many datagrams from this handle at once

    explicit UdpSocket(int handle) : handle_(handle) {}
    void close_handle();

    int handle_ = -1;
};

// Looks the host name up as IPv4 (getaddrinfo) and returns its first address
// with the port. Raises "IPv4 hostname lookup failed: N" with the lookup's
// own result code.
UdpEndpoint resolve_ipv4(const std::string& host, std::uint16_t port);

// Raises std::runtime_error(what + " failed: " + decimal code).
[[noreturn]] void throw_socket_error(std::string_view what, int code);

}  // namespace qz::net
