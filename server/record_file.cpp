#include "server/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qz::server {

RecordFile::RecordFile(RecordFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

RecordFile::~RecordFile() { close(); }

bool RecordFile::open(const std::filesystem::path& path) {
    close();
    // Close-on-exec: the download processes the server starts must not inherit
    // its record files.
    int handle = -1;
    do {
        handle = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (handle < 0 && errno == EINTR);
    handle_ = handle;
    return handle_ >= 0;
}

bool RecordFile::append(std::string_view lines) {
    if (handle_ < 0) {
        return false;
    }
    std::size_t written = 0;
    while (written < lines.size()) {
        const ssize_t n = ::write(handle_, lines.data() + written, lines.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that made no progress: a full disk, a quota, an I/O error.
        // O_APPEND put every earlier piece at the end, so the file's end minus
        // what reached it is where the line began.
        if (written > 0) {
            struct stat status {};
            if (::fstat(handle_, &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<std::size_t>(status.st_size) >= written) {
                (void)::ftruncate(handle_, status.st_size - static_cast<off_t>(written));
            }
        }
        return false;
    }
    return true;
}

bool RecordFile::close() {
    if (handle_ < 0) {
        return true;
    }
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    const int result = ::close(std::exchange(handle_, -1));
    return result == 0;
}

}  // namespace qz::server
