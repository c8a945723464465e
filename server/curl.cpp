/*
 * Builds a curl argument list, runs curl as a child process and judges the outcome by its exit
 * code and then by the size of the file on disk. curl_download ties the steps together: the list
 * goes to run_curl, which adds the cached program path and the filtered environment, and the size
 * test runs after curl has ended.
 */
#include "server/curl.h"

#include <array>
#include <system_error>

#include <unistd.h>

#include "platform/process.h"

namespace qz::server {

namespace {

std::filesystem::path find_curl() {
    for (const char* candidate : {"/usr/bin/curl", "/bin/curl"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

const std::filesystem::path& curl_program() {
    // The static is initialised once, even when two threads make the first call together. An empty
    // result is kept too, so a curl installed later is not noticed until a restart.
    static const std::filesystem::path program = find_curl();
    return program;
}

std::vector<std::string> curl_environment() {
    static constexpr std::array<std::string_view, 1> kHidden = {"QUOREL_LOBBY_SECRET"};
    return platform::environment_without(kHidden);
}

bool run_curl(std::span<const std::string> arguments) {
    const std::filesystem::path& program = curl_program();
    if (program.empty()) return false;
    return platform::run_process(program, "curl", arguments, curl_environment()) == 0;
}

bool is_standard_entity_tag(std::string_view tag) {
    // The length is tested before "W/" is dropped, so the limit covers the prefix. A lone quote
    // would match as both front and back; the minimum of 2 below refuses it, while an empty pair
    // of quotes passes.
    if (tag.size() > 256) return false;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
    for (const char c : tag.substr(1, tag.size() - 2)) {
        // Refuses spaces and control characters, so a tag cannot break the header line it is put
        // into. Bytes above 0x7E fail whether char is signed or not.
        if (c < 0x21 || c > 0x7E || c == '"') return false;
    }
    return true;
}

std::vector<std::string> curl_download_arguments(std::string_view url, const std::filesystem::path& output,
                                                 std::uint64_t maximum_size,
                                                 const std::optional<std::filesystem::path>& header_dump,
                                                 std::string_view etag, std::chrono::seconds time_limit) {
    // "-q" must come first: it keeps curl from reading a .curlrc.
    std::vector<std::string> arguments = {"-q", "--fail", "--silent", "--show-error", "--proto", "=https",
                                          "--max-time", std::to_string(time_limit.count()), "--max-filesize",
                                          // 0 would mean "no limit" to curl.
                                          std::to_string(maximum_size == 0 ? 1 : maximum_size)};
    if (header_dump) {
        arguments.push_back("--dump-header");
        arguments.push_back(header_dump->string());
    }
    if (!etag.empty() && is_standard_entity_tag(etag)) {
        arguments.push_back("-H");
        arguments.push_back("If-None-Match: " + std::string(etag));
    }
    // --globoff: "[]{}" in a URL are characters, not ranges; --url: a URL
    // that starts with "-" is not taken for an option.
    arguments.push_back("--globoff");
    arguments.push_back("--output");
    arguments.push_back(output.string());
    arguments.push_back("--url");
    arguments.emplace_back(url);
    return arguments;
}

bool curl_download(std::string_view url, const std::filesystem::path& output, std::uint64_t maximum_size,
                   const std::optional<std::filesystem::path>& header_dump, std::string_view etag,
                   std::chrono::seconds time_limit) {
    if (!run_curl(curl_download_arguments(url, output, maximum_size, header_dump, etag, time_limit))) return false;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(output, error);
    // The error is tested first because file_size returns the largest uintmax_t on failure.
    if (error) return error == std::errc::no_such_file_or_directory;
    return size <= maximum_size;
}

}  // namespace qz::server
