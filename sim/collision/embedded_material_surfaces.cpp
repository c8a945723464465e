// The built-in material-to-surface table: GLB material name -> surface name.
// Map content; stored compact, as the table is shipped.

#include "sim/collision/material_surfaces.h"

namespace qz::sim {

// The returned view points at static storage, so it stays valid for the life of the program and a
// caller may keep it without copying the text.
std::string_view embedded_material_surface_document() {
    // The raw literal lets the JSON quotes stand unescaped. The ordinary literal after it is
    // joined at compile time and adds a CR LF, which JSON accepts as whitespace after the closing
    // brace. Several keys may share one surface: ABuilding_0_M0_Tile_MI and Sample_M0_Concrete_MI
    // both give Concrete.
    static constexpr std::string_view document = R"json({"version":1,"materials":{"ABombsite_0_M0_TarpCratesUp_MI":"CarpetOnWood","ABuilding_0_M0_Tile_MI":"Concrete","Gameplay_2_M0_ArmoredWallPlateA_MI":"Impenetrable","Ice_M0_SmoothRoughBlend_MI":"Ice","Plastic_M0_FloorA_MI":"PlasticHollow","Sample_M0_CarpetOnConcrete_MI":"CarpetOnConcrete","Sample_M0_CarpetOnWood_MI":"CarpetOnWood","Sample_M0_CeramicTile_MI":"CeramicTile","Sample_M0_Cobblestone_MI":"Cobblestone","Sample_M0_ConcretePuddle_MI":"ConcretePuddle","Sample_M0_Concrete_MI":"Concrete","Sample_M0_CrunchyLeaves_MI":"CrunchyLeaves","Sample_M0_Dirt_MI":"Dirt","Sample_M0_GlassFloor_MI":"GlassFloor","Sample_M0_Glass_MI":"Glass","Sample_M0_Grass_MI":"Grass","Sample_M0_Gravel_MI":"Gravel","Sample_M0_Ice_MI":"Ice","Sample_M0_Impenetrable_MI":"Impenetrable","Sample_M0_Linoleum_MI":"Linoleum","Sample_M0_MetalNonResonant_MI":"MetalNonResonant","Sample_M0_MetalThin_MI":"MetalThin","Sample_M0_Metal_MI":"Metal","Sample_M0_Mud_MI":"Mud","Sample_M0_PlasticHollow_MI":"PlasticHollow","Sample_M0_Sand_MI":"Sand","Sample_M0_Snow_MI":"Snow","Sample_M0_Tree_MI":"Tree","Sample_M0_Water_MI":"Water","Sample_M0_Wood_MI":"Wood"}})json" "\r\n";
    return document;
}

}  // namespace qz::sim
