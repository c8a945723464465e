#pragma once
// The material-to-surface table: a GLB material name (exact, case-sensitive)
// gives one of the 29 material surface ids 1..29; 0 stands for none.
// Load time only; the process-wide table is built once and then only read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace qz::sim {

// Surface names in id order: surface_names[id - 1].
inline constexpr std::array<std::string_view, 29> surface_names = {
    "Concrete",  "CarpetOnConcrete", "CarpetOnWood", "CeramicTile", "Cobblestone",   "ConcretePuddle",
    "CrunchyLeaves", "Dirt",         "GlassFloor",   "Grass",       "Gravel",        "Ice",
    "Linoleum",  "Metal",            "MetalNonResonant", "MetalThin", "Mud",         "PlasticHollow",
    "Sand",      "Snow",             "Water",        "Wood",        "WoodPuddle",    "Glass",
    "Tree",      "Impenetrable",     "CFabric",      "MetalPipe",   "Cloth",
};

// 1-based id of a surface name, or 0 when it is none of the 29.
std::uint8_t surface_id(std::string_view surface_name);

using MaterialSurfaceTable = std::unordered_map<std::string, std::uint8_t>;

// The built-in document {"version":1,"materials":{name: surface name, ...}}.
std::string_view embedded_material_surface_document();

// Builds the table from a parsed document: "materials" is required (else the
// JSON library's error), every value must be a string (else its type error);
// "version" is not read.
MaterialSurfaceTable parse_material_surface_table(const nlohmann::json& document);

// The process-wide table built from the built-in document on first use
// (safe under concurrent first calls).
const MaterialSurfaceTable& material_surface_table();

}  // namespace qz::sim
