/*
 * Checks which policy class and chunk size makeFilePolicy picks for sizes on both sides of each
 * limit.
 */
#include "fileprocessor/filechunker/FilePolicy.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace zarv {
namespace {

TEST(FilePolicyTest, PolicyAndChunkSizeBySize) {
    // Between 10485760 and 104857599 bytes the chunk size is a tenth of the file, rounded up, so
    // ten chunks are enough: 10485761 gives 1048577, as does 10485770 exactly.
    struct Case {
        std::uint64_t size;
        const std::type_info& policy;
        std::int32_t chunkSize;
    } cases[] = {
        {0, typeid(SmallFilePolicy), 1048576},
        {1048575, typeid(SmallFilePolicy), 1048576},
        {1048576, typeid(MediumFilePolicy), 1048576},
        {10485759, typeid(MediumFilePolicy), 1048576},
        {10485760, typeid(LargeFilePolicy), 1048576},
        {10485761, typeid(LargeFilePolicy), 1048577},
        {10485769, typeid(LargeFilePolicy), 1048577},
        {10485770, typeid(LargeFilePolicy), 1048577},
        {104857599, typeid(LargeFilePolicy), 10485760},
        {104857600, typeid(XLargeFilePolicy), 52428800},
        // Compared on 64 bits: sizes that would wrap to small ones in 32 bits.
        {(std::uint64_t(1) << 32) + 5, typeid(XLargeFilePolicy), 52428800},
        {std::uint64_t(5) << 40, typeid(XLargeFilePolicy), 52428800},
    };
    for (const Case& c : cases) {
        auto policy = makeFilePolicy(c.size);
        ASSERT_TRUE(policy);
        // typeid on the dereferenced pointer names the class of the object made, not the pointer's
        // declared type.
        EXPECT_EQ(c.policy, typeid(*policy)) << c.size;
        EXPECT_EQ(c.chunkSize, policy->chunkSize()) << c.size;
        EXPECT_EQ(c.size, policy->fileSize());
    }
}

} // namespace
} // namespace zarv
