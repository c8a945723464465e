#pragma once
// Counts heap allocations of the whole program, so a benchmark can report
// allocations per operation. Include from exactly one file of a benchmark
// program: it replaces the global operator new.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qz::bench {

inline std::atomic<std::size_t> allocation_count{0};

inline std::size_t allocations() { return allocation_count.load(std::memory_order_relaxed); }

}  // namespace qz::bench

// Out of line, so the compiler does not pair the inlined malloc and free
// with the new and delete expressions and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    qz::bench::allocation_count.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
