#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace qz::platform {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kThreshold = std::size_t{1} << 20;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

constexpr std::size_t kLine = 64;

std::align_val_t new_alignment(std::size_t alignment) { return std::align_val_t{alignment > kLine ? alignment : kLine}; }

}  // namespace

void* allocate_huge_page_memory(std::size_t bytes, std::size_t alignment) {
    if (bytes < kThreshold) return ::operator new(bytes == 0 ? 1 : bytes, new_alignment(alignment));
    const std::size_t size = mapped_size(bytes);
    if (size < bytes) throw std::bad_alloc();
    // Map one huge page more than needed, then unmap the ends around a
    // 2 MiB-aligned run: the kernel can back only aligned runs with huge pages.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + size;
    const std::uintptr_t end = start + size + kHugePage;
    if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
    void* memory = reinterpret_cast<void*>(aligned);
    // Advice only: without huge pages the memory works the same.
    ::madvise(memory, size, MADV_HUGEPAGE);
    return memory;
}

void release_huge_page_memory(void* memory, std::size_t bytes, std::size_t alignment) noexcept {
    if (memory == nullptr) return;
    if (bytes < kThreshold) {
        ::operator delete(memory, new_alignment(alignment));
        return;
    }
    ::munmap(memory, mapped_size(bytes));
}

}  // namespace qz::platform
