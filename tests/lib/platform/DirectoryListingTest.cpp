/*
 * Checks a directory reader against the plain system calls: the status it gives for a name has to
 * match lstat on the full path, and its verdict on readability has to match access. The fixture
 * makes a new temporary folder for each test, and its destructor removes the whole tree. Both
 * tests open the folder once and then ask about names inside it.
 */
#include "WithoutDacOverride.h"
#include "platform/DirectoryListing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::test {
namespace {

using platform::OpenFolder;

class DirectoryListingTest : public ::testing::Test {
protected:
    DirectoryListingTest() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarv-listing-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
        // root can be set only afterwards.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        root = pattern;
    }
    ~DirectoryListingTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string file(const std::string& name, mode_t mode) {
        const std::string path = root + "/" + name;
        // The umask masks the mode given to open but not the one given to chmod, so the later
        // chmod yields exactly the bits asked for.
        const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(descriptor, 0) << path;
        EXPECT_EQ(::write(descriptor, "content", 7), 7);
        ::close(descriptor);
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string root;
};

TEST_F(DirectoryListingTest, EntriesAreExaminedByNameWithoutFollowingLinks) {
    file("plain", 0600);
    ASSERT_EQ(::symlink("plain", (root + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0700), 0);

    OpenFolder folder(root);
    ASSERT_EQ(folder.error(), 0);
    std::vector<platform::DirectoryEntry> entries;
    ASSERT_EQ(folder.list(entries), 0);
    EXPECT_EQ(entries.size(), 3u);

    struct stat byName {}, byPath {};
    for (const std::string name : {"plain", "link", "sub"}) {
        ASSERT_EQ(folder.status(name, byName), 0) << name;
        // lstat is needed here: stat on "link" would report the inode of "plain".
        ASSERT_EQ(::lstat((root + "/" + name).c_str(), &byPath), 0) << name;
        EXPECT_EQ(byName.st_ino, byPath.st_ino) << name;
        EXPECT_EQ(byName.st_mode, byPath.st_mode) << name;
    }
    EXPECT_EQ(folder.status("gone", byName), ENOENT);

    const OpenFolder byPaths = OpenFolder::byPath();
    ASSERT_EQ(byPaths.status(root + "/link", byName), 0);
    EXPECT_TRUE(S_ISLNK(byName.st_mode));

    // Once closed, even a name that still exists gives EBADF, not its old status.
    folder.close();
    EXPECT_EQ(folder.status("plain", byName), EBADF);
    EXPECT_EQ(OpenFolder(root + "/gone").error(), ENOENT);
}

// The owner's bits answer for the process's own entries; whatever the mode
// and the owner, the answer is the one access(2) gives.
TEST_F(DirectoryListingTest, ReadabilityIsWhatAccessAnswers) {
    if (!modesBind()) {
        EXPECT_TRUE(runCurrentCaseWithoutDacOverride());
        return;
    }
    // Entries of another user can only be made by root (CAP_CHOWN stays).
    const bool otherOwners = ::geteuid() == 0;
    // The folder is opened before the files are made, so status has to find entries added later.
    OpenFolder folder(root);
    ASSERT_EQ(folder.error(), 0);
    int checked = 0;
    for (const mode_t mode : {0000, 0400, 0200, 0040, 0004, 0044, 0444}) {
        for (const bool own : {true, false}) {
            if (!own && !otherOwners)
                continue;
            // to_string writes the mode in decimal: 0400 gives "m256own".
            const std::string name = "m" + std::to_string(mode) + (own ? "own" : "other");
            const std::string path = file(name, mode);
            if (!own)
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            struct stat status {};
            ASSERT_EQ(folder.status(name, status), 0);
            EXPECT_EQ(folder.mayRead(name, status), ::access(path.c_str(), R_OK) == 0)
                << "mode " << std::oct << mode << (own ? ", own" : ", another user's");
            ++checked;
        }
    }
    // Seven modes give 7 checks, or 14 when files of another user can be made too.
    EXPECT_GE(checked, 7);
}

} // namespace
} // namespace zarv::test
