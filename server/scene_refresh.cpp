/*
 * Downloads one map's scene list and decides whether it replaces the local copy. fetch_scene_list
 * drives everything: it checks the URL, has the downloader write a body and a header dump to
 * temporary files, reads the status and ETag from the dump, then parses the body and renames it
 * into place only if its revision is newer and it holds a scene. The stored ETag goes out with the
 * next request, so list and tag must stay a pair. Errors inside the fetch end as one reported
 * line, and the temporary files are removed on success and failure alike.
 */
#include "server/scene_refresh.h"

#include <cctype>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/json_file.h"
#include "net/duel/duel_scene_lists.h"
#include "net/duel/scene_text.h"
#include "server/curl.h"

namespace qz::server {

namespace {

constexpr std::size_t kMaxEtagChars = 256;

void trim_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986 pchar less "%" (checked with its digits), plus "/".
bool is_path_char(char c) {
    if (is_alnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':                       // unreserved
        case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
        case '*': case '+': case ',': case ';': case '=':
        case ':': case '@': case '/':
            return true;
        default:
            return false;
    }
}

// The label variable counts the characters since the last dot. Zero at a dot means a leading or
// doubled dot, as in "a..b", and zero at the end means a trailing dot or no label. The limits of
// 253 and 63 are those of DNS names and labels.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_alnum(c) || c == '-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label != 0;
}

// A check of shape and characters, not a parse of the address: "[::1]" passes, while "[1.2]" fails
// for want of a colon.
bool is_ipv6_literal(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    bool colon = false;
    for (const char c : host.substr(1, host.size() - 2)) {
        if (c == ':') {
            colon = true;
        } else if (!is_hex(c) && c != '.') {
            return false;
        }
    }
    return colon;
}

// Goes into the temporary file names, so that fetches started at different moments do not write to
// the same files.
std::string monotonic_ticks() {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

// Path += appends to the last name as text, whereas / would start a new path component.
std::filesystem::path with_suffix(const std::filesystem::path& path, const std::string& suffix) {
    std::filesystem::path out = path;
    out += suffix;
    return out;
}

// The function-wide mutex keeps lines whole when several threads report at once.
void default_error_line(std::string_view line) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::cerr << line << '\n';
}

// The ETag file's new content: the tag and one LF, written in full and
// closed, then renamed over the ETag file.
void store_etag(const std::filesystem::path& etag_file, const std::filesystem::path& part, std::string_view etag) {
    bool written = false;
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (out) {
            out << etag << '\n';
            // Closing before the test makes a failure of the final flush count; the destructor
            // would swallow it, and a short file could then be renamed over the good one.
            out.close();
            written = !out.fail();
        }
    }
    if (written) std::filesystem::rename(part, etag_file);
}

}  // namespace

HeaderDump parse_header_dump(std::istream& in) {
    HeaderDump dump;
    std::string line;
    while (std::getline(in, line)) {
        trim_line_end(line);
        if (line.size() < 5) continue;
        if (line.starts_with("HTTP/")) {
            const std::size_t space = line.find(' ');
            // Three characters must follow the space, so the loop below cannot run past the line.
            // For "HTTP/2 200" the space is at 6 and 10 - 6 - 1 = 3, which just passes and gives
            // 200.
            if (space != std::string::npos && line.size() - space - 1 >= 3) {
                int status = 0;
                for (std::size_t i = space + 1; i < space + 4 && std::isdigit(static_cast<unsigned char>(line[i]));
                     ++i) {
                    status = status * 10 + (line[i] - '0');
                }
                dump.status = status;
                dump.etag.clear();
            }
            continue;
        }
        if (line.size() < 6) continue;
        bool is_etag = true;
        for (std::size_t i = 0; i < 5; ++i) {
            if (std::tolower(static_cast<unsigned char>(line[i])) != "etag:"[i]) is_etag = false;
        }
        if (!is_etag) continue;
        std::size_t start = 5;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        // The limit applies after the blanks are skipped: 256 characters are kept, while 257 leave
        // the tag as it was.
        if (line.size() - start <= kMaxEtagChars) dump.etag = line.substr(start);
    }
    return dump;
}

HeaderDump parse_header_dump(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The resulting status of 0 is outside 200 to 299, so fetch_scene_list refuses a download
    // whose dump is absent.
    if (!in) return {};
    return parse_header_dump(in);
}

std::string read_first_line(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    trim_line_end(line);
    return line;
}

std::filesystem::path scene_cache_path(const std::filesystem::path& duels_folder, std::string_view map) {
    return duels_folder / (std::string(map) + ".cache.json");
}

std::filesystem::path etag_path(const std::filesystem::path& duels_folder, std::string_view map) {
    return duels_folder / (std::string(map) + ".etag");
}

bool is_scene_directory_url(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return false;
    url.remove_prefix(kScheme.size());
    // Without a slash find gives npos, and min turns that into the full length: everything is
    // authority and the path is empty.
    const std::size_t path_start = std::min(url.find('/'), url.size());
    std::string_view authority = url.substr(0, path_start);
    const std::string_view path = url.substr(path_start);

    // The port: digits after the last ":" that follows any IPv6 bracket.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon inside the brackets belongs to the address. In "[::1]:8443" the last colon, at 5,
    // lies after the bracket at 4 and starts a port; in "[::1]" it is at 2, so there is none.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (const char c : port) {
            if (c < '0' || c > '9') return false;
        }
        authority = authority.substr(0, colon);
    }
    // A user part, or a query directly after the host, fails here because "@" and "?" are in
    // neither accepted character set.
    if (!is_host_name(authority) && !is_ipv6_literal(authority)) return false;

    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            if (i + 2 >= path.size() || !is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
            // Steps over the two digits just checked; the loop's own increment then moves past the
            // last of them.
            i += 2;
        } else if (!is_path_char(path[i])) {
            return false;
        }
    }
    return true;
}

