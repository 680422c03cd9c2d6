/*
 * Checks the typed helpers for product settings against the file-backed registry below them. Cases
 * often write through a helper and read the raw value, or the other way round, so that type, hive
 * and key path are tested along with the content. The later cases move the legacy product key to
 * its present place and copy and delete whole trees. The user and machine hives are separate
 * stores, and a failed read leaves the caller's output as it was.
 */
#include "utils/RegistrySettings.h"

#include "platform/Registry.h"
#include "RegistryTestSupport.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace zarv;
using platform::Hive;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryType;
using platform::RegistryValue;

namespace {

// Reads the raw bytes so that two states of a hive file can be compared exactly. A file that
// cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RegistrySettingsTest : public ::testing::Test {
protected:
    // Stores a raw value under the product key, as another program might.
    void store(Hive hive, const std::string& name, const RegistryValue& value,
               const std::string& path = kProductRegistryKey) {
        // A failed assertion leaves only this helper, not the calling case. create has to accept a
        // key that already exists, since several values are stored under one path.
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(hive, path, key), RegistryStatus::Ok);
        ASSERT_EQ(key.setValue(name, value), RegistryStatus::Ok);
    }

    RegistryValue stored(Hive hive, const std::string& name, const std::string& path = kProductRegistryKey) {
        return test::readRegistryValue(hive, path, name);
    }

    // Not static, so GoogleTest builds and destroys an environment around each case and no values
    // carry over.
    zarv::test::XdgEnvironment env;
};

TEST_F(RegistrySettingsTest, PortsRoundTripAsDwordsInTheirOwnHive) {
    // 65535 is the largest 16-bit port, and it has to come back unchanged from the 32-bit value
    // that holds it.
    ASSERT_TRUE(savePortNumber(65535));
    EXPECT_EQ(stored(Hive::User, "portNumber"), RegistryValue::dword(65535));
    ASSERT_TRUE(setMachinePortNumber(50000));
    std::uint16_t port = 0;
    ASSERT_TRUE(getUserPortNumber(port));
    EXPECT_EQ(port, 65535);
    ASSERT_TRUE(getStoragePortNumber(port));
    EXPECT_EQ(port, 50000);

    // The fixed port is a setting of its own: the getters do not fall back to the ordinary ports
    // saved above.
    EXPECT_FALSE(getFixedPortNumber(port));
    EXPECT_FALSE(getMachineFixedPortNumber(port));
    EXPECT_EQ(port, 50000); // untouched
    store(Hive::User, kFixedPortNumberValue, RegistryValue::dword(8443));
    store(Hive::Machine, kFixedPortNumberValue, RegistryValue::dword(9443));
    ASSERT_TRUE(getFixedPortNumber(port));
    EXPECT_EQ(port, 8443);
    ASSERT_TRUE(getMachineFixedPortNumber(port));
    EXPECT_EQ(port, 9443);
}

TEST_F(RegistrySettingsTest, AWordReadKeepsTheLowSixteenBitsOfTheDword) {
    store(Hive::Machine, "sqliteHeapLimit", RegistryValue::dword(70000));
    store(Hive::User, "fixedPortNumber", RegistryValue::dword(70000));
    std::uint16_t word = 0;
    ASSERT_TRUE(getMachineRegistryWord("sqliteHeapLimit", word));
    // 70000 - 65536 = 4464: the upper half is dropped without an error. The dword read below
    // returns the full number.
    EXPECT_EQ(word, 4464);
    ASSERT_TRUE(getUserRegistryWord("fixedPortNumber", word));
    EXPECT_EQ(word, 4464);
    std::uint32_t dword = 0;
    ASSERT_TRUE(getMachineRegistryDword("sqliteHeapLimit", dword));
    EXPECT_EQ(dword, 70000u);
}

TEST_F(RegistrySettingsTest, ValuesOfAnotherTypeReadAsFailureAndLeaveTheOutput) {
    store(Hive::Machine, "qword", RegistryValue::qword(1));
    // These four bytes would spell 1 as a little-endian dword, but the stored type decides, not
    // the size. The text "1" is not parsed as a number either.
    store(Hive::Machine, "binary", RegistryValue::binary({1, 0, 0, 0}));
    store(Hive::Machine, "string", RegistryValue::string("1"));
    store(Hive::Machine, "number", RegistryValue::dword(1));
    for (const char* name : {"qword", "binary", "string", "absent"}) {
        // 7 differs from the 1 held by the stored values, so a getter that wrote its output before
        // failing would be noticed.
        std::uint16_t word = 7;
        std::uint32_t dword = 7;
        EXPECT_FALSE(getMachineRegistryWord(name, word)) << name;
        EXPECT_FALSE(getMachineRegistryDword(name, dword)) << name;
        EXPECT_EQ(word, 7);
        EXPECT_EQ(dword, 7u);
    }
    for (const char* name : {"qword", "binary", "number", "absent"}) {
        std::string text = "kept";
        EXPECT_FALSE(getMachineRegistryString(name, text)) << name;
        EXPECT_EQ(text, "kept");
    }
}

