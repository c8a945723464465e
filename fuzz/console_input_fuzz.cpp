// Fuzzes the console line rules: every returned line is non-empty, at most 64
// characters, free of line ends and backspaces, and the lines do not depend on
// how the bytes were split across polls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "server/console_input.h"

using namespace qz::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the split; the rest is the input.
    const std::size_t step = 1 + data[0] % 17;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);

    ConsoleInput whole(-1);
    std::vector<std::string> all_at_once;
    whole.accept(bytes, all_at_once);

    ConsoleInput pieces(-1);
    std::vector<std::string> in_pieces;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        pieces.accept(bytes.subspan(at, std::min(step, bytes.size() - at)), in_pieces);
    }
    if (in_pieces != all_at_once) std::abort();

    for (const std::string& line : all_at_once) {
        if (line.empty() || line.size() > ConsoleInput::kLineLimit) std::abort();
        if (line.find_first_of("\n\r\b") != std::string::npos) std::abort();
    }
    return 0;
}
