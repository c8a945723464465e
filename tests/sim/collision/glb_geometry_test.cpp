/*
 * Checks the path from a loaded GLB asset to triangle geometry: decoding meshopt views, slicing
 * and caching buffer views, validating accessors, and reading positions and indices. Models are
 * built in memory and loaded by the real reader; many tests then edit the loaded asset, so that
 * the geometry code and not the loader meets the bad value. A buffer view cache carries the
 * decoded bytes and a budget limiting how much a model may expand to, and it must be made from the
 * asset before views are read. The messages are compared as well, which also pins the order in
 * which checks run.
 */
#include "sim/collision/glb_geometry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <meshoptimizer.h>
#include <stdexcept>
#include <vector>

#include "gltf/glb_reader.h"
#include "tests/support/expect_error.h"
#include "tools/mapgen/glb_builder.h"

namespace qz::sim {
namespace {

using nlohmann::json;
using mapgen::GlbBuilder;
using mapgen::GlbCompression;

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result, so a
// failed load is reported and the test goes on. The GLB string dies on return, so the callers
// depend on the asset holding its own bytes.
gltf::Asset parse(const GlbBuilder& builder) {
    const std::string glb = builder.build();
    gltf::LoadResult result = gltf::load_glb(mapgen::as_bytes(glb));
    EXPECT_EQ(result.error, gltf::Error::none) << gltf::error_message(result.error);
    return std::move(result.asset);
}

// Copies the values in the host's byte order, so T must be trivially copyable and the host
// little-endian for the result to be valid GLB data.
template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
    std::vector<std::byte> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Repeatable test bytes. The i / 13 term keeps the sequence from repeating every 256 bytes: byte 0
// is 0, but byte 256 is (1792 + 19) & 0xFF = 19. Without it the rows of the 256-byte stride would
// all be equal, and a mixed-up row would go unnoticed.
std::vector<std::byte> pattern(std::size_t size) {
    std::vector<std::byte> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>((i * 7 + i / 13) & 0xFF);
    return out;
}

// Calls the decoder directly, past the cache and its budget, so the decoding tests see the errors
// of the codec checks alone.
std::vector<std::byte> decode_view(const gltf::Asset& asset, std::size_t view) {
    return decode_meshopt_view(asset, asset.buffer_views.at(view));
}

// ---- meshopt decoding --------------------------------------------------

TEST(DecodeMeshoptViewTest, AttributeStridesUpTo256RoundTrip) {
    // 256 is the largest stride accepted; the refusal table below covers 260.
    for (const std::size_t stride : {4u, 12u, 16u, 256u}) {
        GlbBuilder builder;
        const auto data = pattern(stride * 37);
        const auto view = builder.add_meshopt_attribute_view(data, stride);
        EXPECT_EQ(decode_view(parse(builder), view), data) << stride;
    }
}

TEST(DecodeMeshoptViewTest, IndexBuffersAndSequencesRoundTrip) {
    const std::vector<std::uint32_t> triangles = {0, 1, 2, 2, 1, 3, 3, 1, 4, 7, 5, 6};
    // 65535 is the largest value a 2-byte index can hold, and the repeated 9 and the jumps back
    // are things a plain sequence must keep.
    const std::vector<std::uint32_t> sequence = {5, 0, 9, 9, 1, 2, 65535};
    for (const std::size_t size : {2u, 4u}) {
        GlbBuilder builder;
        const auto list = builder.add_meshopt_index_view(triangles, size);
        const auto seq = builder.add_meshopt_index_view(sequence, size, /*sequence=*/true);
        const gltf::Asset asset = parse(builder);
        const auto decoded_list = decode_view(asset, list);
        const auto decoded_seq = decode_view(asset, seq);
        // The triangle codec may rotate a triangle's corners; winding stays.
        for (std::size_t t = 0; t < triangles.size() / 3; ++t) {
            // Zeroed first because with 2-byte indices the copy fills just the low half of each
            // value on a little-endian host.
            std::uint32_t got[3] = {0, 0, 0};
            for (std::size_t c = 0; c < 3; ++c) std::memcpy(&got[c], decoded_list.data() + (3 * t + c) * size, size);
            bool same = false;
            // Tries the three rotations. For {0, 1, 2} a decoded {1, 2, 0} matches at r = 2, while
            // {0, 2, 1} matches at none, since its winding is reversed.
            for (std::size_t r = 0; r < 3; ++r) {
                same = same || (got[r] == triangles[3 * t] && got[(r + 1) % 3] == triangles[3 * t + 1] &&
                                got[(r + 2) % 3] == triangles[3 * t + 2]);
            }
            EXPECT_TRUE(same) << "triangle " << t;
        }
        // A sequence has no triangles to rotate, so its values must come back in exactly the order
        // given.
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            std::uint32_t value = 0;
            std::memcpy(&value, decoded_seq.data() + i * size, size);
            EXPECT_EQ(value, sequence[i]);
        }
    }
}

// Filtered data: the decoded view must equal what meshoptimizer's own filter
// decoder makes of the encoded form, and be close to the source floats.
struct FilterCase {
    const char* filter;
    std::size_t stride;
    // Arguments are the destination, element count, stride, bits and source floats, in the order
    // of meshoptimizer's filter encoders.
    void (*encode)(void*, std::size_t, std::size_t, int, const float*);
    // Works in place on a buffer of count times stride bytes.
    void (*decode)(void*, std::size_t, std::size_t);
    // Precision handed to the encoder; the decoder does not take it.
    int bits;
};

class MeshoptFilter : public ::testing::TestWithParam<FilterCase> {};

// Takes the encoded filter bytes down two paths: directly through meshoptimizer's decoder, and
// through a compressed view that names the filter. Both must give identical bytes, so a filter
// that is skipped, run twice or run with a wrong stride shows up.
TEST_P(MeshoptFilter, DecodesAsMeshoptimizerDoes) {
    const FilterCase& c = GetParam();
    const std::size_t count = 50;
    // The exponential filter encodes one float for every 4 bytes of stride, so stride 12 reads 3
    // floats. The other two read 4 floats for each element whatever the stride.
    const std::size_t floats = std::string(c.filter) == "EXPONENTIAL" ? c.stride / 4 : 4;
    std::vector<float> source(count * floats);
    for (std::size_t i = 0; i < count; ++i) {
        // Unit vectors / quaternions work for every filter.
        const float a = static_cast<float>(i) * 0.1f;
        // The length is 1 for every angle: 0.36 from the first two parts plus 0.64 from the third.
        const float v[4] = {std::cos(a) * 0.6f, std::sin(a) * 0.6f, 0.8f, 0.0f};
        for (std::size_t j = 0; j < floats; ++j) source[i * floats + j] = v[j % 4];
    }
    std::vector<std::byte> encoded(count * c.stride);
    c.encode(encoded.data(), count, c.stride, c.bits, source.data());
    // Copied before decoding, because the decoder overwrites its buffer and the encoded bytes are
    // still needed for the view.
    std::vector<std::byte> expected = encoded;
    c.decode(expected.data(), count, c.stride);

    GlbBuilder builder;
    const auto view = builder.add_meshopt_attribute_view(encoded, c.stride, c.filter);
    EXPECT_EQ(decode_view(parse(builder), view), expected);
}

// The last argument names a case by filter and stride, such as OCTAHEDRAL8. gtest needs unique
// names, so a second case with the same pair would need a longer name.
INSTANTIATE_TEST_SUITE_P(
    Filters, MeshoptFilter,
    ::testing::Values(FilterCase{"OCTAHEDRAL", 4, meshopt_encodeFilterOct, meshopt_decodeFilterOct, 8},
                      FilterCase{"OCTAHEDRAL", 8, meshopt_encodeFilterOct, meshopt_decodeFilterOct, 12},
                      FilterCase{"QUATERNION", 8, meshopt_encodeFilterQuat, meshopt_decodeFilterQuat, 12},
                      FilterCase{"EXPONENTIAL", 12, meshopt_encodeFilterExp, meshopt_decodeFilterExp, 15},
                      FilterCase{"EXPONENTIAL", 4, meshopt_encodeFilterExp, meshopt_decodeFilterExp, 24}),
    [](const auto& info) { return std::string(info.param.filter) + std::to_string(info.param.stride); });

// These values need few significant bits, so 24 bits keep them exactly and the floats can be
// compared for equality. The encoder gets two elements of 12 bytes, three floats in each.
TEST(DecodeMeshoptViewTest, ExponentialFilterRecoversPositions) {
    const std::vector<float> positions = {1.5f, -2.25f, 1024.0f, 0.0f, 3.0f, -0.5f};
    std::vector<std::byte> encoded(positions.size() * 4);
    meshopt_encodeFilterExp(encoded.data(), 2, 12, 24, positions.data());
    GlbBuilder builder;
    const auto view = builder.add_meshopt_attribute_view(encoded, 12, "EXPONENTIAL");
    const auto decoded = decode_view(parse(builder), view);
    std::vector<float> out(6);
    std::memcpy(out.data(), decoded.data(), decoded.size());
    EXPECT_EQ(out, positions);
}

// A compressed view described by hand; `compressed` are the bytes the view's
// extension points at.
struct RawView {
    // Pattern bytes are not a valid meshopt stream, so a test that expects decoding to succeed
    // must replace them.
    std::vector<std::byte> compressed = pattern(64);
    std::uint64_t decoded_length = 48;
    // The defaults agree with each other: 12 elements of 4 bytes make the 48 decoded bytes above.
    json extension = {{"byteStride", 4}, {"count", 12}, {"mode", "ATTRIBUTES"}};
};

// The loader has to accept the view, since parse expects no error; what the refusal tests catch is
// thrown by the decoding step.
std::vector<std::byte> decode_raw(const RawView& raw) {
    GlbBuilder builder;
    const auto view = builder.add_meshopt_raw_view(raw.compressed, raw.decoded_length, raw.extension);
    return decode_view(parse(builder), view);
}

struct RefusalCase {
    const char* name;
    std::uint64_t decoded_length;
    // Replaces the whole extension, so a case has to give stride, count and mode itself.
    json extension;
    const char* message;
};

class MeshoptRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Only the declared length and the extension vary; the 64 default bytes stay. Cases that pass the
// checks on the declared values therefore still fail, in the codec.
TEST_P(MeshoptRefusal, ThrowsItsText) {
    RawView raw;
    raw.decoded_length = GetParam().decoded_length;
    raw.extension = GetParam().extension;
    EXPECT_THROW_MESSAGE(decode_raw(raw), std::runtime_error, GetParam().message);
}

// Each case aims at one check. CountMismatch declares 4 * 11 = 44 bytes against 48, while
// Stride260 has a consistent 520 bytes and fails on its stride. TooDense wants 4100 bytes from 64,
// one element more than 64 * 64 = 4096. The last three break the density cap as well as a mode
// rule and must report the mode rule; the count 4097 in the last leaves a remainder of 2 when
// divided by 3.
INSTANTIATE_TEST_SUITE_P(
    Rules, MeshoptRefusal,
    ::testing::Values(
        RefusalCase{"StrideZero", 48, {{"byteStride", 0}, {"count", 12}, {"mode", "ATTRIBUTES"}},
                    "invalid meshopt decoded size"},
        RefusalCase{"LengthNotMultiple", 50, {{"byteStride", 4}, {"count", 12}, {"mode", "ATTRIBUTES"}},
                    "invalid meshopt decoded size"},
        RefusalCase{"CountMismatch", 48, {{"byteStride", 4}, {"count", 11}, {"mode", "ATTRIBUTES"}},
                    "invalid meshopt decoded size"},
        RefusalCase{"CountZero", 0, {{"byteStride", 4}, {"count", 0}, {"mode", "ATTRIBUTES"}},
                    "invalid meshopt decoded size"},
        RefusalCase{"Stride260", 520, {{"byteStride", 260}, {"count", 2}, {"mode", "ATTRIBUTES"}},
                    "meshopt decode failed"},
        RefusalCase{"StrideNotMultipleOf4", 48, {{"byteStride", 6}, {"count", 8}, {"mode", "ATTRIBUTES"}},
                    "meshopt decode failed"},
        RefusalCase{"TrianglesStride1", 12, {{"byteStride", 1}, {"count", 12}, {"mode", "TRIANGLES"}},
                    "meshopt decode failed"},
        RefusalCase{"TrianglesNotThrees", 8, {{"byteStride", 2}, {"count", 4}, {"mode", "TRIANGLES"}},
                    "meshopt decode failed"},
        RefusalCase{"IndicesStride8", 48, {{"byteStride", 8}, {"count", 6}, {"mode", "INDICES"}},
                    "meshopt decode failed"},
        RefusalCase{"UnknownMode", 48, {{"byteStride", 4}, {"count", 12}, {"mode", "PIXELS"}},
                    "meshopt decode failed"},
        RefusalCase{"GarbageData", 48, {{"byteStride", 4}, {"count", 12}, {"mode", "ATTRIBUTES"}},
                    "meshopt decode failed"},
        RefusalCase{"TooDense", 64 * 64 + 4, {{"byteStride", 4}, {"count", 64 * 16 + 1}, {"mode", "ATTRIBUTES"}},
                    "meshopt view decodes to more than its data can hold"},
        // The mode's stride and count rules come before the density cap.
        RefusalCase{"Stride260TooDense", 260 * 20, {{"byteStride", 260}, {"count", 20}, {"mode", "ATTRIBUTES"}},
                    "meshopt decode failed"},
        RefusalCase{"UnknownModeTooDense", 64 * 64 + 4, {{"byteStride", 4}, {"count", 64 * 16 + 1}, {"mode", "PIXELS"}},
                    "meshopt decode failed"},
        RefusalCase{"TrianglesNotThreesTooDense", 2 * 64 * 64 + 2,
                    {{"byteStride", 2}, {"count", 64 * 64 + 1}, {"mode", "TRIANGLES"}}, "meshopt decode failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reserves the encoder's worst-case size, then shrinks to the size it returns; leftover bytes
// would make the stream longer than what was encoded. The data size must be a multiple of the
// stride.
std::vector<std::byte> encode_vertices(const std::vector<std::byte>& data, std::size_t stride) {
    std::vector<std::byte> out(meshopt_encodeVertexBufferBound(data.size() / stride, stride));
    out.resize(meshopt_encodeVertexBuffer(reinterpret_cast<unsigned char*>(out.data()), out.size(), data.data(),
                                          data.size() / stride, stride));
    return out;
}

TEST(DecodeMeshoptViewTest, FilterStrideRules) {
    // The stream is valid, 8 elements of 12 bytes, so the failures below can come from the filter
    // check alone.
    const auto data = pattern(12 * 8);
    RawView raw;
    raw.compressed = encode_vertices(data, 12);
    raw.decoded_length = data.size();
    raw.extension = {{"byteStride", 12}, {"count", 8}, {"mode", "ATTRIBUTES"}, {"filter", "OCTAHEDRAL"}};
    EXPECT_THROW_MESSAGE(decode_raw(raw), std::runtime_error, "invalid meshopt filter stride");
    raw.extension["filter"] = "QUATERNION";
    EXPECT_THROW_MESSAGE(decode_raw(raw), std::runtime_error, "invalid meshopt filter stride");
    // An unknown filter name gets the same message as a wrong stride.
    raw.extension["filter"] = "SWIZZLE";
    EXPECT_THROW_MESSAGE(decode_raw(raw), std::runtime_error, "invalid meshopt filter stride");
    raw.extension["filter"] = "EXPONENTIAL";
    EXPECT_NO_THROW(decode_raw(raw));
    // NONE hands back the decoded bytes without a filter step, so they equal the source.
    raw.extension["filter"] = "NONE";
    EXPECT_EQ(decode_raw(raw), data);
}

TEST(DecodeMeshoptViewTest, TruncatedStreamFailsAndSourceMustLieInTheBuffer) {
    const auto data = pattern(4 * 40);
    auto compressed = encode_vertices(data, 4);
    RawView raw;
    raw.decoded_length = data.size();
    raw.extension = {{"byteStride", 4}, {"count", 40}, {"mode", "ATTRIBUTES"}};
    // Even the 3-byte cut stays below the density cap, as 160 bytes are less than 3 * 64 = 192, so
    // the codec itself has to notice the missing data.
    for (const std::size_t cut : {std::size_t{3}, compressed.size() / 2, compressed.size() - 1}) {
        raw.compressed.assign(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_THROW_MESSAGE(decode_raw(raw), std::runtime_error, "meshopt decode failed");
    }
    GlbBuilder builder;
    const auto view = builder.add_meshopt_raw_view(compressed, data.size(), raw.extension);
    // Enlarges the source range after the view was built. The loader accepts this, and the range
    // is checked when the view is decoded.
    builder.document()["bufferViews"][view]["extensions"]["EXT_meshopt_compression"]["byteLength"] = 100000;
    const gltf::Asset asset = parse(builder);
    EXPECT_THROW_MESSAGE(decode_view(asset, view), std::runtime_error, "buffer range is outside the GLB");
}

// ---- buffers and views ------------------------------------------------

TEST(BufferViewBytesTest, PlainViewsSliceTheirBuffer) {
    GlbBuilder builder;
    const auto data = pattern(40);
    const auto view = builder.add_view(data);
    gltf::Asset asset = parse(builder);
    BufferViewCache cache = make_buffer_view_cache(asset);
    const auto bytes = buffer_view_bytes(cache, asset, view);
    // The four-iterator form of std::equal also compares lengths, so a slice that is too short
    // fails.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin(), data.end()));
    EXPECT_THROW(buffer_view_bytes(cache, asset, view + 1), std::out_of_range);
    // The same view was read successfully before, so this also shows that plain views are checked
    // against the asset on every call.
    asset.buffer_views[view].byte_offset = asset.buffers[0].bytes.size() + 1;
    EXPECT_THROW_MESSAGE(buffer_view_bytes(cache, asset, view), std::runtime_error, "buffer range is outside the GLB");
    // The offset itself is valid, but 40 bytes from offset 1 end at 41, one past the buffer.
    asset.buffer_views[view].byte_offset = 1;
    EXPECT_THROW_MESSAGE(buffer_view_bytes(cache, asset, view), std::runtime_error, "buffer range is outside the GLB");
}

TEST(BufferViewBytesTest, CompressedViewsDecodeOnceWithinTheBudget) {
    GlbBuilder builder;
    const auto data = pattern(4 * 256);
    const auto first = builder.add_meshopt_attribute_view(data, 4);
    const auto second = builder.add_meshopt_attribute_view(data, 4);
    const gltf::Asset asset = parse(builder);
    BufferViewCache cache = make_buffer_view_cache(asset);
    const auto once = buffer_view_bytes(cache, asset, first);
    const auto twice = buffer_view_bytes(cache, asset, first);
    // Equal pointers show that the second call returned the stored bytes, and the charge below
    // shows that they were counted once.
    EXPECT_EQ(once.data(), twice.data());
    EXPECT_EQ(cache.decoded_bytes, data.size());
    // The fallback buffer that the compressed views stand in for is never read.
    EXPECT_THROW_MESSAGE(buffer_bytes(asset, 1), std::runtime_error, "expected an embedded GLB buffer");
    // The first view has used 1024 bytes, so 10 are left and the second view's 1024 do not fit.
    cache.decoded_budget = data.size() + 10;
    EXPECT_THROW_MESSAGE(buffer_view_bytes(cache, asset, second), std::runtime_error,
                         "meshopt views decode to more than the GLB's data can hold");
    // A refused view leaves no trace: nothing is stored for it and nothing is charged.
    EXPECT_TRUE(cache.views[second].empty());
    EXPECT_EQ(cache.decoded_bytes, data.size());
    // A view that is malformed in itself reports that, also beyond the budget.
    gltf::Asset broken = asset;
    // The budget is still nearly used up here, so getting the size message proves that the form of
    // the view is checked first.
    broken.buffer_views[second].meshopt->byte_stride = 0;
    EXPECT_THROW_MESSAGE(buffer_view_bytes(cache, broken, second), std::runtime_error, "invalid meshopt decoded size");
}

TEST(BufferBytesTest, ExternalBuffersAreNeverRead) {
    gltf::Asset asset;
    // Declares 4 bytes but carries none; the source kind alone decides the refusal, while an index
    // past the list gives out_of_range.
    asset.buffers.push_back({4, gltf::BufferSource::external, {}});
    EXPECT_THROW_MESSAGE(buffer_bytes(asset, 0), std::runtime_error, "expected an embedded GLB buffer");
    EXPECT_THROW(buffer_bytes(asset, 1), std::out_of_range);
}

// ---- accessor validation ----------------------------------------------

struct AccessorFixture {
    GlbBuilder builder;
    std::size_t view = 0;
    gltf::Asset asset;

    // A 40-byte view holding floats.
    AccessorFixture() {
        view = builder.add_view(pattern(40));
        asset = parse(builder);
    }
    // Fills in the accessor directly instead of going through the loader, so tests can describe
    // invalid ones. They refer to the fixture's single view and hold floats unless a test changes
    // the type.
    gltf::Accessor accessor(gltf::AccessorType type, std::uint64_t count, std::uint64_t offset = 0) const {
        gltf::Accessor a;
        a.buffer_view = view;
        a.byte_offset = offset;
        a.component_type = gltf::ComponentType::float_;
        a.type = type;
        a.count = count;
        return a;
    }
};

TEST(ValidateGlbAccessorTest, LastElementExactlyAtTheEndOfItsView) {
    AccessorFixture f;
    BufferViewCache cache = make_buffer_view_cache(f.asset);
    // 3 VEC3 floats from offset 4 end at byte 40, exactly the view's end.
    EXPECT_NO_THROW(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::vec3, 3, 4), cache));
    // From offset 5 the 36 bytes end at 41, one byte past the view.
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::vec3, 3, 5), cache),
                         std::runtime_error, "accessor exceeds its GLB buffer view");
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::vec3, 4, 0), cache),
                         std::runtime_error, "accessor exceeds its GLB buffer view");
    // The offset alone is already past the end. Taking the unsigned difference of view size and
    // offset without checking this first would wrap to a huge number.
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::scalar, 1, 41), cache),
                         std::runtime_error, "accessor exceeds its GLB buffer view");
    // With a stride of 16, two VEC3 elements need 28 bytes; a stride below the element is refused.
    f.asset.buffer_views[f.view].byte_stride = 16;
    // The last element counts with its own size and not a full stride: 16 + 12 = 28 bytes, which
    // from offset 12 end exactly at 40.
    EXPECT_NO_THROW(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::vec3, 2, 12), cache));
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::vec3, 2, 13), cache),
                         std::runtime_error, "accessor exceeds its GLB buffer view");
    // Refused even for a single element, for which the stride would not matter to the range.
    f.asset.buffer_views[f.view].byte_stride = 8;
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::vec3, 1), cache),
                         std::runtime_error, "accessor exceeds its GLB buffer view");
}

