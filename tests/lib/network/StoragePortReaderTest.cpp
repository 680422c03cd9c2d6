/*
 * Publishes port numbers with setMachinePortNumber and checks that one long-lived
 * StoragePortReader returns the latest of them. The danger is a reader that takes a changed file
 * for the one it already knows, so the tests write twice between reads, wait until the file has
 * aged, and exchange the whole environment.
 */
#include "network/StoragePortReader.h"

#include "XdgEnvironment.h"
#include "utils/RegistrySettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zarv::test {
namespace {

using network::backup::StoragePortReader;

TEST(StoragePortReader, EveryChangeBetweenTwoReadsIsSeen) {
    XdgEnvironment env;
    StoragePortReader reader;
    std::uint16_t port = 0;
    EXPECT_FALSE(reader.read(port)); // nothing published yet

    // Two writes of the same width between reads: the second file can reuse
    // the inode of the one read last, within the file system's time tick.
    for (std::uint16_t i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const auto next = static_cast<std::uint16_t>(50000 + i);
        // A decoy that is never read: 60007 and then 50007 have the same width, so the file's size
        // gives no hint of the change.
        ASSERT_TRUE(setMachinePortNumber(static_cast<std::uint16_t>(60000 + i)));
        ASSERT_TRUE(setMachinePortNumber(next));
        ASSERT_TRUE(reader.read(port));
        ASSERT_EQ(next, port);
        // Reading again without a write must repeat the value.
        ASSERT_TRUE(reader.read(port));
        ASSERT_EQ(next, port);
    }
}

TEST(StoragePortReader, AChangeAfterTheHiveSettledIsSeen) {
    XdgEnvironment env;
    StoragePortReader reader;
    std::uint16_t port = 0;
    ASSERT_TRUE(setMachinePortNumber(50000));
    for (std::uint16_t i = 1; i <= 2; ++i) {
        // Longer than a second, so that the file is no longer fresh when it is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // kept from here on
        ASSERT_TRUE(reader.read(port));
        ASSERT_TRUE(reader.read(port));
        const auto next = static_cast<std::uint16_t>(50000 + i);
        ASSERT_TRUE(setMachinePortNumber(static_cast<std::uint16_t>(60000 + i)));
        ASSERT_TRUE(setMachinePortNumber(next));
        ASSERT_TRUE(reader.read(port));
        EXPECT_EQ(next, port);
    }
}

TEST(StoragePortReader, AnotherMachineHiveIsReadAfresh) {
    std::uint16_t port = 0;
    // Declared outside the block so that it outlives the first environment.
    StoragePortReader reader;
    {
        XdgEnvironment env;
        ASSERT_TRUE(setMachinePortNumber(50001));
        ASSERT_TRUE(reader.read(port));
        EXPECT_EQ(50001, port);
    }
    XdgEnvironment other;
    // The 50001 read before must not be returned for an environment where nothing is published.
    EXPECT_FALSE(reader.read(port));
    ASSERT_TRUE(setMachinePortNumber(50002));
    ASSERT_TRUE(reader.read(port));
    EXPECT_EQ(50002, port);
}

} // namespace
} // namespace zarv::test
