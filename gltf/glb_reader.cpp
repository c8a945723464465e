/*
 * Loads a binary glTF from memory or from a file and turns it into an Asset. Both entry points
 * locate the chunks with find_chunks, which checks the stored lengths against the real input size,
 * and then pass the JSON text and an owned copy of the BIN chunk to parse_document. That function
 * parses the JSON, checks version and required extensions, and fills the asset list by list. The
 * record parsers read members through small strict helpers that throw ParseFailure; parse_document
 * catches it and returns the code with an empty asset, so a half-filled one is not handed out.
 */
#include "gltf/glb_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json_parse.h"

namespace qz::gltf {
namespace {

using nlohmann::json;

// The tags are written as little-endian numbers so that they compare directly with read_u32
// results: the file bytes 67 6C 54 46 read as 0x46546C67.
constexpr std::uint32_t glb_magic = 0x46546C67;       // "glTF"
constexpr std::uint32_t chunk_json = 0x4E4F534A;      // "JSON"
constexpr std::uint32_t chunk_bin = 0x004E4942;       // "BIN\0"
// The file header is three 32-bit words: magic, version and total length. A chunk header is two:
// the length of the data after it, not counting these 8 bytes, and the tag.
constexpr std::size_t header_size = 12;
constexpr std::size_t chunk_header_size = 8;

// Thrown inside the document parser only; load_* turn it into a LoadResult.
struct ParseFailure {
    Error error;
};

// Being noreturn, it lets the helpers test a pointer, call this and then dereference the pointer
// without another branch.
[[noreturn]] void fail(Error error) { throw ParseFailure{error}; }

// Joins the bytes one by one, lowest first, so the result depends neither on the host's byte order
// nor on the alignment of `p`. The bytes 10 01 00 00 give 0x110, which is 272.
std::uint32_t read_u32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ---- strict member access -------------------------------------------------

const json* member(const json& object, const char* key) {
    // For a value that is not an object, find gives end() and the result is nullptr as well. A
    // member holding JSON null is found and returned, so the typed helpers refuse it instead of
    // treating it as absent.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The JSON library marks only non-negative integer literals that fit 64 bits as unsigned, so -1,
// 2.0 and a quoted "2" all fail here, as does a larger integer, which it stores as floating point.
std::uint64_t as_unsigned(const json& value) {
    if (!value.is_number_unsigned()) fail(Error::invalid_gltf);
    return value.get<std::uint64_t>();
}

std::uint64_t required_unsigned(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) fail(Error::invalid_gltf);
    return as_unsigned(*value);
}

// The fallback stands in for an absent key only; a present value of the wrong type still fails.
std::uint64_t optional_unsigned(const json& object, const char* key, std::uint64_t fallback) {
    const json* value = member(object, key);
    return value == nullptr ? fallback : as_unsigned(*value);
}

// Keeps absence apart from zero, which matters for indices: `bufferView` 0 names the first view,
// while no `bufferView` means an accessor without stored data.
std::optional<std::uint64_t> maybe_unsigned(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    return as_unsigned(*value);
}

std::string optional_string(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) return {};
    if (!value->is_string()) fail(Error::invalid_gltf);
    return value->get<std::string>();
}

bool optional_bool(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) fail(Error::invalid_gltf);
    return value->get<bool>();
}

// The reference points into the parsed document, so it must not outlive the root value.
const json& required_object(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_object()) fail(Error::invalid_gltf);
    return *value;
}

// The array under `key`, or nullptr when the key is absent.
const json* optional_array(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value != nullptr && !value->is_array()) fail(Error::invalid_gltf);
    return value;
}

const json& object_element(const json& value) {
    if (!value.is_object()) fail(Error::invalid_gltf);
    return value;
}

// An absent list and an empty one both give an empty vector. File order and repeated indices are
// kept, and one element that is not an unsigned integer fails the whole document.
std::vector<std::size_t> index_list(const json& object, const char* key) {
    std::vector<std::size_t> result;
    if (const json* list = optional_array(object, key)) {
        result.reserve(list->size());
        for (const json& element : *list) result.push_back(as_unsigned(element));
    }
    return result;
}

// Absence at either level gives nullptr, but an `extensions` member or an entry under `name` that
// is not an object fails, even when the extension is optional.
const json* extension(const json& object, const char* name) {
    const json* extensions = member(object, "extensions");
    if (extensions == nullptr) return nullptr;
    if (!extensions->is_object()) fail(Error::invalid_gltf);
    const json* value = member(*extensions, name);
    if (value != nullptr && !value->is_object()) fail(Error::invalid_gltf);
    return value;
}

