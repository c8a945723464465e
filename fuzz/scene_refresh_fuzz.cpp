// Fuzzes what the scene-list refresh reads from a remote server before it
// trusts anything: curl's dump of the response headers (parse_header_dump),
// the downloaded document's revision (downloaded_scene_revision) and the
// scene URL check. The first byte picks the reader, the rest is its input.
//
// A header dump never fails; its ETag is at most 256 characters without a
// line end, and only a standard entity tag of it is ever stored or sent.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/curl.h"
#include "server/scene_refresh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            std::istringstream in{std::string(input)};
            const qz::server::HeaderDump dump = qz::server::parse_header_dump(in);
            if (dump.status < 0 || dump.status > 999) __builtin_trap();
            if (dump.etag.size() > 256 || dump.etag.find_first_of("\r\n") != std::string::npos) __builtin_trap();
            if (qz::server::is_standard_entity_tag(dump.etag) &&
                dump.etag.find_first_of(" \t\x7f") != std::string::npos) {
                __builtin_trap();
            }
            break;
        }
        case 1: {
            const nlohmann::json document =
                nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
            if (document.is_discarded()) return 0;
            try {
                qz::server::downloaded_scene_revision(document);
            } catch (const nlohmann::json::exception&) {
            } catch (const std::runtime_error&) {
            }
            break;
        }
        default:
            if (qz::server::is_scene_directory_url(input)) {
                // Nothing that could end an argument, a header or a URL part.
                if (input.find_first_of(" \t\r\n\"<>\\^`{|}?#") != std::string_view::npos) __builtin_trap();
                if (!input.starts_with("https://")) __builtin_trap();
            }
            break;
    }
    return 0;
}