TEST_F(RegistrySettingsTest, StringsAreReadWholeAndNeverExpanded) {
    const std::string longText(1000, 'x');
    ASSERT_TRUE(setUserRegistryString("long", longText));
    EXPECT_EQ(stored(Hive::User, "long").type, RegistryType::String);
    std::string text;
    ASSERT_TRUE(getUserRegistryString("long", text));
    EXPECT_EQ(text, longText);

    // The string getter accepts this second text type too, but hands back %APPDATA% as written;
    // expanding it is left to the caller.
    store(Hive::Machine, "expand", RegistryValue::expandString("%APPDATA%\\Harlix"));
    ASSERT_TRUE(getMachineRegistryString("expand", text));
    EXPECT_EQ(text, "%APPDATA%\\Harlix");

    ASSERT_TRUE(setMachineRegistryString("databaseStorageScheduledTime", "4:00 AM"));
    ASSERT_TRUE(getMachineRegistryString("databaseStorageScheduledTime", text));
    EXPECT_EQ(text, "4:00 AM");
    // A value found only in the machine hive is not offered to a reader of the user hive.
    EXPECT_FALSE(getUserRegistryString("databaseStorageScheduledTime", text)); // the other hive
}

TEST_F(RegistrySettingsTest, DoublesAreStoredAsFixedTextWithSixDecimals) {
    ASSERT_TRUE(setUserRegistryDouble("ratio", 1.5));
    // The double is kept as text, so digits beyond the sixth decimal do not survive a round trip.
    EXPECT_EQ(stored(Hive::User, "ratio"), RegistryValue::string("1.500000"));
    double value = 0;
    ASSERT_TRUE(getUserRegistryDouble("ratio", value));
    EXPECT_DOUBLE_EQ(value, 1.5);

    ASSERT_TRUE(setUserRegistryString("words", "not a number"));
    // Text that is no number still counts as a successful read and overwrites the 9 with 0.0, so a
    // caller cannot tell it from a stored zero. Only the absent value below returns false and
    // keeps the 9.
    value = 9;
    ASSERT_TRUE(getUserRegistryDouble("words", value));
    EXPECT_EQ(value, 0.0);
    value = 9;
    EXPECT_FALSE(getUserRegistryDouble("absent", value));
    EXPECT_EQ(value, 9);
}

TEST_F(RegistrySettingsTest, BinaryValuesLiveInSubkeysOfTheUserProductKey) {
    const platform::Bytes blob = {0x01, 0x00, 0xff};
    platform::Bytes read = {9};
    // Neither the DB subkey nor the value exists yet, so reading and deleting both have to cope
    // with a missing key.
    EXPECT_FALSE(getUserRegistryBinary("DB", "backup_registry", read));
    EXPECT_FALSE(deleteUserRegistryValue("DB", "backup_registry"));

    ASSERT_TRUE(setUserRegistryBinary("DB", "backup_registry", blob));
    // The subkey name is appended directly, so kProductRegistryKey has to end with its separator.
    // The same goes for the legacy path further down.
    EXPECT_EQ(stored(Hive::User, "backup_registry", kProductRegistryKey + "DB"), RegistryValue::binary(blob));
    ASSERT_TRUE(getUserRegistryBinary("DB", "backup_registry", read));
    EXPECT_EQ(read, blob);

    store(Hive::User, "text", RegistryValue::string("abc"), kProductRegistryKey + "DB");
    // Reset because read still holds the blob, which would hide whether the failed call touched
    // it.
    read = {9};
    EXPECT_FALSE(getUserRegistryBinary("DB", "text", read));
    EXPECT_EQ(read, platform::Bytes{9});

    // Now the subkey exists and only the value is missing, which is reported as false as well.
    EXPECT_FALSE(deleteUserRegistryValue("DB", "absent"));
    EXPECT_TRUE(deleteUserRegistryValue("DB", "backup_registry"));
    EXPECT_FALSE(getUserRegistryBinary("DB", "backup_registry", read));

    ASSERT_TRUE(createUserRegistryKey("VRProfile"));
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(Hive::User, kProductRegistryKey + "VRProfile", key), RegistryStatus::Ok);
}

