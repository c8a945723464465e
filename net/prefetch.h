#pragma once
// Cache hints: ask the processor to bring memory into its caches ahead of
// its use. They change no result and never fault, whatever the address. The
// room step issues them a room or two ahead, so that the records of a room,
// gone cold while the other rooms ran, arrive while the room before it works.

#include <cstddef>
#include <cstdint>

namespace qz::net {

inline constexpr std::size_t kCacheLineBytes = 64;

// Every cache line of [data, data + size), to be read.
inline void prefetch_read(const void* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    for (std::uintptr_t line = start & ~std::uintptr_t{kCacheLineBytes - 1}; line < start + size;
         line += kCacheLineBytes) {
        __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
    }
}

// Every cache line of [data, data + size), to be written.
inline void prefetch_write(const void* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    for (std::uintptr_t line = start & ~std::uintptr_t{kCacheLineBytes - 1}; line < start + size;
         line += kCacheLineBytes) {
        __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 3);
    }
}

// The bytes from `from` up to `to` (members of one record, in that order).
inline std::size_t bytes_between(const void* from, const void* to) {
    return static_cast<std::size_t>(static_cast<const char*>(to) - static_cast<const char*>(from));
}

}  // namespace qz::net
