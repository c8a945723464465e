#pragma once
// A syslog client that never makes its caller wait. The C library's syslog()
// sends on a blocking socket, so a log daemon that has stopped reading would
// stop whichever thread logs (the tick thread among them); and with no daemon
// listening it opens a socket and fails to connect again for every line.
//
// This one sends each line as one datagram to the daemon's local socket
// ("/dev/log" in the process's default channel), in the form the C library
// uses: "<priority>Mmm dd hh:mm:ss ident: text" at the user facility's debug
// priority. It never waits: a line the daemon has no room for is dropped and
// counted. When the socket cannot be reached it tries again at most once a
// second; a daemon that restarts is found again at the next line. Daemons
// that listen on a stream socket are not served.
//
// Safe to call from any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qz::platform {

class SyslogChannel {
public:
    // Monotonic nanoseconds; the retry interval is measured on it.
    using Clock = std::function<std::int64_t()>;

    static constexpr std::int64_t kRetryIntervalNs = 1'000'000'000;

    // Nothing is opened until the first line.
    SyslogChannel(std::string socket_path, std::string ident, Clock clock);
    ~SyslogChannel();

    SyslogChannel(const SyslogChannel&) = delete;
    SyslogChannel& operator=(const SyslogChannel&) = delete;

    // One line; a trailing line feed is left out of the datagram.
    void send(std::string_view line);

    // Lines that were not delivered: no daemon reachable, or no room in its
    // queue.
    std::uint64_t dropped() const;

    // Connection attempts made so far.
    std::uint64_t connect_attempts() const;

private:
    bool connect_locked(std::int64_t now);
    void close_locked();

    const std::string path_;
    const std::string ident_;
    const Clock clock_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool tried_ = false;
    std::int64_t retry_at_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t attempts_ = 0;
};

// The message the channel sends for `text` at the given local time (the
// fields of struct tm): "<15>Dec  7 04:05:06 ident: text".
std::string syslog_datagram(std::string_view ident, int month, int day, int hour, int minute, int second,
                            std::string_view text);

}  // namespace qz::platform
