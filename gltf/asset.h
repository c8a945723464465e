#pragma once
// The parsed records of a glTF 2.0 binary model, as far as collision import
// needs them: buffers, buffer views (with EXT_meshopt_compression), accessors,
// meshes with their primitives, nodes, scenes and the default scene.
// Materials, textures, images, samplers, cameras, skins and animations are
// not loaded. Indices between the lists are stored as the file gives them and
// are not checked against each other: the user of an index checks it, with
// `element_at` and a text of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::gltf {

enum class BufferSource : std::uint8_t {
    embedded,          // bytes held in `Buffer::bytes` (the BIN chunk or a data: uri)
    external,          // a uri naming another file; never opened
    meshopt_fallback,  // no data at all: EXT_meshopt_compression's fallback buffer
};

struct Buffer {
    std::uint64_t byte_length = 0;
    BufferSource source = BufferSource::embedded;
    std::vector<std::byte> bytes;  // exactly `byte_length` bytes when embedded, else empty
};

enum class MeshoptMode : std::uint8_t { attributes, triangles, indices, unknown };
enum class MeshoptFilter : std::uint8_t { none, octahedral, quaternion, exponential, unknown };

struct MeshoptCompression {
    std::size_t buffer = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t byte_length = 0;
    std::uint64_t byte_stride = 0;
    std::uint64_t count = 0;
    MeshoptMode mode = MeshoptMode::unknown;
    MeshoptFilter filter = MeshoptFilter::none;
};

struct BufferView {
    std::size_t buffer = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t byte_length = 0;
    std::optional<std::uint64_t> byte_stride;
    std::optional<MeshoptCompression> meshopt;
};

// glTF component types; `invalid` stands for any other number in the file.
enum class ComponentType : std::uint16_t {
    invalid = 0,
    byte = 5120,
    unsigned_byte = 5121,
    short_ = 5122,
    unsigned_short = 5123,
    int_ = 5124,
    unsigned_int = 5125,
    float_ = 5126,
};

enum class AccessorType : std::uint8_t { invalid, scalar, vec2, vec3, vec4, mat2, mat3, mat4 };

struct SparseStorage {
    std::uint64_t count = 0;
    std::size_t indices_buffer_view = 0;
    std::uint64_t indices_byte_offset = 0;
    ComponentType index_component_type = ComponentType::invalid;
    std::size_t values_buffer_view = 0;
    std::uint64_t values_byte_offset = 0;
};

struct Accessor {
    std::optional<std::size_t> buffer_view;
    std::uint64_t byte_offset = 0;
    ComponentType component_type = ComponentType::invalid;
    AccessorType type = AccessorType::invalid;
    std::uint64_t count = 0;
    bool normalized = false;
    std::optional<SparseStorage> sparse;
};

// glTF primitive topology; 4 is a triangle list.
inline constexpr std::uint32_t primitive_mode_triangles = 4;

struct Primitive {
    std::vector<std::pair<std::string, std::size_t>> attributes;  // in file order
    std::optional<std::size_t> indices;
    std::uint32_t mode = primitive_mode_triangles;
    std::optional<std::size_t> material;

    // The accessor of the named attribute, or nullopt when the primitive has none.
    std::optional<std::size_t> find_attribute(std::string_view name) const {
        for (const auto& [key, accessor] : attributes) {
            if (key == name) return accessor;
        }
        return std::nullopt;
    }
};

struct Mesh {
    std::string name;
    std::vector<Primitive> primitives;
};

struct Node {
    std::string name;
    std::optional<std::size_t> mesh;
    std::vector<std::size_t> children;
};

struct Scene {
    std::string name;
    std::vector<std::size_t> nodes;
};

struct Asset {
    std::vector<Buffer> buffers;
    std::vector<BufferView> buffer_views;
    std::vector<Accessor> accessors;
    std::vector<Mesh> meshes;
    std::vector<Node> nodes;
    std::vector<Scene> scenes;
    std::optional<std::size_t> default_scene;
};

// Element `index` of one of the asset's lists. A cross-reference past the end
// throws std::out_of_range with `message` as its text, such as "a glTF node
// names a mesh that does not exist".
template <typename T>
const T& element_at(const std::vector<T>& list, std::size_t index, const char* message) {
    if (index >= list.size()) throw std::out_of_range(message);
    return list[index];
}

}  // namespace qz::gltf
