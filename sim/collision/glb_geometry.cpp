/*
 * Turns the buffers of a parsed GLB into float positions and 32-bit indices, decoding
 * meshopt-compressed views on the way. read_primitive_geometry drives the work: it validates an
 * accessor, charges the output to the budget, and only then allocates and reads. Validation and
 * reading fetch bytes through the same BufferViewCache, so a compressed view is decoded once and
 * reused. That cache also carries the running byte count, which decoded views and primitive
 * geometry both add to, so one cache must serve the whole import.
 */
#include "sim/collision/glb_geometry.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <meshoptimizer.h>

#include "gltf/accessor_reader.h"

namespace qz::sim {
namespace {

constexpr const char* kNoSuchView = "a glTF accessor names a buffer view that does not exist";
constexpr const char* kNoSuchAccessor = "a glTF primitive names an accessor that does not exist";

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// True when `count` elements of `element` bytes, `stride` apart from `offset`,
// fit in `length` bytes; written so that no operand can overflow.
bool elements_fit(std::uint64_t length, std::uint64_t offset, std::uint64_t element, std::uint64_t stride,
                  std::uint64_t count) {
    // The first element needs only its own size and each later one a full stride. With length 44,
    // offset 0, element 12 and stride 16, 32 bytes remain and 32 / 16 = 2, so three elements fit
    // even without padding after the last. Count and stride must be at least 1.
    if (offset > length || element > length - offset) return false;
    return (length - offset - element) / stride >= count - 1;
}

void check_view_range(std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t element,
                      std::uint64_t stride, std::uint64_t count) {
    // Callers pass a nonzero element size, so refusing a stride below it also rules out a division
    // by zero in elements_fit.
    if (stride < element || !elements_fit(bytes.size(), offset, element, stride, count)) {
        fail("accessor exceeds its GLB buffer view");
    }
}

// Charges `bytes` of geometry to the import's budget before they are allocated.
void charge_geometry(BufferViewCache& cache, std::uint64_t count, std::uint64_t element_bytes) {
    // Dividing what is left avoids a product that could overflow: with 100 bytes left and 12-byte
    // elements, 8 pass and 9 fail. The produced bytes never exceed the budget, because both places
    // that add to them test first, so the subtraction cannot wrap.
    if (count > (cache.decoded_budget - cache.decoded_bytes) / element_bytes) {
        fail("GLB geometry is larger than the GLB's data can hold");
    }
    cache.decoded_bytes += count * element_bytes;
}

// The returned callable holds references to the cache and the asset and must not outlive either.
gltf::ViewBytes view_reader(BufferViewCache& cache, const gltf::Asset& asset) {
    return [&cache, &asset](std::size_t index) { return buffer_view_bytes(cache, asset, index); };
}

}  // namespace

BufferViewCache make_buffer_view_cache(const gltf::Asset& asset) {
    BufferViewCache cache;
    // Slots are addressed by view index, and spans handed out later point into them.
    cache.views.resize(asset.buffer_views.size());
    std::uint64_t embedded = 0;
    for (const gltf::Buffer& buffer : asset.buffers) embedded += buffer.bytes.size();
    // A model with 1,000 embedded bytes gets 64,000 + 1,048,576 = 1,112,576 bytes. The fixed slack
    // keeps very small models from being held to a tiny limit.
    cache.decoded_budget = embedded * meshopt_max_expansion + decoded_budget_slack;
    return cache;
}

std::span<const std::byte> buffer_bytes(const gltf::Asset& asset, std::size_t buffer_index) {
    const gltf::Buffer& buffer =
        gltf::element_at(asset.buffers, buffer_index, "a glTF buffer view names a buffer that does not exist");
    if (buffer.source != gltf::BufferSource::embedded) fail("expected an embedded GLB buffer");
    return buffer.bytes;
}

std::span<const std::byte> buffer_view_bytes(BufferViewCache& cache, const gltf::Asset& asset,
                                             std::size_t view_index) {
    const gltf::BufferView& view = gltf::element_at(asset.buffer_views, view_index, kNoSuchView);
    if (!view.meshopt) {
        const auto bytes = buffer_bytes(asset, view.buffer);
        // The offset is compared first, so the subtraction after it cannot wrap and no sum of
        // offset and length is needed.
        if (view.byte_offset > bytes.size() || view.byte_length > bytes.size() - view.byte_offset) {
            fail("buffer range is outside the GLB");
        }
        return bytes.subspan(view.byte_offset, view.byte_length);
    }
    std::vector<std::byte>& entry = cache.views.at(view_index);
    // An empty entry means "not decoded yet". A successful decode is never empty, since
    // decode_meshopt_view refuses a zero stride or count, so no separate flag is needed.
    if (entry.empty()) {
        // Many views may point at the same compressed bytes: the budget bounds
        // what all of them together may decode to. It is charged after the
        // decode, so a malformed view still reports its own fault; one view
        // alone decodes to at most 64 times the model's data.
        std::vector<std::byte> decoded = decode_meshopt_view(asset, view);
        if (decoded.size() > cache.decoded_budget - cache.decoded_bytes) {
            fail("meshopt views decode to more than the GLB's data can hold");
        }
        cache.decoded_bytes += decoded.size();
        entry = std::move(decoded);
    }
    return entry;
}

std::vector<std::byte> decode_meshopt_view(const gltf::Asset& asset, const gltf::BufferView& view) {
    const gltf::MeshoptCompression& meshopt = view.meshopt.value();
    const std::uint64_t stride = meshopt.byte_stride;
    const std::uint64_t count = meshopt.count;
    const std::uint64_t size = view.byte_length;
    // Tests that size equals count times stride without forming a product that could overflow: 24
    // bytes at stride 8 must state a count of 3. The zero test on stride must come first because
    // the next terms divide by it.
    if (stride == 0 || size % stride != 0 || size / stride != count || count == 0) {
        fail("invalid meshopt decoded size");
    }
    const auto buffer = buffer_bytes(asset, meshopt.buffer);
    if (meshopt.byte_offset > buffer.size() || meshopt.byte_length > buffer.size() - meshopt.byte_offset) {
        fail("buffer range is outside the GLB");
    }
    const auto* source = reinterpret_cast<const unsigned char*>(buffer.data() + meshopt.byte_offset);
    const auto source_size = static_cast<std::size_t>(meshopt.byte_length);
    const auto n = static_cast<std::size_t>(count);
    const auto s = static_cast<std::size_t>(stride);

    // meshoptimizer checks its stride and count preconditions only with
    // assertions, so every rule of the mode is enforced here first.
    bool decodable = false;
    switch (meshopt.mode) {
        case gltf::MeshoptMode::attributes: decodable = s <= 256 && s % 4 == 0; break;
        case gltf::MeshoptMode::triangles: decodable = (s == 2 || s == 4) && n % 3 == 0; break;
        case gltf::MeshoptMode::indices: decodable = s == 2 || s == 4; break;
        case gltf::MeshoptMode::unknown: break;
    }
    if (!decodable) fail("meshopt decode failed");
    // No stream decodes to more than 64 times its size: anything larger is
    // not a real model, and must not make us allocate it.
    if (meshopt.byte_length > std::numeric_limits<std::uint64_t>::max() / meshopt_max_expansion ||
        size > meshopt.byte_length * meshopt_max_expansion) {
        fail("meshopt view decodes to more than its data can hold");
    }

    std::vector<std::byte> out(static_cast<std::size_t>(size));
    // The decoders return 0 on success, so starting at -1 makes a mode that runs no decoder count
    // as a failure.
    int result = -1;
    switch (meshopt.mode) {
        case gltf::MeshoptMode::attributes:
            result = meshopt_decodeVertexBuffer(out.data(), n, s, source, source_size);
            break;
        case gltf::MeshoptMode::triangles:
            result = meshopt_decodeIndexBuffer(out.data(), n, s, source, source_size);
            break;
        case gltf::MeshoptMode::indices:
            result = meshopt_decodeIndexSequence(out.data(), n, s, source, source_size);
            break;
        case gltf::MeshoptMode::unknown: break;
    }
    if (result != 0) fail("meshopt decode failed");

    // A filter rewrites the decoded elements in place, so it can run only after a successful
    // decode. A stride the filter cannot take breaks out of the switch and reaches the failure at
    // the end.
    switch (meshopt.filter) {
        case gltf::MeshoptFilter::none: return out;
        case gltf::MeshoptFilter::octahedral:
            if (s != 4 && s != 8) break;
            meshopt_decodeFilterOct(out.data(), n, s);
            return out;
        case gltf::MeshoptFilter::quaternion:
            if (s != 8) break;
            meshopt_decodeFilterQuat(out.data(), n, s);
            return out;
        case gltf::MeshoptFilter::exponential:
            if (s % 4 != 0) break;
            meshopt_decodeFilterExp(out.data(), n, s);
            return out;
        case gltf::MeshoptFilter::unknown: break;
    }
    fail("invalid meshopt filter stride");
}

// Has a side effect: checking an accessor on a compressed view decodes that view into the cache
// and charges the budget. The later read then finds the bytes ready.
void validate_glb_accessor(const gltf::Asset& asset, const gltf::Accessor& accessor, BufferViewCache& cache) {
    const std::uint64_t element = gltf::element_byte_size(accessor.type, accessor.component_type);
    if (element == 0 || accessor.count == 0) fail("invalid GLB accessor");
    if (accessor.buffer_view) {
        const gltf::BufferView& view = gltf::element_at(asset.buffer_views, *accessor.buffer_view, kNoSuchView);
        // Without a stated stride the elements are packed, so the distance between them is their
        // own size.
        const std::uint64_t stride = view.byte_stride.value_or(element);
        check_view_range(buffer_view_bytes(cache, asset, *accessor.buffer_view), accessor.byte_offset, element, stride,
                         accessor.count);
    } else {
        // Elements without a view are zeros the reader has to allocate: allow
        // no more than the model's data could plausibly stand for.
        if (accessor.count > (cache.decoded_budget - cache.decoded_bytes) / element) {
            fail("GLB accessor without a buffer view is larger than the GLB's data");
        }
    }
    if (!accessor.sparse) return;
    const gltf::SparseStorage& sparse = *accessor.sparse;
    if (sparse.count == 0 || sparse.count > accessor.count) fail("invalid sparse accessor count");
    const std::uint64_t index_size = [&]() -> std::uint64_t {
        switch (sparse.index_component_type) {
            case gltf::ComponentType::unsigned_byte: return 1;
            case gltf::ComponentType::unsigned_short: return 2;
            case gltf::ComponentType::unsigned_int: return 4;
            default: return gltf::component_byte_size(sparse.index_component_type);
        }
    }();
    // Fetched before the index size is judged, so a missing or damaged view is reported ahead of
    // an unusable index type.
    const auto indices = buffer_view_bytes(cache, asset, sparse.indices_buffer_view);
    if (index_size == 0) fail("accessor exceeds its GLB buffer view");
    check_view_range(indices, sparse.indices_byte_offset, index_size, index_size, sparse.count);
    // Sparse values are packed and have the accessor's own element type, so the element size
    // serves as stride too.
    check_view_range(buffer_view_bytes(cache, asset, sparse.values_buffer_view), sparse.values_byte_offset, element,
                     element, sparse.count);
}

PrimitiveGeometry read_primitive_geometry(const gltf::Asset& asset, const gltf::Primitive& primitive,
                                          std::size_t position_accessor, BufferViewCache& cache) {
    const gltf::Accessor& positions = gltf::element_at(asset.accessors, position_accessor, kNoSuchAccessor);
    if (positions.type != gltf::AccessorType::vec3) fail("Invalid collision position accessor");
    validate_glb_accessor(asset, positions, cache);
    PrimitiveGeometry geometry;
    const auto reader = view_reader(cache, asset);
    // The charge is for the output, not the stored form: a vertex of three 16-bit components takes
    // 6 bytes in the file but 12 as floats. It must precede the resize, or the budget would be
    // tested after the memory was taken.
    charge_geometry(cache, positions.count, 3 * sizeof(float));
    geometry.positions.resize(static_cast<std::size_t>(positions.count) * 3);
    gltf::read_accessor_floats(asset, positions, reader, geometry.positions);
    if (!primitive.indices) return geometry;

    const gltf::Accessor& indices = gltf::element_at(asset.accessors, *primitive.indices, kNoSuchAccessor);
    const bool unsigned_type = indices.component_type == gltf::ComponentType::unsigned_byte ||
                               indices.component_type == gltf::ComponentType::unsigned_short ||
                               indices.component_type == gltf::ComponentType::unsigned_int;
    if (indices.type != gltf::AccessorType::scalar || indices.normalized || !unsigned_type) {
        fail("Invalid collision index accessor");
    }
    // The type checks above come first, so a wrong index layout is reported before its bytes are
    // examined.
    validate_glb_accessor(asset, indices, cache);
    charge_geometry(cache, indices.count, sizeof(std::uint32_t));
    geometry.indices.resize(static_cast<std::size_t>(indices.count));
    gltf::read_accessor_uints(asset, indices, reader, geometry.indices);
    // Comparing each index with the vertex count here is what lets later code look up positions
    // without its own range test.
    const std::size_t vertices = geometry.vertex_count();
    for (const std::uint32_t index : geometry.indices) {
        if (index >= vertices) fail("Collision index exceeds vertex count");
    }
    return geometry;
}

double accessor_normalization_divisor(const nlohmann::json& accessor) {
    // Zero doubles as the "not normalised" mark. Callers must test for a divisor above 0 before
    // dividing by it.
    if (!accessor.value("normalized", false)) return 0.0;
    switch (accessor.at("componentType").get<std::int64_t>()) {
        case 5120: return 127.0;
        case 5121: return 255.0;
        case 5122: return 32767.0;
        case 5123: return 65535.0;
        default: fail("Unsupported normalization in terrain art accessor");
    }
}

}  // namespace qz::sim