TEST(ValidateGlbAccessorTest, InvalidAccessors) {
    AccessorFixture f;
    BufferViewCache cache = make_buffer_view_cache(f.asset);
    // A count of zero is invalid, not an empty accessor.
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::vec3, 0), cache),
                         std::runtime_error, "invalid GLB accessor");
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, f.accessor(gltf::AccessorType::invalid, 1), cache),
                         std::runtime_error, "invalid GLB accessor");
    auto no_component = f.accessor(gltf::AccessorType::vec3, 1);
    no_component.component_type = gltf::ComponentType::invalid;
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, no_component, cache), std::runtime_error,
                         "invalid GLB accessor");
    auto bad_view = f.accessor(gltf::AccessorType::vec3, 1);
    bad_view.buffer_view = 9;
    // A view index outside the asset surfaces as out_of_range from the lookup, not as one of the
    // validator's own messages.
    EXPECT_THROW(validate_glb_accessor(f.asset, bad_view, cache), std::out_of_range);
}

TEST(ValidateGlbAccessorTest, SparseStorage) {
    AccessorFixture f;
    BufferViewCache cache = make_buffer_view_cache(f.asset);
    auto accessor = f.accessor(gltf::AccessorType::scalar, 10);
    // Two replacements: 2-byte indices from offset 36 and float values from offset 32, both ending
    // exactly at byte 40.
    accessor.sparse = gltf::SparseStorage{2, f.view, 36, gltf::ComponentType::unsigned_short, f.view, 32};
    EXPECT_NO_THROW(validate_glb_accessor(f.asset, accessor, cache));
    accessor.sparse->indices_byte_offset = 37;
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, accessor, cache), std::runtime_error,
                         "accessor exceeds its GLB buffer view");
    // Puts the indices back in range so that the values alone fail: 33 + 8 = 41.
    accessor.sparse->indices_byte_offset = 0;
    accessor.sparse->values_byte_offset = 33;
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, accessor, cache), std::runtime_error,
                         "accessor exceeds its GLB buffer view");
    accessor.sparse->values_byte_offset = 0;
    accessor.sparse->index_component_type = gltf::ComponentType::float_;
    EXPECT_NO_THROW(validate_glb_accessor(f.asset, accessor, cache));  // sized like a 4-byte index
    accessor.sparse->index_component_type = gltf::ComponentType::invalid;
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, accessor, cache), std::runtime_error,
                         "accessor exceeds its GLB buffer view");
    // The index view is fetched before its unknown element size is refused.
    accessor.sparse->indices_buffer_view = 9;
    EXPECT_THROW(validate_glb_accessor(f.asset, accessor, cache), std::out_of_range);
    // Repairs the view and index type again, leaving the count as the one invalid field.
    accessor.sparse->indices_buffer_view = f.view;
    accessor.sparse->index_component_type = gltf::ComponentType::unsigned_byte;
    // The count must lie between 1 and the accessor's 10 elements. At 11 the values would also
    // need 44 of the view's 40 bytes, but the count is reported first.
    for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{11}}) {
        accessor.sparse->count = count;
        EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, accessor, cache), std::runtime_error,
                             "invalid sparse accessor count");
    }
}