// ---- data: uris ----------------------------------------------------------

std::vector<std::byte> decode_data_uri(std::string_view uri) {
    // Splits at the first comma. For "data:application/octet-stream;base64,AAEC" the header ends
    // in ";base64" and the text AAEC decodes to the bytes 00 01 02.
    const std::size_t comma = uri.find(',');
    if (comma == std::string_view::npos) fail(Error::invalid_buffer);
    const std::string_view header = uri.substr(0, comma);
    constexpr std::string_view base64_marker = ";base64";
    // The marker has to end the header, so a data uri with percent-encoded text is refused. The
    // size test must come first, since the subtraction after it would wrap around for a shorter
    // header.
    if (header.size() < base64_marker.size() ||
        header.substr(header.size() - base64_marker.size()) != base64_marker) {
        fail(Error::invalid_buffer);
    }
    std::string_view text = uri.substr(comma + 1);
    std::size_t padding = 0;
    // Removes at most two padding signs, the most that base64 uses, so AAE= and AAE reach the
    // decoder as the same text. A third sign stays in the text for the decoder to judge.
    while (!text.empty() && text.back() == '=' && padding < 2) {
        text.remove_suffix(1);
        ++padding;
    }
    std::vector<std::byte> bytes;
    if (!qz::base64_decode_into(text, bytes)) fail(Error::invalid_buffer);
    return bytes;
}

// ---- document records ----------------------------------------------------

void check_asset_record(const json& root) {
    const json& asset = required_object(root, "asset");
    const json* version = member(asset, "version");
    if (version == nullptr || !version->is_string()) fail(Error::invalid_gltf);
    const std::string& text = version->get_ref<const std::string&>();
    // Only the part before the first dot counts: "2.0" and "2.1" pass, "20.0" does not. Without a
    // dot, find gives npos and substr returns the whole text, so a plain "2" passes too.
    const std::size_t dot = text.find('.');
    if (text.substr(0, dot) != "2") fail(Error::unsupported_version);
}

// Only `extensionsRequired` can stop a load; an extension that the document lists merely as used
// is not looked at here.
void check_required_extensions(const json& root) {
    const json* required = optional_array(root, "extensionsRequired");
    if (required == nullptr) return;
    for (const json& name : *required) {
        if (!name.is_string()) fail(Error::invalid_gltf);
        const std::string& text = name.get_ref<const std::string&>();
        if (std::find(enabled_extensions.begin(), enabled_extensions.end(), text) == enabled_extensions.end()) {
            fail(Error::unsupported_extension);
        }
    }
}

// Chooses a source for each buffer in turn: its uri, then the BIN chunk for the first buffer only,
// then the fallback flag. `bin` is emptied when the first buffer takes it. For external and
// fallback buffers `byte_length` is recorded although no bytes back it.
void parse_buffers(const json& root, std::optional<std::vector<std::byte>>& bin, Asset& asset) {
    const json* list = optional_array(root, "buffers");
    if (list == nullptr) return;
    asset.buffers.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& object = object_element((*list)[i]);
        Buffer buffer;
        buffer.byte_length = required_unsigned(object, "byteLength");
        const json* uri = member(object, "uri");
        if (uri != nullptr) {
            if (!uri->is_string()) fail(Error::invalid_gltf);
            const std::string& text = uri->get_ref<const std::string&>();
            if (text.rfind("data:", 0) == 0) {
                buffer.bytes = decode_data_uri(text);
                // Testing the size before the resize means that the resize can only shorten. A
                // huge `byteLength` therefore fails here instead of causing a huge allocation
                // filled with zeros.
                if (buffer.bytes.size() < buffer.byte_length) fail(Error::invalid_buffer);
                buffer.bytes.resize(buffer.byte_length);
            } else {
                buffer.source = BufferSource::external;
            }
        } else if (i == 0 && bin.has_value()) {
            // The BIN chunk may carry up to three bytes of padding past the buffer.
            if (bin->size() < buffer.byte_length) fail(Error::invalid_buffer);
            // The chunk is moved, not copied, as models can be large. The resize then cuts the
            // surplus: a chunk of 1004 bytes with a `byteLength` of 1002 keeps its first 1002.
            buffer.bytes = std::move(*bin);
            bin.reset();
            buffer.bytes.resize(buffer.byte_length);
        } else {
            // A buffer with neither uri nor BIN chunk has no data, which is accepted only when the
            // extension says `fallback` is true. A missing flag, false or a value of another type
            // all end as invalid_buffer.
            const json* meshopt = extension(object, "EXT_meshopt_compression");
            const json* fallback = meshopt == nullptr ? nullptr : member(*meshopt, "fallback");
            if (fallback == nullptr || !fallback->is_boolean() || !fallback->get<bool>()) {
                fail(Error::invalid_buffer);
            }
            buffer.source = BufferSource::meshopt_fallback;
        }
        asset.buffers.push_back(std::move(buffer));
    }
}

