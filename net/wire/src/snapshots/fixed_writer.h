#pragma once
// Library-internal: a little-endian writer into a caller's fixed buffer, for
// the parts of a snapshot whose largest size is known (players, duel block),
// so that encoding them allocates nothing. The caller sizes the buffer for
// the largest output; nothing here checks the end.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz::net::snapshots {

class FixedWriter {
public:
    explicit FixedWriter(std::uint8_t* out) : out_(out) {}

    void u8(std::uint8_t value) { out_[size_++] = value; }
    void u16(std::uint16_t value) { store(value); }
    void u32(std::uint32_t value) { store(value); }
    void u64(std::uint64_t value) { store(value); }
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
    // One store of the value as it lies, which is its little-endian bytes on
    // this host. (A byte at a time, the compiler merged the stores only
    // where the cursor's offset was a constant, not after a text.)
    template <class T>
    void store(T value) {
        static_assert(std::endian::native == std::endian::little, "the writer assumes a little-endian host");
        std::memcpy(out_ + size_, &value, sizeof value);
        size_ += sizeof value;
    }

    std::uint8_t* out_;
    std::size_t size_ = 0;
};

}  // namespace qz::net::snapshots
