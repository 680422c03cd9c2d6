/*
 * Checks a file opener that hands out a descriptor for a regular file only while no writer holds a
 * lock on it, and that keeps writers from locking while it is open. Test files live below the
 * fixture's own root. A refusal shows as isOpen being false, with an errno value in error.
 */
#include "platform/ReadLockedFile.h"

#include "FileText.h"
#include "WriteLockHolder.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using zarv::platform::files::ReadLockedFile;

namespace {

class ReadLockedFileTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return xdg.root() + "/" + name; }
    zarv::test::XdgEnvironment xdg;
};

TEST_F(ReadLockedFileTest, OpensARegularFileAndReadsIt) {
    zarv::test::writeWholeFile(path("file"), "abc");
    ReadLockedFile file(path("file"));
    ASSERT_TRUE(file.isOpen()) << file.error();
    char buffer[4] = {};
    // The buffer has room for four bytes, so a result of 3 is the whole file.
    EXPECT_EQ(3, ::read(file.descriptor(), buffer, sizeof buffer));
    // The descriptor handed out must be in blocking mode.
    EXPECT_EQ(0, ::fcntl(file.descriptor(), F_GETFL) & O_NONBLOCK);
}

TEST_F(ReadLockedFileTest, AWriterHoldingALockKeepsItClosed) {
    zarv::test::writeWholeFile(path("file"), "abc");
    {
        // The inner scope releases the writer's lock before the last expectation opens the file
        // again.
        zarv::test::WriteLockHolder writer(path("file"));
        ASSERT_TRUE(writer.held());
        ReadLockedFile file(path("file"));
        EXPECT_FALSE(file.isOpen());
        // POSIX allows either code for a conflicting record lock.
        EXPECT_TRUE(file.error() == EAGAIN || file.error() == EACCES) << file.error();
    }
    EXPECT_TRUE(ReadLockedFile(path("file")).isOpen());
}

TEST_F(ReadLockedFileTest, WhileOpenAWriterCannotLock) {
    zarv::test::writeWholeFile(path("file"), "abc");
    ReadLockedFile file(path("file"));
    ASSERT_TRUE(file.isOpen());
    zarv::test::WriteLockHolder writer(path("file"));
    EXPECT_FALSE(writer.held());
}

TEST_F(ReadLockedFileTest, OnlyRegularFilesAreOpened) {
    ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600)); // no writer: an open would block
    ASSERT_EQ(0, ::mkdir(path("folder").c_str(), 0700));
    zarv::test::writeWholeFile(path("file"), "abc");
    ASSERT_EQ(0, ::symlink("file", path("link").c_str()));
    // Refused whether looked at first or vouched for by a look that a
    // replacement made stale: the open neither blocks nor follows a link.
    for (const char* name : {"fifo", "folder", "link"}) {
        ReadLockedFile file(path(name));
        EXPECT_FALSE(file.isOpen()) << name;
        EXPECT_EQ(EINVAL, file.error()) << name;
        // With the look vouched for, just a failure is required, not a particular error code.
        ReadLockedFile vouched(path(name), ReadLockedFile::LookedAt::Regular);
        EXPECT_FALSE(vouched.isOpen()) << name;
        EXPECT_NE(0, vouched.error()) << name;
    }
    ReadLockedFile missing(path("missing"));
    EXPECT_EQ(ENOENT, missing.error());
    EXPECT_TRUE(ReadLockedFile(path("file"), ReadLockedFile::LookedAt::Regular).isOpen());
    EXPECT_TRUE(zarv::platform::files::isRegularFile(path("file")));
    // The link itself is judged: its target "file" is regular, yet the answer is no.
    EXPECT_FALSE(zarv::platform::files::isRegularFile(path("link")));
}

} // namespace
