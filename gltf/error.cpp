/*
 * Gives each error code one fixed English text and builds GltfError from it, so that what() and
 * code() report the same failure.
 */
#include "gltf/error.h"

#include <string>

namespace qz::gltf {

// The views point at string literals, so a caller may keep them for as long as the program runs.
std::string_view error_message(Error error) {
    switch (error) {
        case Error::none: return "no error";
        case Error::cannot_open_file: return "the glTF file cannot be opened or read";
        case Error::invalid_glb: return "the file is not a valid GLB container";
        case Error::invalid_json: return "the GLB JSON chunk is not valid JSON";
        case Error::invalid_gltf: return "the glTF document has a missing or malformed member";
        case Error::unsupported_version: return "the glTF asset version is not 2.x";
        case Error::unsupported_extension: return "the glTF document requires an unsupported extension";
        case Error::invalid_accessor_bounds: return "a glTF accessor has a min or max element that is not a number";
        case Error::invalid_buffer: return "a glTF buffer has missing, malformed or too little data";
        case Error::accessor_out_of_range: return "glTF accessor data lies outside its buffer view";
        case Error::sparse_index_out_of_range: return "a glTF sparse accessor index is outside the accessor";
        case Error::json_too_deep: return "the GLB JSON chunk nests deeper than 256 levels";
    }
    // Reached only by a value that is no enumerator, such as a number cast to Error.
    return "unknown glTF error";
}

// The text is copied into a std::string because std::runtime_error has no constructor taking a
// string_view.
GltfError::GltfError(Error error) : std::runtime_error(std::string(error_message(error))), error_(error) {}

}  // namespace qz::gltf
