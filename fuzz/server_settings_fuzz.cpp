// Fuzzes the settings document rules: any JSON text either is refused with an
// exception or gives settings within every documented bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "server/server_settings.h"

using namespace qz::server;

namespace {

// Accepts 1 to 32 characters of lower-case ASCII letters, digits and hyphens, so "map-2" passes
// while "Map_2", "a/b" and an empty name fail.
bool map_name_ok(std::string_view map) {
    if (map.empty() || map.size() > 32) return false;
    for (char c : map) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Aborts rather than throws, so the catch blocks around its callers can't mistake a broken bound
// for a refused document.
void check(const ServerSettings& settings) {
    if (settings.name.empty() || settings.name.size() > 80) std::abort();
    if (settings.maxRooms < 1 || settings.maxRooms > 1024) std::abort();
    if (settings.maxLoadedMaps < 1 || settings.maxLoadedMaps > 10) std::abort();
    if (settings.collisionRoot.empty()) std::abort();
    const std::string& url = settings.duelSceneUrl;
    if (!url.empty() && (!url.starts_with("https:/") || url.find_first_of("?#\r\n") != std::string::npos)) std::abort();
    if (settings.arena) {
        const ArenaSettings& arena = *settings.arena;
        if (!map_name_ok(arena.map)) std::abort();
        if (arena.capacity < 2 || arena.capacity > 64) std::abort();
        // A document must leave both of these unset: a nonzero seed or a non-empty onResult
        // aborts.
        if (arena.seed != 0 || arena.onResult) std::abort();
        // The mode must follow from the weapon: "raider" gives plain "duels", any other weapon w
        // gives "duels-w".
        if (arena.mode != (arena.weapon == "raider" ? std::string("duels") : "duels-" + arena.weapon)) std::abort();
        // An empty agent list is accepted only while abilities are off.
        if (arena.abilities && arena.allowedAgents.empty()) std::abort();
        if (arena.allowedAgents.size() > 6) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With exceptions off, malformed text yields a discarded value, which ends the run early.
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return 0;
    // A secret file is read from the working folder; keep the fuzzer from
    // reading whatever lies there.
    if (document.is_object() && document.contains("lobbySecretFile")) return 0;
    try {
        ServerSettings settings;
        apply_settings_document(settings, document);
        check(settings);
    } catch (const std::exception&) {
    }
    // The same document is read again as a bare arena object, in its own try so that a refusal
    // above doesn't skip it. The other settings keep their defaults here, so those must pass check
    // too.
    try {
        const ArenaSettings arena = parse_arena_settings(document);
        ServerSettings settings;
        settings.arena = arena;
        check(settings);
    } catch (const std::exception&) {
    }
    return 0;
}
