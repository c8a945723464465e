/*
 * Tests loading GLB containers from memory and from files, from the chunk layout up to the parsed
 * records. Inputs are a small model made by the builder, JSON documents padded and wrapped by
 * glb_of, and raw JSON texts wrapped by make_glb. The container refusals start from bytes shown to
 * load and then alter a field, so the error can be traced to that change. A load returns an error
 * code beside the asset, and tests that look into the asset check the code first.
 */
#include "gltf/glb_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/mapgen/glb_builder.h"

namespace qz::gltf {
namespace {

using nlohmann::json;
using mapgen::as_bytes;
using mapgen::GlbBuilder;
using mapgen::make_glb;

// The byte view does not own the text. Tests pass temporaries here and use the result afterwards,
// so the returned asset must not point back into glb.
LoadResult load_text(const std::string& glb) { return load_glb(as_bytes(glb)); }

// Pads the JSON with spaces, which are harmless after the document, to GLB's four-byte chunk
// alignment: the 27 characters of the minimal document become 28. A size already divisible by 4
// stays unchanged.
std::string glb_of(const json& document, std::span<const std::byte> bin = {}) {
    std::string text = document.dump();
    text.resize((text.size() + 3) / 4 * 4, ' ');
    return make_glb(text, bin);
}

json minimal() { return {{"asset", {{"version", "2.0"}}}}; }

// Nodes refer to each other by index, so the child is added before the root that lists it. The
// child becomes node 0 and the root node 1, which the record test depends on.
GlbBuilder two_node_model() {
    GlbBuilder builder;
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<std::uint32_t> indices = {0, 1, 2};
    const auto mesh = builder.add_triangle_mesh("Tri", positions, indices);
    const auto child = builder.add_node({{"name", "Child"}, {"mesh", mesh}});
    const auto root = builder.add_node({{"name", "Root#A"}, {"children", {child}}});
    builder.set_scene({root});
    return builder;
}

TEST(GlbReaderTest, ParsesTheRecordsOfABuiltModel) {
    const auto result = load_text(two_node_model().build());
    ASSERT_EQ(result.error, Error::none);
    const Asset& asset = result.asset;
    // ASSERT guards each size before an element is indexed; after a failed EXPECT the test would
    // go on and read past the vector.
    ASSERT_EQ(asset.buffers.size(), 1u);
    EXPECT_EQ(asset.buffers[0].source, BufferSource::embedded);
    EXPECT_EQ(asset.buffers[0].bytes.size(), asset.buffers[0].byte_length);
    ASSERT_EQ(asset.buffer_views.size(), 2u);
    // Three 4-byte floats per position give stride 12. The index view states no stride, which must
    // stay distinct from a stride of 0.
    EXPECT_EQ(asset.buffer_views[0].byte_stride, 12u);
    EXPECT_FALSE(asset.buffer_views[1].byte_stride.has_value());
    ASSERT_EQ(asset.accessors.size(), 2u);
    EXPECT_EQ(asset.accessors[0].type, AccessorType::vec3);
    EXPECT_EQ(asset.accessors[0].component_type, ComponentType::float_);
    EXPECT_EQ(asset.accessors[1].component_type, ComponentType::unsigned_int);
    EXPECT_EQ(asset.accessors[1].count, 3u);
    ASSERT_EQ(asset.meshes.size(), 1u);
    EXPECT_EQ(asset.meshes[0].name, "Tri");
    ASSERT_EQ(asset.meshes[0].primitives.size(), 1u);
    EXPECT_EQ(asset.meshes[0].primitives[0].find_attribute("POSITION"), 0u);
    EXPECT_EQ(asset.meshes[0].primitives[0].find_attribute("NORMAL"), std::nullopt);
    EXPECT_EQ(asset.meshes[0].primitives[0].indices, 1u);
    ASSERT_EQ(asset.nodes.size(), 2u);
    EXPECT_EQ(asset.nodes[0].name, "Child");
    EXPECT_EQ(asset.nodes[0].mesh, 0u);
    EXPECT_EQ(asset.nodes[1].children, std::vector<std::size_t>{0});
    ASSERT_EQ(asset.scenes.size(), 1u);
    EXPECT_EQ(asset.scenes[0].nodes, std::vector<std::size_t>{1});
    EXPECT_EQ(asset.default_scene, 0u);
}

TEST(GlbReaderTest, FileAndMemoryGiveTheSameBuffers) {
    const std::string glb = two_node_model().build();
    test::TempDir dir;
    const auto from_file = load_glb_file(dir.write("m.glb", glb));
    const auto from_memory = load_text(glb);
    ASSERT_EQ(from_file.error, Error::none);
    ASSERT_EQ(from_memory.error, Error::none);
    EXPECT_EQ(from_file.asset.buffers[0].bytes, from_memory.asset.buffers[0].bytes);
}

TEST(GlbReaderTest, MissingFileAndFolderCannotBeOpened) {
    test::TempDir dir;
    EXPECT_EQ(load_glb_file(dir.path() / "none.glb").error, Error::cannot_open_file);
    // On Linux a directory can often be opened for reading and fails at the first read, so it is
    // tested apart from the missing file.
    EXPECT_EQ(load_glb_file(dir.path()).error, Error::cannot_open_file);
}

TEST(GlbReaderTest, EveryTruncationFailsCleanly) {
    const std::string glb = two_node_model().build();
    test::TempDir dir;
    // Covers each cut from the empty input to one byte short. A cut may fall in a header, the JSON
    // or the binary data, so any error will do; the size is printed to identify a failing cut.
    for (std::size_t size = 0; size < glb.size(); ++size) {
        // A fresh allocation of exactly `size` bytes lets the sanitizer see any overrun.
        auto copy = std::make_unique<std::byte[]>(size);
        std::memcpy(copy.get(), glb.data(), size);
        EXPECT_NE(load_glb({copy.get(), size}).error, Error::none) << size;
    }
    // The file loader gets the smallest cut: with one byte gone, the length in the header exceeds
    // the file size.
    const auto file_result = load_glb_file(dir.write("cut.glb", glb.substr(0, glb.size() - 1)));
    EXPECT_EQ(file_result.error, Error::invalid_glb);
}

TEST(GlbReaderTest, BinChunkPaddingIsNotPartOfTheBuffer) {
    const std::vector<std::byte> bin(8, std::byte{7});
    json document = minimal();
    document["buffers"] = json::array({{{"byteLength", 5}}});
    const auto result = load_text(glb_of(document, bin));
    ASSERT_EQ(result.error, Error::none);
    // The BIN chunk holds 8 bytes and the buffer claims 5, so 3 are left out as padding. A claim
    // of 9 is more than the chunk has and is refused.
    EXPECT_EQ(result.asset.buffers[0].bytes.size(), 5u);
    document["buffers"][0]["byteLength"] = 9;
    EXPECT_EQ(load_text(glb_of(document, bin)).error, Error::invalid_buffer);
}

// Works on a copy, so the caller's container can serve the next case. The lowest byte goes first,
// as GLB stores its integers. The four bytes from offset on must lie inside the string.
std::string set_u32(std::string glb, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) glb[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return glb;
}

// A GLB has its magic at 0, version at 4 and total length at 8, then the first chunk's length at
// 12, type at 16 and data from 20. The cases below overwrite these positions.
TEST(GlbReaderTest, ContainerRefusals) {
    const std::string good = glb_of(minimal());
    ASSERT_EQ(load_text(good).error, Error::none);
    EXPECT_EQ(load_text("qlTF" + good.substr(4)).error, Error::invalid_glb);
    EXPECT_EQ(load_text(set_u32(good, 4, 1)).error, Error::invalid_glb);
    EXPECT_EQ(load_text(set_u32(good, 8, static_cast<std::uint32_t>(good.size() + 1))).error, Error::invalid_glb);
    EXPECT_EQ(load_text(set_u32(good, 16, 0x004E4942)).error, Error::invalid_glb);
    // A JSON chunk may reach exactly to the end of the container, not one byte further.
    EXPECT_EQ(load_text(set_u32(good, 12, static_cast<std::uint32_t>(good.size() - 20))).error, Error::none);
    EXPECT_EQ(load_text(set_u32(good, 12, static_cast<std::uint32_t>(good.size() - 19))).error, Error::invalid_glb);
    // Trailing bytes too short for a chunk header.
    EXPECT_EQ(load_text(set_u32(good + "abcd", 8, static_cast<std::uint32_t>(good.size() + 4))).error,
              Error::invalid_glb);
    // A BIN chunk claiming more bytes than the container holds.
    const std::string text = R"({"asset":{"version":"2.0"}})";
    const std::string with_bin = make_glb(text, as_bytes("abcd"));
    ASSERT_EQ(load_text(with_bin).error, Error::none);
    // make_glb gets the text unpadded, so the BIN chunk header begins at 20 + 27 = 47. Its length
    // changes from 4 to 5, one byte more than is there.
    EXPECT_EQ(load_text(set_u32(with_bin, 20 + text.size(), 5)).error, Error::invalid_glb);
}

// The pointers own nothing; the cases use string literals, which live as long as the program.
struct DocumentCase {
    const char* name;
    const char* json;
    Error error;
};

class GlbDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(GlbDocument, GivesItsError) {
    // The text is wrapped without padding, so chunk lengths that are not multiples of four, such
    // as the 27 of Minimal, must load too.
    const auto result = load_text(make_glb(GetParam().json, {}));
    EXPECT_EQ(result.error, GetParam().error) << error_message(result.error);
}

// Versions are judged by the whole major number: 2.1 loads, while 20.0 must not pass for a 2. An
// unsupported extension matters when required, not when merely used. Unknown component types and
// dangling indices load, so code that uses the records has to check them; a negative or fractional
// index is refused at once. A data URI must decode to enough bytes: AQID gives 3, so a byteLength
// of 4 fails. Case names become test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlbDocument,
    ::testing::Values(
        DocumentCase{"Minimal", R"({"asset":{"version":"2.0"}})", Error::none},
        DocumentCase{"MinorVersion", R"({"asset":{"version":"2.1"}})", Error::none},
        DocumentCase{"VersionOne", R"({"asset":{"version":"1.0"}})", Error::unsupported_version},
        DocumentCase{"VersionTwenty", R"({"asset":{"version":"20.0"}})", Error::unsupported_version},
        DocumentCase{"NoAsset", R"({})", Error::invalid_gltf},
        DocumentCase{"VersionNumber", R"({"asset":{"version":2}})", Error::invalid_gltf},
        DocumentCase{"NotAnObject", R"([1])", Error::invalid_gltf},
        DocumentCase{"Comment", R"({"asset":{"version":"2.0"}} // c)", Error::invalid_json},
        DocumentCase{"TwoValues", R"({"asset":{"version":"2.0"}} {})", Error::invalid_json},
        DocumentCase{"EnabledRequired",
                     R"({"asset":{"version":"2.0"},"extensionsRequired":["EXT_meshopt_compression","KHR_mesh_quantization","KHR_texture_transform","KHR_texture_basisu","EXT_texture_webp"]})",
                     Error::none},
        DocumentCase{"DracoRequired", R"({"asset":{"version":"2.0"},"extensionsRequired":["KHR_draco_mesh_compression"]})",
                     Error::unsupported_extension},
        DocumentCase{"DracoOnlyUsed", R"({"asset":{"version":"2.0"},"extensionsUsed":["KHR_draco_mesh_compression"]})",
                     Error::none},
        DocumentCase{"NullMin",
                     R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5126,"count":1,"type":"VEC3","min":[0,null,0]}]})",
                     Error::invalid_accessor_bounds},
        DocumentCase{"NullMax",
                     R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5126,"count":1,"type":"VEC3","max":[null,0,0]}]})",
                     Error::invalid_accessor_bounds},
        DocumentCase{"UnknownAccessorTypesParse",
                     R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5130,"count":1,"type":"VEC5"}]})",
                     Error::none},
        DocumentCase{"AccessorWithoutCount",
                     R"({"asset":{"version":"2.0"},"accessors":[{"componentType":5126,"type":"VEC3"}]})",
                     Error::invalid_gltf},
        DocumentCase{"NegativeIndex", R"({"asset":{"version":"2.0"},"nodes":[{"mesh":-1}]})", Error::invalid_gltf},
        DocumentCase{"FractionalIndex", R"({"asset":{"version":"2.0"},"nodes":[{"children":[1.5]}]})",
                     Error::invalid_gltf},
        DocumentCase{"DanglingIndicesParse", R"({"asset":{"version":"2.0"},"scene":7,"nodes":[{"mesh":9,"children":[4]}]})",
                     Error::none},
        DocumentCase{"MeshWithoutPrimitives", R"({"asset":{"version":"2.0"},"meshes":[{"name":"M"}]})",
                     Error::invalid_gltf},
        DocumentCase{"PrimitiveMode7",
                     R"({"asset":{"version":"2.0"},"meshes":[{"primitives":[{"attributes":{},"mode":7}]}]})",
                     Error::invalid_gltf},
        DocumentCase{"ViewWithoutLength", R"({"asset":{"version":"2.0"},"bufferViews":[{"buffer":0}]})",
                     Error::invalid_gltf},
        DocumentCase{"MaterialsAreNotRead", R"({"asset":{"version":"2.0"},"materials":7,"images":"x"})", Error::none},
        DocumentCase{"BufferWithoutUriOrBin", R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}]})",
                     Error::invalid_buffer},
        DocumentCase{"DataUri",
                     R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":3,"uri":"data:application/octet-stream;base64,AQID"}]})",
                     Error::none},
        DocumentCase{"DataUriTooShort",
                     R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4,"uri":"data:application/octet-stream;base64,AQID"}]})",
                     Error::invalid_buffer},
        DocumentCase{"DataUriNotBase64",
                     R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":1,"uri":"data:text/plain,AQID"}]})",
                     Error::invalid_buffer},
        DocumentCase{"DataUriBadCharacter",
                     R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":1,"uri":"data:;base64,AQ ID"}]})",
                     Error::invalid_buffer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlbReaderTest, BufferSources) {
    json document = minimal();
    document["buffers"] = json::array({
        {{"byteLength", 3}, {"uri", "data:application/octet-stream;base64,AQID"}},
        {{"byteLength", 4}, {"uri", "../../etc/passwd"}},
        {{"byteLength", 64}, {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}},
    });
    // There is no BIN chunk, so the buffers rest on their JSON alone. The relative path is
    // recorded as external, without bytes or an error. The third buffer has no uri either, which
    // would normally be invalid_buffer; its fallback mark makes it acceptable.
    const auto result = load_text(glb_of(document));
    ASSERT_EQ(result.error, Error::none);
    const auto& buffers = result.asset.buffers;
    EXPECT_EQ(buffers[0].source, BufferSource::embedded);
    EXPECT_EQ(buffers[0].bytes, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}}));
    EXPECT_EQ(buffers[1].source, BufferSource::external);
    EXPECT_TRUE(buffers[1].bytes.empty());
    EXPECT_EQ(buffers[2].source, BufferSource::meshopt_fallback);
    EXPECT_EQ(buffers[2].byte_length, 64u);
}

