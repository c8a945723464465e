/*
 * Checks how accessor data becomes flat float or uint32 arrays: element sizes, strides, padding,
 * normalisation, sparse replacement and refusals. Reading tests store typed values in a Fixture as
 * raw bytes, describe them with accessor_of and give the reader the asset, the accessor and the
 * fixture's byte callback. Views come first, because accessors name them by the index add_view
 * returns. The test sizes the output itself; the reader fills it and refuses a wrong size.
 */
#include "gltf/accessor_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qz::gltf {
namespace {

// An asset whose buffer views are the given byte lists, read through ViewBytes.
struct Fixture {
    Asset asset;
    std::vector<std::vector<std::byte>> views;

    // Both vectors grow together, so one index names a view's record and its bytes. The length is
    // taken before bytes is moved from.
    std::size_t add_view(std::vector<std::byte> bytes, std::optional<std::uint64_t> stride = std::nullopt) {
        BufferView view;
        view.byte_length = bytes.size();
        view.byte_stride = stride;
        asset.buffer_views.push_back(view);
        views.push_back(std::move(bytes));
        return views.size() - 1;
    }
    // The callback holds this and looks the bytes up when called, so the fixture must outlive it.
    // at() turns an unknown index into std::out_of_range.
    ViewBytes view_bytes() const {
        return [this](std::size_t index) { return std::span<const std::byte>(views.at(index)); };
    }
};

// Copies the values in the host's byte order. glTF data is little-endian, so the expected numbers
// hold on a little-endian host. T must be trivially copyable.
template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
    std::vector<std::byte> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

Accessor accessor_of(std::optional<std::size_t> view, ComponentType component, AccessorType type, std::uint64_t count) {
    Accessor accessor;
    accessor.buffer_view = view;
    accessor.component_type = component;
    accessor.type = type;
    accessor.count = count;
    return accessor;
}

TEST(AccessorReaderTest, ElementSizesFollowTheGltfLayout) {
    EXPECT_EQ(element_byte_size(AccessorType::vec3, ComponentType::float_), 12u);
    EXPECT_EQ(element_byte_size(AccessorType::scalar, ComponentType::unsigned_short), 2u);
    EXPECT_EQ(element_byte_size(AccessorType::vec3, ComponentType::byte), 3u);
    // Matrix columns are padded to multiples of four bytes: a MAT2 of bytes takes 2 x 4 = 8, and a
    // MAT3 of shorts has 6-byte columns padded to 8, so 3 x 8 = 24. MAT4 columns of bytes fill
    // four bytes already.
    EXPECT_EQ(element_byte_size(AccessorType::mat2, ComponentType::unsigned_byte), 8u);
    EXPECT_EQ(element_byte_size(AccessorType::mat3, ComponentType::unsigned_byte), 12u);
    EXPECT_EQ(element_byte_size(AccessorType::mat3, ComponentType::short_), 24u);
    EXPECT_EQ(element_byte_size(AccessorType::mat4, ComponentType::unsigned_byte), 16u);
    EXPECT_EQ(element_byte_size(AccessorType::mat4, ComponentType::float_), 64u);
    // An invalid type or component gives size 0, not an exception.
    EXPECT_EQ(element_byte_size(AccessorType::invalid, ComponentType::float_), 0u);
    EXPECT_EQ(element_byte_size(AccessorType::vec2, ComponentType::invalid), 0u);
}

TEST(AccessorReaderTest, StridedFloatsAndTheLastElementExactlyAtTheEnd) {
    Fixture fixture;
    // Two VEC3 floats 16 bytes apart, the view ending right after the second.
    std::vector<float> values = {1, 2, 3, -9, 4, 5, 6};
    const auto view = fixture.add_view(bytes_of(values), 16);
    Accessor accessor = accessor_of(view, ComponentType::float_, AccessorType::vec3, 2);
    std::vector<float> out(6);
    read_accessor_floats(fixture.asset, accessor, fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Seven floats are 28 bytes and the second element fills bytes 16 to 27. An offset of 1 moves
    // its end past the view.
    accessor.byte_offset = 1;
    EXPECT_THROW(read_accessor_floats(fixture.asset, accessor, fixture.view_bytes(), out), GltfError);
    accessor.byte_offset = 0;
    // A third element would begin at byte 32 of 28. The output grows to nine floats so that the
    // bounds are refused, not the output size.
    accessor.count = 3;
    out.resize(9);
    EXPECT_THROW(read_accessor_floats(fixture.asset, accessor, fixture.view_bytes(), out), GltfError);
}

TEST(AccessorReaderTest, NormalisedIntegersBecomeUnitFloats) {
    Fixture fixture;
    const auto bytes = fixture.add_view(bytes_of(std::vector<std::int8_t>{-128, -127, 0, 127}));
    const auto shorts = fixture.add_view(bytes_of(std::vector<std::uint16_t>{0, 65535, 32768, 7}));
    Accessor signed_bytes = accessor_of(bytes, ComponentType::byte, AccessorType::vec4, 1);
    // Signed bytes are divided by 127, so -128 would give about -1.008; it is clamped and ends up
    // equal to -127.
    signed_bytes.normalized = true;
    std::vector<float> out(4);
    read_accessor_floats(fixture.asset, signed_bytes, fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<float>{-1.0f, -1.0f, 0.0f, 1.0f}));
    Accessor unsigned_shorts = accessor_of(shorts, ComponentType::unsigned_short, AccessorType::vec4, 1);
    unsigned_shorts.normalized = true;
    read_accessor_floats(fixture.asset, unsigned_shorts, fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, 32768.0f / 65535.0f, 7.0f / 65535.0f}));
    unsigned_shorts.normalized = false;
    read_accessor_floats(fixture.asset, unsigned_shorts, fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<float>{0.0f, 65535.0f, 32768.0f, 7.0f}));
}

