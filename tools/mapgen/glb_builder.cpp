/*
 * Assembles a binary glTF file in memory, with geometry bytes collecting in bin_ and JSON entries
 * in document_. Each add call returns the index of its entry, and later entries refer to earlier
 * ones by that index, so data is added from the bottom up: views, accessors, meshes, nodes, then
 * the scene. Compressed views also share fallback_length_ and has_fallback_, which track a second
 * buffer that has a length but no bytes. build() turns this state into the final buffer list and
 * passes padded chunks to make_glb, which writes the container.
 */
#include "tools/mapgen/glb_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <meshoptimizer.h>

namespace qz::mapgen {
namespace {

// Shifting out the low byte first gives little-endian output on any host, as GLB requires: 2
// becomes 02 00 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The stride must be nonzero and divide the input evenly, because the count is a whole-number
// division.
std::vector<unsigned char> encode_vertices(std::span<const std::byte> decoded, std::size_t stride) {
    const std::size_t count = decoded.size() / stride;
    std::vector<unsigned char> out(meshopt_encodeVertexBufferBound(count, stride));
    // The buffer starts at the worst-case size and shrinks to what the encoder wrote. The encoder
    // reports failure as 0 bytes, which leaves it empty for the check below.
    out.resize(meshopt_encodeVertexBuffer(out.data(), out.size(), decoded.data(), count, stride));
    if (out.empty()) throw std::runtime_error("meshopt_encodeVertexBuffer failed");
    return out;
}

}  // namespace

GlbBuilder::GlbBuilder() {
    document_ = {{"asset", {{"version", "2.0"}, {"generator", "quorel tests"}}}};
}

// Indexing a missing key creates a null, which becomes an array here, so a list appears in the
// document only once something is added to it.
std::size_t GlbBuilder::push(const char* list, nlohmann::json value) {
    auto& array = document_[list];
    if (!array.is_array()) array = nlohmann::json::array();
    array.push_back(std::move(value));
    return array.size() - 1;
}

std::size_t GlbBuilder::append_bin(std::span<const std::byte> bytes) {
    // Pads before appending, so each block starts on a multiple of four: after 10 bytes the next
    // block begins at 12. The padding belongs to no view's byteLength.
    bin_.resize((bin_.size() + 3) / 4 * 4);
    const std::size_t offset = bin_.size();
    bin_.insert(bin_.end(), bytes.begin(), bytes.end());
    return offset;
}

std::size_t GlbBuilder::add_view(std::span<const std::byte> bytes, std::optional<std::size_t> stride) {
    const std::size_t offset = append_bin(bytes);
    nlohmann::json view = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes.size()}};
    if (stride) view["byteStride"] = *stride;
    return push("bufferViews", std::move(view));
}

// Describes one view twice. The extension locates the compressed bytes in buffer 0, while the
// outer view gives the decoded layout in buffer 1. The three location keys overwrite whatever the
// caller put in the extension.
std::size_t GlbBuilder::add_compressed_view(const std::vector<unsigned char>& compressed,
                                            std::uint64_t decoded_length, std::optional<std::size_t> stride,
                                            nlohmann::json extension) {
    const std::size_t offset = append_bin(std::as_bytes(std::span(compressed)));
    extension["buffer"] = 0;
    extension["byteOffset"] = offset;
    extension["byteLength"] = compressed.size();
    // Fallback views are laid out as an exporter would, 4-byte aligned.
    fallback_length_ = (fallback_length_ + 3) / 4 * 4;
    nlohmann::json view = {{"buffer", 1},
                           {"byteOffset", fallback_length_},
                           {"byteLength", decoded_length},
                           {"extensions", {{"EXT_meshopt_compression", std::move(extension)}}}};
    if (stride) view["byteStride"] = *stride;
    fallback_length_ += decoded_length;
    // The extension is declared with the first compressed view only, so its name is listed once
    // however many views follow. build() reads the same flag to decide whether buffer 1 exists.
    if (!has_fallback_) {
        has_fallback_ = true;
        for (const char* list : {"extensionsUsed", "extensionsRequired"}) {
            auto& names = document_[list];
            if (!names.is_array()) names = nlohmann::json::array();
            names.push_back("EXT_meshopt_compression");
        }
    }
    return push("bufferViews", std::move(view));
}

