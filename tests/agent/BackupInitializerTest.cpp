/*
 * Checks how the agent registers its subsystems and how it moves an older data folder and registry
 * key to their present places. The upgrade tests build the old layout, call upgradeLocations and
 * then look at the files, the keys and the upgradeDone flag, which decides whether a later start
 * tries the move again. The folder tests call moveDataFolder directly with paths of their own, to
 * cover missing, colliding and linked entries.
 */
#include "FileText.h"
#include "XdgEnvironment.h"

#include "agent/BackupInitializer.h"
#include "agent/DataFolderMove.h"
#include "platform/Registry.h"
#include "utils/Folders.h"
#include "utils/RegistrySettings.h"

#include <Poco/File.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

namespace zarv::test {
namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryValue;

// Declares its destructor public, so that a test can hold the application as a local variable or a
// member.
class TestApplication : public Poco::Util::Application {
public:
    ~TestApplication() override = default;
};

bool exists(const std::string& path) {
    return Poco::File(path).exists();
}

// Poco's Application registers its logging subsystem in its own constructor, so the list holds ten
// names: that one, then the nine added by the initializer. Poco starts subsystems in the order of
// this list, so a changed order changes the agent's start-up.
TEST(BackupInitializer, RegistersTheNineSubsystemsInOrderAfterTheFrameworkLogging) {
    TestApplication app;
    BackupInitializer initializer(app);
    std::vector<std::string> names;
    for (const auto& subsystem : app.subsystems())
        names.emplace_back(subsystem->name());
    const std::vector<std::string> expected = {"Logging Subsystem", "NotificationSubsystem", "BackupAlertsSubsystem",
                                               "NetworkManager",    "FileProcessor",         "Recovery",
                                               "UIAPI",             "SchedulerSubsystem",    "FileManagement",
                                               "StatusSubsystem"};
    EXPECT_EQ(expected, names);
}

class UpgradeLocations : public ::testing::Test {
protected:
    // A flag that cannot be read counts as 0, the same as an upgrade that has not been done.
    std::uint16_t upgradeDone() {
        std::uint16_t value = 0;
        return getUserRegistryWord("upgradeDone", value) ? value : 0;
    }

    XdgEnvironment env_;
    TestApplication app_;
    // Must stay below app_, which it is given on construction: members are built in the order of
    // their declaration.
    BackupInitializer initializer_{app_};
};

TEST_F(UpgradeLocations, MovesTheOldDataFolderAndRegistryKeyOnce) {
    const std::string legacy = getLegacyDataPath();
    Poco::File(legacy + "logs/").createDirectories();
    Poco::File(legacy + "nested/deeper/").createDirectories();
    writeWholeFile(legacy + "backup_registry.db", "registry");
    writeWholeFile(legacy + "logs/vaultring_backup.log", "old log");
    writeWholeFile(legacy + "nested/deeper/file.db", "deep");
    RegistryKey legacyKey;
    ASSERT_EQ(RegistryStatus::Ok, RegistryKey::create(Hive::User, kLegacyProductRegistryKey + "DB", legacyKey));
    ASSERT_EQ(RegistryStatus::Ok, legacyKey.setValue("key", RegistryValue::binary({1, 2, 3})));
    ASSERT_TRUE(RegistryKey::create(Hive::User, kLegacyProductRegistryKey, legacyKey) == RegistryStatus::Ok);
    ASSERT_EQ(RegistryStatus::Ok, legacyKey.setValue("fixedPortNumber", RegistryValue::dword(8123)));

    ASSERT_TRUE(initializer_.upgradeLocations());

    const std::string data = getDataPath();
    EXPECT_EQ("registry", readWholeFile(data + "backup_registry.db"));
    EXPECT_EQ("old log", readWholeFile(data + "logs/vaultring_backup.log"));
    EXPECT_EQ("deep", readWholeFile(data + "nested/deeper/file.db"));
    EXPECT_FALSE(exists(legacy));
    std::uint16_t port = 0;
    // Reading the port through the program's own getter shows that the value arrived where the
    // program looks for it.
    EXPECT_TRUE(getFixedPortNumber(port));
    EXPECT_EQ(8123, port);
    RegistryKey moved;
    ASSERT_EQ(RegistryStatus::Ok, RegistryKey::open(Hive::User, kProductRegistryKey + "DB", moved));
    RegistryValue value;
    EXPECT_EQ(RegistryStatus::Ok, moved.getValue("key", value));
    RegistryKey gone;
    // NotFound, and not just some failure, shows that the old key itself is gone and not merely
    // its values.
    EXPECT_EQ(RegistryStatus::NotFound, RegistryKey::open(Hive::User, "SOFTWARE\\Harlix\\Zarv", gone));
    EXPECT_EQ(1, upgradeDone());

    // A second start touches neither place.
    Poco::File(legacy).createDirectories();
    // The flag is 1 by now, so a file and a key that turn up at the old places must stay there.
    // Moving them could overwrite newer data.
    writeWholeFile(legacy + "late.db", "late");
    ASSERT_EQ(RegistryStatus::Ok, RegistryKey::create(Hive::User, kLegacyProductRegistryKey, legacyKey));
    ASSERT_TRUE(initializer_.upgradeLocations());
    EXPECT_TRUE(exists(legacy + "late.db"));
    EXPECT_FALSE(exists(data + "late.db"));
    EXPECT_EQ(RegistryStatus::Ok, RegistryKey::open(Hive::User, kLegacyProductRegistryKey, legacyKey));
}

// The flag is set even when there was nothing to move, so an old folder that appears later is left
// alone.
TEST_F(UpgradeLocations, NothingToMoveStillSetsTheFlag) {
    EXPECT_TRUE(initializer_.upgradeLocations());
    EXPECT_EQ(1, upgradeDone());
}

// A plain file named "blocked" stands where the move needs a folder of that name. The flag must
// stay 0 after the failure, or the second call would skip the move and leave data.db behind.
TEST_F(UpgradeLocations, AFailedMoveIsReportedAndTriedAgain) {
    const std::string legacy = getLegacyDataPath();
    Poco::File(legacy + "blocked/").createDirectories();
    writeWholeFile(legacy + "blocked/data.db", "data");
    writeWholeFile(getDataPath() + "blocked", "in the way");

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(initializer_.upgradeLocations());
    // Position 0 means that the output begins with this text; a missing text would give npos.
    EXPECT_EQ(0u, ::testing::internal::GetCapturedStdout().find("Caught exception "));
    EXPECT_EQ(0, upgradeDone());

    Poco::File(getDataPath() + "blocked").remove();
    EXPECT_TRUE(initializer_.upgradeLocations());
    EXPECT_EQ("data", readWholeFile(getDataPath() + "blocked/data.db"));
    EXPECT_EQ(1, upgradeDone());
}

class DataFolderMove : public ::testing::Test {
protected:
    // Both paths end with a slash, because the tests append file names to them directly.
    std::string source() const { return env_.root() + "/from/"; }
    std::string destination() const { return env_.root() + "/to/a/b/"; }

