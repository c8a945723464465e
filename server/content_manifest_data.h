#pragma once
// Build data of the content set, generated at build time from the map content
// folder by cmake/generate_content_manifest.cmake (cmake/ContentManifest.cmake
// wires it into the build).

#include <string_view>

namespace qz::server {

// The built-in content manifest as JSON text: "commit" and, per map, the
// "terrain" and "spawns" asset entries with their paths, sizes and SHA-256
// digests. Without map content it lists no maps.
std::string_view builtin_content_manifest_text();

// The HTTPS folder, ending with "/", under which every manifest file lies at
// <commit>/<path> (the build's QZ_CONTENT_DOWNLOAD_BASE).
std::string_view content_download_base();

}  // namespace qz::server
