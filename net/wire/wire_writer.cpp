/*
 * Holds the out-of-line half of a byte writer: setup, the slow path of an append, patches,
 * truncation and hand-over. Appends take their space through room(), which turns to grow() when
 * the free tail is too short or no buffer exists. Owned memory comes from realloc and is freed by
 * the destructor unless release() has passed it on; a caller's buffer is neither resized nor
 * freed.
 */
#include "net/wire/wire_writer.h"

#include <cstdlib>
#include <cstring>

namespace qz::net {
namespace {

std::uint8_t* allocate_or_die(void* old, std::size_t capacity) {
    // The boundary has no error channel for exhausted memory: end the process.
    void* memory = std::realloc(old, capacity);
    if (memory == nullptr) {
        std::abort();
    }
    return static_cast<std::uint8_t*>(memory);
}

}  // namespace

WireWriter::WireWriter(std::size_t reserve) {
    capacity_ = reserve == 0 ? 1 : reserve;
    data_ = allocate_or_die(nullptr, capacity_);
}

WireWriter::WireWriter(std::uint8_t* buffer, std::size_t capacity)
    : data_(buffer), capacity_(capacity), owned_(false) {
    if (buffer == nullptr) {
        std::abort();
    }
}

WireWriter::~WireWriter() {
    if (owned_) {
        std::free(data_);
    }
}

std::uint8_t* WireWriter::grow(std::size_t extra) {
    if (!owned_ && capacity_ - size_ < extra) {
        std::abort();  // the caller's buffer was sized too small: a fault of the library itself
    }
    if (data_ == nullptr || capacity_ - size_ < extra) {
        std::size_t wanted = size_ + extra;
        // Doubling keeps repeated appends cheap: with 100 bytes full and 150 more to write, 250
        // are wanted, so the capacity goes from 100 to 200 to 400.
        std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
        while (capacity < wanted) {
            capacity *= 2;
        }
        data_ = allocate_or_die(data_, capacity);
        capacity_ = capacity;
    }
    std::uint8_t* at = data_ + size_;
    size_ += extra;
    return at;
}

void WireWriter::zeros(std::size_t size) {
    if (size == 0) {
        return;
    }
    std::memset(room(size), 0, size);
}

void WireWriter::patch_u8(std::size_t offset, std::uint8_t value) { data_[offset] = value; }

void WireWriter::patch_u64(std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        data_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void WireWriter::truncate(std::size_t size) {
    if (size < size_) {
        size_ = size;
    }
}

WireBytes WireWriter::release() {
    if (!owned_) {
        return WireBytes{};
    }
    if (data_ == nullptr) {
        capacity_ = 1;
        data_ = allocate_or_die(nullptr, capacity_);
    }
    WireBytes out{data_, size_, capacity_};
    // Clearing the pointer gives up ownership: the destructor then frees null, which does nothing,
    // and a later append starts afresh in grow().
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return out;
}

}  // namespace qz::net