TEST_F(RegistrySettingsTest, WithoutALegacyKeyTheMoveChangesNothing) {
    // Gives the user hive some content first, so the comparison below is not between two empty
    // texts.
    ASSERT_TRUE(setUserRegistryWord("upgradeDone", 0));
    const std::string before = fileText(platform::hiveFilePath(Hive::User));
    // Having nothing to move counts as success, which lets the move be called again after it is
    // done.
    EXPECT_TRUE(moveLegacyUserRegistryKey());
    EXPECT_TRUE(moveLegacyRegistryKeys());
    EXPECT_EQ(fileText(platform::hiveFilePath(Hive::User)), before);
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(Hive::User, "SOFTWARE\\Harlix\\Zarv", key), RegistryStatus::NotFound);
    // The attempt must not leave an empty product key behind in the machine hive.
    EXPECT_EQ(RegistryKey::open(Hive::Machine, kProductRegistryKey, key), RegistryStatus::NotFound);
}

TEST_F(RegistrySettingsTest, TheLegacyKeyIsMovedOnceAndTheLegacyBrandTreeRemoved) {
    const std::string legacy = kLegacyProductRegistryKey;
    store(Hive::User, "fixedPortNumber", RegistryValue::dword(8080), legacy);
    store(Hive::User, "name", RegistryValue::string("old"), legacy);
    store(Hive::User, "key", RegistryValue::binary({1, 2}), legacy + "DB");
    // Lies under the legacy brand but on a branch of its own; it has to disappear together with
    // the rest of that tree.
    store(Hive::User, "other", RegistryValue::dword(1), "SOFTWARE\\Harlix\\Zarv\\Elsewhere");
    // The same name exists on both sides, and the legacy value wins: "old" replaces "current".
    // "kept" exists only at the destination and stays, so the move merges into the present key and
    // does not replace it.
    store(Hive::User, "name", RegistryValue::string("current"));
    store(Hive::User, "kept", RegistryValue::dword(5));

    ASSERT_TRUE(moveLegacyRegistryKey(Hive::User));
    EXPECT_EQ(stored(Hive::User, "fixedPortNumber"), RegistryValue::dword(8080));
    EXPECT_EQ(stored(Hive::User, "name"), RegistryValue::string("old"));
    EXPECT_EQ(stored(Hive::User, "kept"), RegistryValue::dword(5));
    EXPECT_EQ(stored(Hive::User, "key", kProductRegistryKey + "DB"), RegistryValue::binary({1, 2}));
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(Hive::User, "SOFTWARE\\Harlix\\Zarv", key), RegistryStatus::NotFound);
    EXPECT_TRUE(moveLegacyRegistryKey(Hive::User)); // nothing left to move
}

TEST_F(RegistrySettingsTest, BothRootsMoveMachineFirst) {
    store(Hive::Machine, "startupDelay", RegistryValue::dword(2000), kLegacyProductRegistryKey);
    store(Hive::User, "upgradeDone", RegistryValue::dword(1), kLegacyProductRegistryKey);
    // One call covers both hives, and each value stays in its own: startupDelay is read back from
    // the machine hive and upgradeDone from the user hive.
    ASSERT_TRUE(moveLegacyRegistryKeys());
    std::uint32_t delay = 0;
    ASSERT_TRUE(getMachineRegistryDword("startupDelay", delay));
    EXPECT_EQ(delay, 2000u);
    std::uint16_t done = 0;
    ASSERT_TRUE(getUserRegistryWord("upgradeDone", done));
    EXPECT_EQ(done, 1);
}

TEST_F(RegistrySettingsTest, TreeHelpersReportLikeTheRegistry) {
    store(Hive::User, "v", RegistryValue::dword(1), "SOFTWARE\\Source\\Sub");
    RegistryKey software;
    RegistryKey source;
    RegistryKey destination;
    // Deleting needs the open parent and the child's name, which is why SOFTWARE is opened as well
    // as the source itself.
    ASSERT_EQ(RegistryKey::open(Hive::User, "SOFTWARE", software), RegistryStatus::Ok);
    ASSERT_EQ(RegistryKey::open(Hive::User, "SOFTWARE\\Source", source), RegistryStatus::Ok);
    ASSERT_EQ(RegistryKey::create(Hive::User, "SOFTWARE\\Destination", destination), RegistryStatus::Ok);
    // The contents of the source are copied, not the source key itself, so "v" lands in
    // Destination\Sub and not in Destination\Source\Sub.
    EXPECT_TRUE(copyRegistryTree(source, destination));
    EXPECT_EQ(stored(Hive::User, "v", "SOFTWARE\\Destination\\Sub"), RegistryValue::dword(1));

    // The result is a status number, not a bool: 0 means success, and the subkey Sub goes along
    // with its parent.
    EXPECT_EQ(deleteRegistryTree(software, "Source"), 0);
    EXPECT_EQ(deleteRegistryTree(software, "Source"), 2); // ERROR_FILE_NOT_FOUND
    // The source handle is still open, but its key has been deleted, and the copy has to report
    // that as a failure.
    EXPECT_FALSE(copyRegistryTree(source, destination)); // the source is gone
}

} // namespace
