/*
 * Builds the server's settings in layers: built-in defaults, then the environment, then the JSON
 * file beside the executable, each overriding the one before. load_server_settings takes the
 * environment first and removes the secret from it, then hands the file's document to
 * apply_settings_document, which uses the secret file reader and the arena parser. A key that is
 * absent leaves the earlier value alone, while a bad value throws and so stops the load. The lobby
 * secret is held to the same length limits whichever source supplies it.
 */
#include "server/server_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/json_file.h"
#include "sim/abilities/agent.h"

namespace qz::server {
namespace {

constexpr std::string_view kSettingsFileName = "quorel-server.json";

// The longest secret is 1,024 bytes; two more allow one CR LF, and the third
// tells a file that is too long from one that just fits.
constexpr std::size_t kSecretReadLimit = 1027;

// The unsigned case comes first because the JSON library also calls unsigned numbers integers, and
// one above the signed range would wrap if read as int64. The cast of high needs it to be
// non-negative. For the range 2 to 64, 65 fails before the conversion and 1 at the last line, by
// which time out has been written. Fractions such as 8.0 are refused.
bool integer_in(const nlohmann::json& value, std::int64_t low, std::int64_t high, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const std::uint64_t v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(high)) return false;
        out = static_cast<std::int64_t>(v);
    } else if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
    } else {
        return false;
    }
    return out >= low && out <= high;
}

// Empty text passes, so callers test for emptiness themselves.
bool all_of_chars(std::string_view text, bool allow_dash) {
    return std::all_of(text.begin(), text.end(), [allow_dash](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (allow_dash && c == '-');
    });
}

bool is_loadout_name(std::string_view weapon) {
    // These three names contain dashes, which the general rule below refuses, so they must be
    // matched first.
    if (weapon == "random-early" || weapon == "random-mid" || weapon == "random-end") return true;
    return !weapon.empty() && weapon.size() <= 24 && all_of_chars(weapon, false);
}

// The pointer refers into the object and is valid only while that object lives and keeps the
// entry.
const nlohmann::json* find_key(const nlohmann::json::object_t& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

}  // namespace

SettingsEnvironment take_settings_environment() {
    SettingsEnvironment environment;
    if (const char* secret = std::getenv("QUOREL_LOBBY_SECRET")) {
        // Copied before the variable is unset, since getenv's pointer refers to the environment
        // itself. A variable set to nothing gives an empty string, an unset one no value.
        environment.lobbySecret = std::string(secret);
        ::unsetenv("QUOREL_LOBBY_SECRET");
    }
    if (const char* upstream = std::getenv("QUOREL_UPSTREAM")) {
        environment.upstream = std::string(upstream);
    }
    return environment;
}

std::filesystem::path executable_folder() {
    std::vector<char> buffer(32768);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path without an error and adds no terminator, so a result that nearly
    // fills the buffer is treated as cut off.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() - 1) {
        throw std::runtime_error("Could not locate quorel_server");
    }
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length))).parent_path();
}

std::filesystem::path settings_file_path() { return executable_folder() / kSettingsFileName; }

net::Bytes read_lobby_secret_file(std::string_view name) {
    const std::filesystem::path path{std::string(name)};
    // A bare name keeps the secret in the working folder; a NUL byte would cut
    // the name short at the system call, so it is refused as well.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos ||
        path != path.filename()) {
        throw std::runtime_error("lobbySecretFile must name a file in the working folder");
    }

    std::array<std::uint8_t, kSecretReadLimit> buffer{};
    std::size_t length = 0;
    bool reached_end = false;
    int handle = -1;
    do {
        handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle >= 0) {
        // Only a read of 0 bytes proves the end of the file. A file of 1,026 bytes leaves room for
        // that read, while one of 1,027 fills the buffer, ends the loop without it and is refused
        // below.
        while (length < buffer.size()) {
            const ssize_t n = ::read(handle, buffer.data() + length, buffer.size() - length);
            if (n > 0) {
                length += static_cast<std::size_t>(n);
            } else if (n == 0) {
                reached_end = true;
                break;
            } else if (errno != EINTR) {
                // An open or read error leaves reached_end false, so it gives the same exception
                // as a file that is too long.
                break;
            }
        }
        ::close(handle);
    }
    if (!reached_end) {
        throw std::runtime_error("Could not read lobby secret file");
    }

    // At most one line end is removed: 34 bytes ending in CR LF become 32 and pass, while a second
    // LF would stay part of the secret.
    if (length > 0 && buffer[length - 1] == '\n') {
        --length;
        if (length > 0 && buffer[length - 1] == '\r') --length;
    }
    if (length < 32 || length > 1024) {
        throw std::runtime_error("Invalid lobby secret file length");
    }
    return net::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
}

