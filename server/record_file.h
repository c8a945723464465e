#pragma once
// RecordFile: an append-only file of whole text lines, the form every record
// file of the server takes (the duel history, the scene-flag list and the
// hourly movement logs).
//
// Each append goes straight to the operating system (no user-space buffer),
// so a line is flushed when append returns. A line is written whole or not at
// all: when a write fails part-way (a full disk, an I/O error), the piece that
// reached the file is cut off again, so a reader never sees half a line and
// the next line starts at a line start. This holds because the server is the
// only writer of its record files.
//
// Nothing here throws for file problems; results are booleans. Use from one
// thread at a time.

#include <filesystem>
#include <string_view>

namespace qz::server {

class RecordFile {
public:
    RecordFile() = default;
    RecordFile(RecordFile&& other) noexcept;
    RecordFile& operator=(RecordFile&& other) noexcept;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    ~RecordFile();

    // Opens the file for appending, creating it (mode 0644 before the umask)
    // when missing; a file already open is closed first. False when the file
    // cannot be opened (the object is then closed).
    bool open(const std::filesystem::path& path);

    // Appends the bytes of one or more complete lines (the text should end with
    // a line feed). True when every byte was written; false when the file is
    // not open or the write failed, in which case the file is as it was before
    // the call (unless even cutting the partial piece off failed).
    bool append(std::string_view lines);

    // Closes the file; false when the system reported an error on close.
    bool close();

    bool is_open() const { return handle_ >= 0; }

private:
    int handle_ = -1;
};

}  // namespace qz::server