TEST(GlbReaderTest, MeshoptViewExtension) {
    json document = minimal();
    // The view names buffer 1 and its extension buffer 0, so mixing up the two levels would show.
    // The first view expands to 4 x 12 = 48 bytes, the second to 3 x 4 = 12, matching their
    // byteLength. No buffers are declared at all: loading keeps the indices without resolving
    // them.
    document["bufferViews"] = json::array({
        {{"buffer", 1},
         {"byteLength", 48},
         {"byteStride", 12},
         {"extensions",
          {{"EXT_meshopt_compression",
            {{"buffer", 0}, {"byteOffset", 8}, {"byteLength", 20}, {"byteStride", 12}, {"count", 4},
             {"mode", "ATTRIBUTES"}, {"filter", "EXPONENTIAL"}}}}}},
        {{"buffer", 1},
         {"byteLength", 12},
         {"extensions",
          {{"EXT_meshopt_compression",
            {{"buffer", 0}, {"byteLength", 9}, {"byteStride", 4}, {"count", 3}, {"mode", "PIXELS"}, {"filter", "X"}}}}}},
    });
    const auto result = load_text(glb_of(document));
    ASSERT_EQ(result.error, Error::none);
    const auto& views = result.asset.buffer_views;
    ASSERT_TRUE(views[0].meshopt.has_value());
    const MeshoptCompression& first = *views[0].meshopt;
    EXPECT_EQ(first.buffer, 0u);
    EXPECT_EQ(first.byte_offset, 8u);
    EXPECT_EQ(first.byte_length, 20u);
    EXPECT_EQ(first.byte_stride, 12u);
    EXPECT_EQ(first.count, 4u);
    EXPECT_EQ(first.mode, MeshoptMode::attributes);
    EXPECT_EQ(first.filter, MeshoptFilter::exponential);
    // Unrecognised mode and filter names load as unknown, so code that decodes the view has to
    // handle that value.
    EXPECT_EQ(views[1].meshopt->mode, MeshoptMode::unknown);
    EXPECT_EQ(views[1].meshopt->filter, MeshoptFilter::unknown);
    // A missing count fails the whole load instead of defaulting to 0.
    document["bufferViews"][0]["extensions"]["EXT_meshopt_compression"].erase("count");
    EXPECT_EQ(load_text(glb_of(document)).error, Error::invalid_gltf);
}