ArenaSettings parse_arena_settings(const nlohmann::json& block) {
    if (!block.is_object()) {
        throw std::runtime_error("arena must be an object");
    }
    const nlohmann::json::object_t& object = block.get_ref<const nlohmann::json::object_t&>();
    ArenaSettings arena;

    if (const nlohmann::json* value = find_key(object, "map")) arena.map = value->get<std::string>();
    // Runs whether or not the key was present, so the value already in ArenaSettings has to pass
    // too.
    if (arena.map.empty() || arena.map.size() > 32 || !all_of_chars(arena.map, true)) {
        throw std::runtime_error("arena.map must name a map");
    }

    if (const nlohmann::json* value = find_key(object, "weapon")) arena.weapon = value->get<std::string>();
    if (!is_loadout_name(arena.weapon)) {
        throw std::runtime_error("arena.weapon must name a loadout");
    }
    // The weapon "raider" gives the plain mode "duels"; another gets its name appended, so
    // "random-mid" becomes "duels-random-mid".
    arena.mode = arena.weapon == "raider" ? "duels" : "duels-" + arena.weapon;

    if (const nlohmann::json* value = find_key(object, "forceDefaultModel")) {
        arena.forceDefaultModel = value->get<bool>();
    }
    if (const nlohmann::json* value = find_key(object, "abilities")) arena.abilities = value->get<bool>();

    if (const nlohmann::json* value = find_key(object, "allowedAgents")) {
        const std::vector<nlohmann::json> entries = value->get<std::vector<nlohmann::json>>();
        for (const nlohmann::json& entry : entries) {
            const std::string name = entry.get<std::string>();
            const sim::Agent agent = sim::parse_agent(name);
            // Converting the agent back to its name and comparing admits only the exact spelling
            // agent_name gives. The list then holds one form per agent, and the duplicate search
            // can compare plain strings.
            if (agent == sim::Agent::none || sim::agent_name(agent) != name ||
                std::find(arena.allowedAgents.begin(), arena.allowedAgents.end(), name) !=
                    arena.allowedAgents.end()) {
                throw std::invalid_argument("Invalid or duplicate arena agent");
            }
            arena.allowedAgents.push_back(name);
        }
    }
    // Waits until both keys have been read, because their order in the file must not matter.
    if (arena.abilities && arena.allowedAgents.empty()) {
        throw std::invalid_argument("Arena abilities require allowedAgents");
    }

    if (const nlohmann::json* value = find_key(object, "capacity")) {
        std::int64_t capacity = 0;
        if (!integer_in(*value, 2, 64, capacity)) throw std::runtime_error("arena.capacity must be 2 to 64");
        arena.capacity = static_cast<std::uint64_t>(capacity);
    }
    return arena;
}