    XdgEnvironment env_;
};

// An absent source counts as success, and no empty destination is left behind.
TEST_F(DataFolderMove, AbsentSourceIsNothingToMove) {
    EXPECT_TRUE(moveDataFolder(source(), destination()));
    EXPECT_FALSE(exists(destination()));
}

// A failed move must leave the source whole, since kept.db has no other copy.
TEST_F(DataFolderMove, EmptyDestinationFails) {
    Poco::File(source()).createDirectories();
    writeWholeFile(source() + "kept.db", "kept");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(moveDataFolder(source(), ""));
    EXPECT_EQ("failed to create new data path\n", ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(exists(source() + "kept.db"));
}

// Covers both collisions. For same.db the source's file wins, while sub, present on both sides,
// ends up with inner.db and other.db together.
TEST_F(DataFolderMove, ReplacesFilesAndMergesFolders) {
    Poco::File(source() + "sub/").createDirectories();
    Poco::File(destination() + "sub/").createDirectories();
    writeWholeFile(source() + "same.db", "new");
    writeWholeFile(source() + "sub/inner.db", "inner");
    writeWholeFile(destination() + "same.db", "old");
    writeWholeFile(destination() + "sub/other.db", "other");

    EXPECT_TRUE(moveDataFolder(source(), destination()));
    EXPECT_EQ("new", readWholeFile(destination() + "same.db"));
    EXPECT_EQ("inner", readWholeFile(destination() + "sub/inner.db"));
    EXPECT_EQ("other", readWholeFile(destination() + "sub/other.db"));
    EXPECT_FALSE(exists(source()));
}

// Links are dropped, not moved: neither name reaches the destination, and the source still
// disappears. What they point to must survive, so deleting the source must not descend through the
// linked folder into outside.
TEST_F(DataFolderMove, SymbolicLinksAreNotFollowed) {
    const std::string outside = env_.root() + "/outside/";
    Poco::File(outside).createDirectories();
    writeWholeFile(outside + "private.txt", "private");
    Poco::File(source()).createDirectories();
    ASSERT_EQ(0, ::symlink(outside.c_str(), (source() + "linked").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "private.txt").c_str(), (source() + "linked.txt").c_str()));

    EXPECT_TRUE(moveDataFolder(source(), destination()));
    EXPECT_FALSE(exists(destination() + "linked"));
    EXPECT_FALSE(exists(destination() + "linked.txt"));
    EXPECT_EQ("private", readWholeFile(outside + "private.txt"));
    EXPECT_FALSE(exists(source()));
}

} // namespace
} // namespace zarv::test
