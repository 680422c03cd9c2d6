/*
 * Pins the exact text and failure behaviour of the random, hex, digest and date helpers, and the
 * rule for which endpoints may be connected to. Most cases compare against fixed expected values.
 * Two of them change process-wide state, the random source and the time zone, and must put it back
 * before the next test runs.
 */
#include "utils/CryptoUtils.h"

#include <Poco/DateTime.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

TEST(CryptoUtilsTest, RandomHexStringsAreFreshLowerCaseHex)
{
    // Each byte gives two digits, so the 20 asked for become 40 characters.
    const std::string key = zarv::randomHexString(20);
    EXPECT_EQ(key.size(), 40u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_NE(key, zarv::randomHexString(20));
    EXPECT_EQ(zarv::randomHexString(30).size(), 60u);
    EXPECT_EQ(zarv::randomHexString(0), "");
}

TEST(CryptoUtilsTest, AFailingRandomSourceGivesNoBytesAndAnEmptyHexString)
{
    // The replacement stays in force for the whole process until an empty function is set below;
    // left in place, it would make later random draws fail.
    zarv::setRandomSourceForTesting([](unsigned char*, std::size_t) { return false; });
    unsigned char bytes[8];
    EXPECT_FALSE(zarv::randomBytes(bytes, sizeof bytes));
    EXPECT_EQ(zarv::randomHexString(20), "");
    zarv::setRandomSourceForTesting({});
    EXPECT_TRUE(zarv::randomBytes(bytes, sizeof bytes));
    EXPECT_EQ(zarv::randomHexString(20).size(), 40u);
}

TEST(CryptoUtilsTest, HexEncodeBreaksLinesEvery72Characters)
{
    EXPECT_EQ(zarv::hexEncode(std::string("abc")), "616263");
    EXPECT_EQ(zarv::hexEncode(Bytes{0x00, 0xff, 0x10}), "00ff10");
    EXPECT_EQ(zarv::hexEncode(Bytes{}), "");
    std::string line36;
    for (int i = 0; i < 36; ++i)
        line36 += "ab";
    // 36 bytes fill a line of exactly 72 digits, and the break follows even though no more data
    // comes.
    EXPECT_EQ(zarv::hexEncode(Bytes(36, 0xab)), line36 + "\n");
    // 72 digits, one line break and the two digits of the last byte make 75 characters, with the
    // break at index 72.
    const std::string encoded37 = zarv::hexEncode(Bytes(37, 0x01));
    EXPECT_EQ(encoded37.size(), 75u);
    EXPECT_EQ(encoded37[72], '\n');
    EXPECT_EQ(encoded37.substr(73), "01");
}

TEST(CryptoUtilsTest, HexDecodeAcceptsOnlyWholeHexPairs)
{
    struct Case {
        std::string text;
        std::optional<std::string> decoded; // nullopt: fails
    };
    const std::vector<Case> cases{
        {"616263", "abc"},
        {"4A4b", "JK"},
        {"", ""},
        {"616", std::nullopt},    // odd length
        {"6g", std::nullopt},     // second character not a hex digit
        {"61 62 ", std::nullopt}, // white space
        {"61\n6", std::nullopt},
    };
    for (const auto& c : cases) {
        // Filled beforehand to show that a failed decode leaves the output as it was, while a
        // successful one replaces it, even by nothing for the empty text.
        Bytes out = bytesOf("untouched");
        const bool ok = zarv::hexDecode(c.text, out);
        EXPECT_EQ(ok, c.decoded.has_value()) << c.text;
        EXPECT_EQ(out, bytesOf(c.decoded.value_or("untouched"))) << c.text;
    }
}

TEST(CryptoUtilsTest, Sha1HexIsTheLowerCaseDigest)
{
    std::string digest;
    zarv::sha1Hex("abc", digest);
    EXPECT_EQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");
    zarv::sha1Hex("", digest);
    EXPECT_EQ(digest, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Runs the body with the process's local time zone set to tz.
class LocalTimeZone {
public:
    explicit LocalTimeZone(const char* tz)
    {
        // Copied into a string at once, because setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        setenv("TZ", tz, 1);
        // The C library takes up the changed variable here, as it does in the destructor.
        tzset();
    }
    ~LocalTimeZone()
    {
        // An unset variable is removed again, not set to an empty text, since the two can mean
        // different zones.
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(CryptoUtilsTest, DateTimeTextIsLocalAsctime)
{
    LocalTimeZone zone("XYZ-3"); // three hours east of UTC, no daylight saving
    // The first value is UTC and moves by three hours, 14:07:09 to 17:07:09. The second is local
    // already and keeps its 08:00:00. The day is padded with a space to two places, as asctime
    // does.
    EXPECT_EQ(zarv::dateTimeToString(Poco::DateTime(2024, 3, 5, 14, 7, 9)), "Tue Mar  5 17:07:09 2024");
    EXPECT_EQ(zarv::dateTimeToString(Poco::LocalDateTime(2024, 11, 25, 8, 0, 0)), "Mon Nov 25 08:00:00 2024");
}

TEST(CryptoUtilsTest, OnlyLoopbackEndpointsAreAllowed)
{
    struct Case {
        const char* address;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"127.0.0.1:8080", true},       {"127.45.6.7:1", true},        {"[::1]:443", true},
        {"10.0.0.1:8080", false},       {"0.0.0.0:8080", false},       {"192.168.1.20:80", false},
        {"[::]:80", false},             {"[::ffff:127.0.0.1]:80", false}, {"[fe80::1]:80", false},
        {"128.0.0.1:80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zarv::isConnectionAllowed(Poco::Net::SocketAddress(c.address)), c.allowed) << c.address;
}

} // namespace
