#pragma once
// The library's little-endian byte writer. It builds a result directly in the
// buffer that is handed out as WireBytes, so a codec allocates once when it
// reserves its output size up front; or it writes into a caller's buffer of
// known size and allocates nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/wire/wire_bytes.h"

namespace qz::net {

class WireWriter {
public:
    // Reserves room for `reserve` bytes (at least 1, so that an empty result
    // still has a non-null pointer). Exhausted memory ends the process.
    explicit WireWriter(std::size_t reserve);
    // Writes into `buffer`, which the caller sized for everything that will
    // be written: writing past `capacity` is a fault of the caller and ends
    // the process. Such a writer has nothing to release.
    WireWriter(std::uint8_t* buffer, std::size_t capacity);
    ~WireWriter();
    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;

    // The writes are inline: a codec makes one per field, and all but the
    // rare growing one are a bounds test and a store.
    void u8(std::uint8_t value) { *room(1) = value; }
    void u16(std::uint16_t value) { little_endian(value, 2); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void u64(std::uint64_t value) { little_endian(value, 8); }
    void i8(std::int8_t value) { u8(static_cast<std::uint8_t>(value)); }
    void i16(std::int16_t value) { u16(static_cast<std::uint16_t>(value)); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    void f32(float value) {  // IEEE-754 bits
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        u32(bits);
    }
    void f64(double value) {  // IEEE-754 bits
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        u64(bits);
    }
    void bytes(const void* data, std::size_t size) {
        if (size != 0) std::memcpy(room(size), data, size);
    }
    void zeros(std::size_t size);

    // Overwrites bytes already written; the range must lie below size().
    void patch_u8(std::size_t offset, std::uint8_t value);
    void patch_u64(std::size_t offset, std::uint64_t value);

    // Drops everything written after the first `size` bytes.
    void truncate(std::size_t size);

    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return data_; }

    // Hands the buffer to the caller; the writer is empty afterwards and a
    // second release gives another (empty) buffer. A writer into a caller's
    // buffer gives an empty result (all zero) and keeps its bytes.
    WireBytes release();

private:
    // Where the next `extra` bytes go, counted as written.
    std::uint8_t* room(std::size_t extra) {
        if (data_ == nullptr || capacity_ - size_ < extra) return grow(extra);
        std::uint8_t* at = data_ + size_;
        size_ += extra;
        return at;
    }
    void little_endian(std::uint64_t value, int width) {
        std::uint8_t* at = room(static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    std::uint8_t* grow(std::size_t extra);

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool owned_ = true;
};

}  // namespace qz::net
