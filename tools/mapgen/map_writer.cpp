/*
 * Turns calls that build triangle meshes, placements and nodes into a map's files. Mesh helpers
 * append to flat vertex and index lists; MapWriter turns those meshes into sidecar prims or GLB
 * meshes and keeps triangle counts beside them, looked up by index. Prims and meshes are numbered
 * separately, so an index from add_prim() must not be passed to add_node(), nor one from
 * add_mesh() to place(). Nothing reaches the disk until write(), which derives the surface run
 * tables from the nodes in the order they were added.
 */
#include "tools/mapgen/map_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "tools/mapgen/base64_text.h"

namespace qz::mapgen {

using nlohmann::json;

// Every call stores a new vertex, even at a repeated position. After the third call positions
// holds 9 floats and the result is 9 / 3 - 1 = 2.
std::uint32_t Mesh::vertex(float x, float y, float z) {
    positions.insert(positions.end(), {x, y, z});
    return static_cast<std::uint32_t>(positions.size() / 3 - 1);
}

void Mesh::triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) { indices.insert(indices.end(), {a, b, c}); }

void Mesh::quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    triangle(a, b, c);
    triangle(a, c, d);
}

void Mesh::box(float x0, float y0, float z0, float x1, float y1, float z1) {
    std::uint32_t v[8];
    // The bits of k pick the corner: bit 0 is x, bit 1 is y, bit 2 is z. So v[5] is (x1, y0, z1).
    // The quads below face outward only when each lower bound is less than its upper one; swapping
    // one pair turns the box inside out.
    for (int k = 0; k < 8; ++k) v[k] = vertex(k & 1 ? x1 : x0, k & 2 ? y1 : y0, k & 4 ? z1 : z0);
    quad(v[0], v[2], v[3], v[1]);  // z0
    quad(v[4], v[5], v[7], v[6]);  // z1
    quad(v[0], v[4], v[6], v[2]);  // x0
    quad(v[1], v[3], v[7], v[5]);  // x1
    quad(v[0], v[1], v[5], v[4]);  // y0
    quad(v[2], v[6], v[7], v[3]);  // y1
}

void Mesh::grid(float x0, float z0, float x1, float z1, float y, float cell) {
    // The cell size is adjusted so that whole cells fill the range: 6 m with a cell of 4 rounds
    // 1.5 up to 2 cells of 3 m each.
    const auto nx = static_cast<std::uint32_t>(std::max(1.0f, std::round((x1 - x0) / cell)));
    const auto nz = static_cast<std::uint32_t>(std::max(1.0f, std::round((z1 - z0) / cell)));
    const std::uint32_t first = static_cast<std::uint32_t>(positions.size() / 3);
    for (std::uint32_t i = 0; i <= nx; ++i) {
        for (std::uint32_t k = 0; k <= nz; ++k) {
            vertex(x0 + (x1 - x0) * static_cast<float>(i) / static_cast<float>(nx), y,
                   z0 + (z1 - z0) * static_cast<float>(k) / static_cast<float>(nz));
        }
    }
    for (std::uint32_t i = 0; i < nx; ++i) {
        for (std::uint32_t k = 0; k < nz; ++k) {
            // Vertices were stored with z running fastest, so the neighbour along x is nz + 1
            // further on. With nz = 2 and first = 0, the first cell is quad(0, 1, 4, 3).
            const std::uint32_t a = first + i * (nz + 1) + k;
            quad(a, a + 1, a + nz + 2, a + nz + 1);
        }
    }
}

// y0 may be above y1, which gives a ramp falling along +x; it still faces up while x0 < x1 and z0
// < z1.
void Mesh::ramp(float x0, float x1, float y0, float y1, float z0, float z1) {
    quad(vertex(x0, y0, z0), vertex(x0, y0, z1), vertex(x1, y1, z1), vertex(x1, y1, z0));
}

void Mesh::ramp_z(float z0, float z1, float y0, float y1, float x0, float x1) {
    quad(vertex(x0, y0, z0), vertex(x1, y0, z0), vertex(x1, y1, z1), vertex(x0, y1, z1));
}

void Mesh::append(const Mesh& other) {
    // Taken before the insert, since the other mesh's indices must be shifted by the old vertex
    // count. The other mesh must not be this one, because both loops read it while this one grows.
    const auto first = static_cast<std::uint32_t>(positions.size() / 3);
    positions.insert(positions.end(), other.positions.begin(), other.positions.end());
    for (const std::uint32_t index : other.indices) indices.push_back(first + index);
}

std::array<double, 12> translation(float x, float y, float z) { return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z}; }

// Each run is its length in groups of 7 bits, lowest first, with the high bit set while more
// follow, then one class byte. The run (300, 5) becomes AC 02 05. A length of 0 still takes one
// byte, and neighbouring runs of equal class are not merged.
std::string encode_surface_runs(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& runs) {
    std::string bytes;
    for (const auto& [length, cls] : runs) {
        std::uint64_t n = length;
        do {
            std::uint8_t byte = n & 0x7f;
            n >>= 7;
            if (n != 0) byte |= 0x80;
            bytes.push_back(static_cast<char>(byte));
        } while (n != 0);
        bytes.push_back(static_cast<char>(cls));
    }
    return base64_text(bytes);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the single check after it catches a failed open, write or
    // flush.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + path.string());
}

