#pragma once
// Reading the elements of a glTF accessor.
//
// Follows the glTF rules: elements `byteStride` apart (tightly packed without
// one, matrix columns padded to 4 bytes), all zero when the accessor has no
// buffer view, then sparse substitution; normalised integer components become
// floats in [0, 1] or [-1, 1]. The bytes of a buffer view always come from the
// caller's `ViewBytes`, so a view the caller decoded (EXT_meshopt_compression)
// is read in its decoded form.
//
// Safe for untrusted input: every element and every sparse index is checked
// against its view before it is read. Failures throw `GltfError`
// (`accessor_out_of_range`, `sparse_index_out_of_range`); a view index outside
// the asset throws std::out_of_range "a glTF accessor names a buffer view that
// does not exist"; whatever `ViewBytes` throws passes through.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "gltf/asset.h"
#include "gltf/error.h"

namespace qz::gltf {

// Bytes of one component; 0 for `invalid`.
std::size_t component_byte_size(ComponentType type);

// Components per element (1 to 16); 0 for `invalid`.
std::size_t component_count(AccessorType type);

// Bytes of one element as glTF lays it out, matrix column padding included;
// 0 when either type is invalid.
std::size_t element_byte_size(AccessorType type, ComponentType component);

// The bytes of buffer view `index` (decoded, for a compressed view).
using ViewBytes = std::function<std::span<const std::byte>(std::size_t index)>;

// Writes the accessor's count x component_count(type) components, element by
// element, to `out`, whose size must be exactly that (else std::invalid_argument).
// Floats from unsigned-integer components that are negative, not a number or
// beyond 2^32 give 0.
void read_accessor_floats(const Asset& asset, const Accessor& accessor, const ViewBytes& view_bytes,
                          std::span<float> out);
void read_accessor_uints(const Asset& asset, const Accessor& accessor, const ViewBytes& view_bytes,
                         std::span<std::uint32_t> out);

}  // namespace qz::gltf
