// The library's bounded reader against the byte-by-byte assembly it used
// before reading each field with one load, kept here literally: the same
// values, verdicts and positions for every width at every offset, near the
// end of the input and past it.
#include "net/wire/wire_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace qz::net {
namespace {
namespace reference {

// WireReader's field reads as they were.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(data == nullptr ? 0 : size) {}
    std::size_t consumed() const { return offset_; }
    template <class T>
    bool read_le(T& out) {
        if (size_ - offset_ < sizeof(T)) return false;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>(value | static_cast<T>(T(data_[offset_ + i]) << (8 * i)));
        }
        offset_ += sizeof(T);
        out = value;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace reference

TEST(WireReaderReference, FieldsOfEveryWidthReadAsTheByteAssemblyDid) {
    std::mt19937_64 rng(17);
    for (int round = 0; round < 400; ++round) {
        std::vector<std::uint8_t> bytes(rng() % 40);
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(rng());
        WireReader reader(bytes.data(), bytes.size());
        reference::Reader expected(bytes.data(), bytes.size());
        // Random widths until both refuse twice in a row at the end.
        for (int step = 0; step < 30; ++step) {
            const unsigned width = 1u << (rng() % 4);
            bool got = false;
            bool want = false;
            std::uint64_t got_value = 0xA5A5;
            std::uint64_t want_value = 0xA5A5;
            if (width == 1) {
                std::uint8_t a = 0xA5, b = 0xA5;
                got = reader.u8(a);
                want = expected.read_le(b);
                got_value = a;
                want_value = b;
            } else if (width == 2) {
                std::uint16_t a = 0xA5A5, b = 0xA5A5;
                got = reader.u16(a);
                want = expected.read_le(b);
                got_value = a;
                want_value = b;
            } else if (width == 4) {
                std::uint32_t a = 0xA5A5, b = 0xA5A5;
                got = reader.u32(a);
                want = expected.read_le(b);
                got_value = a;
                want_value = b;
            } else {
                std::uint64_t a = 0xA5A5, b = 0xA5A5;
                got = reader.u64(a);
                want = expected.read_le(b);
                got_value = a;
                want_value = b;
            }
            ASSERT_EQ(got, want) << round << " " << step;
            ASSERT_EQ(got_value, want_value) << round << " " << step;
            ASSERT_EQ(reader.consumed(), expected.consumed()) << round << " " << step;
        }
    }
}

TEST(WireReaderReference, SignedAndFloatReadsKeepTheirBitsAndRefusals) {
    const std::vector<std::uint8_t> bytes = {0xFF, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x7F, 0x80, 0xFF};
    WireReader reader(bytes.data(), bytes.size());
    std::int8_t small = 0;
    ASSERT_TRUE(reader.i8(small));
    EXPECT_EQ(small, -1);
    std::int8_t next = 0;
    ASSERT_TRUE(reader.i8(next));
    EXPECT_EQ(next, -128);
    // Bytes 2 to 9 are the bits of +infinity: refused as a finite double
    // without moving, taken as a plain one.
    double value = 1.0;
    EXPECT_FALSE(reader.finite_f64(value));
    EXPECT_EQ(value, 1.0);
    EXPECT_EQ(reader.consumed(), 2u);
    ASSERT_TRUE(reader.f64(value));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value), 0x7FF0000000000000u);
    std::int16_t last = 0;
    ASSERT_TRUE(reader.i16(last));
    EXPECT_EQ(last, static_cast<std::int16_t>(0xFF80));
    EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
}  // namespace qz::net
