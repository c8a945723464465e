#pragma once
// The collision sidecar ("<map>.collision.json") as a map load reads it:
// once, for both collision loaders. The JSON library's tree costs about 70
// bytes a number, and nearly all of a sidecar's numbers are in a few kinds
// of arrays: each prim's "pos" and "idx" (the members of the objects in the
// top-level "prims" array) and each set's "m" and "prim" (the members of the
// objects in the top-level "sets" object). The reader puts every such array
// straight into a flat SidecarArray and leaves a binary value in its place
// in the document, whose subtype is the array's index; everything else is
// the document the library would have built. The loaders read both through
// sidecar_values.h, which gives the same values and the same errors as the
// plain document.
//
// The reader reads a flat array whose elements are all numbers itself, as
// the library would read them (the same integers, the same correctly
// rounded doubles) at a fraction of the library's cost; any other array is
// the library's to read. A text that fails is read again by the library
// alone, so every error is the library's own, positions and all.
//
// Load time only; safe for untrusted files. Keeps parse_json's rules: strict
// JSON, one value, and the library's parse_error 101 "JSON nests deeper than
// 256 levels" for deeper nesting (the flat arrays and whatever they hold
// count as levels too).

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/collision/sidecar_values.h"

namespace qz::sim {

struct CollisionSidecar {
    nlohmann::json document;
    std::vector<SidecarArray> arrays;
};

// Parses sidecar text; throws what parse_json throws for it.
CollisionSidecar parse_collision_sidecar(std::string_view text);

// Reads and parses the file; throws what read_json_file throws for it.
CollisionSidecar read_collision_sidecar(const std::filesystem::path& path);

}  // namespace qz::sim
