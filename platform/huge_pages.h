#pragma once
// Memory for large tables that are read at random for as long as a map is
// loaded (the projectile BVH's nodes and triangles): allocations of 1 MiB
// and more are mapped on 2 MiB boundaries and offered to the kernel's
// transparent huge pages (madvise MADV_HUGEPAGE), so a walk through them
// misses the TLB far less often. Where the kernel gives no huge pages the
// memory is ordinary. Smaller allocations come from operator new. Every
// allocation starts on a 64-byte cache line.
//
// Allocation throws std::bad_alloc; release never fails. Safe from any thread.

#include <cstddef>
#include <new>

namespace qz::platform {

// `bytes` and `alignment` (a power of two up to 4096) must be handed to
// release_huge_page_memory unchanged.
void* allocate_huge_page_memory(std::size_t bytes, std::size_t alignment);
void release_huge_page_memory(void* memory, std::size_t bytes, std::size_t alignment) noexcept;

// A std::allocator stand-in for containers of such tables.
template <typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_huge_page_memory(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept {
        release_huge_page_memory(memory, count * sizeof(T), alignof(T));
    }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace qz::platform