TEST(ValidateGlbAccessorTest, AccessorWithoutAViewIsCappedByTheModelsData) {
    AccessorFixture f;
    BufferViewCache cache = make_buffer_view_cache(f.asset);
    // 1000 elements need 12000 bytes, far more than the 40-byte view, yet within the budget: the
    // cap is the cache's budget and not the size of the stored data.
    auto accessor = f.accessor(gltf::AccessorType::vec3, 1000);
    accessor.buffer_view.reset();
    EXPECT_NO_THROW(validate_glb_accessor(f.asset, accessor, cache));
    // The smallest count above the cap, since 12 * (budget / 12 + 1) exceeds the budget for every
    // remainder.
    accessor.count = cache.decoded_budget / 12 + 1;
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, accessor, cache), std::runtime_error,
                         "GLB accessor without a buffer view is larger than the GLB's data");
    // 12 * 2^62 is 3 * 2^64, which wraps to 0 in 64 bits, so a size check that multiplies first
    // would let this count through.
    accessor.count = std::uint64_t{1} << 62;
    EXPECT_THROW_MESSAGE(validate_glb_accessor(f.asset, accessor, cache), std::runtime_error,
                         "GLB accessor without a buffer view is larger than the GLB's data");
}

// ---- primitive geometry -------------------------------------------------