TEST(GlbReaderTest, SparseStorage) {
    json document = minimal();
    document["accessors"] = json::array({{{"componentType", 5126},
                                          {"count", 4},
                                          {"type", "SCALAR"},
                                          {"normalized", false},
                                          {"sparse",
                                           {{"count", 2},
                                            {"indices", {{"bufferView", 0}, {"byteOffset", 4}, {"componentType", 5123}}},
                                            {"values", {{"bufferView", 1}}}}}}});
    const auto result = load_text(glb_of(document));
    ASSERT_EQ(result.error, Error::none);
    const Accessor& accessor = result.asset.accessors[0];
    // Without a bufferView the field stays empty; index 0 would name a real view.
    EXPECT_FALSE(accessor.buffer_view.has_value());
    ASSERT_TRUE(accessor.sparse.has_value());
    EXPECT_EQ(accessor.sparse->count, 2u);
    EXPECT_EQ(accessor.sparse->indices_byte_offset, 4u);
    EXPECT_EQ(accessor.sparse->index_component_type, ComponentType::unsigned_short);
    EXPECT_EQ(accessor.sparse->values_buffer_view, 1u);
    // A sparse record lacking its values is refused while parsing, not at the first read.
    document["accessors"][0]["sparse"].erase("values");
    EXPECT_EQ(load_text(glb_of(document)).error, Error::invalid_gltf);
}

