#pragma once
// ServerSettings: the server's configuration, built once at start-up from
// built-in defaults, two environment variables and an optional JSON settings
// file "quorel-server.json" beside the executable, and owned by the server
// loop for the whole run.
//
// Every refusal is an exception that ends start-up (std::runtime_error,
// std::invalid_argument, the JSON library's errors or
// std::filesystem::filesystem_error); no partial settings are kept. The
// lobby secret never appears in any message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/byte_string.h"
#include "server/arena_settings.h"

namespace qz::server {

struct ServerSettings {
    std::string name = "Quorel";  // reported by the status reply; 1 to 80 bytes
    std::int32_t maxRooms = 16;   // lobby rooms (arena rooms not counted): 1 to 1,024
    bool adminOnGamePort = false; // lobby protocol on the game socket instead of an admin socket
    net::Bytes lobbySecret;       // empty = no lobby (status queries only); else 32 to 1,024 bytes
    std::filesystem::path collisionRoot = "assets-local/server-maps";
    bool downloadContent = true;  // the map cache may download missing content files
    std::uint64_t maxLoadedMaps = 6;  // 1 to 10
    std::string duelSceneUrl;     // HTTPS directory of the per-map scene lists, no trailing '/'; empty = none
    std::optional<ArenaSettings> arena;
};

// The environment variables the settings take, as they were at start-up.
struct SettingsEnvironment {
    std::optional<std::string> lobbySecret;  // QUOREL_LOBBY_SECRET, when it exists (even empty)
    std::optional<std::string> upstream;     // QUOREL_UPSTREAM, when it exists
};

// Reads QUOREL_LOBBY_SECRET and QUOREL_UPSTREAM and removes the secret from
// the process's environment, so that no process the server starts (the
// content downloads) inherits it. Call before any other thread runs: the
// environment is not safe to change while another thread reads it.
SettingsEnvironment take_settings_environment();

// The folder of the running executable (from /proc/self/exe). Raises "Could
// not locate quorel_server" when the path cannot be read or is 32,767 bytes
// or longer.
std::filesystem::path executable_folder();

// executable_folder() / "quorel-server.json".
std::filesystem::path settings_file_path();

// The lobby secret in the named file of the working folder. The name must be
// a bare file name (not empty, no folder part, not "." or "..", no NUL byte),
// else "lobbySecretFile must name a file in the working folder". A file that
// cannot be read, or of 1,027 bytes or more: "Could not read lobby secret
// file". One trailing LF is removed, and then one CR before it; the rest must
// be 32 to 1,024 bytes, else "Invalid lobby secret file length".
net::Bytes read_lobby_secret_file(std::string_view name);

// The arena block of the settings file; the checks in the order block type,
// map, weapon (and mode), forceDefaultModel, abilities, allowedAgents (entry
// by entry, then the abilities rule), capacity. seed stays 0, onResult empty.
ArenaSettings parse_arena_settings(const nlohmann::json& block);

// Applies a settings document to the record: its keys in the order name,
// adminOnGamePort, duelSceneUrl, collisionPath, lobbySecretFile, maxRooms,
// arena, maxLoadedMaps, then the name length check. The document must be an
// object (else the JSON library's type error); unknown keys are ignored.
void apply_settings_document(ServerSettings& settings, const nlohmann::json& document);

// The server's settings: take_settings_environment() and the settings file
// beside the executable.
ServerSettings load_server_settings();

// The settings from the given environment and the file "quorel-server.json"
// in the given folder, which may be absent. A lobby secret that comes from the
// environment and is neither empty nor 32 to 1,024 bytes long is refused with
// "Invalid lobby secret length".
ServerSettings load_server_settings(const SettingsEnvironment& environment,
                                    const std::filesystem::path& settings_folder);

}  // namespace qz::server
