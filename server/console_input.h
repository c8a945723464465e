#pragma once
// ConsoleInput: operator commands from standard input, read without ever
// blocking the tick. Each poll takes only what is already there and returns
// the lines completed by it.
//
// Standard input may be a terminal, a pipe (or socket) or a file:
// - terminal (or another character device): read when poll(2) reports data,
//   at most 32 bytes; only bytes 1 to 127 are kept, CR counts as a line end;
// - pipe or socket: read when poll(2) reports data, at most 256 bytes;
// - regular file: read up to 256 bytes;
// - anything else (a folder, a block device, a closed descriptor): closed.
// End of input (a read of 0 bytes) or a failing call closes the input for
// good, and nothing of that poll is processed; nothing is printed.
//
// Lines: LF ends a line; an empty line is not returned; a line that passes
// 64 characters is dropped as a whole; backspace (8) removes the last
// character; CR is ignored (so CR LF ends a line once). Lines are never
// trimmed or case-folded.
//
// Tick thread only. No call throws except for exhausted memory.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qz::server {

class ConsoleInput {
public:
    static constexpr std::size_t kLineLimit = 64;

    // Reads the given descriptor (standard input by default); it is never
    // closed or switched to non-blocking mode, since the terminal or pipe is
    // shared with the process that started the server.
    explicit ConsoleInput(int descriptor = 0) : descriptor_(descriptor) {}

    // The complete, accepted lines in input order; usually empty.
    std::vector<std::string> poll();

    // Runs bytes through the line rules, appending finished lines to out.
    // poll uses it; it takes any bytes.
    void accept(std::span<const std::uint8_t> bytes, std::vector<std::string>& out);

    bool closed() const { return closed_; }

private:
    int descriptor_ = 0;
    std::string line_;
    bool overlong_ = false;
    bool closed_ = false;
};

}  // namespace qz::server
