/*
 * Checks the lookup from surface names to small integer ids, then the JSON document that maps
 * material names to surface names, then the parser that joins the two into a table of material
 * name to id. Id 0 means an unknown surface throughout, so the tests tell it apart from a missing
 * material.
 */
#include "sim/collision/material_surfaces.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace qz::sim {
namespace {

using nlohmann::json;

TEST(MaterialSurfacesTest, SurfaceIdsAreTheRowNumbers) {
    EXPECT_EQ(surface_id("Concrete"), 1);
    EXPECT_EQ(surface_id("Grass"), 10);
    EXPECT_EQ(surface_id("Water"), 21);
    EXPECT_EQ(surface_id("Impenetrable"), 26);
    EXPECT_EQ(surface_id("Cloth"), 29);
    EXPECT_EQ(surface_id("concrete"), 0);
    EXPECT_EQ(surface_id(""), 0);
    // The set collapses repeats, so 29 distinct names means no two rows share one and each name
    // can have its own id.
    EXPECT_EQ(std::set<std::string_view>(surface_names.begin(), surface_names.end()).size(), 29u);
}

TEST(MaterialSurfacesTest, BuiltInDocumentHasTheShippedShape) {
    const std::string_view text = embedded_material_surface_document();
    // Guards the next line: with fewer than two characters, size() - 2 would wrap and substr would
    // throw.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.substr(0, 26), R"({"version":1,"materials":{)");
    const json document = json::parse(text);
    std::set<std::string> used;
    for (const auto& [name, surface] : document.at("materials").items()) {
        // The parser stores 0 for an unknown surface without an error, so a misspelt name would
        // only show here.
        EXPECT_NE(surface_id(surface.get<std::string>()), 0) << name;
        used.insert(surface.get<std::string>());
    }
    for (const char* unused : {"WoodPuddle", "CFabric", "MetalPipe", "Cloth"}) EXPECT_EQ(used.count(unused), 0u);

    const MaterialSurfaceTable& table = material_surface_table();
    EXPECT_EQ(&table, &material_surface_table());
    const std::map<std::string, std::uint8_t> examples = {
        {"ABombsite_0_M0_TarpCratesUp_MI", 3}, {"ABuilding_0_M0_Tile_MI", 1},
        {"Gameplay_2_M0_ArmoredWallPlateA_MI", 26}, {"Ice_M0_SmoothRoughBlend_MI", 12},
        {"Plastic_M0_FloorA_MI", 18}};
    for (const auto& [name, id] : examples) EXPECT_EQ(table.at(name), id) << name;
    EXPECT_EQ(table.count("abuilding_0_m0_tile_mi"), 0u);
}

TEST(MaterialSurfacesTest, ParsingRules) {
    const auto table = parse_material_surface_table(
        {{"materials", {{"A", "Wood"}, {"B", "Plaster"}}}, {"version", "ignored"}});
    EXPECT_EQ(table.at("A"), 22);
    // "Plaster" is no known surface, yet B keeps a row holding 0; at() would throw had it been
    // dropped.
    EXPECT_EQ(table.at("B"), 0);
    EXPECT_THROW(parse_material_surface_table({{"version", 1}}), json::out_of_range);
    try {
        parse_material_surface_table({{"materials", {{"A", 4}}}});
        FAIL() << "no error";
    } catch (const json::type_error& error) {
        EXPECT_NE(std::string(error.what()).find("type must be string, but is number"), std::string::npos);
    }
}

}  // namespace
}  // namespace qz::sim
