// Fuzzes the readers of map content documents: the spawn state of a spawn
// scenario document and the content manifest readers (map_assets,
// read_map_asset, playable_maps, manifest_commit) over any JSON document.
// Every refusal must be the JSON library's error or std::runtime_error.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/content_manifest.h"
#include "server/map_content.h"

namespace {

using nlohmann::json;

// Every part between "/" is a plain name.
bool plain_relative(std::string_view text) {
    for (std::size_t start = 0;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view part = text.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

template <typename Call>
void refused_or_done(Call&& call) {
    try {
        call();
    } catch (const json::exception&) {
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json document = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false,
                                      /*ignore_comments=*/false);
    if (document.is_discarded()) return 0;
    refused_or_done([&] { qz::server::spawn_state_from_document(document); });
    refused_or_done([&] { qz::server::manifest_commit(document); });
    refused_or_done([&] { qz::server::playable_maps(document); });
    refused_or_done([&] { qz::server::read_map_asset(document); });
    refused_or_done([&] {
        if (!document.is_object() || !document.contains("maps") || !document["maps"].is_object()) {
            qz::server::map_assets(document, "m");
            return;
        }
        for (const auto& [name, member] : document["maps"].items()) {
            const auto assets = qz::server::map_assets(document, name);
            if (!assets) __builtin_trap();  // a listed map is found
            for (const qz::server::MapAsset& asset : assets->terrain) {
                // Every accepted path stays below the folder it is joined to.
                if (!plain_relative(asset.path.native())) __builtin_trap();
            }
        }
    });
    return 0;
}
