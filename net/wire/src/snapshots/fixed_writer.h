#pragma once
// Library-internal: a little-endian writer into a caller's fixed buffer, for
// the parts of a snapshot whose largest size is known (players, duel block),
// so that encoding them allocates nothing. The caller sizes the buffer for
// the largest output; nothing here checks the end.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz::net::snapshots {

class FixedWriter {
public:
    explicit FixedWriter(std::uint8_t* out) : out_(out) {}

    void u8(std::uint8_t value) { out_[size_++] = value; }
    void u16(std::uint16_t value) { little_endian(value, 2); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void u64(std::uint64_t value) { little_endian(value, 8); }
    void i8(std::int8_t value) { u8(static_cast<std::uint8_t>(value)); }
    void i16(std::int16_t value) { u16(static_cast<std::uint16_t>(value)); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void bytes(const void* data, std::size_t size) {
        if (size != 0) std::memcpy(out_ + size_, data, size);
        size_ += size;
    }
    void advance(std::size_t size) { size_ += size; }

    std::uint8_t* cursor() const { return out_ + size_; }
    std::size_t size() const { return size_; }

private:
    void little_endian(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) out_[size_++] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    std::uint8_t* out_;
    std::size_t size_ = 0;
};

}  // namespace qz::net::snapshots
