#pragma once
// Whole-file and JSON-chunk access to a GLB model, and the re-pack that lets
// a model with null accessor bounds be parsed. Load time only; safe for
// untrusted files (every length is checked against the file size first).

#include <cstddef>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::sim {

// The whole file. Throws std::runtime_error "cannot read " + path when it
// cannot be opened or read.
std::vector<std::byte> read_file_bytes(const std::filesystem::path& path);

// The JSON document of the file's first chunk, as stored in the file.
// Throws "Invalid GLB JSON header", "GLB JSON extends past end of file",
// "Could not read GLB JSON", a filesystem_error "file_size" when the size
// cannot be queried; the JSON library's parse errors pass through.
nlohmann::json read_glb_json_chunk(const std::filesystem::path& path);

// Removes every accessor "min"/"max" array that holds a null and re-packs the
// GLB with the new JSON chunk (compact, padded with spaces to a multiple of 4)
// and the rest of the input unchanged. Returns (bytes, true) when something
// was removed, else (empty, false): also for input that is not a GLB with a
// parseable JSON object holding an "accessors" array.
std::pair<std::vector<std::byte>, bool> fix_glb_accessor_bounds(std::span<const std::byte> bytes);

}  // namespace qz::sim
