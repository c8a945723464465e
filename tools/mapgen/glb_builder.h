#pragma once
// Builds GLB models for map content and tests: the JSON document through
// nlohmann, the binary data in one BIN chunk, compressed views encoded with
// meshoptimizer's own encoders (EXT_meshopt_compression with a data-less
// fallback buffer, as gltfpack writes them). Nothing is checked: tests can
// build broken models on purpose by editing `document()` before `build()`.
// The output is a pure function of the calls made, so generated content is
// reproducible byte for byte.
//
// Layout: buffer 0 is the BIN chunk; when a compressed view is added, buffer 1
// is the meshopt fallback buffer (no uri, "fallback": true) that the
// compressed views stand in for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::mapgen {

enum class GlbCompression { none, meshopt };

class GlbBuilder {
public:
    GlbBuilder();

    // The whole document; "buffers" is filled in by build().
    nlohmann::json& document() { return document_; }

    // Appends bytes to the BIN chunk at a 4-byte aligned offset; returns the offset.
    std::size_t append_bin(std::span<const std::byte> bytes);

    // A plain view over newly appended bytes; returns the view index.
    std::size_t add_view(std::span<const std::byte> bytes, std::optional<std::size_t> stride = std::nullopt);

    // A meshopt ATTRIBUTES view: `decoded` (count x stride bytes, already in
    // the filter's encoded form when `filter` is not "NONE") is encoded with
    // meshopt_encodeVertexBuffer.
    std::size_t add_meshopt_attribute_view(std::span<const std::byte> decoded, std::size_t stride,
                                           const std::string& filter = "NONE");
    // A meshopt TRIANGLES view (meshopt_encodeIndexBuffer) or, with `sequence`,
    // an INDICES view (meshopt_encodeIndexSequence); index_size is 2 or 4.
    std::size_t add_meshopt_index_view(std::span<const std::uint32_t> indices, std::size_t index_size,
                                       bool sequence = false);
    // A compressed view with the given extension members ("buffer" and
    // "byteOffset" are set to the appended bytes) and decoded byteLength.
    std::size_t add_meshopt_raw_view(std::span<const std::byte> compressed, std::uint64_t decoded_length,
                                     nlohmann::json extension, std::optional<std::size_t> stride = std::nullopt);

    // Appends an accessor object; returns its index.
    std::size_t add_accessor(nlohmann::json accessor);
    // A float VEC3 position accessor with "min" and "max"; with meshopt the
    // positions go through an ATTRIBUTES view of stride 12.
    std::size_t add_positions(std::span<const float> xyz, GlbCompression compression = GlbCompression::none);
    // An UNSIGNED_INT (or, when every index fits, UNSIGNED_SHORT with meshopt)
    // SCALAR index accessor; with meshopt a TRIANGLES view.
    std::size_t add_indices(std::span<const std::uint32_t> indices, GlbCompression compression = GlbCompression::none);

    // A mesh of one triangle primitive per (positions, indices) pair; empty
    // indices make a primitive without "indices". Returns the mesh index.
    std::size_t add_triangle_mesh(const std::string& name, std::span<const float> positions,
                                  std::span<const std::uint32_t> indices,
                                  GlbCompression compression = GlbCompression::none);
    std::size_t add_mesh(nlohmann::json mesh);
    std::size_t add_node(nlohmann::json node);
    std::size_t add_material(const std::string& name);
    // Scene 0 with these roots, and "scene": 0.
    void set_scene(std::vector<std::size_t> roots);

    // The GLB bytes: header, JSON chunk padded with spaces, BIN chunk padded with zeros.
    std::string build() const;

private:
    std::size_t push(const char* list, nlohmann::json value);
    std::size_t add_compressed_view(const std::vector<unsigned char>& compressed, std::uint64_t decoded_length,
                                    std::optional<std::size_t> stride, nlohmann::json extension);

    nlohmann::json document_;
    std::vector<std::byte> bin_;
    std::uint64_t fallback_length_ = 0;
    bool has_fallback_ = false;
};

// Wraps a JSON text and BIN bytes into a GLB container exactly as given
// (no padding added): version 2, total length of the result.
std::string make_glb(std::string_view json_text, std::span<const std::byte> bin);

// Views of a byte string as std::byte.
std::span<const std::byte> as_bytes(std::string_view text);

// A flat grid at height y: (cells_x + 1) x (cells_z + 1) vertices, two
// triangles per cell (2 x cells_x x cells_z), counter-clockwise seen from above.
struct GridMesh {
    std::vector<float> positions;  // x, y, z per vertex
    std::vector<std::uint32_t> indices;
};
GridMesh make_grid_mesh(std::size_t cells_x, std::size_t cells_z, float spacing = 1.0f, float y = 0.0f);

}  // namespace qz::mapgen
