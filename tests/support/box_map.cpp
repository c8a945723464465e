/*
 * Builds a map from generated meshes and writes it to disk, or writes it to a temporary folder and
 * loads it back. The ground and the kill box are placed under set names, while the floor and the
 * boxes become nodes with a surface class. The box list alone varies between maps.
 */
#include "tests/support/box_map.h"

#include "tests/support/loaded_map.h"
#include "tests/support/temp_dir.h"
#include "tools/mapgen/map_writer.h"

namespace qz::test {

std::filesystem::path write_box_map(const std::filesystem::path& folder, const std::vector<MapBox>& boxes) {
    mapgen::MapWriter map("boxes");
    // The names here must match the first arguments of the place calls below, or the sets stay
    // empty.
    map.sidecar_extra() = {{"walkSets", {"pawn"}}, {"killSets", {"kill"}}};
    mapgen::Mesh ground;
    ground.grid(-40.0f, -40.0f, 40.0f, 40.0f, 0.0f, 4.0f);
    map.place("pawn", map.add_prim("Ground", ground), mapgen::translation(0, 0, 0));
    mapgen::Mesh kill;
    kill.box(-40.0f, -30.0f, -40.0f, 40.0f, -10.0f, 40.0f);
    map.place("kill", map.add_prim("Kill", kill), mapgen::translation(0, 0, 0));
    mapgen::Mesh floor;
    floor.grid(-40.0f, -40.0f, 40.0f, 40.0f, 0.02f, 4.0f);
    map.add_node("Floor#f", map.add_mesh("Floor", floor, "Sample_M0_Concrete_MI"), {0, 0, 0}, 5);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const MapBox& b = boxes[i];
        mapgen::Mesh mesh;
        mesh.box(static_cast<float>(b.min.x), static_cast<float>(b.min.y), static_cast<float>(b.min.z),
                 static_cast<float>(b.max.x), static_cast<float>(b.max.y), static_cast<float>(b.max.z));
        // The index keeps names apart even for two equal boxes.
        const std::string name = "Box_" + std::to_string(i);
        map.add_node(name + "#b", map.add_mesh(name, mesh, "Sample_M0_Concrete_MI"), {0, 0, 0}, b.surface_class);
    }
    return map.write(folder, false, true).sidecar;
}

qz::net::MovementMap load_box_map(const std::vector<MapBox>& boxes) {
    // Declared first so that the folder outlives the load.
    const TempDir dir;
    return load_map(write_box_map(dir.path(), boxes));
}

}  // namespace qz::test
