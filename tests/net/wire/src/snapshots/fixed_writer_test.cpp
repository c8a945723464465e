// The fixed writer against the byte-at-a-time writer it replaced, kept here
// as the reference: random sequences of every width at every offset, bytes
// and skips between them, give the same bytes and sizes, and nothing is
// written past the last value.
#include "net/wire/src/snapshots/fixed_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

namespace qz::net::snapshots {
namespace {

// Appends values to a caller's buffer one byte at a time, lowest byte first, so its output does
// not depend on the host's byte order or on alignment. It checks no bounds; the caller must leave
// room for each write.
class ReferenceWriter {
public:
    explicit ReferenceWriter(std::uint8_t* out) : out_(out) {}
    void u8(std::uint8_t value) { out_[size_++] = value; }
    void u16(std::uint16_t value) { little_endian(value, 2); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void u64(std::uint64_t value) { little_endian(value, 8); }
    // The signed writers convert to the unsigned type of the same width, which keeps the two's
    // complement bits: i16(-2) becomes 0xFFFE and is written as FE FF.
    void i8(std::int8_t value) { u8(static_cast<std::uint8_t>(value)); }
    void i16(std::int16_t value) { u16(static_cast<std::uint16_t>(value)); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void bytes(const void* data, std::size_t size) {
        // The guard keeps memcpy from being called for an empty range, where the data pointer
        // might be null.
        if (size != 0) std::memcpy(out_ + size_, data, size);
        size_ += size;
    }
    // Moves the position without touching the buffer, so the skipped bytes keep their earlier
    // contents.
    void advance(std::size_t size) { size_ += size; }
    std::size_t size() const { return size_; }

private:
    void little_endian(std::uint64_t value, int width) {
        // For u16(0x1234) this stores 0x34 at shift 0, then 0x12 at shift 8.
        for (int i = 0; i < width; ++i) out_[size_++] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    std::uint8_t* out_;
    std::size_t size_ = 0;
};

TEST(FixedWriter, WritesTheBytesOfTheByteAtATimeWriter) {
    std::mt19937_64 rng(2027);
    for (int round = 0; round < 2000; ++round) {
        std::array<std::uint8_t, 512> want;
        std::array<std::uint8_t, 512> got;
        // Both buffers start with the same filler, so a byte that one writer skips and the other
        // writes shows up as a difference.
        want.fill(0xA7);
        got.fill(0xA7);
        ReferenceWriter reference(want.data());
        FixedWriter writer(got.data());
        // A step starts at size 495 at most and adds up to 8 bytes, so it ends at 503 or less and
        // at least 9 filler bytes remain behind the last value.
        while (reference.size() + 16 < want.size()) {
            const std::uint64_t value = rng();
            switch (rng() % 9) {
                case 0:
                    reference.u8(static_cast<std::uint8_t>(value));
                    writer.u8(static_cast<std::uint8_t>(value));
                    break;
                case 1:
                    reference.u16(static_cast<std::uint16_t>(value));
                    writer.u16(static_cast<std::uint16_t>(value));
                    break;
                case 2:
                    reference.u32(static_cast<std::uint32_t>(value));
                    writer.u32(static_cast<std::uint32_t>(value));
                    break;
                case 3:
                    reference.u64(value);
                    writer.u64(value);
                    break;
                case 4:
                    reference.i8(static_cast<std::int8_t>(value));
                    writer.i8(static_cast<std::int8_t>(value));
                    break;
                case 5:
                    reference.i16(static_cast<std::int16_t>(value));
                    writer.i16(static_cast<std::int16_t>(value));
                    break;
                case 6:
                    reference.i32(static_cast<std::int32_t>(value));
                    writer.i32(static_cast<std::int32_t>(value));
                    break;
                case 7: {
                    // Sizes run from 0 to 8, which covers the empty copy and stays within the 8
                    // bytes of value.
                    const std::size_t size = static_cast<std::size_t>(value % 9);
                    reference.bytes(&value, size);
                    writer.bytes(&value, size);
                    break;
                }
                default: {
                    // A skip leaves what the buffer held, as after a text.
                    const std::size_t size = static_cast<std::size_t>(value % 5);
                    reference.advance(size);
                    writer.advance(size);
                    break;
                }
            }
            ASSERT_EQ(writer.size(), reference.size());
            ASSERT_EQ(writer.cursor(), got.data() + writer.size());
        }
        // Compares all 512 bytes, not just the written part, so stray writes into skipped gaps or
        // the tail are caught as well.
        ASSERT_EQ(want, got) << round;
    }
}

}  // namespace
}  // namespace qz::net::snapshots