// A missing or non-string mode fails the document, while an unfamiliar name is recorded as
// `unknown`, so the document still loads and the user of the view has to deal with it.
MeshoptMode parse_meshopt_mode(const json& object) {
    const json* value = member(object, "mode");
    if (value == nullptr || !value->is_string()) fail(Error::invalid_gltf);
    const std::string& text = value->get_ref<const std::string&>();
    if (text == "ATTRIBUTES") return MeshoptMode::attributes;
    if (text == "TRIANGLES") return MeshoptMode::triangles;
    if (text == "INDICES") return MeshoptMode::indices;
    return MeshoptMode::unknown;
}

// Unlike the mode, the filter may be absent, which means the same as "NONE". An unfamiliar name
// gives `unknown`, not `none`, so that filtered data is not mistaken for plain data.
MeshoptFilter parse_meshopt_filter(const json& object) {
    const json* value = member(object, "filter");
    if (value == nullptr) return MeshoptFilter::none;
    if (!value->is_string()) fail(Error::invalid_gltf);
    const std::string& text = value->get_ref<const std::string&>();
    if (text == "NONE") return MeshoptFilter::none;
    if (text == "OCTAHEDRAL") return MeshoptFilter::octahedral;
    if (text == "QUATERNION") return MeshoptFilter::quaternion;
    if (text == "EXPONENTIAL") return MeshoptFilter::exponential;
    return MeshoptFilter::unknown;
}

void parse_buffer_views(const json& root, Asset& asset) {
    const json* list = optional_array(root, "bufferViews");
    if (list == nullptr) return;
    asset.buffer_views.reserve(list->size());
    for (const json& element : *list) {
        const json& object = object_element(element);
        BufferView view;
        view.buffer = required_unsigned(object, "buffer");
        view.byte_offset = optional_unsigned(object, "byteOffset", 0);
        view.byte_length = required_unsigned(object, "byteLength");
        view.byte_stride = maybe_unsigned(object, "byteStride");
        // Both sets of numbers are kept: the outer ones describe the view once decoded, those in
        // the extension locate the compressed bytes, usually in another buffer. Neither range is
        // compared with its buffer here.
        if (const json* meshopt = extension(object, "EXT_meshopt_compression")) {
            MeshoptCompression compression;
            compression.buffer = required_unsigned(*meshopt, "buffer");
            compression.byte_offset = optional_unsigned(*meshopt, "byteOffset", 0);
            compression.byte_length = required_unsigned(*meshopt, "byteLength");
            compression.byte_stride = required_unsigned(*meshopt, "byteStride");
            compression.count = required_unsigned(*meshopt, "count");
            compression.mode = parse_meshopt_mode(*meshopt);
            compression.filter = parse_meshopt_filter(*meshopt);
            view.meshopt = compression;
        }
        asset.buffer_views.push_back(view);
    }
}

// The enumerators carry the file's own numbers without a gap from 5120 to 5126, so a range test is
// enough before the cast. Another number, such as 5130, becomes `invalid` and does not fail the
// document.
ComponentType parse_component_type(std::uint64_t value) {
    if (value >= 5120 && value <= 5126) return static_cast<ComponentType>(value);
    return ComponentType::invalid;
}

// A missing or non-string type fails, but an unfamiliar name gives `invalid`, for which
// component_count returns 0.
AccessorType parse_accessor_type(const json& object) {
    const json* value = member(object, "type");
    if (value == nullptr || !value->is_string()) fail(Error::invalid_gltf);
    const std::string& text = value->get_ref<const std::string&>();
    if (text == "SCALAR") return AccessorType::scalar;
    if (text == "VEC2") return AccessorType::vec2;
    if (text == "VEC3") return AccessorType::vec3;
    if (text == "VEC4") return AccessorType::vec4;
    if (text == "MAT2") return AccessorType::mat2;
    if (text == "MAT3") return AccessorType::mat3;
    if (text == "MAT4") return AccessorType::mat4;
    return AccessorType::invalid;
}

