/*
 * Checks the byte buffers, the writer and the bounded reader, often by reading back what the
 * writer produced. Bytes leave a writer either through release(), whose result the test must free
 * exactly once, or through data() and size() while the writer is still alive. A writer can also
 * work on a caller's buffer, in which case it never grows and release() hands out nothing. The
 * reader tests share one rule: a refused read moves no position, so a test can skip past the
 * refused field and carry on.
 */
#include "net/wire/wire_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "net/wire/wire_reader.h"
#include "net/wire/wire_writer.h"

namespace qz::net {
namespace {

// Only a buffer with both a pointer and a capacity is released: freeing the
// stack byte below would abort the process (and the sanitizer reports it).
TEST(WireBytesTest, ReleasesOnlyBuffersWithAPointerAndACapacity) {
    std::uint8_t not_allocated = 42;
    wire_free_bytes(WireBytes{&not_allocated, 1, 0});
    wire_free_bytes(WireBytes{});
    // A capacity without a pointer is the opposite half-filled case; both halves must be present
    // before anything is freed.
    wire_free_bytes(WireBytes{nullptr, 0, 16});
    EXPECT_EQ(not_allocated, 42);
    WireWriter writer(4);
    writer.u32(7);
    const WireBytes bytes = writer.release();
    ASSERT_NE(bytes.capacity, 0u);
    wire_free_bytes(bytes);  // released once: the sanitizer build reports a leak otherwise
}

TEST(WireBytesTest, SliceWithNullPointerIsEmptyWhateverItsSize) {
    EXPECT_EQ(wire_slice_size(WireSlice{nullptr, 99}), 0u);
    // The reader takes its bound from the slice, so the claimed 99 bytes must count as 0 here;
    // otherwise u8 would read through the null pointer.
    WireReader reader(WireSlice{nullptr, 99});
    std::uint8_t value = 0;
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_FALSE(reader.u8(value));
}

// Even with a requested capacity of 0 and nothing written, the result is a real allocation, so it
// goes through wire_free_bytes like any other.
TEST(WireWriterTest, EmptyReleaseHasANonNullBuffer) {
    WireWriter writer(0);
    WireBytes bytes = writer.release();
    EXPECT_NE(bytes.data, nullptr);
    EXPECT_EQ(bytes.size, 0u);
    EXPECT_NE(bytes.capacity, 0u);
    wire_free_bytes(bytes);
}

TEST(WireWriterTest, WriterIntoACallersBufferWritesThereAndReleasesNothing) {
    std::uint8_t buffer[12] = {};
    {
        // The writer is told of 11 of the 12 bytes. The writes fill them exactly (8 + 2 + 1), and
        // the last array byte must still be 0 afterwards.
        WireWriter writer(buffer, 11);
        writer.u64(0x0807060504030201ull);
        writer.u16(0x0A09);
        // Patching overwrites the byte at offset 0 in place and appends nothing, so the size still
        // ends at 11.
        writer.patch_u8(0, 0xEE);
        writer.u8(0x0B);
        EXPECT_EQ(writer.data(), buffer);
        EXPECT_EQ(writer.size(), 11u);
        const WireBytes none = writer.release();
        EXPECT_EQ(none.data, nullptr);
        EXPECT_EQ(none.capacity, 0u);
    }  // the caller's buffer is not freed
    const std::uint8_t expected[12] = {0xEE, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
}

TEST(WireWriterDeathTest, WritingPastACallersBufferEndsTheProcess) {
    // The array has room for the four bytes of the u32, but the writer is given only 3: the limit
    // is the stated capacity, not the real array.
    std::uint8_t buffer[4];
    EXPECT_DEATH(
        {
            WireWriter writer(buffer, 3);
            writer.u32(1);
        },
        "");
}

TEST(WireWriterTest, LittleEndianRoundTripThroughTheReader) {
    WireWriter writer(2);  // forces growth
    writer.u8(0x01);
    writer.u16(0x0302);
    writer.u32(0x07060504);
    writer.u64(0x0F0E0D0C0B0A0908ull);
    writer.i8(-2);
    writer.i16(-3);
    writer.f32(1.5f);
    writer.f64(-2.25);
    // The unsigned values are chosen so that their low-byte-first encoding counts up: 1 + 2 + 4 +
    // 8 bytes hold 1 to 15 in order. This looks at the buffer before release() hands it over.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(writer.data()[i], i + 1);
    WireBytes bytes = writer.release();
    WireReader reader(WireSlice{bytes.data, bytes.size});
    std::uint8_t a;
    std::uint16_t b;
    std::uint32_t c;
    std::uint64_t d;
    std::int8_t e;
    std::int16_t f;
    float g;
    double h;
    // The bytes carry no field tags, so the reads must repeat the order and widths of the writes;
    // && keeps that order and stops at the first refusal.
    ASSERT_TRUE(reader.u8(a) && reader.u16(b) && reader.u32(c) && reader.u64(d) && reader.i8(e) && reader.i16(f) &&
                reader.f32(g) && reader.f64(h));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504u);
    EXPECT_EQ(d, 0x0F0E0D0C0B0A0908ull);
    EXPECT_EQ(e, -2);
    EXPECT_EQ(f, -3);
    // 1.5 and -2.25 are exact in binary, so plain equality is the right comparison after the round
    // trip.
    EXPECT_EQ(g, 1.5f);
    EXPECT_EQ(h, -2.25);
    EXPECT_EQ(reader.remaining(), 0u);
    wire_free_bytes(bytes);
}

TEST(WireReaderTest, ShortReadConsumesNothing) {
    const std::uint8_t data[3] = {1, 2, 3};
    WireReader reader(data, 3);
    std::uint32_t value = 77;
    EXPECT_FALSE(reader.u32(value));
    // The 77 is a marker: a refused read must not store a partial value. The three bytes then
    // still serve a u16 and leave one.
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(reader.consumed(), 0u);
    std::uint16_t half = 0;
    EXPECT_TRUE(reader.u16(half));
    EXPECT_EQ(reader.remaining(), 1u);
}

TEST(WireReaderTest, NonFiniteFloatsAreRefusedWithoutConsuming) {
    WireWriter writer(8);
    writer.u32(0x7F800000u);  // +inf
    writer.u32(0x7FC00001u);  // NaN
    // One bit pattern below +inf, so this is the closest value that must still be accepted.
    writer.u32(0x7F7FFFFFu);  // largest finite
    // The reader looks straight into the writer's buffer. It is built after the last write because
    // the 12 bytes outgrow the initial 8 and growth may move them.
    WireReader reader(writer.data(), writer.size());
    float value = 0;
    EXPECT_FALSE(reader.finite_f32(value));
    EXPECT_EQ(reader.consumed(), 0u);
    ASSERT_TRUE(reader.skip(4));
    EXPECT_FALSE(reader.finite_f32(value));
    ASSERT_TRUE(reader.skip(4));
    EXPECT_TRUE(reader.finite_f32(value));
}

TEST(WireReaderTest, NonFiniteDoublesAreRefusedWithoutConsuming) {
    WireWriter writer(24);
    writer.u64(0xFFF0000000000000ull);  // -inf
    writer.u64(0x7FF8000000000001ull);  // NaN
    writer.f64(-0.0);
    WireReader reader(writer.data(), writer.size());
    double value = 5;
    EXPECT_FALSE(reader.finite_f64(value));
    EXPECT_EQ(reader.consumed(), 0u);
    ASSERT_TRUE(reader.skip(8));
    EXPECT_FALSE(reader.finite_f64(value));
    EXPECT_EQ(value, 5.0);
    ASSERT_TRUE(reader.skip(8));
    EXPECT_TRUE(reader.finite_f64(value));
    // -0.0 compares equal to 0.0, so only the sign bit shows that the value came through
    // unchanged.
    EXPECT_TRUE(std::signbit(value));
    EXPECT_FALSE(reader.finite_f64(value)) << "nothing left";
}

// One input for prefixed_text: max is the longest length accepted, and text is compared only when
// read is true.
struct PrefixedCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t max;
    bool read;
    std::string text;
};

class WireReaderPrefixedText : public ::testing::TestWithParam<PrefixedCase> {};

// Each refusal beside its accepted twin: the length at the maximum and one
// above, the text exactly to the end and one byte short.
TEST_P(WireReaderPrefixedText, ReadsOrRefusesWithoutConsuming) {
    const PrefixedCase& c = GetParam();
    WireReader reader(c.bytes.data(), c.bytes.size());
    char text[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    std::uint8_t length = 99;
    ASSERT_EQ(reader.prefixed_text(text, length, c.max), c.read);
    if (c.read) {
        EXPECT_EQ(std::string(text, length), c.text);
        // One length byte plus the text. In AtMax that is 4 of the 5 bytes, so the trailing 'z'
        // stays unread.
        EXPECT_EQ(reader.consumed(), 1 + c.text.size());
    } else {
        EXPECT_EQ(length, 99);
        EXPECT_EQ(text[0], 'x');
        EXPECT_EQ(reader.consumed(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireReaderPrefixedText,
    ::testing::Values(PrefixedCase{"Empty", {0}, 4, true, ""}, PrefixedCase{"NoLengthByte", {}, 4, false, ""},
                      PrefixedCase{"AtMax", {3, 'a', 'b', 'c', 'z'}, 3, true, "abc"},
                      PrefixedCase{"AboveMax", {4, 'a', 'b', 'c', 'd'}, 3, false, ""},
                      PrefixedCase{"ToTheEnd", {2, 'a', 'b'}, 4, true, "ab"},
                      PrefixedCase{"OneShort", {3, 'a', 'b'}, 4, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::net
