#pragma once
// Reading a glTF 2.0 binary model (GLB) into an `Asset`.
//
// The container is the 12-byte header (magic "glTF", version 2, total length),
// a JSON chunk, and optionally a BIN chunk right after it; further chunks are
// ignored. The document must have asset.version 2.x, and its
// "extensionsRequired" may only name the extensions in `enabled_extensions`.
// Only buffers, buffer views, accessors, meshes, nodes, scenes, the default
// scene and the asset record are read (see asset.h); everything else in the
// document is skipped unread.
//
// Buffers: buffer 0 without a uri is the BIN chunk; a "data:...;base64," uri
// is decoded in memory; any other uri is recorded as external and never
// opened; a buffer without a uri that EXT_meshopt_compression marks as its
// fallback has no data. Accessor "min"/"max" arrays must hold numbers only:
// a null element (how exporters write non-finite bounds) fails the load with
// `Error::invalid_accessor_bounds`.
//
// Safe for untrusted input: every length is checked before it is used, and
// nothing is allocated beyond the size of the input plus the parsed records.
// Cross references (a view's buffer, a node's mesh, ...) are not checked here.

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "gltf/asset.h"
#include "gltf/error.h"

namespace qz::gltf {

inline constexpr std::array<std::string_view, 5> enabled_extensions = {
    "KHR_texture_transform", "KHR_texture_basisu", "KHR_mesh_quantization", "EXT_meshopt_compression",
    "EXT_texture_webp",
};

struct LoadResult {
    Error error = Error::none;  // on an error `asset` is empty
    Asset asset;
};

// Parses a whole GLB held in memory.
LoadResult load_glb(std::span<const std::byte> bytes);

// Parses a GLB file; the BIN chunk is read straight into buffer 0.
// A file that cannot be opened or read gives `Error::cannot_open_file`.
LoadResult load_glb_file(const std::filesystem::path& path);

}  // namespace qz::gltf