MapWriter::MapWriter(std::string name, GlbCompression compression)
    : name_(std::move(name)), compression_(compression) {}

// The returned reference lasts only until another set is created, which may move the vector's
// elements.
MapWriter::Set& MapWriter::set(const std::string& set_name) {
    for (auto& [name, entry] : sets_) {
        if (name == set_name) return entry;
    }
    return sets_.emplace_back(set_name, Set{}).second;
}

std::size_t MapWriter::add_prim(const std::string& prim_name, const Mesh& mesh) {
    // Widening keeps the exact float value, so 0.1f appears in the sidecar as 0.10000000149011612.
    std::vector<double> pos(mesh.positions.begin(), mesh.positions.end());
    prims_.push_back({{"name", prim_name}, {"pos", pos}, {"idx", mesh.indices}, {"tris", mesh.triangles()}});
    prim_triangles_.push_back(mesh.triangles());
    return prims_.size() - 1;
}

void MapWriter::place(const std::string& set_name, std::size_t prim, const std::array<double, 12>& matrix) {
    Set& entry = set(set_name);
    entry.prim.push_back(prim);
    // Instance i owns the twelve numbers from m[12 * i], in step with prim[i].
    for (const double v : matrix) entry.m.push_back(v);
    entry.count += 1;
    entry.tris += prim_triangles_.at(prim);
}

// Classes are matched to projectile placements by position, so placing into that set through
// place() directly would leave the two lists out of step.
void MapWriter::place_projectile(std::size_t prim, const std::array<double, 12>& matrix,
                                 std::uint8_t surface_class) {
    place("projectile", prim, matrix);
    projectile_classes_.push_back(surface_class);
}

std::size_t MapWriter::add_mesh(const std::string& mesh_name, const Mesh& mesh, const std::string& material) {
    const std::size_t index = glb_.add_triangle_mesh(mesh_name, mesh.positions, mesh.indices, compression_);
    if (!material.empty()) glb_.document()["meshes"][index]["primitives"][0]["material"] = glb_.add_material(material);
    // Meshes added straight through glb() also take indices; the resize fills such gaps with a
    // count of 0.
    if (mesh_triangles_.size() <= index) mesh_triangles_.resize(index + 1, 0);
    mesh_triangles_[index] = mesh.triangles();
    return index;
}

void MapWriter::add_node(const std::string& node_name, std::size_t mesh, std::array<float, 3> at,
                         std::uint8_t walk_class, bool cable) {
    nodes_.push_back({node_name, mesh, at, walk_class, cable});
}

// Counts per node, not per mesh: a box of 12 triangles placed by 12 nodes adds 144.
std::size_t MapWriter::art_triangles() const {
    std::size_t total = 0;
    for (const Node& node : nodes_) {
        if (!node.cable) total += mesh_triangles_.at(node.mesh);
    }
    return total;
}

std::size_t MapWriter::cable_triangles() const {
    std::size_t total = 0;
    for (const Node& node : nodes_) {
        if (node.cable) total += mesh_triangles_.at(node.mesh);
    }
    return total;
}

MapWriterFiles MapWriter::write(const std::filesystem::path& folder, bool ropes, bool surfaces) const {
    MapWriterFiles files;
    files.sidecar = folder / (name_ + ".collision.json");
    files.model = folder / (name_ + ".glb");

    // Nodes and the scene go into a copy, so write() can be called again without piling them up.
    GlbBuilder glb = glb_;
    std::vector<std::size_t> roots;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> walk_runs;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> cable_runs;
    for (const Node& node : nodes_) {
        // Roots and runs grow in the same loop, so each table's runs follow the scene's node order
        // and add up to its "tris" total.
        roots.push_back(glb.add_node({{"name", node.name}, {"mesh", node.mesh}, {"translation", node.at}}));
        (node.cable ? cable_runs : walk_runs).emplace_back(mesh_triangles_.at(node.mesh), node.walk_class);
    }
    glb.set_scene(roots);
    write_file(files.model, glb.build());

    json sidecar = sidecar_extra_;
    // Set after the extra members are copied, so these keys, "sets" and "prims" win over extras of
    // the same name.
    sidecar["space"] = "studio-m";
    sidecar["map"] = name_;
    json sets = json::object();
    for (const auto& [set_name, entry] : sets_) {
        sets[set_name] = {{"prim", entry.prim}, {"m", entry.m}, {"count", entry.count}, {"tris", entry.tris}};
    }
    sidecar["sets"] = std::move(sets);
    sidecar["prims"] = prims_;
    write_file(files.sidecar, sidecar.dump());

    if (ropes) {
        files.ropes = folder / (name_ + ".ropes.json");
        write_file(files.ropes, json{{"ropes", ropes_}}.dump());
    }
    if (surfaces) {
        files.surfaces = folder / (name_ + ".surfaces.json");
        json document = {
            {"v", 1},
            {"map", name_},
            {"projectile", projectile_classes_},
            {"walk", {{"tris", art_triangles()}, {"runs", encode_surface_runs(walk_runs)}}},
        };
        if (!cable_runs.empty()) {
            document["cable"] = {{"tris", cable_triangles()}, {"runs", encode_surface_runs(cable_runs)}};
        }
        write_file(files.surfaces, document.dump());
    }
    return files;
}

}  // namespace qz::mapgen
