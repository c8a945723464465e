#pragma once
// Error codes of the glTF reader, each with one fixed message.

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace qz::gltf {

enum class Error : std::uint8_t {
    none,
    cannot_open_file,
    invalid_glb,             // header, chunk layout or lengths of the binary container
    invalid_json,            // the JSON chunk is not one strict JSON value
    invalid_gltf,            // a member is missing or has the wrong type or range
    unsupported_version,     // asset.version is not 2.x
    unsupported_extension,   // extensionsRequired names an extension we do not enable
    invalid_accessor_bounds, // an accessor's "min" or "max" holds null or a non-number
    invalid_buffer,          // a buffer's data is missing, malformed or shorter than its byteLength
    accessor_out_of_range,   // element reading found data outside its buffer view
    sparse_index_out_of_range,
    json_too_deep,           // the JSON chunk nests arrays and objects deeper than qz::max_json_depth
};

// The fixed text for a code; never empty, also for `none`.
std::string_view error_message(Error error);

// Thrown by the accessor readers; what() is error_message(code()).
class GltfError : public std::runtime_error {
public:
    explicit GltfError(Error error);
    Error code() const noexcept { return error_; }

private:
    Error error_;
};

}  // namespace qz::gltf
