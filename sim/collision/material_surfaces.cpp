/*
 * Maps a surface name to its place in a fixed list plus one, and builds the material lookup from a
 * JSON document, parsed on the first call and reused afterwards.
 */
#include "sim/collision/material_surfaces.h"

namespace qz::sim {

std::uint8_t surface_id(std::string_view surface_name) {
    for (std::size_t i = 0; i < surface_names.size(); ++i) {
        if (surface_names[i] == surface_name) return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

MaterialSurfaceTable parse_material_surface_table(const nlohmann::json& document) {
    const nlohmann::json& materials = document.at("materials");
    MaterialSurfaceTable table;
    table.reserve(materials.size());
    for (const auto& [name, surface] : materials.items()) {
        // A surface name outside the list is stored with id 0, not refused.
        table.emplace(name, surface_id(surface.get<std::string>()));
    }
    return table;
}

const MaterialSurfaceTable& material_surface_table() {
    static const MaterialSurfaceTable table = parse_material_surface_table(
        nlohmann::json::parse(embedded_material_surface_document(), nullptr, true, /*ignore_comments=*/false));
    return table;
}

}  // namespace qz::sim
