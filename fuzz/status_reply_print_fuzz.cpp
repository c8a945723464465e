// Fuzzes the printing of a remote status reply: the printed text is valid
// UTF-8 without a single control character, a subsequence of the reply, and
// printing it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "server/status_query.h"

using namespace qz::server;

namespace {

// Returns false for any byte sequence that is not UTF-8 or holds a control.
bool clean_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                          : lead >= 0xf0 && lead <= 0xf4   ? 4
                                                                           : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xc0u) != 0x80u) return false;
            code = (code << 6) | (next & 0x3fu);
        }
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return false;
        if (length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) return false;
        if (length == 4 && (code < 0x10000 || code > 0x10ffff)) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string printed = printable_status_reply(std::span<const std::uint8_t>(data, size));
    if (!clean_utf8(printed)) std::abort();
    std::size_t at = 0;
    for (char c : printed) {
        while (at < size && static_cast<char>(data[at]) != c) ++at;
        if (at == size) std::abort();
        ++at;
    }
    const std::string again = printable_status_reply(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(printed.data()), printed.size()));
    if (again != printed) std::abort();
    // The query is the magic and NUL bytes, so it prints as the magic alone.
    if (is_status_query(std::span<const std::uint8_t>(data, size)) && printed != "QUOREL_STATUS v1") std::abort();
    return 0;
}