// The document object is level 1: extras of 255 nested arrays reach the
// limit, 256 pass it, and a few hundred thousand are refused just the same.
TEST(GlbReaderTest, DocumentsNestedTooDeeplyAreRefused) {
    // Brackets open and close in equal number, so the JSON is valid and depth alone can cause the
    // refusal. At 300000 levels a recursive parser could exhaust the stack, so the limit has to
    // act before the nesting is followed that far.
    const auto with_extras = [](std::size_t levels) {
        return R"({"asset":{"version":"2.0"},"extras":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_EQ(load_text(make_glb(with_extras(255), {})).error, Error::none);
    EXPECT_EQ(load_text(make_glb(with_extras(256), {})).error, Error::json_too_deep);
    EXPECT_EQ(load_text(make_glb(with_extras(300000), {})).error, Error::json_too_deep);
    // The message spells out the limit, so the two have to change together.
    EXPECT_EQ(error_message(Error::json_too_deep), "the GLB JSON chunk nests deeper than 256 levels");
}

TEST(GltfErrorTest, EveryCodeHasItsOwnMessage) {
    std::vector<std::string> seen;
    // The loop needs codes without gaps from 0 to json_too_deep. A code added after that one is
    // checked once this bound moves with it.
    for (int code = 0; code <= static_cast<int>(Error::json_too_deep); ++code) {
        const std::string text(error_message(static_cast<Error>(code)));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    EXPECT_EQ(std::string(GltfError(Error::invalid_glb).what()), error_message(Error::invalid_glb));
}

}  // namespace
}  // namespace qz::gltf