// Checks the form of the bounds and then drops them: Accessor has no place for them, so nothing
// later can rely on the stated minimum and maximum. The number of elements is not compared with
// the accessor type.
void check_bounds(const json& object, const char* key) {
    const json* bounds = member(object, key);
    if (bounds == nullptr) return;
    if (!bounds->is_array()) fail(Error::invalid_accessor_bounds);
    for (const json& value : *bounds) {
        if (!value.is_number()) fail(Error::invalid_accessor_bounds);
    }
}

// Records where the replacement indices and values lie. The count is not compared with the
// accessor's own, and an index type outside the known numbers is stored as `invalid`, so both are
// left to the element reader.
SparseStorage parse_sparse(const json& object) {
    SparseStorage sparse;
    sparse.count = required_unsigned(object, "count");
    const json& indices = required_object(object, "indices");
    sparse.indices_buffer_view = required_unsigned(indices, "bufferView");
    sparse.indices_byte_offset = optional_unsigned(indices, "byteOffset", 0);
    sparse.index_component_type = parse_component_type(required_unsigned(indices, "componentType"));
    const json& values = required_object(object, "values");
    sparse.values_buffer_view = required_unsigned(values, "bufferView");
    sparse.values_byte_offset = optional_unsigned(values, "byteOffset", 0);
    return sparse;
}

void parse_accessors(const json& root, Asset& asset) {
    const json* list = optional_array(root, "accessors");
    if (list == nullptr) return;
    asset.accessors.reserve(list->size());
    for (const json& element : *list) {
        const json& object = object_element(element);
        Accessor accessor;
        if (const auto view = maybe_unsigned(object, "bufferView")) accessor.buffer_view = *view;
        accessor.byte_offset = optional_unsigned(object, "byteOffset", 0);
        accessor.component_type = parse_component_type(required_unsigned(object, "componentType"));
        accessor.type = parse_accessor_type(object);
        accessor.count = required_unsigned(object, "count");
        accessor.normalized = optional_bool(object, "normalized");
        check_bounds(object, "min");
        check_bounds(object, "max");
        // Passing the member through object_element makes `"sparse": null` a failure, not an
        // accessor without substitution.
        if (const json* sparse = member(object, "sparse")) accessor.sparse = parse_sparse(object_element(*sparse));
        asset.accessors.push_back(accessor);
    }
}

void parse_meshes(const json& root, Asset& asset) {
    const json* list = optional_array(root, "meshes");
    if (list == nullptr) return;
    asset.meshes.reserve(list->size());
    for (const json& element : *list) {
        const json& object = object_element(element);
        Mesh mesh;
        mesh.name = optional_string(object, "name");
        const json* primitives = optional_array(object, "primitives");
        // A mesh must have the key, but an empty array is accepted and gives a mesh without
        // primitives.
        if (primitives == nullptr) fail(Error::invalid_gltf);
        mesh.primitives.reserve(primitives->size());
        for (const json& primitive_element : *primitives) {
            const json& primitive_object = object_element(primitive_element);
            Primitive primitive;
            const json& attributes = required_object(primitive_object, "attributes");
            primitive.attributes.reserve(attributes.size());
            for (const auto& [name, accessor] : attributes.items()) {
                // Names are kept as they stand, without a check against the standard ones, so
                // custom attributes are stored too. Each value has to be an unsigned accessor
                // index.
                primitive.attributes.emplace_back(name, as_unsigned(accessor));
            }
            if (const auto indices = maybe_unsigned(primitive_object, "indices")) primitive.indices = *indices;
            const std::uint64_t mode = optional_unsigned(primitive_object, "mode", primitive_mode_triangles);
            // The test is made on the 64-bit value, before narrowing: 4294967300 would otherwise
            // turn into 4 and pass for a triangle list. The modes 0 to 6 are all stored, so code
            // that needs triangles has to look at `mode`.
            if (mode > 6) fail(Error::invalid_gltf);
            primitive.mode = static_cast<std::uint32_t>(mode);
            if (const auto material = maybe_unsigned(primitive_object, "material")) primitive.material = *material;
            mesh.primitives.push_back(std::move(primitive));
        }
        asset.meshes.push_back(std::move(mesh));
    }
}

