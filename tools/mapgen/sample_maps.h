#pragma once
// The server's two sample maps, "atrium" and "bonsai": duel arenas of their
// own layout (lanes, cover, stairs, a rope, penetrable and impenetrable
// walls, sight-through glass, screens and foliage, a kill volume), with
// their spawn scenario documents and duel scene lists.
//
// write_sample_content writes all of it below a root folder in the layout
// the server reads:
//   assets-local/server-maps/<map>/<map>.collision.json, <map>.glb,
//     <map>.ropes.json, <map>.surfaces.json   (the collision content)
//   assets-local/server-maps/<map>/scenarios/<map>-spawn-0.json, -spawn-1.json
//     (scene.doc.playerSpawn: the practice spawns)
//   data/duels/<map>.json, data/duels/<map>.draft.json   (duel scene lists)
// The output is a pure function of this code and the meshoptimizer encoder,
// so the committed files can be regenerated and compared byte for byte.

#include <filesystem>
#include <string>
#include <vector>

namespace qz::mapgen {

// "atrium", "bonsai".
std::vector<std::string> sample_map_names();

// The files of one sample map, relative to the collision content folder,
// in the order a content manifest lists them: the terrain files (sidecar,
// model, ropes, surfaces), then the two spawn documents.
struct SampleMapPaths {
    std::vector<std::filesystem::path> terrain;
    std::vector<std::filesystem::path> spawns;
};
SampleMapPaths sample_map_paths(const std::string& map);

// Writes every sample file below `root`, creating folders as needed, and
// returns the paths written, relative to `root`. Throws std::runtime_error
// when a file cannot be written, and the file system's errors.
std::vector<std::filesystem::path> write_sample_content(const std::filesystem::path& root);

}  // namespace qz::mapgen