struct PrimitiveModel {
    GlbBuilder builder;
    gltf::Asset asset;
    // Looks the primitive up on each call, so edits a test makes to the asset are seen. The model
    // needs at least one mesh with a primitive.
    const gltf::Primitive& primitive() const { return asset.meshes[0].primitives[0]; }
    // Makes a new cache for each read, so bytes charged by an earlier read, even a failed one, do
    // not count against the next. The primitive must have a POSITION attribute, as the lookup
    // result is dereferenced unchecked.
    PrimitiveGeometry read() {
        BufferViewCache cache = make_buffer_view_cache(asset);
        return read_primitive_geometry(asset, primitive(), *primitive().find_attribute("POSITION"), cache);
    }
};

const std::vector<float> quad_positions = {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1};
// Two triangles that share the diagonal from corner 0 to corner 2.
const std::vector<std::uint32_t> quad_indices = {0, 1, 2, 0, 2, 3};

TEST(ReadPrimitiveGeometryTest, PlainAndCompressedGiveTheSameGeometry) {
    for (const auto compression : {GlbCompression::none, GlbCompression::meshopt}) {
        PrimitiveModel model;
        model.builder.add_triangle_mesh("Quad", quad_positions, quad_indices, compression);
        model.asset = parse(model.builder);
        const PrimitiveGeometry geometry = model.read();
        EXPECT_EQ(geometry.positions, quad_positions);
        // Compared exactly, without allowing for rotated corners. Other indices might come back
        // rotated from the compressed form and would need the looser comparison used for the index
        // views above.
        EXPECT_EQ(geometry.indices, quad_indices);
        EXPECT_EQ(geometry.triangle_count(), 2u);
    }
}