std::uint64_t downloaded_scene_revision(const nlohmann::json& document) {
    const nlohmann::json& revision = document.at("revision");
    // The JSON library stores a parsed non-negative integer as unsigned, so -1, 2.0 and "2" are
    // all refused here.
    if (!revision.is_number_unsigned()) throw std::runtime_error("Invalid scene revision");
    return revision.get<std::uint64_t>();
}

net::DuelSceneList scene_list(const nlohmann::json& document, std::string_view map, const net::MovementMap& world,
                              const sim::MovementRules& rules, const ErrorLineSink& errors) {
    const std::string name(map);
    return net::scene_list_from_json(document, map, world, rules, [&](std::string_view id, std::string_view reason) {
        std::string line = "Skipped Duel scene " + name + "/";
        line += id;
        line += ": ";
        line += reason;
        errors(line);
    });
}

std::shared_ptr<const net::DuelSceneList> fetch_scene_list(std::string_view duel_scene_url,
                                                           const std::filesystem::path& duels_folder,
                                                           std::string_view map, const net::MovementMap& world,
                                                           const sim::MovementRules& rules,
                                                           std::uint64_t current_revision,
                                                           const SceneDownloader& downloader,
                                                           const ErrorLineSink& errors) {
    if (duel_scene_url.empty()) return nullptr;
    // The conditional yields a temporary in both cases, and binding it to a const reference keeps
    // it alive until the function returns.
    const ErrorLineSink& error_line = errors ? errors : ErrorLineSink(default_error_line);
    const std::string name(map);
    const std::filesystem::path cache_file = scene_cache_path(duels_folder, map);
    const std::filesystem::path etag_file = etag_path(duels_folder, map);
    // Read once, so the three temporary names of this fetch share one suffix.
    const std::string ticks = monotonic_ticks();
    const std::filesystem::path part = with_suffix(cache_file, "." + ticks + ".part");
    const std::filesystem::path header_dump = with_suffix(cache_file, "." + ticks + ".hdr");
    const std::filesystem::path etag_part = with_suffix(etag_file, "." + ticks + ".part");

    // Declared outside the try block so that a list set before a later exception survives the
    // catch.
    std::shared_ptr<const net::DuelSceneList> result;
    try {
        if (!is_scene_directory_url(duel_scene_url)) {
            throw std::runtime_error("The scene URL must be an https URL with a host and only URL characters");
        }
        if (cache_file.has_parent_path()) std::filesystem::create_directories(cache_file.parent_path());

        // An ETag without the list it belongs to would revalidate a list we
        // do not have.
        std::string stored_etag;
        if (std::filesystem::exists(cache_file)) {
            // A failed query for the ETag file is not an error: the tag stays empty and the
            // request simply goes out without revalidation.
            std::error_code ignored;
            if (std::filesystem::exists(etag_file, ignored)) stored_etag = read_first_line(etag_file);
        }

        const std::string url = std::string(duel_scene_url) + "/" + name + ".json";
        const bool downloaded =
            downloader ? downloader(url, part, kSceneListMaxBytes, header_dump, stored_etag)
                       : curl_download(url, part, kSceneListMaxBytes, header_dump, stored_etag);
        // curl_download refuses a body over the limit that came without a
        // length, but curl itself said nothing about it.
        std::error_code size_error;
        // Asked even when the downloader returned false, so an oversized body still gets its
        // message. If there is no body file, size_error is set and the test is passed over.
        const std::uintmax_t size = std::filesystem::file_size(part, size_error);
        const bool oversize = !size_error && size > kSceneListMaxBytes;
        if (oversize) {
            throw std::runtime_error("The scene list is larger than " + std::to_string(kSceneListMaxBytes) + " bytes");
        }
        if (downloaded) {
            const HeaderDump answer = parse_header_dump(header_dump);
            // A 304 carries no new list, so the body is left unread and the result stays null.
            if (answer.status != 304) {
                // Also catches a dump without a readable status line, whose status is 0.
                if (answer.status < 200 || answer.status > 299) {
                    throw std::runtime_error("The scene list answer had HTTP status " + std::to_string(answer.status));
                }
                const nlohmann::json document = read_json_file(part);
                // Strictly newer: with current_revision 7, a document of revision 7 is dropped
                // without a message and 8 goes on.
                if (downloaded_scene_revision(document) > current_revision) {
                    auto list = std::make_shared<const net::DuelSceneList>(
                        scene_list(document, map, world, rules, error_line));
                    if (!list->scenes.empty()) {
                        // Set before the files are touched: if a rename below throws, the failure
                        // is reported and the caller still gets the new list.
                        result = std::move(list);
                        std::filesystem::rename(part, cache_file);
                        if (!answer.etag.empty() && is_standard_entity_tag(answer.etag)) {
                            store_etag(etag_file, etag_part, answer.etag);
                        } else {
                            // The old tag describes the list just replaced. Kept, it could draw a
                            // 304 for content the cache no longer holds.
                            std::filesystem::remove(etag_file);
                        }
                    }
                }
            }
        }
    } catch (const std::exception& error) {
        error_line("Duel scene refresh failed for " + name + ": " + net::printable_text(error.what()));
    }

    // Reached after success and failure alike. The error_code overloads do not throw on file
    // system errors, and a file already renamed or not created is simply not found.
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    std::filesystem::remove(header_dump, ignored);
    std::filesystem::remove(etag_part, ignored);
    return result;
}

}  // namespace qz::server
