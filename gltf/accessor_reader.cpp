/*
 * Copies the elements of a glTF accessor into a caller's flat array of floats or 32-bit unsigned
 * integers. Both public readers run one template, which checks the output size, works out where
 * each component sits inside an element and checks bounds before it reads a buffer view. A switch
 * on the stored component type then picks a typed copy loop, which converts components that are
 * not already of the output type. Without a buffer view the output starts as zeros, and sparse
 * replacements are written last, over whatever is there.
 */
#include "gltf/accessor_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace qz::gltf {
namespace {

// load() copies file bytes straight into native values without swapping, which gives the right
// numbers only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "glTF data is little-endian");

constexpr const char* kNoSuchView = "a glTF accessor names a buffer view that does not exist";

// Matrices are square, so this is the column count as well. Zero means the type is no matrix, and
// callers then lay components out without padding.
std::size_t matrix_rows(AccessorType type) {
    switch (type) {
        case AccessorType::mat2: return 2;
        case AccessorType::mat3: return 3;
        case AccessorType::mat4: return 4;
        default: return 0;
    }
}

// Byte offset of each component inside one element.
std::array<std::size_t, 16> component_offsets(AccessorType type, std::size_t component_size) {
    std::array<std::size_t, 16> offsets{};
    const std::size_t count = component_count(type);
    const std::size_t rows = matrix_rows(type);
    if (rows == 0) {
        for (std::size_t j = 0; j < count; ++j) offsets[j] = j * component_size;
        return offsets;
    }
    // Each matrix column starts on a multiple of 4 bytes. A mat3 of bytes has a column stride of 4
    // and offsets 0, 1, 2, 4, 5, 6, 8, 9, 10.
    const std::size_t column_stride = (rows * component_size + 3) / 4 * 4;
    for (std::size_t j = 0; j < count; ++j) offsets[j] = (j / rows) * column_stride + (j % rows) * component_size;
    return offsets;
}

// True when `count` elements of `element` bytes, `stride` apart from `offset`,
// lie inside `length` bytes. Free of overflow for any inputs.
bool elements_fit(std::uint64_t length, std::uint64_t offset, std::uint64_t element, std::uint64_t stride,
                  std::uint64_t count) {
    if (count == 0) return true;
    // The subtraction cannot wrap, because the first test has already shown that offset is at most
    // length.
    if (offset > length || element > length - offset) return false;
    if (count == 1 || stride == 0) return true;
    // Divides rather than multiplying count by stride, which could overflow. With length 40,
    // offset 4, element 12, stride 16 and count 3, 24 / 16 = 1 is less than 2, so it fails: the
    // last element would end at 48. No padding is asked for after the last element.
    return (length - offset - element) / stride >= count - 1;
}

template <typename Component>
Component load(const std::byte* p) {
    // Copied through memcpy because p may not be aligned for Component.
    Component value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The normalized flag matters only for integers read as floats; the other combinations ignore it.
template <typename Out, typename Component>
Out convert(Component value, bool normalized) {
    if constexpr (std::is_same_v<Out, float>) {
        if constexpr (std::is_same_v<Component, float>) {
            return value;
        } else {
            if (!normalized) return static_cast<float>(value);
            // Unsigned byte 255 becomes 1.0. Signed byte -128 gives about -1.008, which the clamp
            // below brings to -1.0.
            constexpr float max = static_cast<float>(std::numeric_limits<Component>::max());
            const float scaled = static_cast<float>(value) / max;
            return std::is_signed_v<Component> ? std::max(scaled, -1.0f) : scaled;
        }
    } else {
        if constexpr (std::is_same_v<Component, float>) {
            // Casting a float outside the range of the target is undefined, so negative values,
            // NaN and anything from 2^32 up become 0. NaN fails both comparisons. Fractions are
            // cut off.
            return value >= 0.0f && value < 4294967296.0f ? static_cast<std::uint32_t>(value) : 0;
        } else {
            // Negative integers wrap modulo 2^32, so -1 becomes 4294967295.
            return static_cast<std::uint32_t>(value);
        }
    }
}

template <typename Out, typename Component>
void copy_elements(const std::byte* base, std::size_t stride, std::size_t count, std::size_t components,
                   const std::array<std::size_t, 16>& offsets, bool normalized, Out* out) {
    // Needs at least one component, which read_accessor ensures by refusing a zero element size.
    // Signed 32-bit sources differ in type from the output and take the loop at the end.
    if constexpr (std::is_same_v<Out, Component>) {
        // Plain floats (or 32-bit indices) packed inside each element: whole-element copies.
        if (offsets[components - 1] == (components - 1) * sizeof(Component)) {
            // No gaps between elements either, so one copy covers them all.
            if (stride == components * sizeof(Component)) {
                std::memcpy(out, base, count * stride);
                return;
            }
            for (std::size_t i = 0; i < count; ++i) {
                std::memcpy(out + i * components, base + i * stride, components * sizeof(Component));
            }
            return;
        }
    }
    // The output is always tightly packed; stride and column padding affect only where the source
    // is read.
    for (std::size_t i = 0; i < count; ++i) {
        const std::byte* element = base + i * stride;
        for (std::size_t j = 0; j < components; ++j) {
            out[i * components + j] = convert<Out>(load<Component>(element + offsets[j]), normalized);
        }
    }
}

template <typename Out>
void copy_any(ComponentType type, const std::byte* base, std::size_t stride, std::size_t count, std::size_t components,
              const std::array<std::size_t, 16>& offsets, bool normalized, Out* out) {
    switch (type) {
        case ComponentType::byte:
            return copy_elements<Out, std::int8_t>(base, stride, count, components, offsets, normalized, out);
        case ComponentType::unsigned_byte:
            return copy_elements<Out, std::uint8_t>(base, stride, count, components, offsets, normalized, out);
        case ComponentType::short_:
            return copy_elements<Out, std::int16_t>(base, stride, count, components, offsets, normalized, out);
        case ComponentType::unsigned_short:
            return copy_elements<Out, std::uint16_t>(base, stride, count, components, offsets, normalized, out);
        case ComponentType::int_:
            return copy_elements<Out, std::int32_t>(base, stride, count, components, offsets, normalized, out);
        case ComponentType::unsigned_int:
            return copy_elements<Out, std::uint32_t>(base, stride, count, components, offsets, normalized, out);
        case ComponentType::float_:
            return copy_elements<Out, float>(base, stride, count, components, offsets, normalized, out);
        case ComponentType::invalid: break;
    }
    throw std::invalid_argument("glTF accessor has an invalid component type");
}

// The default case reads four bytes and is right only because read_accessor has already refused
// index types other than the three unsigned ones.
std::uint32_t sparse_index(ComponentType type, const std::byte* p) {
    switch (type) {
        case ComponentType::unsigned_byte: return load<std::uint8_t>(p);
        case ComponentType::unsigned_short: return load<std::uint16_t>(p);
        default: return load<std::uint32_t>(p);
    }
}

template <typename Out>
void read_accessor(const Asset& asset, const Accessor& accessor, const ViewBytes& view_bytes, std::span<Out> out) {
    const std::size_t components = component_count(accessor.type);
    const std::size_t element = element_byte_size(accessor.type, accessor.component_type);
    // Must come before the division below: an invalid type has zero components.
    if (element == 0) throw std::invalid_argument("glTF accessor has an invalid type or component type");
    // Dividing the output size avoids the product count * components, which a huge count from the
    // file could overflow. A vec3 accessor of 4 elements needs exactly 12 values.
    if (out.size() % components != 0 || out.size() / components != accessor.count) {
        throw std::invalid_argument("output does not match the glTF accessor's size");
    }
    const auto offsets = component_offsets(accessor.type, component_byte_size(accessor.component_type));
    const std::size_t count = out.size() / components;

    if (accessor.buffer_view) {
        const BufferView& view = element_at(asset.buffer_views, *accessor.buffer_view, kNoSuchView);
        // A view without a stride holds its elements back to back, with matrix padding counted in
        // the element size.
        const std::uint64_t stride = view.byte_stride.value_or(element);
        const auto bytes = view_bytes(*accessor.buffer_view);
        // Must pass before the pointer below is formed, since byte_offset comes from the file.
        if (!elements_fit(bytes.size(), accessor.byte_offset, element, stride, count)) {
            throw GltfError(Error::accessor_out_of_range);
        }
        copy_any(accessor.component_type, bytes.data() + accessor.byte_offset, stride, count, components, offsets,
                 accessor.normalized, out.data());
    } else {
        // Zeros are the base values that sparse entries then replace.
        std::fill(out.begin(), out.end(), Out{});
    }

    if (!accessor.sparse) return;
    const SparseStorage& sparse = *accessor.sparse;
    // Zero marks a type that cannot hold sparse indices, such as a signed or float one.
    const std::size_t index_size = sparse.index_component_type == ComponentType::unsigned_byte    ? 1
                                   : sparse.index_component_type == ComponentType::unsigned_short ? 2
                                   : sparse.index_component_type == ComponentType::unsigned_int   ? 4
                                                                                                  : 0;
    if (index_size == 0) throw GltfError(Error::invalid_gltf);
    (void)element_at(asset.buffer_views, sparse.indices_buffer_view, kNoSuchView);
    (void)element_at(asset.buffer_views, sparse.values_buffer_view, kNoSuchView);
    const auto indices = view_bytes(sparse.indices_buffer_view);
    const auto values = view_bytes(sparse.values_buffer_view);
    // Sparse indices and values are read as tightly packed, each with its own size as stride; a
    // byte_stride on their views is not consulted.
    if (!elements_fit(indices.size(), sparse.indices_byte_offset, index_size, index_size, sparse.count) ||
        !elements_fit(values.size(), sparse.values_byte_offset, element, element, sparse.count)) {
        throw GltfError(Error::accessor_out_of_range);
    }
    for (std::uint64_t k = 0; k < sparse.count; ++k) {
        const std::uint32_t target =
            sparse_index(sparse.index_component_type, indices.data() + sparse.indices_byte_offset + k * index_size);
        // Keeps the write below inside out. Entries before a bad index have already been written,
        // so the output is partly changed when this throws.
        if (target >= count) throw GltfError(Error::sparse_index_out_of_range);
        // Copies a single element with the same conversion as the base data. Index order is not
        // checked, and if an index repeats, the later value wins.
        copy_any(accessor.component_type, values.data() + sparse.values_byte_offset + k * element, element, 1,
                 components, offsets, accessor.normalized, out.data() + target * components);
    }
}

}  // namespace

// Returns 0 for an invalid type, which element_byte_size passes on and read_accessor turns into an
// exception.
std::size_t component_byte_size(ComponentType type) {
    switch (type) {
        case ComponentType::byte:
        case ComponentType::unsigned_byte: return 1;
        case ComponentType::short_:
        case ComponentType::unsigned_short: return 2;
        case ComponentType::int_:
        case ComponentType::unsigned_int:
        case ComponentType::float_: return 4;
        case ComponentType::invalid: break;
    }
    return 0;
}

std::size_t component_count(AccessorType type) {
    switch (type) {
        case AccessorType::scalar: return 1;
        case AccessorType::vec2: return 2;
        case AccessorType::vec3: return 3;
        case AccessorType::vec4: return 4;
        case AccessorType::mat2: return 4;
        case AccessorType::mat3: return 9;
        case AccessorType::mat4: return 16;
        case AccessorType::invalid: break;
    }
    return 0;
}

// Includes the padding after every matrix column, the last one too, and so has to agree with
// component_offsets. A mat3 of unsigned shorts has 6-byte columns padded to 8, 24 bytes in all,
// while a vec3 of them takes 6.
std::size_t element_byte_size(AccessorType type, ComponentType component) {
    const std::size_t size = component_byte_size(component);
    const std::size_t count = component_count(type);
    if (size == 0 || count == 0) return 0;
    const std::size_t rows = matrix_rows(type);
    if (rows == 0) return count * size;
    return rows * ((rows * size + 3) / 4 * 4);
}

// The span must hold exactly count times components values. Normalized integers arrive in 0 to 1,
// or -1 to 1 if signed; others keep their numeric value, rounded where a float cannot hold it.
void read_accessor_floats(const Asset& asset, const Accessor& accessor, const ViewBytes& view_bytes,
                          std::span<float> out) {
    read_accessor(asset, accessor, view_bytes, out);
}

// Has the same size rule as the float reader, but gives stored integers unscaled even when the
// accessor is normalized.
void read_accessor_uints(const Asset& asset, const Accessor& accessor, const ViewBytes& view_bytes,
                         std::span<std::uint32_t> out) {
    read_accessor(asset, accessor, view_bytes, out);
}

}  // namespace qz::gltf
