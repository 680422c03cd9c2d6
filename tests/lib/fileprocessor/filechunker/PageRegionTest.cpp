#include "fileprocessor/filechunker/PageRegion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zarv::test {
namespace {

constexpr std::size_t kGrain = PageRegion::kGrain;

TEST(PageRegionTest, BlocksFillTheRegionAndNoMore) {
    PageRegion region(16 * kGrain);
    ASSERT_EQ(16 * kGrain, region.size());
    std::vector<unsigned char*> blocks;
    // Sizes are taken in whole grains: 1 byte and a grain take one each.
    for (const std::size_t bytes : {std::size_t{1}, kGrain, kGrain + 1, 3 * kGrain, std::size_t{0}}) {
        unsigned char* block = region.allocate(bytes);
        ASSERT_NE(nullptr, block) << bytes;
        std::memset(block, 0xab, bytes);
        blocks.push_back(block);
    }
    EXPECT_EQ(16 * kGrain - 8 * kGrain, region.freeBytes());
    EXPECT_EQ(nullptr, region.allocate(8 * kGrain + 1));
    unsigned char* rest = region.allocate(8 * kGrain);
    ASSERT_NE(nullptr, rest);
    EXPECT_EQ(0u, region.freeBytes());
    EXPECT_EQ(nullptr, region.allocate(1));
    // No two blocks overlap: each starts where the one before ends.
    for (std::size_t i = 1; i < blocks.size(); ++i)
        EXPECT_LT(blocks[i - 1], blocks[i]);
    EXPECT_EQ(region.size(), static_cast<std::size_t>(rest + 8 * kGrain - blocks.front()));

    PageRegion none(0);
    EXPECT_EQ(nullptr, none.allocate(1));
}

// Blocks freed beside each other join, whichever goes first, so a block
// as large as all of them fits again; the smallest free block that fits is
// taken, keeping the large ones whole.
TEST(PageRegionTest, FreedNeighboursJoinAndTheSmallestFittingBlockIsTaken) {
    PageRegion region(10 * kGrain);
    unsigned char* a = region.allocate(2 * kGrain);
    unsigned char* b = region.allocate(2 * kGrain);
    unsigned char* c = region.allocate(2 * kGrain);
    unsigned char* d = region.allocate(kGrain);
    unsigned char* e = region.allocate(3 * kGrain);
    ASSERT_NE(nullptr, e);
    region.free(b, 2 * kGrain);
    region.free(d, kGrain);
    // Two gaps, of two grains and of one: a one-grain block goes in the smaller.
    EXPECT_EQ(d, region.allocate(kGrain));
    region.free(d, kGrain);
    EXPECT_EQ(nullptr, region.allocate(5 * kGrain));
    region.free(c, 2 * kGrain); // joins b's gap before it and d's after it
    EXPECT_EQ(b, region.allocate(5 * kGrain));
    region.free(b, 5 * kGrain);
    region.free(a, 2 * kGrain);
    region.free(e, 3 * kGrain);
    EXPECT_EQ(10 * kGrain, region.freeBytes());
    EXPECT_EQ(a, region.allocate(10 * kGrain));
}

// Only the usable part is handed out; extended, the new part joins a free
// block at the old end, and it never shrinks nor passes the reserve.
TEST(PageRegionTest, OnlyTheUsablePartIsHandedOutAndItGrowsIntoTheReserve) {
    PageRegion region(8 * kGrain, 3 * kGrain);
    EXPECT_EQ(3 * kGrain, region.usable());
    unsigned char* first = region.allocate(kGrain);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(nullptr, region.allocate(3 * kGrain));
    region.extend(5 * kGrain);
    EXPECT_EQ(first + kGrain, region.allocate(4 * kGrain)) << "the old free end and the new part, one block";
    EXPECT_EQ(nullptr, region.allocate(1));
    region.extend(2 * kGrain);
    EXPECT_EQ(5 * kGrain, region.usable());
    region.extend(100 * kGrain);
    EXPECT_EQ(8 * kGrain, region.usable());
    EXPECT_EQ(3 * kGrain, region.freeBytes());
}

} // namespace
} // namespace zarv::test
