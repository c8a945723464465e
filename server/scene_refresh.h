#pragma once
// Fetching a map's duel scene list from the remote scene directory over
// HTTPS, revalidated with the ETag of the last accepted download, and the
// local files it keeps in the duels folder:
//
//   <map>.cache.json   the last downloaded scene file whose list was accepted,
//                      byte for byte (the local scene loader reads it after a
//                      restart)
//   <map>.etag         the ETag of that download and one LF
//
// A download lands in "<map>.cache.json.<ticks>.part" (curl's header dump in
// "<map>.cache.json.<ticks>.hdr", a new ETag in "<map>.etag.<ticks>.part",
// ticks = the monotonic clock in nanoseconds when the fetch starts) and takes
// the cache file's name only once its list was accepted; no partial file
// ever takes a list's name.
//
// fetch_scene_list is load-time code for the map cache's background tasks:
// it blocks while curl runs (curl's 40-second limit bounds it), reads the
// map and the rules only, and never throws a standard exception.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/duel/duel_scene.h"
#include "sim/collision/movement_map.h"
#include "sim/movement/movement_rules.h"

namespace qz::server {

// The most a downloaded scene list may hold.
inline constexpr std::uint64_t kSceneListMaxBytes = 2'097'152;

// How long a loaded map's list stays unrefreshed, counted from the start of
// its last refresh (from the end of its load for the first).
inline constexpr std::chrono::seconds kSceneRefreshInterval{60};

// A downloader with the arguments and result of curl_download (curl.h):
// url, output path, maximum size, header-dump path, ETag to revalidate with.
using SceneDownloader =
    std::function<bool(std::string_view url, const std::filesystem::path& output, std::uint64_t maximum_size,
                       const std::optional<std::filesystem::path>& header_dump, std::string_view etag)>;

// Receives one whole line for standard error, without its line end. Called
// on the fetching thread.
using ErrorLineSink = std::function<void(std::string_view line)>;

// What a header dump says of the last response in it.
struct HeaderDump {
    int status = 0;    // 0 when no status line was read
    std::string etag;  // empty when none followed the last status line
};

// Reads curl's header dump: lines end at LF and lose every trailing CR and
// LF; lines shorter than 5 characters are skipped. A line beginning with
// "HTTP/" is a status line: with at least three characters after its first
// space, the status is the decimal value of those three characters as far as
// they are digits, and the ETag is forgotten (only an ETag after the last
// status line counts). Another line of at least 6 characters whose first
// five, lower-cased, are "etag:" gives the ETag: the rest after spaces and
// tabs, verbatim, when it has at most 256 characters (a longer one is
// ignored). Safe for any input.
HeaderDump parse_header_dump(std::istream& in);
// The same from a file; a file that cannot be opened gives {0, ""}.
HeaderDump parse_header_dump(const std::filesystem::path& path);

// The file's first line without its trailing CR and LF characters; empty
// when the file cannot be read.
std::string read_first_line(const std::filesystem::path& path);

// duels_folder / (map + ".cache.json") and duels_folder / (map + ".etag").
std::filesystem::path scene_cache_path(const std::filesystem::path& duels_folder, std::string_view map);
std::filesystem::path etag_path(const std::filesystem::path& duels_folder, std::string_view map);

// A scene directory URL the server may fetch from: "https://", a host (a
// name of letters, digits, "-" and "." in non-empty labels, or an IPv6
// address in brackets), an optional port of 1 to 5 digits, then an optional
// path of URL characters (RFC 3986 unreserved, sub-delims, ":", "@", "/",
// and "%" followed by two hex digits); no user part, query or fragment.
// The check every scene URL passes before curl sees it.
bool is_scene_directory_url(std::string_view url);

// A scene file's "revision" as the refresh needs it: the document must be an
// object (else the JSON library's type error) holding "revision" (else its
// missing-key error) that is a JSON number without sign or fraction (else
// std::runtime_error "Invalid scene revision").
std::uint64_t downloaded_scene_revision(const nlohmann::json& document);

// scene_list_from_json (duel_scene_lists.h) with a reporter that writes
// "Skipped Duel scene " + map + "/" + id + ": " + reason to `errors`.
net::DuelSceneList scene_list(const nlohmann::json& document, std::string_view map, const net::MovementMap& world,
                              const sim::MovementRules& rules, const ErrorLineSink& errors);

// Fetches duel_scene_url + "/" + map + ".json" into the duels folder's files
// and returns the accepted list, or null. Revalidates with the stored ETag
// when both the cache file and the ETag file exist (and the ETag is a
// standard entity tag, curl.h). Nothing changes on disk, and null is
// returned, when: the URL is empty; the download fails (curl's own line on
// standard error; an answer over kSceneListMaxBytes is refused with its own
// line); the answer is 304 (the cached list is current); the answer's status
// is not 2xx (a redirect's body is never taken for a list); the revision is
// not above `current_revision`; or no scene passes the checks. An accepted
// list takes the cache file's name, and the answer's ETag the ETag file's;
// an answer without a standard ETag removes a stored ETag, which belonged to
// the replaced list. Failures are written to `errors` as
// "Duel scene refresh failed for " + map + ": " + the error's text; a list
// accepted before storing it failed is still returned.
//
// `downloader` empty means curl_download; `errors` empty means standard
// error. `map` must be a manifest map name (it becomes a file name and a
// URL segment).
std::shared_ptr<const net::DuelSceneList> fetch_scene_list(std::string_view duel_scene_url,
                                                           const std::filesystem::path& duels_folder,
                                                           std::string_view map, const net::MovementMap& world,
                                                           const sim::MovementRules& rules,
                                                           std::uint64_t current_revision,
                                                           const SceneDownloader& downloader = {},
                                                           const ErrorLineSink& errors = {});

}  // namespace qz::server