TEST(ReadPrimitiveGeometryTest, GeometryIsChargedToTheBudget) {
    PrimitiveModel model;
    model.builder.add_triangle_mesh("Quad", quad_positions, quad_indices);
    model.asset = parse(model.builder);
    const auto read_with_budget = [&](std::uint64_t budget) {
        BufferViewCache cache = make_buffer_view_cache(model.asset);
        // Replaces the budget derived from the model, so the limit can be placed to the byte.
        cache.decoded_budget = budget;
        read_primitive_geometry(model.asset, model.primitive(), 0, cache);
        return cache.decoded_bytes;
    };
    // 12 floats take 48 bytes and 6 indices of 4 bytes take 24. The total is exactly 72, so
    // reading the plain views adds no charge of its own.
    EXPECT_EQ(read_with_budget(48 + 24), 72u);  // 4 positions, 6 indices
    EXPECT_THROW_MESSAGE(read_with_budget(48 + 23), std::runtime_error,
                         "GLB geometry is larger than the GLB's data can hold");
    // One byte too few for the positions alone, whereas 71 above covers the positions and fails on
    // the indices.
    EXPECT_THROW_MESSAGE(read_with_budget(47), std::runtime_error, "GLB geometry is larger than the GLB's data can hold");
}

TEST(ReadPrimitiveGeometryTest, IndexRules) {
    PrimitiveModel model;
    model.builder.add_triangle_mesh("Quad", quad_positions, quad_indices);
    model.asset = parse(model.builder);
    // Accessor 0 holds the positions and 1 the indices. The reference edits the asset in place,
    // and each step restores the previous field, so one rule is broken at a time.
    gltf::Accessor& indices = model.asset.accessors[1];
    indices.normalized = true;
    EXPECT_THROW_MESSAGE(model.read(), std::runtime_error, "Invalid collision index accessor");
    indices.normalized = false;
    indices.type = gltf::AccessorType::vec2;
    EXPECT_THROW_MESSAGE(model.read(), std::runtime_error, "Invalid collision index accessor");
    indices.type = gltf::AccessorType::scalar;
    indices.component_type = gltf::ComponentType::float_;
    EXPECT_THROW_MESSAGE(model.read(), std::runtime_error, "Invalid collision index accessor");
    // An integer type is not enough: signed indices are refused too.
    indices.component_type = gltf::ComponentType::short_;
    EXPECT_THROW_MESSAGE(model.read(), std::runtime_error, "Invalid collision index accessor");
    indices.component_type = gltf::ComponentType::unsigned_int;
    // No accessor 7 exists, so the lookup throws out_of_range before any rule on indices applies.
    model.asset.meshes[0].primitives[0].indices = 7;
    EXPECT_THROW(model.read(), std::out_of_range);
}

