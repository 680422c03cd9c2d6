// Packs written by earlier builds stay readable: an entry's checksum is
// zlib's CRC-32 of its bytes, whole or taken block by block as a body arrives.
#include "ChunkLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <zlib.h>

namespace zarv::test {
namespace {

std::uint32_t zlibCrc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

TEST(ChunkLogTest, TheBodyChecksumIsZlibsCrc32WholeAndInBlocks) {
    std::mt19937 random(7);
    for (const std::size_t size : {0u, 1u, 15u, 16u, 63u, 64u, 255u, 4096u, 65537u, 1048576u + 3u}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        EXPECT_EQ(zlibCrc(bytes), bodyChecksum(0, bytes.data(), bytes.size()));
        std::uint32_t running = 0;
        for (std::size_t at = 0; at < size; at += 1000)
            running = bodyChecksum(running, bytes.data() + at, std::min<std::size_t>(1000, size - at));
        EXPECT_EQ(zlibCrc(bytes), running);
    }
}

} // namespace
} // namespace zarv::test