void parse_nodes(const json& root, Asset& asset) {
    const json* list = optional_array(root, "nodes");
    if (list == nullptr) return;
    asset.nodes.reserve(list->size());
    for (const json& element : *list) {
        const json& object = object_element(element);
        Node node;
        node.name = optional_string(object, "name");
        if (const auto mesh = maybe_unsigned(object, "mesh")) node.mesh = *mesh;
        // Nothing here rules out a node that is its own descendant or has several parents, so code
        // that walks the children needs its own protection against endless recursion.
        node.children = index_list(object, "children");
        asset.nodes.push_back(std::move(node));
    }
}

void parse_scenes(const json& root, Asset& asset) {
    const json* list = optional_array(root, "scenes");
    // There is no early return for a missing list, as in the other parsers, because the `scene`
    // member below still has to be read.
    if (list != nullptr) {
        asset.scenes.reserve(list->size());
        for (const json& element : *list) {
            const json& object = object_element(element);
            Scene scene;
            scene.name = optional_string(object, "name");
            scene.nodes = index_list(object, "nodes");
            asset.scenes.push_back(std::move(scene));
        }
    }
    // Stays nullopt when the document names no default, which differs from naming scene 0. The
    // index may lie past the end of `scenes`, even when that list is empty.
    if (const auto scene = maybe_unsigned(root, "scene")) asset.default_scene = *scene;
}

// Takes `bin` by value because parse_buffers moves its bytes into the first buffer. The JSON text
// is only viewed, so it has to stay alive until this returns.
LoadResult parse_document(std::span<const std::byte> json_text, std::optional<std::vector<std::byte>> bin) {
    const auto* first = reinterpret_cast<const char*>(json_text.data());
    bool too_deep = false;
    const json root = qz::parse_json_or_discard(std::string_view(first, json_text.size()), &too_deep);
    // Tested before is_discarded so that excessive nesting is reported by its own code and not as
    // invalid JSON.
    if (too_deep) return {Error::json_too_deep, {}};
    if (root.is_discarded()) return {Error::invalid_json, {}};
    LoadResult result;
    // Only ParseFailure is turned into a result; other exceptions, such as std::bad_alloc from a
    // large list, pass through to the caller.
    try {
        if (!root.is_object()) fail(Error::invalid_gltf);
        // Version and extensions come first, so a document of another major version is reported as
        // unsupported and not as malformed because of a member that looks different there. The
        // list parsers do not read each other's records; their order only decides which of several
        // errors is reported.
        check_asset_record(root);
        check_required_extensions(root);
        parse_buffers(root, bin, result.asset);
        parse_buffer_views(root, result.asset);
        parse_accessors(root, result.asset);
        parse_meshes(root, result.asset);
        parse_nodes(root, result.asset);
        parse_scenes(root, result.asset);
    } catch (const ParseFailure& failure) {
        return {failure.error, {}};
    }
    return result;
}

// Where the chunks of a GLB lie, found from its first bytes.
struct ChunkLayout {
    // Offsets count from the start of the input, not from the end of a header. `has_bin` tells an
    // empty BIN chunk from a missing one, as both have length 0.
    std::size_t json_offset = 0;
    std::size_t json_length = 0;
    bool has_bin = false;
    std::size_t bin_offset = 0;
    std::size_t bin_length = 0;
};