TEST(ReadPrimitiveGeometryTest, IndexEqualToTheVertexCountFails) {
    PrimitiveModel model;
    // Four vertices allow indices 0 to 3, so the last index, 4, is the first invalid one.
    model.builder.add_triangle_mesh("Quad", quad_positions, std::vector<std::uint32_t>{0, 1, 3, 0, 3, 4});
    model.asset = parse(model.builder);
    EXPECT_THROW_MESSAGE(model.read(), std::runtime_error, "Collision index exceeds vertex count");
}

TEST(ReadPrimitiveGeometryTest, PositionsMustBeVec3) {
    PrimitiveModel model;
    model.builder.add_triangle_mesh("Quad", quad_positions, {});
    model.asset = parse(model.builder);
    // Four VEC4 elements would need 64 bytes from a 48-byte view, but the type is refused before
    // the range is reported.
    model.asset.accessors[0].type = gltf::AccessorType::vec4;
    EXPECT_THROW_MESSAGE(model.read(), std::runtime_error, "Invalid collision position accessor");
}

TEST(ReadPrimitiveGeometryTest, SparsePositionsWithoutAView) {
    PrimitiveModel model;
    // The indices are out of order on purpose of the check: the first value triple belongs to
    // vertex 2 and the second to vertex 0.
    const auto indices_view = model.builder.add_view(bytes_of(std::vector<std::uint16_t>{2, 0}));
    const auto values_view = model.builder.add_view(bytes_of(std::vector<float>{7, 8, 9, 1, 2, 3}));
    const auto accessor = model.builder.add_accessor(
        {{"componentType", 5126},
         {"count", 3},
         {"type", "VEC3"},
         {"sparse",
          {{"count", 2},
           {"indices", {{"bufferView", indices_view}, {"componentType", 5123}}},
           {"values", {{"bufferView", values_view}}}}}});
    model.builder.add_mesh({{"primitives", {{{"attributes", {{"POSITION", accessor}}}}}}});
    model.asset = parse(model.builder);
    const PrimitiveGeometry geometry = model.read();
    // Without a base view the elements start as zeros, so vertex 1, which has no replacement,
    // stays at the origin.
    EXPECT_EQ(geometry.positions, (std::vector<float>{1, 2, 3, 0, 0, 0, 7, 8, 9}));
    // A primitive without an index accessor gives an empty list; no 0, 1, 2 sequence is made up
    // for it.
    EXPECT_TRUE(geometry.indices.empty());
}