// Changes settings in place, key by key, so an exception can leave it partly updated. Keys not
// looked up here are ignored.
void apply_settings_document(ServerSettings& settings, const nlohmann::json& document) {
    // The library's own error for a document that is not an object.
    const nlohmann::json::object_t object = document.get<nlohmann::json::object_t>();

    if (const nlohmann::json* value = find_key(object, "name")) settings.name = value->get<std::string>();

    if (const nlohmann::json* value = find_key(object, "adminOnGamePort")) {
        settings.adminOnGamePort = value->get<bool>();
    }

    if (const nlohmann::json* value = find_key(object, "duelSceneUrl")) {
        std::string url = value->get<std::string>();
        if (!url.empty()) {
            // The map's file name is later appended to this URL, and a query or fragment would
            // swallow it. The full character check comes at fetch time, in is_scene_directory_url.
            if (url.size() < 8 || !url.starts_with("https://") || url.find_first_of("?#\r\n") != std::string::npos) {
                throw std::runtime_error("duelSceneUrl must name an HTTPS directory");
            }
            // fetch_scene_list adds its own slash, so a path ending in "duels/" is stored as
            // "duels" to avoid a double one.
            if (url.back() == '/') url.pop_back();
        }
        settings.duelSceneUrl = std::move(url);
    }

    if (const nlohmann::json* value = find_key(object, "collisionPath")) {
        const std::string path = value->get<std::string>();
        if (path.empty()) throw std::runtime_error("collisionPath must name a directory");
        settings.collisionRoot = std::filesystem::path(path);
        // Undoes the false that QUOREL_UPSTREAM sets, since this key replaces that folder as well.
        settings.downloadContent = true;
    }

    if (const nlohmann::json* value = find_key(object, "lobbySecretFile")) {
        settings.lobbySecret = read_lobby_secret_file(value->get<std::string>());
    }

    if (const nlohmann::json* value = find_key(object, "maxRooms")) {
        std::int64_t rooms = 0;
        if (!integer_in(*value, 1, 1024, rooms)) throw std::runtime_error("maxRooms must be an integer from 1 to 1024");
        settings.maxRooms = static_cast<std::int32_t>(rooms);
    }

    if (const nlohmann::json* value = find_key(object, "arena")) settings.arena = parse_arena_settings(*value);

    if (const nlohmann::json* value = find_key(object, "maxLoadedMaps")) {
        std::int64_t maps = 0;
        if (!integer_in(*value, 1, 10, maps)) throw std::runtime_error("maxLoadedMaps must be an integer from 1 to 10");
        settings.maxLoadedMaps = static_cast<std::uint64_t>(maps);
    }

    // size() counts bytes, not characters, so a name in a non-Latin script reaches 80 sooner.
    if (settings.name.empty() || settings.name.size() > 80) {
        throw std::runtime_error("name must contain 1 to 80 UTF-8 bytes");
    }
}

ServerSettings load_server_settings() {
    // Taken before the executable is located, so the secret has left the environment even if that
    // step throws.
    const SettingsEnvironment environment = take_settings_environment();
    return load_server_settings(environment, executable_folder());
}

ServerSettings load_server_settings(const SettingsEnvironment& environment,
                                    const std::filesystem::path& settings_folder) {
    ServerSettings settings;
    bool secret_from_environment = false;
    if (environment.lobbySecret) {
        settings.lobbySecret.assign(environment.lobbySecret->begin(), environment.lobbySecret->end());
        // An empty variable counts as no secret at all and escapes the length check at the end.
        secret_from_environment = !settings.lobbySecret.empty();
    }
    if (environment.upstream && !environment.upstream->empty()) {
        settings.collisionRoot = std::filesystem::path(*environment.upstream);
        settings.downloadContent = false;
    }

    const std::filesystem::path file = settings_folder / kSettingsFileName;
    // A missing file (or folder on its way) means defaults; any other error
    // while asking is the file system's own exception.
    if (std::filesystem::exists(file)) {
        const nlohmann::json document = read_json_file(file);
        apply_settings_document(settings, document);
        // The file's secret has replaced the other one and has already passed its own length
        // check. The document is known to be an object here, or the call above would have thrown.
        if (document.contains("lobbySecretFile")) secret_from_environment = false;
    }

    // A secret file is held to 32 to 1,024 bytes; a secret from the
    // environment is held to the same, so a short key cannot slip in that way.
    if (secret_from_environment && (settings.lobbySecret.size() < 32 || settings.lobbySecret.size() > 1024)) {
        throw std::runtime_error("Invalid lobby secret length");
    }
    return settings;
}

}  // namespace qz::server
