/*
 * Allocates, fills and releases memory on both sides of the size where huge pages begin, first
 * through the raw functions and then through a vector using the allocator.
 */
#include "platform/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qz::platform {
namespace {

TEST(HugePageMemory, SmallAndLargeAllocationsAreAlignedAndUsable) {
    // Below, at and above the 1 MiB line where mapping on huge pages starts.
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4000}, (std::size_t{1} << 20) - 1,
                                    std::size_t{1} << 20, (std::size_t{5} << 20) + 3}) {
        void* memory = allocate_huge_page_memory(bytes, 64);
        ASSERT_NE(memory, nullptr);
        const auto address = reinterpret_cast<std::uintptr_t>(memory);
        EXPECT_EQ(address % 64, 0u) << bytes;
        if (bytes >= (std::size_t{1} << 20)) {
            // From 1 MiB up the block must start on a 2 MiB boundary, even though only 64 was
            // asked for.
            EXPECT_EQ(address % (std::size_t{2} << 20), 0u) << bytes;
        }
        std::memset(memory, 0xA5, bytes);
        // With 0 bytes the index bytes - 1 would wrap around, yet the pointer itself must still be
        // non-null.
        if (bytes > 0) {
            EXPECT_EQ(static_cast<unsigned char*>(memory)[bytes - 1], 0xA5);
        }
        release_huge_page_memory(memory, bytes, 64);
    }
    release_huge_page_memory(nullptr, 12, 64);
}

TEST(HugePageMemory, ServesAVectorThatGrowsAndShrinks) {
    std::vector<std::uint64_t, HugePageAllocator<std::uint64_t>> values;
    // The values take 3.2 MB in the end, so growth carries them across the 1 MiB line.
    for (std::uint64_t i = 0; i < 400000; ++i) values.push_back(i * 3);
    values.shrink_to_fit();
    for (std::uint64_t i = 0; i < values.size(); i += 997) EXPECT_EQ(values[i], i * 3);
    std::vector<std::uint64_t, HugePageAllocator<std::uint64_t>> copy = values;
    EXPECT_EQ(copy, values);
    EXPECT_THROW(values.reserve(values.max_size() + 1), std::length_error);
}

}  // namespace
}  // namespace qz::platform
