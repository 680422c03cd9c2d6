/*
 * Checks where the application's folders lie, when they are created and with which access rights,
 * and how the path text helpers treat separators. The folder tests run in a temporary XDG
 * environment, so the lookups resolve below its root. A derived fixture adds a strict umask to
 * tell machine-wide folders from the user's own. The path helpers work on text alone and need no
 * fixture.
 */
#include "utils/Folders.h"

#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace zarv;

namespace {

class FoldersTest : public ::testing::Test {
protected:
    zarv::test::XdgEnvironment env;
};

TEST_F(FoldersTest, DataPathIsCreatedOnceBelowTheUserDataFolder) {
    EXPECT_EQ(getAppDataFolder(), env.dataHome());
    const std::string expected = env.dataHome() + "/Harlix/Tessary/";
    // The lookup of the parent folder above must not create anything; only getDataPath does, and
    // its second call has to accept the folder it made.
    EXPECT_FALSE(std::filesystem::exists(expected));
    EXPECT_EQ(getDataPath(), expected);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    EXPECT_EQ(getDataPath(), expected);
}

TEST_F(FoldersTest, CommonDataPathIsBelowTheAllUsersDataFolder) {
    EXPECT_EQ(getCommonAppDataFolder(), env.dataDir());
    EXPECT_EQ(getCommonDataPath(), env.dataDir() + "/Harlix/Tessary/");
    EXPECT_TRUE(std::filesystem::is_directory(env.dataDir() + "/Harlix/Tessary"));
}

// Returns the permission bits with the set-id and sticky bits, without the file type. A failed
// stat fails the test and yields 0, as the structure starts zeroed.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The programs run with umask 077.
class FoldersUnderPrivateMaskTest : public FoldersTest {
protected:
    // The mask belongs to the process, so it has to be put back after each test. The environment
    // is a member and is built before this runs, so its own folders are made under the former
    // mask.
    void SetUp() override { saved_ = ::umask(077); }
    void TearDown() override { ::umask(saved_); }

private:
    mode_t saved_ = 0;
};

TEST_F(FoldersUnderPrivateMaskTest, MachineWideFoldersAreMadeReadableByEveryUser) {
    // This folder does not exist yet, so the call has to create the whole chain and each new level
    // can be checked. Under mask 077 a plain mkdir with 0777 gives 0700, so the expected 0755 does
    // not come about by itself.
    const std::string common = env.dataDir() + "/not-yet";
    setenv("XDG_DATA_DIRS", common.c_str(), 1);
    ASSERT_EQ(getCommonDataPath(), common + "/Harlix/Tessary/");
    ASSERT_EQ(makeSharedFolder(getCommonDataPath(), "Default Storage Area"),
              common + "/Harlix/Tessary/Default Storage Area/");
    for (const std::string& folder : {common, common + "/Harlix", common + "/Harlix/Tessary",
                                      common + "/Harlix/Tessary/Default Storage Area"})
        EXPECT_EQ(modeOf(folder), 0755u) << folder;

    // The user's own folders stay private.
    EXPECT_EQ(modeOf(getDataPath()), 0700u);
    // The level between the user's data folder and the product folder must not be opened up
    // either.
    EXPECT_EQ(modeOf(env.dataHome() + "/Harlix"), 0700u);
    EXPECT_EQ(modeOf(getLogPath(getDataPath())), 0700u);
}

TEST_F(FoldersUnderPrivateMaskTest, AnExistingMachineWideFolderKeepsItsMode) {
    const std::string harlix = env.dataDir() + "/Harlix";
    ASSERT_TRUE(std::filesystem::create_directories(harlix));
    // Sets the mode explicitly, so that the test does not depend on what create_directories and
    // the mask gave. Only folders the call creates itself are opened, here Tessary below the
    // closed Harlix.
    ASSERT_EQ(::chmod(harlix.c_str(), 0700), 0);
    ASSERT_EQ(getCommonDataPath(), harlix + "/Tessary/");
    EXPECT_EQ(modeOf(harlix), 0700u);
    EXPECT_EQ(modeOf(harlix + "/Tessary"), 0755u);
}

TEST_F(FoldersTest, LegacyPathsAreComputedButNeverCreated) {
    EXPECT_EQ(getLegacyDataPath(), env.dataHome() + "/Harlix/ZARV/Vaultring/");
    EXPECT_EQ(getLegacyCommonDataPath(), env.dataDir() + "/Harlix/ZARV/Vaultring/");
    // Testing the topmost level is enough: had any part of the legacy path been created, this
    // folder would exist.
    EXPECT_FALSE(std::filesystem::exists(env.dataHome() + "/Harlix"));
    EXPECT_FALSE(std::filesystem::exists(env.dataDir() + "/Harlix"));
}

TEST_F(FoldersTest, LogPathIsCreatedBelowTheGivenFolder) {
    // The data path ends in a separator and the environment's root does not; both must lead to
    // exactly one before "logs".
    const std::string data = getDataPath();
    EXPECT_EQ(getLogPath(data), data + "logs/");
    EXPECT_TRUE(std::filesystem::is_directory(data + "logs"));
    EXPECT_EQ(getLogPath(env.root()), env.root() + "/logs/"); // a folder without trailing separator
}

TEST_F(FoldersTest, PrivateTemporaryPathIsAUserOnlyFolderInTheDataFolder) {
    const std::string tmp = getPrivateTemporaryPath();
    EXPECT_EQ(tmp, getDataPath() + "tmp/");
    // owner_all is mode 0700: full access for the owner and none for group or others.
    EXPECT_EQ(std::filesystem::status(tmp).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(FoldersTest, AFolderThatCannotBeCreatedGivesAnEmptyText) {
    // A regular file stands where a parent folder is needed, so creation fails even for a user who
    // may write anywhere.
    const std::string blocker = env.root() + "/a-file";
    std::ofstream(blocker) << "x";
    EXPECT_EQ(makeProductFolder(blocker), "");
    EXPECT_EQ(getLogPath(blocker), "");
    // With the data folder itself blocked, the failure has to carry through to the temporary path
    // that is built on it, instead of giving a bare "tmp/".
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    EXPECT_EQ(getDataPath(), "");
    EXPECT_EQ(getPrivateTemporaryPath(), "");
}

// One call of a helper that changes its argument in place. The name serves the failure message
// only, as a function pointer cannot be printed usefully.
struct PathCase {
    void (*operation)(std::string&);
    const char* name;
    std::string input;
    std::string expected;
};

TEST(PathHelpersTest, InPlaceHelpers) {
    // A path without '/' has no folder part to split off, so removeFileName returns it unchanged.
    // removeExtension is more careful about '\\': the dot in "C:\\dir.old\\file" stays, although
    // only a backslash follows it. It takes one extension per call, turning file.tar.gz into
    // file.tar.
    const std::vector<PathCase> cases = {
        // Only '/' separates: '\\' is a character of a name, the root "/" has the empty name.
        {lastPathComponent, "lastPathComponent", "/", ""},
        {lastPathComponent, "lastPathComponent", "/home/me/", "me"},
        {lastPathComponent, "lastPathComponent", "/home/me/file.txt", "file.txt"},
        {lastPathComponent, "lastPathComponent", "/data/a\\b.txt", "a\\b.txt"},
        {lastPathComponent, "lastPathComponent", "C:\\Users\\me\\", "C:\\Users\\me\\"},
        {lastPathComponent, "lastPathComponent", "file.txt", "file.txt"},
        {removeFileName, "removeFileName", "file.txt", "file.txt"},
        {removeFileName, "removeFileName", "C:\\a\\b.txt", "C:\\a\\b.txt"},
        {removeFileName, "removeFileName", "/home/me/b.txt", "/home/me"},
        {removeFileName, "removeFileName", "/a\\b/c", "/a\\b"},
        {removeFileName, "removeFileName", "/a/b\\c", "/a"},
        {removeExtension, "removeExtension", "C:\\dir.old\\file", "C:\\dir.old\\file"},
        {removeExtension, "removeExtension", "/dir.old/file", "/dir.old/file"},
        {removeExtension, "removeExtension", "C:\\dir\\file.tar.gz", "C:\\dir\\file.tar"},
        {removeExtension, "removeExtension", "archive.zip", "archive"},
        {removeExtension, "removeExtension", "noextension", "noextension"},
        {trimTrailingSeparators, "trimTrailingSeparators", "/a/b//", "/a/b"},
        {trimTrailingSeparators, "trimTrailingSeparators", "/a/b\\", "/a/b\\"},
        {trimTrailingSeparators, "trimTrailingSeparators", "/", ""},
        {ensureTrailingBackslash, "ensureTrailingBackslash", "/a/b", "/a/b/"},
        {ensureTrailingBackslash, "ensureTrailingBackslash", "/a/b//", "/a/b/"},
        {ensureTrailingBackslash, "ensureTrailingBackslash", "/a/b\\", "/a/b\\/"},
        {ensureTrailingBackslash, "ensureTrailingBackslash", "", "/"},
    };
    for (const PathCase& c : cases) {
        std::string path = c.input;
        c.operation(path);
        EXPECT_EQ(path, c.expected) << c.name << "(" << c.input << ")";
    }
}

TEST(PathHelpersTest, JoiningHelpersPutOneSeparatorBetween) {
    // The old content shows that joinPath replaces its output and does not append to it.
    std::string out = "stale";
    // The backslash is part of the name "a\\", so a '/' is still needed after it, while "/data//"
    // below is reduced to a single one.
    joinPath(out, "/a\\", "b");
    EXPECT_EQ(out, "/a\\/b");
    joinPath(out, "/data//", std::string("file.db"));
    EXPECT_EQ(out, "/data/file.db");

    std::string path = "/data/";
    // The first call meets a separator at the end and adds none; the second finds none and adds
    // it.
    appendPathComponent(path, "logs");
    appendPathComponent(path, std::string("today"));
    EXPECT_EQ(path, "/data/logs/today");

    std::string name = "backup_registry";
    // The helper supplies the dot. A second call adds to the first extension and does not replace
    // it.
    appendExtension(name, "db");
    EXPECT_EQ(name, "backup_registry.db");
    appendExtension(name, std::string("trace"));
    EXPECT_EQ(name, "backup_registry.db.trace");
}

TEST(PathHelpersTest, LongPathNameIsThePathItself) {
    // The path need not exist: the text comes back without an error or a change.
    EXPECT_EQ(getLongPathName("/does/not/exist"), "/does/not/exist");
    EXPECT_EQ(getLongPathName(""), "");
}

} // namespace