std::size_t GlbBuilder::add_meshopt_attribute_view(std::span<const std::byte> decoded, std::size_t stride,
                                                   const std::string& filter) {
    const std::size_t count = decoded.size() / stride;
    nlohmann::json extension = {{"byteStride", stride}, {"count", count}, {"mode", "ATTRIBUTES"}};
    // The filter is only recorded, not applied: the bytes are encoded as given.
    if (filter != "NONE") extension["filter"] = filter;
    return add_compressed_view(encode_vertices(decoded, stride), decoded.size(), stride, std::move(extension));
}

std::size_t GlbBuilder::add_meshopt_index_view(std::span<const std::uint32_t> indices, std::size_t index_size,
                                               bool sequence) {
    std::vector<unsigned char> out;
    // The largest index plus one serves as the vertex count for the size bound. It is widened
    // before adding so that the sum does not wrap in 32 bits.
    const std::uint32_t max = indices.empty() ? 0 : *std::max_element(indices.begin(), indices.end());
    if (sequence) {
        out.resize(meshopt_encodeIndexSequenceBound(indices.size(), std::size_t{max} + 1));
        out.resize(meshopt_encodeIndexSequence(out.data(), out.size(), indices.data(), indices.size()));
    } else {
        out.resize(meshopt_encodeIndexBufferBound(indices.size(), std::size_t{max} + 1));
        out.resize(meshopt_encodeIndexBuffer(out.data(), out.size(), indices.data(), indices.size()));
    }
    if (out.empty()) throw std::runtime_error("meshopt index encoding failed");
    nlohmann::json extension = {
        {"byteStride", index_size}, {"count", indices.size()}, {"mode", sequence ? "INDICES" : "TRIANGLES"}};
    // The encoder takes 32-bit indices whatever index_size is; that size only sets the width they
    // decode to. 36 indices at 2 bytes give a decoded length of 72.
    return add_compressed_view(out, indices.size() * index_size, std::nullopt, std::move(extension));
}

// Nothing is encoded or checked, so the lengths and extension fields may disagree with the bytes,
// as a test of a reader may want.
std::size_t GlbBuilder::add_meshopt_raw_view(std::span<const std::byte> compressed, std::uint64_t decoded_length,
                                             nlohmann::json extension, std::optional<std::size_t> stride) {
    std::vector<unsigned char> bytes(compressed.size());
    std::memcpy(bytes.data(), compressed.data(), compressed.size());
    return add_compressed_view(bytes, decoded_length, stride, std::move(extension));
}

std::size_t GlbBuilder::add_accessor(nlohmann::json accessor) { return push("accessors", std::move(accessor)); }

std::size_t GlbBuilder::add_positions(std::span<const float> xyz, GlbCompression compression) {
    std::vector<float> min(3, std::numeric_limits<float>::max());
    std::vector<float> max(3, std::numeric_limits<float>::lowest());
    for (std::size_t i = 0; i < xyz.size(); ++i) {
        // The remainder by 3 cycles through x, y and z, giving separate bounds for each axis. The
        // input must hold whole triples.
        min[i % 3] = std::min(min[i % 3], xyz[i]);
        max[i % 3] = std::max(max[i % 3], xyz[i]);
    }
    const auto bytes = std::as_bytes(xyz);
    const std::size_t view = compression == GlbCompression::meshopt ? add_meshopt_attribute_view(bytes, 12)
                                                                    : add_view(bytes, std::size_t{12});
    nlohmann::json accessor = {
        {"bufferView", view}, {"componentType", 5126}, {"count", xyz.size() / 3}, {"type", "VEC3"}};
    // With no positions the bounds still hold their extreme starting values, so they are left out.
    if (!xyz.empty()) {
        accessor["min"] = min;
        accessor["max"] = max;
    }
    return add_accessor(std::move(accessor));
}

std::size_t GlbBuilder::add_indices(std::span<const std::uint32_t> indices, GlbCompression compression) {
    const std::uint32_t max = indices.empty() ? 0 : *std::max_element(indices.begin(), indices.end());
    std::size_t view = 0;
    int component = 5125;
    if (compression == GlbCompression::meshopt) {
        // A box whose largest index is 7 gets 2-byte indices. Uncompressed indices are stored as
        // they come, at 4 bytes.
        const std::size_t size = max <= 0xFFFF ? 2 : 4;
        component = size == 2 ? 5123 : 5125;
        // The triangle codec needs a multiple of three indices; other counts use the sequence
        // codec.
        view = add_meshopt_index_view(indices, size, indices.size() % 3 != 0);
    } else {
        view = add_view(std::as_bytes(indices));
    }
    return add_accessor(
        {{"bufferView", view}, {"componentType", component}, {"count", indices.size()}, {"type", "SCALAR"}});
}