TEST(AccessorReaderTest, MatrixColumnsArePadded) {
    Fixture fixture;
    // MAT2 of unsigned bytes: two columns of two bytes, each padded to four.
    const auto view = fixture.add_view(bytes_of(std::vector<std::uint8_t>{1, 2, 0, 0, 3, 4, 0, 0}));
    std::vector<float> out(4);
    read_accessor_floats(fixture.asset, accessor_of(view, ComponentType::unsigned_byte, AccessorType::mat2, 1),
                         fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
}

TEST(AccessorReaderTest, IndicesWidenToUint32) {
    Fixture fixture;
    const auto view = fixture.add_view(bytes_of(std::vector<std::uint16_t>{0, 65535, 3}));
    std::vector<std::uint32_t> out(3);
    read_accessor_uints(fixture.asset, accessor_of(view, ComponentType::unsigned_short, AccessorType::scalar, 3),
                        fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 65535, 3}));
    // Float components are accepted too. Values a uint32 cannot hold, such as -1 or 1e20, read as
    // 0; casting them directly would be undefined behaviour in C++.
    const auto floats = fixture.add_view(bytes_of(std::vector<float>{-1.0f, 5.0f, 1e20f}));
    read_accessor_uints(fixture.asset, accessor_of(floats, ComponentType::float_, AccessorType::scalar, 3),
                        fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 5, 0}));
}

TEST(AccessorReaderTest, WithoutAViewElementsAreZeroThenSparseValuesReplaceThem) {
    Fixture fixture;
    const auto indices = fixture.add_view(bytes_of(std::vector<std::uint8_t>{9, 3, 0}));
    const auto values = fixture.add_view(bytes_of(std::vector<float>{7, 8, 9, 1, 2, 3}));
    Accessor accessor = accessor_of(std::nullopt, ComponentType::float_, AccessorType::vec3, 4);
    // The indices start at byte 1, so they are 3 and 0: the first value {7, 8, 9} goes to element
    // 3, the second {1, 2, 3} to element 0.
    accessor.sparse = SparseStorage{2, indices, 1, ComponentType::unsigned_byte, values, 0};
    // Prefilled with 5, so the zeros expected in elements 1 and 2 must be written by the reader.
    std::vector<float> out(12, 5.0f);
    read_accessor_floats(fixture.asset, accessor, fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0, 7, 8, 9}));

    accessor.sparse->indices_byte_offset = 0;  // index 9 is outside the four elements
    EXPECT_THROW(
        try { read_accessor_floats(fixture.asset, accessor, fixture.view_bytes(), out); } catch (const GltfError& e) {
            // EXPECT_THROW checks the type alone, so the code is compared here and the exception
            // rethrown for the macro to see.
            EXPECT_EQ(e.code(), Error::sparse_index_out_of_range);
            throw;
        },
        GltfError);
    accessor.sparse->indices_byte_offset = 1;
    accessor.sparse->values_byte_offset = 4;  // the second value would end one float past its view
    EXPECT_THROW(read_accessor_floats(fixture.asset, accessor, fixture.view_bytes(), out), GltfError);
    accessor.sparse->values_byte_offset = 0;
    accessor.sparse->index_component_type = ComponentType::float_;
    EXPECT_THROW(read_accessor_floats(fixture.asset, accessor, fixture.view_bytes(), out), GltfError);
}

TEST(AccessorReaderTest, SparseOverAViewKeepsTheOtherElements) {
    Fixture fixture;
    const auto base = fixture.add_view(bytes_of(std::vector<std::uint16_t>{10, 11, 12}));
    const auto indices = fixture.add_view(bytes_of(std::vector<std::uint32_t>{1}));
    const auto values = fixture.add_view(bytes_of(std::vector<std::uint16_t>{99}));
    Accessor accessor = accessor_of(base, ComponentType::unsigned_short, AccessorType::scalar, 3);
    // The single index is 1, read as a four-byte integer, so 11 becomes 99 and its neighbours keep
    // the values of the base view.
    accessor.sparse = SparseStorage{1, indices, 0, ComponentType::unsigned_int, values, 0};
    std::vector<std::uint32_t> out(3);
    read_accessor_uints(fixture.asset, accessor, fixture.view_bytes(), out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{10, 99, 12}));
}

TEST(AccessorReaderTest, RefusesAnOutputOfTheWrongSizeAndInvalidTypes) {
    Fixture fixture;
    const auto view = fixture.add_view(bytes_of(std::vector<float>{1, 2, 3}));
    // One VEC3 needs three floats. A wrong output size gives std::invalid_argument, not the
    // GltfError used for bad sparse data or bounds.
    std::vector<float> out(2);
    EXPECT_THROW(read_accessor_floats(fixture.asset, accessor_of(view, ComponentType::float_, AccessorType::vec3, 1),
                                      fixture.view_bytes(), out),
                 std::invalid_argument);
    out.resize(3);
    EXPECT_THROW(read_accessor_floats(fixture.asset, accessor_of(view, ComponentType::invalid, AccessorType::vec3, 1),
                                      fixture.view_bytes(), out),
                 std::invalid_argument);
    // The asset has one view, so index 5 names none; this surfaces as std::out_of_range.
    EXPECT_THROW(read_accessor_floats(fixture.asset, accessor_of(5, ComponentType::float_, AccessorType::vec3, 1),
                                      fixture.view_bytes(), out),
                 std::out_of_range);
}

}  // namespace
}  // namespace qz::gltf
