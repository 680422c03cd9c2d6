/*
 * Encrypts data with protectData and opens it again with unprotectData, which needs the same
 * entropy and the same key file. The key file is made under the configuration folder by the first
 * protectData call and used by the later ones. The tests cover the layout of the blob, tampering,
 * and key files that are missing, foreign, readable by others or cut short.
 */
#include "platform/DataProtection.h"

#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace zarv::platform;

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class DataProtectionTest : public ::testing::Test {
protected:
    std::string keyFile() const { return env.configHome() + "/Harlix/protection.key"; }

    Bytes protect(const std::string& data, const std::string& entropy) {
        Bytes blob;
        EXPECT_TRUE(protectData(bytesOf(data), bytesOf(entropy), blob));
        return blob;
    }

    // Points the configuration folder at a place of the test's own, so each test starts without a
    // key file.
    zarv::test::XdgEnvironment env;
};

TEST_F(DataProtectionTest, ABlobOpensWithItsEntropyAndHidesTheData) {
    const std::string secret = "0123456789abcdef0123456789abcdef01234567";
    Bytes blob = protect(secret, "backup_registry");
    // For the 40 characters here that is 1 + 12 + 40 + 16 = 69 bytes.
    EXPECT_EQ(blob.size(), 1 + 12 + secret.size() + 16);
    EXPECT_EQ(blob[0], 1); // version
    EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()), blob.end());

    Bytes data;
    ASSERT_TRUE(unprotectData(blob, bytesOf("backup_registry"), data));
    EXPECT_EQ(data, bytesOf(secret));
}

TEST_F(DataProtectionTest, EmptyDataAndEmptyEntropyWork) {
    Bytes blob = protect("", "");
    // Filled beforehand, so the check shows that opening an empty secret clears the output.
    Bytes data = {9};
    ASSERT_TRUE(unprotectData(blob, {}, data));
    EXPECT_TRUE(data.empty());
}

TEST_F(DataProtectionTest, TheSameDataGivesDifferentBlobs) {
    EXPECT_NE(protect("same", "e"), protect("same", "e"));
}

TEST_F(DataProtectionTest, OtherEntropyOrAnyAlteredByteFailsAndLeavesTheOutput) {
    Bytes blob = protect("pool key", "machine-a");
    // A marker that all the failed calls below must leave alone.
    Bytes data = {42};
    EXPECT_FALSE(unprotectData(blob, bytesOf("machine-b"), data));
    EXPECT_FALSE(unprotectData(blob, {}, data));
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes altered = blob;
        altered[i] ^= 0x01;
        EXPECT_FALSE(unprotectData(altered, bytesOf("machine-a"), data)) << "byte " << i;
    }
    // An empty secret gives 29 bytes, so 28 is one short of the smallest blob; the last size cuts
    // a single byte off this one.
    for (std::size_t size : {0ul, 1ul, 28ul, blob.size() - 1}) {
        Bytes truncated(blob.begin(), blob.begin() + static_cast<long>(size));
        EXPECT_FALSE(unprotectData(truncated, bytesOf("machine-a"), data)) << "size " << size;
    }
    EXPECT_EQ(data, Bytes{42});
}

TEST_F(DataProtectionTest, TheKeyIsMadeOnceAndPrivateToTheUser) {
    EXPECT_FALSE(std::filesystem::exists(keyFile()));
    Bytes blob = protect("x", "e");
    struct stat info{};
    ASSERT_EQ(::stat(keyFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    auto written = std::filesystem::last_write_time(keyFile());
    protect("y", "e");
    // An unchanged write time shows that the second call used the existing key and did not write
    // the file again.
    EXPECT_EQ(std::filesystem::last_write_time(keyFile()), written);
    Bytes data;
    EXPECT_TRUE(unprotectData(blob, bytesOf("e"), data));
}

TEST_F(DataProtectionTest, AnotherUsersKeyCannotOpenTheBlob) {
    Bytes blob = protect("secret", "e");
    // Takes over from the fixture's environment for the rest of the test.
    zarv::test::XdgEnvironment otherUser; // another configuration folder, another key
    Bytes data;
    EXPECT_FALSE(unprotectData(blob, bytesOf("e"), data));
}

TEST_F(DataProtectionTest, AKeyFileOpenToOthersOrDamagedIsRefusedAndKept) {
    Bytes blob = protect("secret", "e");
    Bytes data;
    ASSERT_EQ(::chmod(keyFile().c_str(), 0644), 0);
    EXPECT_FALSE(unprotectData(blob, bytesOf("e"), data));
    EXPECT_FALSE(protectData(bytesOf("more"), bytesOf("e"), blob));
    ASSERT_EQ(::chmod(keyFile().c_str(), 0600), 0);
    // Opening works again once the mode is restored, so the refusals did not touch the key.
    EXPECT_TRUE(unprotectData(blob, bytesOf("e"), data));

    std::filesystem::resize_file(keyFile(), 16);
    EXPECT_FALSE(protectData(bytesOf("more"), bytesOf("e"), blob));
    // Still the 16 bytes left by the cut: a damaged key is not replaced by a new one, which could
    // not open the existing blobs.
    EXPECT_EQ(std::filesystem::file_size(keyFile()), 16u);
}

} // namespace