// Works on the accessor's JSON. A result of 0 means that values are used as they are, also when
// the normalized key is absent. Otherwise the divisor is the largest value of the integer type,
// such as 127 = 2^7 - 1 for signed bytes. Normalized 32-bit integers are refused, and a missing
// component type raises a json error.
TEST(AccessorNormalizationDivisorTest, Table) {
    EXPECT_EQ(accessor_normalization_divisor({{"componentType", 5126}}), 0.0);
    EXPECT_EQ(accessor_normalization_divisor({{"componentType", 5125}, {"normalized", false}}), 0.0);
    EXPECT_EQ(accessor_normalization_divisor({{"componentType", 5120}, {"normalized", true}}), 127.0);
    EXPECT_EQ(accessor_normalization_divisor({{"componentType", 5121}, {"normalized", true}}), 255.0);
    EXPECT_EQ(accessor_normalization_divisor({{"componentType", 5122}, {"normalized", true}}), 32767.0);
    EXPECT_EQ(accessor_normalization_divisor({{"componentType", 5123}, {"normalized", true}}), 65535.0);
    EXPECT_THROW_MESSAGE(accessor_normalization_divisor({{"componentType", 5125}, {"normalized", true}}),
                         std::runtime_error, "Unsupported normalization in terrain art accessor");
    EXPECT_THROW(accessor_normalization_divisor({{"normalized", true}}), nlohmann::json::exception);
}

}  // namespace
}  // namespace qz::sim
