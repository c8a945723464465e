/*
 * Loads the sample map, its scene list and the duel rules on the first call and gives every caller
 * the same object, which is never freed.
 */
#include "tests/support/sample_duel_content.h"

#include <filesystem>
#include <mutex>
#include <string_view>

#include "common/json_file.h"
#include "tests/support/loaded_map.h"

namespace qz::test {

const SampleDuelContent& sample_duel_content() {
    static std::once_flag once;
    static SampleDuelContent* shared = nullptr;
    std::call_once(once, [] {
        const std::filesystem::path source = QZ_SOURCE_DIR;
        auto* made = new SampleDuelContent;
        made->atrium = std::make_shared<const net::MovementMap>(
            load_map(source / "assets-local" / "server-maps" / "atrium" / "atrium.collision.json"));
        // Needs the map loaded just above, since the scene list is built against it.
        made->scenes = std::make_shared<const net::DuelSceneList>(net::scene_list_from_json(
            read_json_file(source / "data" / "duels" / "atrium.json"), "atrium", *made->atrium, made->movement,
            [](std::string_view, std::string_view) {}));
        made->rules = std::make_shared<const net::DuelRules>(source / "data" / "rulesets", made->movement);
        // Set only when every part has loaded. If a loader throws, call_once counts as not done
        // and the next call tries again.
        shared = made;
    });
    return *shared;
}

}  // namespace qz::test