// `head` holds the first min(size, 20) bytes; `peek` reads the 8 bytes at an
// offset below `total` (the header's total length, at most the input size).
template <typename Peek>
std::optional<ChunkLayout> find_chunks(std::span<const std::byte> head, std::uint64_t input_size, Peek&& peek) {
    // Everything up to the first chunk's tag lies in these 20 bytes, so this one test covers the
    // fixed-offset reads below.
    if (head.size() < header_size + chunk_header_size) return std::nullopt;
    if (read_u32(head.data()) != glb_magic || read_u32(head.data() + 4) != 2) return std::nullopt;
    const std::uint64_t total = read_u32(head.data() + 8);
    // The stated total may be smaller than the input, and bytes past it are ignored. It may not be
    // larger, which ties every later offset to data that exists.
    if (total > input_size || total < header_size + chunk_header_size) return std::nullopt;
    ChunkLayout layout;
    layout.json_length = read_u32(head.data() + 12);
    if (read_u32(head.data() + 16) != chunk_json) return std::nullopt;
    layout.json_offset = header_size + chunk_header_size;
    // Written as a subtraction that cannot go below zero, since `total` is at least 20 here. With
    // a total of 120 and a JSON length of 60, `next` is 80 and `rest` is 40.
    if (layout.json_length > total - layout.json_offset) return std::nullopt;
    const std::uint64_t next = layout.json_offset + layout.json_length;
    const std::uint64_t rest = total - next;
    // A file that ends with the JSON chunk is complete. A remainder of 1 to 7 bytes cannot hold a
    // chunk header and is refused.
    if (rest == 0) return layout;
    if (rest < chunk_header_size) return std::nullopt;
    std::array<std::byte, chunk_header_size> chunk{};
    // At this point `next` + 8 is at most `total`, so the callback need not check the range
    // itself.
    if (!peek(next, chunk)) return std::nullopt;
    const std::uint64_t length = read_u32(chunk.data());
    // Continuing the example, 40 remaining bytes leave room for at most 32 bytes of data after the
    // chunk header.
    if (length > rest - chunk_header_size) return std::nullopt;
    // A second chunk with another tag is not an error: its length is checked, but the model counts
    // as having no BIN chunk. Chunks after the second are not looked at.
    if (read_u32(chunk.data() + 4) == chunk_bin) {
        layout.has_bin = true;
        layout.bin_offset = next + chunk_header_size;
        layout.bin_length = length;
    }
    return layout;
}

}  // namespace

// Reads the JSON in place but copies the BIN chunk, so the returned asset owns its bytes and the
// caller may release the input afterwards.
LoadResult load_glb(std::span<const std::byte> bytes) {
    const auto head = bytes.first(std::min(bytes.size(), header_size + chunk_header_size));
    const auto layout = find_chunks(head, bytes.size(), [&](std::uint64_t offset, auto& out) {
        // No bounds test is needed, because find_chunks asks only for bytes inside the total
        // length, which is at most bytes.size().
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    });
    if (!layout) return {Error::invalid_glb, {}};
    std::optional<std::vector<std::byte>> bin;
    if (layout->has_bin) {
        const auto chunk = bytes.subspan(layout->bin_offset, layout->bin_length);
        bin.emplace(chunk.begin(), chunk.end());
    }
    return parse_document(bytes.subspan(layout->json_offset, layout->json_length), std::move(bin));
}

LoadResult load_glb_file(const std::filesystem::path& path) {
    std::error_code error;
    // Opening a directory as a stream succeeds on some systems, so it is ruled out first. The
    // error_code overload does not throw; when the query fails it returns false and the open below
    // decides.
    if (std::filesystem::is_directory(path, error)) return {Error::cannot_open_file, {}};
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) return {Error::cannot_open_file, {}};
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(0, std::ios::beg);
    // Input that opens but cannot be measured, such as a pipe, gives invalid_glb; cannot_open_file
    // is kept for directories and failed opens.
    if (!stream || end < 0) return {Error::invalid_glb, {}};
    const auto size = static_cast<std::uint64_t>(end);

    // A short read sets failbit, so true means that all `count` bytes arrived. The bit is not
    // cleared, so after one failure the later calls fail too, and each caller returns at once. A
    // count of 0 succeeds, which lets an empty chunk through.
    const auto read_at = [&](std::uint64_t offset, std::byte* out, std::size_t count) {
        stream.seekg(static_cast<std::streamoff>(offset));
        stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        return static_cast<bool>(stream);
    };
    std::array<std::byte, header_size + chunk_header_size> head{};
    // A file shorter than 20 bytes is read only as far as it goes, and find_chunks then refuses
    // the short head.
    const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
    if (!read_at(0, head.data(), head_size)) return {Error::invalid_glb, {}};
    const auto peek = [&](std::uint64_t offset, auto& out) { return read_at(offset, out.data(), out.size()); };
    const auto layout = find_chunks(std::span<const std::byte>(head.data(), head_size), size, peek);
    if (!layout) return {Error::invalid_glb, {}};

    // Both allocations come after find_chunks has bounded the lengths by the file size, so a false
    // length field cannot request more memory than the file itself takes.
    std::vector<std::byte> json_text(layout->json_length);
    if (!read_at(layout->json_offset, json_text.data(), json_text.size())) return {Error::invalid_glb, {}};
    std::optional<std::vector<std::byte>> bin;
    if (layout->has_bin) {
        bin.emplace(layout->bin_length);
        if (!read_at(layout->bin_offset, bin->data(), bin->size())) return {Error::invalid_glb, {}};
    }
    return parse_document(json_text, std::move(bin));
}

}  // namespace qz::gltf
