#pragma once
// Downloads through the system's curl program, shared by the content
// downloads and the scene-list refresh. curl runs as a child process started
// from an argument vector (no shell, no quoting), found once by absolute
// path, with the server's environment less the lobby secret.
//
// These calls block until curl ends (curl's own time limit bounds them):
// run them on a background task, never on the tick thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::server {

// curl's limit on a whole transfer (connection, redirects, body).
inline constexpr std::chrono::seconds kCurlTimeLimit{40};

// The system's curl: the first executable of /usr/bin/curl and /bin/curl,
// looked up on the first call and kept for the run (serve calls it at
// start-up); empty when there is none, and every download then fails.
const std::filesystem::path& curl_program();

// The environment curl runs with: this process's, less QUOREL_LOBBY_SECRET.
std::vector<std::string> curl_environment();

// Runs curl_program() with argv[0] "curl" and the arguments, in
// curl_environment(); true when it exited with 0. A missing program or one
// that cannot be started is a failure.
bool run_curl(std::span<const std::string> arguments);

// A standard entity tag: an optional "W/" then a double-quoted run of
// printable characters other than '"', at most 256 characters in all. Only
// such a tag is ever sent back in If-None-Match.
bool is_standard_entity_tag(std::string_view tag);

// The argument list curl_download hands to run_curl:
//   -q --fail --silent --show-error --proto =https --max-time <limit>
//   --max-filesize <max(maximum_size, 1)> [--dump-header <path>]
//   [-H "If-None-Match: <etag>"] --globoff --output <path> --url <url>
// The ETag header is left out when `etag` is empty or not a standard entity tag.
std::vector<std::string> curl_download_arguments(std::string_view url, const std::filesystem::path& output,
                                                 std::uint64_t maximum_size,
                                                 const std::optional<std::filesystem::path>& header_dump,
                                                 std::string_view etag,
                                                 std::chrono::seconds time_limit = kCurlTimeLimit);

// Fetches `url` (https only; redirects are not followed) into `output`, at
// most `maximum_size` bytes. True when curl exited with 0 and the output,
// if curl wrote one (a 304 answer writes none), is no larger than the
// maximum: curl enforces its size limit only on answers that announce their
// length, so a longer body without one is refused here. On false the
// output may hold a partial or oversize body: the caller removes it. A
// failure's reason is curl's own line on standard error.
bool curl_download(std::string_view url, const std::filesystem::path& output, std::uint64_t maximum_size,
                   const std::optional<std::filesystem::path>& header_dump, std::string_view etag,
                   std::chrono::seconds time_limit = kCurlTimeLimit);

}  // namespace qz::server
