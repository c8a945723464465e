#pragma once
// Byte-level readers of a parsed GLB model for collision import: buffer and
// buffer-view bytes with EXT_meshopt_compression decoding, accessor range
// validation and the geometry of one triangle primitive.
//
// Safe for untrusted input: every range, stride and count is checked before
// meshoptimizer or the accessor reader touches the bytes, and the decoded
// size of compressed views and of view-less accessors is capped by what the
// model's data can hold (see `BufferViewCache::decoded_budget`). Failures
// throw std::runtime_error with fixed texts; indices outside the asset's lists
// throw std::out_of_range with texts of our own ("a glTF primitive names an
// accessor that does not exist", "a glTF accessor names a buffer view that
// does not exist", "a glTF buffer view names a buffer that does not exist").
// Load time only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "gltf/asset.h"

namespace qz::sim {

// The geometry of one glTF triangle primitive in its own space.
struct PrimitiveGeometry {
    std::vector<float> positions;        // x, y, z per vertex
    std::vector<std::uint32_t> indices;  // empty: consecutive positions form the triangles

    std::size_t vertex_count() const { return positions.size() / 3; }
    // Whole triangles the primitive holds; surplus indices or positions are ignored.
    std::size_t triangle_count() const { return (indices.empty() ? vertex_count() : indices.size()) / 3; }
};

// Decoded bytes of the compressed views, filled on first use and kept for the
// rest of one import.
struct BufferViewCache {
    std::vector<std::vector<std::byte>> views;  // one entry per buffer view of the asset
    // Bytes that decoding compressed views and reading primitive geometry
    // may produce in one import: a generous multiple of the model's embedded
    // data, which a real exporter stays far below. Without it, many views or
    // primitives over the same bytes would multiply what one file can make
    // us allocate.
    std::uint64_t decoded_budget = 0;
    std::uint64_t decoded_bytes = 0;  // produced so far
};

// How much larger decoded data may be than the model's embedded bytes; the
// densest meshopt streams (runs of equal vertices) decode to 64 times their size.
inline constexpr std::uint64_t meshopt_max_expansion = 64;
inline constexpr std::uint64_t decoded_budget_slack = std::uint64_t{1} << 20;

// A cache sized to the asset's views, with its budget.
BufferViewCache make_buffer_view_cache(const gltf::Asset& asset);

// The bytes of an embedded buffer. Throws "expected an embedded GLB buffer"
// for an external or fallback buffer.
std::span<const std::byte> buffer_bytes(const gltf::Asset& asset, std::size_t buffer_index);

// The bytes of a view: its slice of the buffer ("buffer range is outside the
// GLB" when it does not fit), or the cached decoded bytes of a compressed
// view, decoded on first use ("meshopt views decode to more than the GLB's
// data can hold" when that would exceed the cache's budget). The span stays
// valid while the cache lives.
std::span<const std::byte> buffer_view_bytes(BufferViewCache& cache, const gltf::Asset& asset,
                                             std::size_t view_index);

// Decodes one compressed view to its byteLength. Throws "invalid meshopt
// decoded size", "buffer range is outside the GLB", "meshopt decode failed",
// "invalid meshopt filter stride", and "meshopt view decodes to more than its
// data can hold" when a view that passes the mode's stride and count rules
// would decode to more than 64 times its compressed bytes (no real stream
// does: such a stream could only fail to decode).
std::vector<std::byte> decode_meshopt_view(const gltf::Asset& asset, const gltf::BufferView& view);

// Returns normally when every element (sparse ones included) lies inside its
// view; else throws "invalid GLB accessor", "accessor exceeds its GLB buffer
// view", "invalid sparse accessor count", or "GLB accessor without a buffer
// view is larger than the GLB's data".
void validate_glb_accessor(const gltf::Asset& asset, const gltf::Accessor& accessor, BufferViewCache& cache);

// Reads a primitive's positions (a VEC3 accessor, else "Invalid collision
// position accessor") and its indices (SCALAR unsigned byte/short/int, not
// normalised, else "Invalid collision index accessor"; an index not below the
// vertex count throws "Collision index exceeds vertex count"). The geometry's
// bytes are charged to the cache's budget first ("GLB geometry is larger than
// the GLB's data can hold").
PrimitiveGeometry read_primitive_geometry(const gltf::Asset& asset, const gltf::Primitive& primitive,
                                          std::size_t position_accessor, BufferViewCache& cache);

// 127, 255, 32767 or 65535 for a "normalized" accessor of component type
// 5120 to 5123 (any other throws "Unsupported normalization in terrain art
// accessor"); 0 when not normalised. Reads the raw accessor object.
double accessor_normalization_divisor(const nlohmann::json& accessor);

}  // namespace qz::sim
