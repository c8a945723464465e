/*
 * Formats log lines as syslog datagrams and sends them over a non-blocking Unix socket, dropping
 * and counting a line rather than waiting. send() connects on demand through connect_locked(),
 * which spaces out the attempts, and reconnects once when an error suggests that the peer is gone.
 * The descriptor, retry time and counters are shared under the mutex, which send() holds while it
 * calls the _locked functions.
 */
#include "platform/syslog_channel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace qz::platform {
namespace {

// The user facility (1 << 3) at debug severity (7).
constexpr int kPriority = 15;

}  // namespace

std::string syslog_datagram(std::string_view ident, int month, int day, int hour, int minute, int second,
                            std::string_view text) {
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[32];
    // Months count from 0 and the day is padded with a space: month 0, day 5 at 09:03:07 gives
    // "<15>Jan  5 09:03:07 ".
    std::snprintf(stamp, sizeof stamp, "<%d>%s %2d %02d:%02d:%02d ", kPriority,
                  kMonths[month >= 0 && month < 12 ? month : 0], day, hour, minute, second);
    std::string datagram;
    datagram.reserve(std::strlen(stamp) + ident.size() + 2 + text.size());
    datagram += stamp;
    datagram += ident;
    datagram += ": ";
    datagram += text;
    return datagram;
}

SyslogChannel::SyslogChannel(std::string socket_path, std::string ident, Clock clock)
    : path_(std::move(socket_path)), ident_(std::move(ident)), clock_(std::move(clock)) {}

SyslogChannel::~SyslogChannel() { close_locked(); }

std::uint64_t SyslogChannel::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::uint64_t SyslogChannel::connect_attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

void SyslogChannel::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SyslogChannel::connect_locked(std::int64_t now) {
    // The first attempt passes whatever the clock reads; later ones wait for retry_at_ unless
    // send() clears tried_. The time is set before any step can fail, so failures are spaced out
    // too.
    if (tried_ && now < retry_at_) return false;
    tried_ = true;
    retry_at_ = now + kRetryIntervalNs;
    ++attempts_;
    sockaddr_un address{};
    // A path of exactly this size is refused as well, since it would leave no room for the
    // terminating zero.
    if (path_.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void SyslogChannel::send(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::int64_t now = clock_();

    std::lock_guard lock(mutex_);
    if (fd_ < 0 && !connect_locked(now)) {
        ++dropped_;
        return;
    }
    const std::string datagram =
        syslog_datagram(ident_, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, line);
    // Two tries: the second after reconnecting, for a daemon that restarted
    // (its old socket refuses) since the last line.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
        // These errors do not mean a lost connection: the queue is full, the call was interrupted
        // or the line is too long. The line is dropped and the socket kept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR || errno == EMSGSIZE) break;
        close_locked();
        if (attempt == 0) {
            tried_ = false;  // a connection that worked may be replaced at once
            if (!connect_locked(now)) break;
        }
    }
    ++dropped_;
}

}  // namespace qz::platform