std::size_t GlbBuilder::add_triangle_mesh(const std::string& name, std::span<const float> positions,
                                          std::span<const std::uint32_t> indices, GlbCompression compression) {
    nlohmann::json primitive = {{"attributes", {{"POSITION", add_positions(positions, compression)}}}, {"mode", 4}};
    // An empty index list leaves the key out, which makes the primitive non-indexed.
    if (!indices.empty()) primitive["indices"] = add_indices(indices, compression);
    return add_mesh({{"name", name}, {"primitives", nlohmann::json::array({std::move(primitive)})}});
}

std::size_t GlbBuilder::add_mesh(nlohmann::json mesh) { return push("meshes", std::move(mesh)); }
std::size_t GlbBuilder::add_node(nlohmann::json node) { return push("nodes", std::move(node)); }
std::size_t GlbBuilder::add_material(const std::string& name) { return push("materials", {{"name", name}}); }

// Replaces any earlier scene, so the last call decides the roots.
void GlbBuilder::set_scene(std::vector<std::size_t> roots) {
    document_["scenes"] = nlohmann::json::array({{{"nodes", std::move(roots)}}});
    document_["scene"] = 0;
}

// Works on copies, so more can be added afterwards and build() called again.
std::string GlbBuilder::build() const {
    nlohmann::json document = document_;
    std::vector<std::byte> bin = bin_;
    bin.resize((bin.size() + 3) / 4 * 4);
    // States the unpadded length: 10 bytes of data are declared as 10 in a 12-byte chunk, which
    // glTF allows.
    document["buffers"] = nlohmann::json::array({{{"byteLength", bin_.size()}}});
    if (has_fallback_) {
        document["buffers"].push_back(
            {{"byteLength", fallback_length_}, {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}});
    }
    std::string text = document.dump();
    // Spaces keep the padded chunk valid JSON, which zero bytes would not.
    text.resize((text.size() + 3) / 4 * 4, ' ');
    return make_glb(text, bin);
}

// Adds no padding itself, so both inputs must already be multiples of four long, and the total
// must fit in 32 bits. With 100 bytes of JSON and 12 of data the total is 12 + 8 + 100 + 8 + 12 =
// 140.
std::string make_glb(std::string_view json_text, std::span<const std::byte> bin) {
    std::string out;
    const std::size_t total = 12 + 8 + json_text.size() + (bin.empty() ? 0 : 8 + bin.size());
    out.reserve(total);
    out += "glTF";
    put_u32(out, 2);
    put_u32(out, static_cast<std::uint32_t>(total));
    put_u32(out, static_cast<std::uint32_t>(json_text.size()));
    out += "JSON";
    out += json_text;
    if (!bin.empty()) {
        put_u32(out, static_cast<std::uint32_t>(bin.size()));
        // The explicit length keeps the zero byte that ends the chunk type.
        out.append("BIN\0", 4);
        out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
    }
    return out;
}

// Copies nothing, so the text must outlive the span.
std::span<const std::byte> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Vertices run along x first, then z, and neighbouring cells share them: 8 by 6 cells give 63
// vertices and 288 indices.
GridMesh make_grid_mesh(std::size_t cells_x, std::size_t cells_z, float spacing, float y) {
    GridMesh mesh;
    const std::size_t row = cells_x + 1;
    mesh.positions.reserve(row * (cells_z + 1) * 3);
    for (std::size_t z = 0; z <= cells_z; ++z) {
        for (std::size_t x = 0; x <= cells_x; ++x) {
            mesh.positions.insert(mesh.positions.end(),
                                  {static_cast<float>(x) * spacing, y, static_cast<float>(z) * spacing});
        }
    }
    mesh.indices.reserve(cells_x * cells_z * 6);
    for (std::size_t z = 0; z < cells_z; ++z) {
        for (std::size_t x = 0; x < cells_x; ++x) {
            // With 8 cells per row, the cell at x 2, z 1 has corners 11, 12, 20 and 21.
            const auto a = static_cast<std::uint32_t>(z * row + x);
            const auto b = a + 1;
            const auto c = static_cast<std::uint32_t>(a + row);
            const auto d = c + 1;
            // This order makes both triangles face up (+y) when the spacing is positive.
            mesh.indices.insert(mesh.indices.end(), {a, c, b, b, c, d});
        }
    }
    return mesh;
}

}  // namespace qz::mapgen
