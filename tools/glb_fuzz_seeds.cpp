// Writes the seed inputs of fuzz/glb_reader_fuzz.cpp: models of our own made
// with the tests' GlbBuilder, and what the real exporter gltfpack makes of
// them with the flags the collision tests use, each as one file holding the
// fuzz target's mode byte 0 (a whole GLB) followed by the model.
//
//   glb_fuzz_seeds OUTPUT_FOLDER [GLTFPACK]
//
// GLTFPACK defaults to /usr/bin/gltfpack. The seeds in fuzz/seeds/glb_reader/
// were written by this program; run it again after changing the models.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tools/mapgen/glb_builder.h"

namespace {

using nlohmann::json;
using qz::mapgen::GlbBuilder;
using qz::mapgen::GlbCompression;

constexpr std::size_t kMaxSeedBytes = 65536;  // the scripted runs' -max_len

const std::vector<float> kBox = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
const std::vector<std::uint32_t> kBoxIndices = {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1,
                                                3, 2, 6, 3, 6, 7, 0, 3, 7, 0, 7, 4, 1, 5, 6, 1, 6, 2};

// A small room as a map's art: a floor grid, walls by matrix, a crate
// instanced under labelled parents (one mirrored) with a lamp child each, and
// a mesh of two primitives with materials. With `shared_lamp` both crates
// list one lamp node, which the walk visits twice (gltfpack refuses a node
// with two parents, so its input has one lamp per crate).
GlbBuilder room(GlbCompression compression, bool shared_lamp) {
    GlbBuilder builder;
    const auto grid = qz::mapgen::make_grid_mesh(8, 6, 0.5f, 0.0f);
    const auto floor = builder.add_triangle_mesh("Floor", grid.positions, grid.indices, compression);
    const auto crate = builder.add_triangle_mesh("Crate", kBox, kBoxIndices, compression);
    const auto stone = builder.add_material("Stone_MI");
    const auto metal = builder.add_material("Metal_MI");
    const auto wall_positions = builder.add_positions(kBox, compression);
    const auto wall_indices = builder.add_indices(kBoxIndices, compression);
    const auto walls = builder.add_mesh(
        {{"name", "Walls"},
         {"primitives",
          {{{"attributes", {{"POSITION", wall_positions}}}, {"indices", wall_indices}, {"material", stone}},
           {{"attributes", {{"POSITION", wall_positions}}}, {"indices", wall_indices}, {"material", metal}}}}});
    const json lamp_node = {{"name", "Lamp"}, {"mesh", crate}, {"scale", {0.2, 0.2, 0.2}}};
    const auto lamp = builder.add_node(lamp_node);
    const auto other_lamp = shared_lamp ? lamp : builder.add_node(lamp_node);
    const auto a = builder.add_node({{"name", "Floor"}, {"mesh", floor}, {"translation", {-2, 0, -1.5}}});
    const auto b = builder.add_node(
        {{"name", "Crate_0__c1#x"}, {"mesh", crate}, {"translation", {1, 0, 1}}, {"children", {other_lamp}}});
    const auto c = builder.add_node({{"name", "Crate_0__c2#x"},
                                     {"mesh", crate},
                                     {"translation", {-1, 0, 1}},
                                     {"scale", {-1, 1, 1}},
                                     {"children", {lamp}}});
    const auto d = builder.add_node(
        {{"name", "Walls#w"}, {"mesh", walls}, {"matrix", {4, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0.2, 0, -2, 0, 1.5, 1}}});
    const auto e = builder.add_node(
        {{"name", "Rail_1#r"}, {"mesh", crate}, {"rotation", {0, 0.7071068, 0, 0.7071068}}, {"translation", {0, 1, 0}}});
    builder.set_scene({a, b, c, d, e});
    return builder;
}

// The room with null position bounds, as some exporters write them: the
// load re-packs the document before it parses it.
GlbBuilder room_with_null_bounds() {
    GlbBuilder builder = room(GlbCompression::none, true);
    builder.document()["accessors"][0]["min"] = {nullptr, 0, nullptr};
    return builder;
}

bool write_seed(const std::filesystem::path& path, const std::string& glb) {
    if (glb.size() + 1 > kMaxSeedBytes) {
        std::fprintf(stderr, "%s: %zu bytes, more than the fuzz runs read\n", path.c_str(), glb.size() + 1);
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put('\0');
    out.write(glb.data(), static_cast<std::streamsize>(glb.size()));
    return static_cast<bool>(out);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [GLTFPACK]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const std::string gltfpack = argc > 2 ? argv[2] : "/usr/bin/gltfpack";
    std::filesystem::create_directories(out);
    bool ok = true;

    const std::string plain = room(GlbCompression::none, false).build();
    ok &= write_seed(out / "builder_plain", plain);
    ok &= write_seed(out / "builder_shared_node", room(GlbCompression::none, true).build());
    ok &= write_seed(out / "builder_meshopt", room(GlbCompression::meshopt, true).build());
    ok &= write_seed(out / "builder_null_bounds", room_with_null_bounds().build());

    // gltfpack reads the plain room from a scratch folder beside the seeds
    // (its -cf fallback buffer lands there too).
    const std::filesystem::path scratch = out / "scratch";
    std::filesystem::create_directories(scratch);
    const std::filesystem::path source = scratch / "source.glb";
    const std::filesystem::path packed = scratch / "packed.glb";
    {
        std::ofstream file(source, std::ios::binary | std::ios::trunc);
        file.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    }
    const std::vector<std::pair<const char*, const char*>> runs = {
        {"gltfpack_plain", ""},          {"gltfpack_c", "-c"},   {"gltfpack_cc", "-cc"},
        {"gltfpack_cc_kn_vpn", "-cc -kn -vpn"}, {"gltfpack_cf", "-cf"}, {"gltfpack_noq", "-noq"},
        {"gltfpack_kn_km", "-kn -km"},
    };
    for (const auto& [name, flags] : runs) {
        const std::string command = gltfpack + " " + flags + " -i '" + source.string() + "' -o '" +
                                    packed.string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "failed: %s\n", command.c_str());
            ok = false;
            continue;
        }
        ok &= write_seed(out / name, read_file(packed));
    }
    std::filesystem::remove_all(scratch);
    return ok ? 0 : 1;
}
