#pragma once
// Writes a map's collision content the way real content is laid out: the
// collision sidecar ("<name>.collision.json": walk sets, kill sets, the
// "projectile" set and the prims they place), the GLB model with its art
// nodes, and optionally the ropes ("<name>.ropes.json") and surfaces
// ("<name>.surfaces.json") sidecars.
//
// A MapWriter collects prims, placements, meshes and nodes in call order and
// writes everything at the end; the files are a pure function of the calls
// (nlohmann writes object keys sorted), so generated content is reproducible
// byte for byte. Nothing is validated: a caller can write broken content on
// purpose. Free of GoogleTest, for the content generator, tests and
// benchmarks alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/mapgen/glb_builder.h"

namespace qz::mapgen {

// An indexed triangle mesh.
struct Mesh {
    std::vector<float> positions;  // x, y, z per vertex
    std::vector<std::uint32_t> indices;

    std::size_t triangles() const { return indices.size() / 3; }

    std::uint32_t vertex(float x, float y, float z);
    void triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c);
    // Two triangles (a, b, c) and (a, c, d).
    void quad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
    // An axis-aligned box, 12 triangles facing out.
    void box(float x0, float y0, float z0, float x1, float y1, float z1);
    // A flat grid over x0..x1, z0..z1 at height y with square cells of about
    // `cell` (at least one cell per axis), facing up.
    void grid(float x0, float z0, float x1, float z1, float y, float cell);
    // A ramp rising along +x from (x0, y0) to (x1, y1) over z0..z1.
    void ramp(float x0, float x1, float y0, float y1, float z0, float z1);
    // A ramp rising along +z from (z0, y0) to (z1, y1) over x0..x1.
    void ramp_z(float z0, float z1, float y0, float y1, float x0, float x1);
    // Appends another mesh.
    void append(const Mesh& other);
};

// Three rows of four: a translation.
std::array<double, 12> translation(float x, float y, float z);

// The base64 "runs" text of a surfaces-sidecar run table for (count, class) runs.
std::string encode_surface_runs(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& runs);

// Writes bytes to a file, replacing it; throws std::runtime_error "Cannot write " + path.
void write_file(const std::filesystem::path& path, const std::string& bytes);

struct MapWriterFiles {
    std::filesystem::path sidecar;
    std::filesystem::path model;
    std::filesystem::path ropes;     // empty when not written
    std::filesystem::path surfaces;  // empty when not written
};

class MapWriter {
public:
    MapWriter(std::string name, GlbCompression compression = GlbCompression::meshopt);

    const std::string& name() const { return name_; }
    GlbBuilder& glb() { return glb_; }

    // Sidecar prims and their placements. Sets are created on first use and
    // written in key order; a placement adds one instance and its triangles.
    std::size_t add_prim(const std::string& prim_name, const Mesh& mesh);
    void place(const std::string& set, std::size_t prim, const std::array<double, 12>& matrix);
    // A placement in the "projectile" set with its class for the surfaces sidecar.
    void place_projectile(std::size_t prim, const std::array<double, 12>& matrix, std::uint8_t surface_class);
    // Extra top-level sidecar members ("walkSets", "killSets", "slopeClearanceUp", ...).
    nlohmann::json& sidecar_extra() { return sidecar_extra_; }

    // A model mesh with one primitive and, when `material` is not empty, a
    // new material of that name. Returns the mesh index.
    std::size_t add_mesh(const std::string& mesh_name, const Mesh& mesh, const std::string& material);
    // An art node placing a mesh at a translation; its triangles take
    // `walk_class` in the surfaces sidecar. A cable node's triangles go to
    // the "cable" table instead (the ropes sidecar must name it).
    void add_node(const std::string& node_name, std::size_t mesh, std::array<float, 3> at,
                  std::uint8_t walk_class, bool cable = false);
    // A rope entry of the ropes sidecar.
    void add_rope(nlohmann::json rope) { ropes_.push_back(std::move(rope)); }

    std::size_t art_triangles() const;    // triangles of the non-cable nodes
    std::size_t cable_triangles() const;  // triangles of the cable nodes

    // Writes the files into `folder` (which must exist): the sidecar and the
    // model always, the ropes sidecar when asked, the surfaces sidecar when asked.
    MapWriterFiles write(const std::filesystem::path& folder, bool ropes, bool surfaces) const;

private:
    struct Node {
        std::string name;
        std::size_t mesh = 0;
        std::array<float, 3> at{};
        std::uint8_t walk_class = 0;
        bool cable = false;
    };
    struct Set {
        nlohmann::json prim = nlohmann::json::array();
        nlohmann::json m = nlohmann::json::array();
        std::size_t count = 0;
        std::size_t tris = 0;
    };

    std::string name_;
    GlbCompression compression_;
    GlbBuilder glb_;
    nlohmann::json prims_ = nlohmann::json::array();
    std::vector<std::size_t> prim_triangles_;
    std::vector<std::pair<std::string, Set>> sets_;
    std::vector<std::uint8_t> projectile_classes_;
    nlohmann::json sidecar_extra_ = nlohmann::json::object();
    std::vector<std::size_t> mesh_triangles_;
    std::vector<Node> nodes_;
    nlohmann::json ropes_ = nlohmann::json::array();

    Set& set(const std::string& set_name);
};

}  // namespace qz::mapgen
