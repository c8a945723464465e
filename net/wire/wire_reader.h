#pragma once
// The library's bounded little-endian reader: the one place that checks the
// end of the input. Every read checks first and, when too few bytes remain,
// returns false without consuming anything or touching its output.
// Safe for untrusted input.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/wire/wire_bytes.h"

namespace qz::net {

class WireReader {
public:
    WireReader(const std::uint8_t* data, std::size_t size)
        : data_(data), size_(data == nullptr ? 0 : size) {}
    explicit WireReader(WireSlice slice)
        : WireReader(slice.data, static_cast<std::size_t>(wire_slice_size(slice))) {}

    std::size_t remaining() const { return size_ - offset_; }
    std::size_t consumed() const { return offset_; }
    const std::uint8_t* position() const { return data_ + offset_; }

    bool u8(std::uint8_t& out) { return read_le(out); }
    bool u16(std::uint16_t& out) { return read_le(out); }
    bool u32(std::uint32_t& out) { return read_le(out); }
    bool u64(std::uint64_t& out) { return read_le(out); }
    bool i8(std::int8_t& out) { return read_signed<std::uint8_t>(out); }
    bool i16(std::int16_t& out) { return read_signed<std::uint16_t>(out); }
    bool i32(std::int32_t& out) { return read_signed<std::uint32_t>(out); }
    bool i64(std::int64_t& out) { return read_signed<std::uint64_t>(out); }

    bool f32(float& out) { return read_float<std::uint32_t>(out, false); }
    bool f64(double& out) { return read_float<std::uint64_t>(out, false); }
    // Refuses (without consuming) a value whose exponent bits are all ones.
    bool finite_f32(float& out) { return read_float<std::uint32_t>(out, true); }
    bool finite_f64(double& out) { return read_float<std::uint64_t>(out, true); }

    // A length byte n, then n bytes into out, which has room for max. Refuses
    // n > max, or fewer than 1 + n bytes left, without consuming anything or
    // touching its outputs. The one reader of the codecs' length-prefixed texts.
    bool prefixed_text(char* out, std::uint8_t& length, std::size_t max) {
        if (remaining() < 1) return false;
        const std::uint8_t n = data_[offset_];
        if (n > max || remaining() - 1 < n) return false;
        if (n != 0) std::memcpy(out, data_ + offset_ + 1, n);
        offset_ += 1 + std::size_t{n};
        length = n;
        return true;
    }

    bool bytes(void* out, std::size_t size) {
        if (remaining() < size) return false;
        if (size != 0) std::memcpy(out, data_ + offset_, size);
        offset_ += size;
        return true;
    }
    bool skip(std::size_t size) {
        if (remaining() < size) return false;
        offset_ += size;
        return true;
    }

private:
    // One unaligned load: the host is little-endian like the wire (a
    // byte-by-byte assembly is not merged into a load by the compiler).
    template <class T>
    bool read_le(T& out) {
        static_assert(std::endian::native == std::endian::little, "the wire reader assumes a little-endian host");
        if (remaining() < sizeof(T)) return false;
        T value;
        std::memcpy(&value, data_ + offset_, sizeof(T));
        offset_ += sizeof(T);
        out = value;
        return true;
    }
    template <class Bits, class F>
    bool read_float(F& out, bool finite_only) {
        static_assert(sizeof(Bits) == sizeof(F));
        if (remaining() < sizeof(Bits)) return false;
        const std::size_t start = offset_;
        Bits bits = 0;
        read_le(bits);
        F value;
        std::memcpy(&value, &bits, sizeof value);
        if (finite_only && !std::isfinite(value)) {
            offset_ = start;
            return false;
        }
        out = value;
        return true;
    }
    template <class U, class S>
    bool read_signed(S& out) {
        U raw;
        if (!read_le(raw)) return false;
        out = static_cast<S>(raw);
        return true;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace qz::net
