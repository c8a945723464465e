/*
 * Collects typed or piped commands without waiting, at most one read per poll. The kind of
 * descriptor decides whether readiness is asked first and how much is read; accept then turns the
 * bytes into lines. An unfinished line stays in the object between polls, so a command may arrive
 * in several pieces. Once closed_ is set, later polls return nothing.
 */
#include "server/console_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace qz::server {
namespace {

enum class InputKind { Terminal, Pipe, File, Other };

InputKind input_kind(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return InputKind::Other;
    if (S_ISCHR(status.st_mode)) return InputKind::Terminal;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return InputKind::Pipe;
    if (S_ISREG(status.st_mode)) return InputKind::File;
    return InputKind::Other;
}

enum class Readiness { Nothing, Ready, Failed };

// Whether a read would return at once. A hang-up counts as ready, so that
// the read sees the end of input.
Readiness readiness(int descriptor) {
    // The timeout of 0 makes poll report the present state and return. It is repeated only when a
    // signal interrupted it.
    pollfd entry{descriptor, POLLIN, 0};
    int result = 0;
    do {
        result = ::poll(&entry, 1, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0) return Readiness::Failed;
    if (result == 0 || (entry.revents & (POLLIN | POLLHUP)) == 0) return Readiness::Nothing;
    return Readiness::Ready;
}

}  // namespace

std::vector<std::string> ConsoleInput::poll() {
    std::vector<std::string> lines;
    if (closed_) return lines;

    const InputKind kind = input_kind(descriptor_);
    if (kind == InputKind::Other) {
        closed_ = true;
        return lines;
    }
    // A regular file skips the readiness test, because poll reports such files as ready at all
    // times, even at their end.
    if (kind != InputKind::File) {
        const Readiness ready = readiness(descriptor_);
        if (ready == Readiness::Failed) {
            closed_ = true;
            return lines;
        }
        if (ready == Readiness::Nothing) return lines;
    }

    std::array<std::uint8_t, 256> buffer{};
    const std::size_t limit = kind == InputKind::Terminal ? 32 : buffer.size();
    ssize_t length = 0;
    do {
        length = ::read(descriptor_, buffer.data(), limit);
    } while (length < 0 && errno == EINTR);
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return lines;  // another reader of a shared pipe was faster
    }
    // An unfinished line in line_ is not handed out at the end of input; only a line feed
    // completes a command.
    if (length <= 0) {
        closed_ = true;
        return lines;
    }

    std::span<std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(length));
    if (kind == InputKind::Terminal) {
        // As a console's key events would give them: characters 1 to 127,
        // with Enter as a line end.
        std::size_t kept = 0;
        for (std::uint8_t byte : bytes) {
            if (byte == 0 || byte > 127) continue;
            // The kept bytes are packed to the front of the same buffer, which works because kept
            // never passes the byte being read. CR LF becomes two line feeds here, and the second
            // ends an empty line that accept drops.
            bytes[kept++] = byte == '\r' ? std::uint8_t{'\n'} : byte;
        }
        bytes = bytes.first(kept);
    }
    accept(bytes, lines);
    return lines;
}

// The order of the tests matters: a line feed is looked for first, so it also ends an overlong
// line, and the overlong test precedes backspace, so deleting characters cannot bring a dropped
// line back.
void ConsoleInput::accept(std::span<const std::uint8_t> bytes, std::vector<std::string>& out) {
    for (const std::uint8_t byte : bytes) {
        if (byte == '\n') {
            if (!overlong_ && !line_.empty()) out.push_back(line_);
            line_.clear();
            overlong_ = false;
        } else if (overlong_) {
            continue;
        } else if (byte == 8) {
            if (!line_.empty()) line_.pop_back();
        } else if (byte == '\r') {
            continue;
        } else {
            line_.push_back(static_cast<char>(byte));
            // The 64th character is still accepted and the 65th drops the line. The flag then
            // swallows the rest up to the next line feed, so the tail is not taken for a command
            // of its own.
            if (line_.size() > kLineLimit) {
                overlong_ = true;
                line_.clear();
            }
        }
    }
}

}  // namespace qz::server
